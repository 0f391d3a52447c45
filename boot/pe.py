"""Whether a file is a whole PE image, judged before any boot: an empty, cut or foreign-format file
would only cost seconds of firmware time to be refused. The machine is not judged: another
machine's image is handed to the firmware, whose refusal is what is being tested."""
import struct

DOS_SIGNATURE = b"MZ"
PE_SIGNATURE = b"PE\0\0"
E_LFANEW = 0x3C
COFF_HEADER = 20
SECTION_HEADER = 40
PE32_MAGIC, PE32_PLUS_MAGIC = 0x10B, 0x20B
SIZE_OF_HEADERS = 60            # offset in the optional header, the same for PE32 and PE32+


def problem(data):
    """Why the bytes are not a whole PE image, or None."""
    if len(data) < 0x40 or data[:2] != DOS_SIGNATURE:
        return "it is not a PE image (no MZ header)"
    pe = struct.unpack_from("<I", data, E_LFANEW)[0]
    if pe + 4 + COFF_HEADER > len(data) or data[pe:pe + 4] != PE_SIGNATURE:
        return "it is not a PE image (no PE signature where the MZ header points)"
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 4 + COFF_HEADER
    table = optional + optional_size
    if optional_size < SIZE_OF_HEADERS + 4 or table > len(data):
        return f"it is cut short: the file has {len(data)} bytes, and its optional header needs {table}"
    magic = struct.unpack_from("<H", data, optional)[0]
    if magic not in (PE32_MAGIC, PE32_PLUS_MAGIC):
        return f"its optional header has the magic 0x{magic:x}, neither PE32 nor PE32+"
    size_of_headers = struct.unpack_from("<I", data, optional + SIZE_OF_HEADERS)[0]
    ends = [("its headers need", size_of_headers), ("its section table needs", table + sections * SECTION_HEADER)]
    for index in range(sections):
        at = table + index * SECTION_HEADER
        if at + SECTION_HEADER > len(data):
            break
        name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
        raw_size, raw_pointer = struct.unpack_from("<II", data, at + 16)
        if raw_size:
            ends.append((f"its section {name!r} needs", raw_pointer + raw_size))
    for what, end in ends:
        if end > len(data):
            return f"it is cut short: the file has {len(data)} bytes, and {what} {end}"
    return None

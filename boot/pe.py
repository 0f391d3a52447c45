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


def machine(data):
    """The COFF header's Machine of a whole PE image, or None."""
    if problem(data):
        return None
    return struct.unpack_from("<H", data, struct.unpack_from("<I", data, E_LFANEW)[0] + 4)[0]


SCN_MEM_EXECUTE, SCN_MEM_WRITE = 0x20000000, 0x80000000


def writable_executable(data):
    """The names of the image's sections that are both writable and executable, which a firmware with
    a W^X image policy (EDK2's strict NX builds) may refuse to start."""
    if problem(data):
        return []
    pe = struct.unpack_from("<I", data, E_LFANEW)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    table = pe + 4 + COFF_HEADER + optional_size
    found = []
    for index in range(sections):
        at = table + index * SECTION_HEADER
        characteristics = struct.unpack_from("<I", data, at + 36)[0]
        if characteristics & SCN_MEM_EXECUTE and characteristics & SCN_MEM_WRITE:
            found.append(data[at:at + 8].rstrip(b"\0").decode("ascii", "replace"))
    return found


# Copies of an image that break one thing a firmware or the image itself must act on.
IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_ARM64 = 0x8664, 0xAA64
DT_RELA, DT_REL = 7, 17


def with_other_machine(image):
    """The image with another PE Machine (x86-64 for AArch64, else AArch64): a firmware must refuse it."""
    image = bytearray(image)
    machine_at = struct.unpack_from("<I", image, E_LFANEW)[0] + 4   # behind the "PE\0\0" signature
    machine = struct.unpack_from("<H", image, machine_at)[0]
    struct.pack_into("<H", image, machine_at,
                     IMAGE_FILE_MACHINE_ARM64 if machine == IMAGE_FILE_MACHINE_AMD64 else IMAGE_FILE_MACHINE_AMD64)
    return bytes(image)


def with_inconsistent_dynamic_array(image):
    """The image with its dynamic array's first entry made the table of its own relocation format
    (DT_RELA in a PE32+ image, whose ELF was ELF64 with RELA; DT_REL in a PE32 one, ELF32 with REL) and
    no entry size anywhere: the image must return EFI_LOAD_ERROR at once, showing nothing. (A PE32
    image passes a DT_RELA over, as a tag of the other format.)"""
    image = bytearray(image)
    dynamic = struct.unpack_from("<Q", image, len(image) - 8)[0]   # the image's last 8 bytes name the array
    optional = struct.unpack_from("<I", image, E_LFANEW)[0] + 4 + COFF_HEADER
    if struct.unpack_from("<H", image, optional)[0] == PE32_MAGIC:
        struct.pack_into("<i", image, dynamic, DT_REL)    # Elf32_Dyn: a 4-byte d_tag
    else:
        struct.pack_into("<q", image, dynamic, DT_RELA)
    return bytes(image)

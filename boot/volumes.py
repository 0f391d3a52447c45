"""What a code file's firmware volumes hold, read the way the firmware itself finds its drivers: the PE
machines of its images and the file types of its drivers, kept among the flash facts."""
import os
import uuid

from boot import cache

# A PI firmware volume header: "_FVH" at 40, its length at 32, its header's length at 48.
FV_SIGNATURE = b"_FVH"
FV_SIGNATURE_OFFSET = 40

# What a code file's volumes hold, read from their files and sections the way the firmware itself
# finds its drivers: the PE machines of its images (those in LZMA sections too, where OVMF keeps its
# DXE drivers) and the file types of its drivers (SMM ones). A PE machine named for each message.
PE_MACHINES = {0x014C: "IA32 (32-bit x86)", 0x01C0: "ARM32", 0x01C2: "ARM32 (Thumb)", 0x01C4: "ARM32 (Thumb-2)",
               0x0200: "Itanium", 0x0EBC: "EFI byte code", 0x5032: "RISC-V 32", 0x5128: "RISC-V 128",
               0x6232: "LoongArch 32", 0x6264: "LoongArch 64", 0x8664: "x86_64", 0xAA64: "aarch64",
               0x5064: "riscv64"}
LZMA_GUIDS = {uuid.UUID("ee4e5898-3914-4259-9d6e-dc7bd79403cf"),     # LZMA
              uuid.UUID("d42ae6bd-1352-4bfb-909a-ca72a6eae889")}     # LZMA with the x86 branch filter
SMM_FILE_TYPES = {0x0A, 0x0D, 0x0E, 0x0F}   # SMM driver and core, standalone MM driver and core
# The driver behind a build's Secure Boot setting: a build without it never enforces Secure Boot.
SECURE_BOOT_CONFIG = uuid.UUID("f0e6a44f-7195-41c3-ac64-54f202cd0a21")
SECTION_COMPRESSION, SECTION_GUID_DEFINED, SECTION_PE32, SECTION_TE, SECTION_VOLUME = 0x01, 0x02, 0x10, 0x12, 0x17
FILE_PAD = 0xF0
MAX_NESTING = 8


def _u(data, at, size):
    return int.from_bytes(data[at:at + size], "little")


class _Contents:
    def __init__(self):
        self.machines = {}
        self.file_types = set()
        self.names = set()

    def volume(self, data, depth):
        """Reads one volume that starts at data[0]."""
        length = min(_u(data, 32, 8), len(data))
        at = _u(data, 48, 2)
        if _u(data, 52, 2):  # an extended header: the files follow it
            at = _u(data, 52, 2) + _u(data, _u(data, 52, 2) + 16, 4)
        while True:
            at = (at + 7) & ~7
            if at + 24 > length or data[at:at + 24] == b"\xff" * 24:
                return
            size, header = _u(data, at + 20, 3), 24
            if data[at + 19] & 0x01:  # a large file: its size in the extended header
                size, header = _u(data, at + 24, 8), 32
            if size < header:
                return
            kind = data[at + 18]
            if kind != FILE_PAD:
                self.file_types.add(kind)
                self.names.add(uuid.UUID(bytes_le=bytes(data[at:at + 16])))
                self.sections(data[at + header:at + size], depth)
            at += size

    def sections(self, data, depth):
        if depth > MAX_NESTING:
            return
        at = 0
        while at + 4 <= len(data):
            size, kind, header = _u(data, at, 3), data[at + 3], 4
            if size == 0xFFFFFF:
                size, header = _u(data, at + 4, 4), 8
            if size < header:
                return
            body = data[at + header:at + size]
            if kind == SECTION_PE32 and body[:2] == b"MZ":
                lfanew = _u(body, 0x3C, 4)
                if body[lfanew:lfanew + 4] == b"PE\0\0":
                    self._machine(_u(body, lfanew + 4, 2))
            elif kind == SECTION_TE and body[:2] == b"VZ":
                self._machine(_u(body, 2, 2))
            elif kind == SECTION_VOLUME and body[40:44] == FV_SIGNATURE:
                self.volume(body, depth + 1)
            elif kind == SECTION_COMPRESSION and len(body) > 5 and body[4] == 0:  # stored without compression
                self.sections(body[5:], depth + 1)
            elif kind == SECTION_GUID_DEFINED and len(body) >= 20:
                guid, offset = uuid.UUID(bytes_le=body[:16]), _u(body, 16, 2) - header
                if guid in LZMA_GUIDS:
                    import lzma  # only where a file's contents are read, once per file: the facts keep them
                    try:
                        self.sections(lzma.decompress(body[offset:], lzma.FORMAT_ALONE), depth + 1)
                    except lzma.LZMAError:
                        pass
                elif _u(body, 18, 2) & 0x01 == 0:  # not processing required: the sections lie as they are
                    self.sections(body[offset:], depth + 1)
            at = (at + size + 3) & ~3

    def _machine(self, machine):
        self.machines[machine] = self.machines.get(machine, 0) + 1


def _volumes(data):
    """(offset, declared length) of the volumes that lie at 4 KiB boundaries, nested ones left out."""
    found, end = [], 0
    for offset in range(0, len(data) - 48, 4096):
        if offset >= end and data[offset + FV_SIGNATURE_OFFSET:offset + FV_SIGNATURE_OFFSET + 4] == FV_SIGNATURE:
            length = _u(data, offset + 32, 8)
            found.append((offset, length))
            end = offset + max(length, 4096)
    return found


def _contents(path):
    with open(path, "rb") as file:
        data = file.read()
    contents = _Contents()
    cut = None
    for offset, length in _volumes(data):
        if offset + length > len(data) and cut is None:
            cut = [offset, length]
        contents.volume(memoryview(data)[offset:offset + length].tobytes(), 0)
    return {"machines": {str(m): n for m, n in contents.machines.items()},
            "file_types": sorted(contents.file_types), "cut_short": cut, "size": len(data),
            "secure_boot": SECURE_BOOT_CONFIG in contents.names}


def _whole(value, low=0):
    return type(value) is int and value >= low


def _valid_contents(path, kept):
    """Whether kept contents are of the shape _contents gives, for a file of this size."""
    cut = kept["cut_short"]
    return (set(kept) == {"machines", "file_types", "cut_short", "size", "secure_boot"}
            and kept["size"] == os.path.getsize(path) and isinstance(kept["secure_boot"], bool)
            and all(machine.isdigit() and _whole(count, 1) for machine, count in kept["machines"].items())
            and all(_whole(kind) for kind in kept["file_types"])
            and (cut is None or (len(cut) == 2 and all(_whole(v) for v in cut) and cut[0] + cut[1] > kept["size"])))


def contents(path, again=False):
    """{'machines': {PE machine (text): images}, 'file_types': [...], 'cut_short': [offset, declared
    length] of a volume the file does not hold whole, or None, 'secure_boot': whether it has the
    Secure Boot setting's driver}; again: read from the file, whatever is kept."""
    return cache.fact(path, "volumes", _contents, valid=_valid_contents, again=again)


def machines_of(path):
    return {int(machine): count for machine, count in contents(path)["machines"].items()}


def has_smm(path):
    """Whether the build keeps drivers in SMM (OVMF's Secure Boot builds keep their variables there)."""
    return bool(SMM_FILE_TYPES & set(contents(path)["file_types"]))


def can_enforce_secure_boot(path):
    return contents(path)["secure_boot"]


def code_architecture(path, architectures):
    """The name of the machine whose own PE machine most of the file's images have, or None; the names
    of the PE machines that the file's images have where most are of no machine's."""
    found = machines_of(path)
    if not found:
        return None, None
    # OVMF's x86-64 drivers outnumber its 32-bit start-up; a 32-bit OVMF is all IA32. Of as many, a
    # machine's own comes first.
    owners = {target.firmware_machines[0]: target for target in architectures}
    most = max(sorted(found), key=lambda m: (found[m], m in owners))
    own = owners.get(most)
    if own is not None:
        return own.name, None
    return None, [PE_MACHINES.get(m, f"PE machine 0x{m:04X}") for m in sorted(found, key=found.get, reverse=True)]

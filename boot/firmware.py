"""The firmware's two flash files: the code and the variable store.

Both are told apart by their content, not their names: a user's own EDK2 build
names them freely, and a variable store given as code would otherwise boot
nothing and hang until the timeout.
"""
import os
import uuid

from boot import cache, files

# A PI firmware volume header: its file system GUID at offset 16, "_FVH" at 40.
FV_SIGNATURE = b"_FVH"
FV_SIGNATURE_OFFSET = 40
FV_GUID_OFFSET = 16
NV_DATA_GUID = uuid.UUID("fff12b8d-7696-4c8b-a985-2747075b4f50")    # variable store volume
FFS_GUIDS = {uuid.UUID("8c8ce578-8a3d-4f1c-9935-896185c32dd3"),     # EFI_FIRMWARE_FILE_SYSTEM2_GUID
             uuid.UUID("5473c07a-3dcb-4dca-bd6f-1e9689e7349a")}     # EFI_FIRMWARE_FILE_SYSTEM3_GUID
# Volumes start at 4 KiB boundaries; ArmVirtQemu's code volume starts at 4 KiB,
# behind the reset vector, OVMF's at 0.
SCAN_BYTES = 1 << 20


class FirmwareError(Exception):
    """A flash file that cannot be used; the message names the fix."""


def kind(path):
    """'code', 'vars', 'unified' (a store and code in one file, as OVMF.fd), 'blank' (an erased or
    never-booted store) or None."""
    with open(path, "rb") as file:
        head = file.read(SCAN_BYTES)
    volumes = []
    for offset in range(0, len(head) - 48, 4096):
        if head[offset + FV_SIGNATURE_OFFSET:offset + FV_SIGNATURE_OFFSET + 4] == FV_SIGNATURE:
            volumes.append((offset, uuid.UUID(bytes_le=head[offset + FV_GUID_OFFSET:offset + FV_GUID_OFFSET + 16])))
    code = any(guid in FFS_GUIDS for _, guid in volumes)
    if volumes and volumes[0] == (0, NV_DATA_GUID):
        return "unified" if code else "vars"
    if code:
        return "code"
    if head == bytes(len(head)) or head == b"\xff" * len(head):  # compared whole: strip goes byte by byte
        return "blank"  # Debian's AAVMF_VARS.fd is all zeros; the firmware formats it on first boot
    return None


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


def contents(path):
    """{'machines': {PE machine (text): images}, 'file_types': [...], 'cut_short': [offset, declared
    length] of a volume the file does not hold whole, or None, 'secure_boot': whether it has the
    Secure Boot setting's driver}."""
    return fact(path, "volumes", _contents)


def machines_of(path):
    return {int(machine): count for machine, count in contents(path)["machines"].items()}


def has_smm(path):
    """Whether the build keeps drivers in SMM (OVMF's Secure Boot builds keep their variables there)."""
    return bool(SMM_FILE_TYPES & set(contents(path)["file_types"]))


def can_enforce_secure_boot(path):
    return contents(path)["secure_boot"]


def code_architecture(path, architectures):
    """The name of the machine whose own PE machine the file's images have, or None; the names of
    the PE machines that the file's images have where none of the machines' is among them."""
    found = machines_of(path)
    for target in architectures:
        if target.firmware_machines[0] in found:
            return target.name, None
    foreign = [PE_MACHINES.get(m, f"PE machine 0x{m:04X}") for m in sorted(found, key=found.get, reverse=True)]
    return None, foreign or None


def _check_file(path, what, flash_bank):
    problem = files.input_problem(path)
    if problem:
        raise FirmwareError(f"{what} {path} {problem}")
    size = os.path.getsize(path)
    if flash_bank and size > flash_bank:
        raise FirmwareError(f"{what} {path} is {size} bytes, larger than the machine's {flash_bank >> 20} MiB"
                            " flash bank")


def _a(name):
    return ("an " if name[:1] in "AEIOU" else "a ") + name


def check_code(path, target, architectures=()):
    """Refuses what is not code for the target machine; returns the file's kind ('code' or 'unified').
    Another machine's firmware is named as such before its size is judged against this machine's flash."""
    _check_file(path, "firmware code file", 0)
    found = kind(path)
    if found in ("vars", "blank"):
        raise FirmwareError(f"{path} is a variable store, not firmware code: pass it as --vars, and the code file"
                            f" of your {target.platform} build ({target.code_names}) as --firmware")
    if found is None:
        raise FirmwareError(f"{path} holds no EDK2 firmware volume: --firmware takes the code flash image of"
                            f" {_a(target.platform)} build ({target.code_names})")
    cut = contents(path)["cut_short"]
    if cut:
        raise FirmwareError(f"{path} is cut short: its firmware volume at 0x{cut[0]:x} declares {cut[1]} bytes, but"
                            f" the file holds {os.path.getsize(path) - cut[0]} from there; copy the whole file again"
                            f" (the build's {target.code_names})")
    other, foreign = code_architecture(path, architectures) if architectures else (target.name, None)
    if foreign:
        mixed = f" (its images are {', '.join(foreign)} code)" if len(foreign) > 1 else ""
        raise FirmwareError(f"{path} is firmware for {foreign[0]}, which the runner does not boot{mixed}: pass"
                            f" {_a(target.platform)} build ({target.code_names}) for {target.name}")
    if other is not None and other != target.name:
        raise FirmwareError(f"{path} is firmware for {other}, not {target.name}: its images are {other} code;"
                            f" add --arch {other}, or pass {_a(target.platform)} build ({target.code_names})")
    if found == "unified" and target.flash_bank:
        raise FirmwareError(f"{path} holds a variable store and code in one file, which the {target.name} machine"
                            f" cannot take: pass the code ({target.code_names}) and the store as two files")
    _check_file(path, "firmware code file", target.flash_bank)
    return found


def check_vars(path, target):
    _check_file(path, "variable store", target.flash_bank)
    found = kind(path)
    if found in ("code", "unified"):
        raise FirmwareError(f"{path} is firmware code, not a variable store: pass it as --firmware, and the store"
                            f" of the same build ({target.vars_names}) as --vars")
    if found is None:
        raise FirmwareError(f"{path} is not an EDK2 variable store (no variable volume, not blank): --vars takes"
                            f" the store of your {target.platform} build ({target.vars_names})")


def check_pair(code, store, flash_bank=0):
    """Code and store must make up one machine's flash: where both go in at their own size (q35),
    they fill one flash device of a power-of-two size, as every OVMF build's pair does (2 MiB, 4 MiB)."""
    if flash_bank:
        return
    total = os.path.getsize(code) + os.path.getsize(store)
    if total & (total - 1) or total < (1 << 20):
        raise FirmwareError(f"the code {code} ({os.path.getsize(code)} bytes) and the store {store}"
                            f" ({os.path.getsize(store)} bytes) are not of one build: together they make"
                            f" {total} bytes, not one flash device of 1, 2 or 4 MiB; pass the *_VARS*.fd"
                            " of the same build as --vars")


def flash_copy(path, destination, flash_bank):
    """A private copy, padded to the flash bank where the machine wants one: QEMU
    writes the store, and the virt machine rejects a short file. The zeros behind
    the file's data are not copied but left as a hole of the copy, which reads as
    zeros: most of a 64 MiB store is zeros."""
    end = fact(path, "data_end", _data_end)
    with open(path, "rb") as source, open(destination, "wb") as copy:
        copy.write(source.read(end))
        copy.truncate(max(os.path.getsize(path), flash_bank))
    return destination


def flash_file(path, work, name, flash_bank):
    """The code file itself where it can go in as it is (QEMU maps it read-only), else a padded copy."""
    if not flash_bank or os.path.getsize(path) == flash_bank:
        return path
    return flash_copy(path, os.path.join(work, name), flash_bank)


FACTS = cache.JsonMap(cache.path("flash-facts.json"))


def fact(path, name, find):
    """A fact about a file (a flash file's hash, the machine of its images, where its data ends; a
    QEMU's version), found with find(path) once and kept by the file's identity and time: a 64 MiB
    file takes tens of milliseconds to read, on every run otherwise."""
    status = os.stat(path)
    real = os.path.realpath(path)
    key = f"{real}:{status.st_dev}:{status.st_ino}:{status.st_size}:{status.st_mtime_ns}"
    known = FACTS.get(key, {})
    if name not in known:
        known[name] = find(path)
        # Facts of files that changed or are gone (a run's temporary copies) go.
        FACTS.put(key, known, keep=lambda k: k.rsplit(":", 4)[0] != real and os.path.exists(k.rsplit(":", 4)[0]))
    return known[name]


def _sha256(path):
    import hashlib  # OpenSSL's start costs a run that finds every hash in the facts
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def sha256(path):
    return fact(path, "sha256", _sha256)


def _data_end(path):
    """The offset behind the file's last byte that is not zero."""
    with open(path, "rb") as file:
        data = file.read()
    return len(data.rstrip(b"\0"))

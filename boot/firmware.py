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


# The machine of an image in a firmware volume: PE32/PE32+ ("PE\0\0", the COFF header, then the
# optional header's magic) or TE ("VZ", then the section count and an EFI subsystem); both have the
# Machine field right behind the signature. SEC and PEI images lie uncompressed in the volumes.
MACHINE_SCAN_BYTES = 8 << 20
EFI_SUBSYSTEMS = range(10, 14)
PE_MAGICS = (0x10B, 0x20B)


def _plausible(data, at, signature):
    if signature == b"VZ":
        return 1 <= data[at + 4] <= 32 and data[at + 5] in EFI_SUBSYSTEMS
    return int.from_bytes(data[at + 24:at + 26], "little") in PE_MAGICS


def image_machines(path):
    """{PE machine: count} of the images found in the file's first 8 MiB."""
    with open(path, "rb") as file:
        data = file.read(MACHINE_SCAN_BYTES)
    found = {}
    for signature in (b"PE\0\0", b"VZ"):
        at = data.find(signature)
        while at != -1 and at + 40 <= len(data):
            if _plausible(data, at, signature):
                machine = int.from_bytes(data[at + len(signature):at + len(signature) + 2], "little")
                found[machine] = found.get(machine, 0) + 1
            at = data.find(signature, at + 1)
    return found


def code_architecture(path, architectures):
    """The name of the architecture whose firmware machines the file's images have most, or None."""
    found = image_machines(path)
    votes = {a.name: sum(found.get(m, 0) for m in a.firmware_machines) for a in architectures}
    best = max(votes, key=votes.get)
    return best if votes[best] else None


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
    other = fact(path, "machine", lambda p: code_architecture(p, architectures)) if architectures else target.name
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

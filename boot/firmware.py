"""The firmware's two flash files: the code and the variable store.

Both are told apart by their content, not their names: a user's own EDK2 build
names them freely, and a variable store given as code would otherwise boot
nothing and hang until the timeout.
"""
import os
import uuid

from boot import cache, files
from boot.volumes import FV_SIGNATURE, FV_SIGNATURE_OFFSET, code_architecture, contents

# A PI firmware volume header: its file system GUID at offset 16, "_FVH" at 40.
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
    cut = contents(path)["cut_short"] and contents(path, again=True)["cut_short"]
    if cut:
        raise FirmwareError(f"{path} is cut short: its firmware volume at 0x{cut[0]:x} declares {cut[1]} bytes, but"
                            f" the file holds {os.path.getsize(path) - cut[0]} from there; copy the whole file again"
                            f" (the build's {target.code_names})")
    other, foreign = code_architecture(path, architectures) if architectures else (target.name, None)
    if foreign or (other is not None and other != target.name):
        # A refusal is never made on kept facts alone: they are found again first.
        contents(path, again=True)
        other, foreign = code_architecture(path, architectures)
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
    end = cache.fact(path, "data_end", _data_end, valid=_ends_there)
    with open(path, "rb") as source, open(destination, "wb") as copy:
        copy.write(source.read(end))
        copy.truncate(max(os.path.getsize(path), flash_bank))
    return destination


def flash_file(path, work, name, flash_bank):
    """The code file itself where it can go in as it is (QEMU maps it read-only), else a padded copy."""
    if not flash_bank or os.path.getsize(path) == flash_bank:
        return path
    return flash_copy(path, os.path.join(work, name), flash_bank)


def _sha256(path):
    import hashlib  # OpenSSL's start costs a run that finds every hash in the facts
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def sha256(path):
    return cache.fact(path, "sha256", _sha256,
                      valid=lambda _, value: len(value) == 64 and all(c in "0123456789abcdef" for c in value))


def _ends_there(path, end):
    """Whether a kept end of the data is where the data ends, as far as one read tells: the byte in
    front of it is not zero, and the 64 KiB behind it are."""
    if type(end) is not int or not 0 <= end <= os.path.getsize(path):
        return False
    with open(path, "rb") as file:
        file.seek(max(end - 1, 0))
        data = file.read(65537)
    return (end == 0 or data[:1] != b"\0") and data[1 if end else 0:].strip(b"\0") == b""


def _data_end(path):
    """The offset behind the file's last byte that is not zero."""
    with open(path, "rb") as file:
        data = file.read()
    return len(data.rstrip(b"\0"))

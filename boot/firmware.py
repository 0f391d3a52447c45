"""The firmware's two flash files: the code and the variable store.

Both are told apart by their content, not their names: a user's own EDK2 build
names them freely, and a variable store given as code would otherwise boot
nothing and hang until the timeout.
"""
import os
import shutil
import uuid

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
    """'code', 'vars', 'blank' (an erased or never-booted store) or None."""
    with open(path, "rb") as file:
        head = file.read(SCAN_BYTES)
    volumes = []
    for offset in range(0, len(head) - 48, 4096):
        if head[offset + FV_SIGNATURE_OFFSET:offset + FV_SIGNATURE_OFFSET + 4] == FV_SIGNATURE:
            volumes.append((offset, uuid.UUID(bytes_le=head[offset + FV_GUID_OFFSET:offset + FV_GUID_OFFSET + 16])))
    if volumes and volumes[0] == (0, NV_DATA_GUID):
        return "vars"
    if any(guid in FFS_GUIDS for _, guid in volumes):
        return "code"
    if head.strip(b"\0") == b"" or head.strip(b"\xff") == b"":
        return "blank"  # Debian's AAVMF_VARS.fd is all zeros; the firmware formats it on first boot
    return None


def _check_file(path, what, flash_bank):
    if not os.path.exists(path):
        raise FirmwareError(f"{what} {path} not found")
    if not os.path.isfile(path):
        raise FirmwareError(f"{what} {path} is not a file")
    if not os.access(path, os.R_OK):
        raise FirmwareError(f"cannot read {what} {path} (permission denied)")
    size = os.path.getsize(path)
    if size == 0:
        raise FirmwareError(f"{what} {path} is empty")
    if flash_bank and size > flash_bank:
        raise FirmwareError(f"{what} {path} is {size} bytes, larger than the machine's {flash_bank >> 20} MiB flash bank")


def check_code(path, flash_bank=0):
    _check_file(path, "firmware code file", flash_bank)
    found = kind(path)
    if found in ("vars", "blank"):
        raise FirmwareError(f"{path} is a variable store, not firmware code: pass it as --vars, and the CODE file"
                            " (e.g. QEMU_EFI.fd or *_CODE.fd of your EDK2 build) as --firmware")
    if found is None:
        raise FirmwareError(f"{path} holds no EDK2 firmware volume: --firmware takes the code flash image of an"
                            " ArmVirtQemu build (QEMU_EFI.fd or *_CODE.fd)")


def check_vars(path, flash_bank=0):
    _check_file(path, "variable store", flash_bank)
    found = kind(path)
    if found == "code":
        raise FirmwareError(f"{path} is firmware code, not a variable store: pass it as --firmware, and the VARS"
                            " file (e.g. *_VARS.fd of your EDK2 build) as --vars")
    if found is None:
        raise FirmwareError(f"{path} is not an EDK2 variable store (no variable volume, not blank): --vars takes a"
                            " *_VARS.fd file")


def flash_copy(path, destination, flash_bank):
    """A private copy, padded to the flash bank where the machine wants one: QEMU
    writes the store, and the virt machine rejects a short file."""
    shutil.copyfile(path, destination)
    if flash_bank:
        with open(destination, "r+b") as file:
            file.truncate(flash_bank)
    return destination


def flash_file(path, work, name, flash_bank):
    """The code file itself where it can go in as it is (QEMU maps it read-only), else a padded copy."""
    if not flash_bank or os.path.getsize(path) == flash_bank:
        return path
    return flash_copy(path, os.path.join(work, name), flash_bank)

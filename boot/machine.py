"""The QEMU command line: machine shape, flash banks and the boot medium."""
import shutil

from boot import media


def command(settings, target, code, vars_copy, medium, fast=True):
    """settings: the parsed options (machine, cpu, memory, smp, devicetree, secure_boot, qemu);
    target: the Architecture; code None where vars_copy is a unified image of store and code."""
    options = (["acpi=off"] if settings.devicetree else []) + \
        (list(target.secure_machine) if settings.secure_boot else []) + settings.machine_option
    line = [shutil.which(target.qemu) or target.qemu, "-M", ",".join([settings.machine] + options),
            "-cpu", settings.cpu, "-m", settings.memory, "-nographic", "-nic", "none"]
    if code is None:
        # A unified image (OVMF.fd): its own store in front of its code, one writable flash device.
        line += ["-drive", f"if=pflash,format=raw,unit=0,file={media.qemu_path(vars_copy)}"]
    else:
        line += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={media.qemu_path(code)}",
                 "-drive", f"if=pflash,format=raw,unit=1,file={media.qemu_path(vars_copy)}"]
    line += list(target.quiet_qemu)
    if settings.secure_boot:
        line += list(target.secure_qemu)
    if settings.smp:
        line += ["-smp", str(settings.smp)]
    if fast:
        # The boot manager's countdown: QEMU hands the firmware a timeout of 0.
        line += ["-boot", "menu=on,splash-time=0"]
    return line + medium + settings.qemu

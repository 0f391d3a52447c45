"""The QEMU command line: machine shape, flash banks and the boot medium."""
import shutil

QEMU = "qemu-system-aarch64"
QEMU_PACKAGE = "qemu-system-arm"


def command(settings, code, vars_copy, medium, fast=True):
    """settings: the parsed options (machine, cpu, memory, smp, devicetree, qemu)."""
    machine = ",".join(["virt"] + (["acpi=off"] if settings.devicetree else []) + settings.machine_option)
    line = [shutil.which(QEMU) or QEMU, "-M", machine, "-cpu", settings.cpu, "-m", settings.memory,
            "-nographic", "-nic", "none",
            "-drive", f"if=pflash,format=raw,readonly=on,file={code}",
            "-drive", f"if=pflash,format=raw,file={vars_copy}"]
    if settings.smp:
        line += ["-smp", str(settings.smp)]
    if fast:
        # The boot manager's countdown: QEMU hands the firmware a timeout of 0.
        line += ["-boot", "menu=on,splash-time=0"]
    return line + medium + settings.qemu

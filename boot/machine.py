"""The QEMU command line: machine shape, flash banks and the boot medium."""
import os
import re
import shutil
import subprocess

from boot import cache, media


class EmulatorMissing(Exception):
    pass


def _version(path):
    """QEMU's own version, as a list of numbers ([] where it names none)."""
    try:
        said = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return []
    found = re.search(r"version ([0-9]+)\.([0-9]+)", said)
    return [int(found.group(1)), int(found.group(2))] if found else []


def emulator(target):
    """(QEMU's path, the arguments it needs first): the QEMU on the PATH where it is new enough for
    the machine's firmware, else the build that ./dev fetched into the build cache."""
    installed = shutil.which(target.qemu)
    if target.qemu_minimum is None:
        return installed or target.qemu, []
    kept_version_valid = lambda _, v: isinstance(v, list) and all(type(part) is int for part in v)  # noqa: E731
    if installed and cache.fact(installed, "qemu_version", _version, valid=kept_version_valid) >= list(
            target.qemu_minimum):
        return installed, []
    tree = os.path.join(cache.ROOT, target.qemu_fetched)
    fetched = os.path.join(tree, "usr", "bin", target.qemu)
    if os.path.isfile(fetched):
        # Its data files (and OpenSBI, for -bios) are in its own tree; -audio none keeps it from
        # loading the installed QEMU's audio modules, which are of another build.
        return fetched, ["-L", os.path.join(tree, "usr", "share", "qemu"), "-audio", "none"]
    minimum = ".".join(map(str, target.qemu_minimum))
    raise EmulatorMissing(f"{target.qemu} {minimum} or later is needed for {target.name}"
                          f"{f' (the one on the PATH, {installed}, is older)' if installed else ''}: run through"
                          f" ./dev run, which fetches Debian's build into {tree}")


def command(settings, target, code, vars_copy, medium, fast=True):
    """settings: the config.QemuSettings;
    target: the Architecture; code None where vars_copy is a unified image of store and code."""
    options = (["acpi=off"] if settings.devicetree else []) + \
        (list(target.smm_machine) if settings.smm else []) + list(settings.machine_option)
    qemu, first = emulator(target)
    line = [qemu, *first, "-M", ",".join([settings.machine] + options), "-cpu", settings.cpu, "-m", settings.memory,
            "-nographic", "-nic", "none"]
    if code is None:
        # A unified image (OVMF.fd): its own store in front of its code, one writable flash device.
        line += ["-drive", f"if=pflash,format=raw,unit=0,file={media.qemu_path(vars_copy)}"]
    else:
        line += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={media.qemu_path(code)}",
                 "-drive", f"if=pflash,format=raw,unit=1,file={media.qemu_path(vars_copy)}"]
    line += list(target.quiet_qemu)
    if settings.debug_log is not None:
        line += ["-chardev", f"file,id=debuglog,path={media.qemu_path(os.path.abspath(settings.debug_log))}",
                 "-device", f"isa-debugcon,iobase=0x{target.debug_port:x},chardev=debuglog"]
    if settings.smm:
        line += list(target.smm_qemu)
    if settings.small_smm_flash:
        line += list(target.smm_small_flash_qemu)
    if settings.smp:
        line += ["-smp", str(settings.smp)]
    if fast:
        # The boot manager's countdown: QEMU hands the firmware a timeout of 0.
        line += ["-boot", "menu=on,splash-time=0"]
    return line + medium + list(settings.qemu)

"""What the routes' boot media are made of: the FAT disk, the shell's script and its syntax, and a
user's whole disk on a virtio, USB or NVMe bus (booted as removable media). Each route lays out its
own medium (boot/routes/).
"""
import os

from boot import cache
from boot.disk import run_tool

BUSES = ("virtio", "usb", "nvme")
SHELL_NAME = "hello.efi"
OPTION_PATH = "\\" + SHELL_NAME             # the boot option's short-form file path
OPTION_DESCRIPTION = "hello.efi from ./dev run"
STATUS_PREFIX = "hello exit status "


# The longest command line the shell runs whole from a script (EDK2's shell cuts a longer one).
SHELL_LINE_LIMIT = 7999
# What the shell reads as its own syntax on a command line: pipes and redirections, comments,
# variables (%lasterror%, %1) and its escape character.
SHELL_SYNTAX = "|<>#%^"


def shell_reparse(options):
    """How the shell would change options typed after the image's name, or None where they pass
    as they are (quotes in pairs group words, as typed)."""
    special = next((c for c in options if c in SHELL_SYNTAX), None)
    if special is not None:
        return f"read {special!r} as its own syntax"
    if options.count('"') % 2:
        return "read the unbalanced '\"' as the start of a quoted word"
    line = f"{SHELL_NAME} {options}"
    if len(line) > SHELL_LINE_LIMIT:
        return f"cut the command line {SHELL_NAME!r} and the options ({len(line)} characters) at {SHELL_LINE_LIMIT}"
    return None


def startup_script(options, interactive=False):
    # CR LF: the shell's script reader wants it. The shell parses the options as
    # if they were typed after the command, so quotes group and > redirects.
    if interactive:
        lines = ["fs0:", f'echo "{SHELL_NAME} is on fs0:. Run it with: {SHELL_NAME} [options]. reset -s powers off."']
    else:
        lines = ["@echo -off", "fs0:", f"{SHELL_NAME} {options}".rstrip(),
                 f'echo "{STATUS_PREFIX}%lasterror%"', "reset -s"]
    return "\r\n".join(lines + [""])


# A disk that a run repeats is copied from the build cache instead of made again (mkfs.fat and
# mcopy); a medium of more than LARGEST_KEPT bytes of files is always made anew.
DISKS = cache.Files(cache.path("disks"), 16)
LARGEST_KEPT = 1 << 20


def fat_image(directory, path):
    """A FAT file system without a partition table, holding the directory's files: a small disk the
    firmware reads far sooner than QEMU's 504 MiB virtual FAT. It is the run's own copy, so the shell
    may write to it."""
    entries = sorted(os.listdir(directory))
    files = sorted(os.path.relpath(os.path.join(top, name), directory)
                   for top, _, names in os.walk(directory) for name in names)
    content = sum(os.path.getsize(os.path.join(directory, name)) for name in files)
    key = None
    if content <= LARGEST_KEPT:
        key = repr([(name, _read(os.path.join(directory, name))) for name in files])
        kept = DISKS.get(key)
        if kept is not None:
            with open(path, "wb") as disk:
                disk.write(kept)
            return path
    size_kib = max(1024, content // 1024 * 2 + 512)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    run_tool(["mkfs.fat", "-C", "-n", "HELLO", path, str(size_kib)], env=env)
    run_tool(["mcopy", "-s", "-i", path] + [os.path.join(directory, name) for name in entries] + ["::"], env=env)
    if key is not None:
        DISKS.put(key, _read(path))
    return path


def _read(path):
    with open(path, "rb") as file:
        return file.read()


def qemu_path(path):
    """A file name inside a QEMU option string, where a comma separates options and ",," stands for one."""
    return path.replace(",", ",,")


def attach_disk(path, bus):
    """QEMU arguments that attach a whole disk file as a block device on the bus.

    snapshot=on: the firmware's writes go to a temporary overlay, never to the file.
    """
    drive = ["-drive", f"if=none,id=disk,format=raw,snapshot=on,file={qemu_path(path)}"]
    device = {"virtio": ["-device", "virtio-blk-pci,drive=disk"],
              "usb": ["-device", "qemu-xhci,id=xhci", "-device", "usb-storage,bus=xhci.0,drive=disk"],
              "nvme": ["-device", "nvme,serial=hello-disk,drive=disk"]}[bus]
    return drive + device

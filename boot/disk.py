"""./dev image: a raw disk for a board, with a GPT and one EFI system partition.

  disk (35 MiB, 512-byte sectors)
    LBA 0          protective MBR
    LBA 1-33       GPT header and partition entries
    LBA 2048       partition 1, 33 MiB: EFI system partition, FAT32
                     EFI/BOOT/BOOTAA64.EFI   the removable-media default boot
                                             (EFI/BOOT/BOOTX64.EFI on x86-64)
                     hello.efi               for the UEFI shell
    last 33 LBAs   backup GPT

Made without mounting or root: sfdisk writes the partition table into the
file, mkfs.fat formats the partition in place (--offset) and mtools copies the
files in. The same inputs give the same bytes: the disk and partition GUIDs and
the volume serial are fixed, mkfs.fat runs with --invariant, and every time
stamp is SOURCE_DATE_EPOCH (or the last commit's time).
"""
import os
import shutil
import subprocess
import sys
import tempfile

from boot import arch as machines
from boot import files as named_files
from boot import entry, project

SECTOR = 512
PARTITION_START = 2048                    # 1 MiB: the alignment every partitioning tool uses
PARTITION_SECTORS = 33 * 2048             # 33 MiB, enough clusters of one sector for FAT32
DISK_BYTES = (PARTITION_START + PARTITION_SECTORS + 2048) * SECTOR  # 1 MiB at the end holds the backup GPT
DISK_GUID = "9E8A51C6-0B1F-4C48-8A6B-45C4C0F1E5A1"
PARTITION_GUID = "6E4C7A92-3C4B-4D57-9E2A-5D1F8B0C7A31"
ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"   # EFI system partition
VOLUME_SERIAL = "48454C4C"
VOLUME_LABEL = "HELLO"
TOOLS = {"sfdisk": "fdisk", "mkfs.fat": "dosfstools", "mmd": "mtools", "mcopy": "mtools"}
FAT_EPOCH = 315532800                     # 1980-01-01, the earliest time FAT can hold


# The most an image on the partition can take: its clusters, less the FAT's own room.
IMAGE_LIMIT = (PARTITION_SECTORS - 2048) * SECTOR // 2


class DiskError(Exception):
    pass


def source_epoch(root):
    """SOURCE_DATE_EPOCH, else the time of the checkout's last commit, else FAT's epoch."""
    if os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        return max(int(os.environ["SOURCE_DATE_EPOCH"]), FAT_EPOCH)
    try:
        stamp = subprocess.run(["git", "-C", root, "log", "-1", "--format=%ct"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True).stdout.strip()
    except OSError:
        stamp = ""
    return max(int(stamp), FAT_EPOCH) if stamp.isdigit() else FAT_EPOCH


def _tool(name):
    # mkfs.fat and sfdisk live in sbin, which a user's PATH may leave out.
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def run_tool(command, stdin=None, env=None):
    """Runs one of TOOLS; a DiskError holds, in one line, what it said on stderr when it fails (its
    stdout is its account of what it did)."""
    command = [_tool(command[0])] + command[1:]
    result = subprocess.run(command, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            env=env)
    if result.returncode != 0:
        said = " ".join(line.strip() for line in result.stderr.splitlines() if line.strip())
        raise DiskError(f"{os.path.basename(command[0])} failed"
                        + (f": {said}" if said else f" with exit status {result.returncode}, saying nothing"))


def _room_left(path):
    """Where the file system holding path has less room than a disk's written parts take (its FATs and
    files, about 0.6 MiB; the rest of it is sparse), what to do: the cause of a tool's failed write,
    which sfdisk, for one, does not name."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        status = os.statvfs(directory)
    except OSError:
        return ""
    free = status.f_bavail * status.f_frsize
    if free >= 1 << 20:
        return ""
    return f"; the file system of {directory} has {free // 1024} KiB free: free some room on it"


def files(target):
    """Where the image goes on the partition: the removable-media default boot, and for the shell."""
    return (machines.removable_name(target), "hello.efi")


def write(image, output, epoch, target=machines.AARCH64):
    for tool, package in TOOLS.items():
        if _tool(tool) is None:
            raise DiskError(f"{tool} not found: install Debian's {package}")
    if not os.path.isfile(image):
        raise DiskError(f"image {image} not found")
    os.makedirs(os.path.dirname(os.path.realpath(output)) or ".", exist_ok=True)
    real, partial = named_files.partial_beside(output)
    with open(partial, "wb") as disk:
        disk.truncate(DISK_BYTES)
    layout = "\n".join(["label: gpt", f"label-id: {DISK_GUID}", "unit: sectors", f"first-lba: {PARTITION_START}",
                        f"start={PARTITION_START}, size={PARTITION_SECTORS}, type={ESP_TYPE}, "
                        f'uuid={PARTITION_GUID}, name="EFI system partition"', ""])
    # mtools takes its time stamps from SOURCE_DATE_EPOCH, shown in UTC.
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch), TZ="UTC", MTOOLS_SKIP_CHECK="1")
    try:
        run_tool(["sfdisk", "--no-reread", "--no-tell-kernel", partial], stdin=layout)
        # -h: the boot sector names the sectors in front of the partition, as on any partitioned disk.
        run_tool(["mkfs.fat", "-F", "32", "-S", str(SECTOR), "-s", "1", "--invariant", "-i", VOLUME_SERIAL,
              "-n", VOLUME_LABEL, "-h", str(PARTITION_START), "--offset", str(PARTITION_START), partial,
              str(PARTITION_SECTORS * SECTOR // 1024)])
        partition = f"{partial}@@{PARTITION_START * SECTOR}"  # mtools: the file system at this offset
        with tempfile.TemporaryDirectory(prefix="hello-disk-") as work:
            copy = os.path.join(work, "hello.efi")
            shutil.copyfile(image, copy)
            os.utime(copy, (epoch, epoch))
            run_tool(["mmd", "-i", partition, "::EFI", "::EFI/BOOT"], env=env)
            for name in files(target):
                run_tool(["mcopy", "-m", "-i", partition, copy, "::" + name], env=env)
        named_files.commit(partial, real)
    except DiskError as error:
        raise DiskError(f"{error}{_room_left(partial)}") from None
    finally:
        if os.path.exists(partial):
            os.remove(partial)


def main(argv=None):
    """The exit code; a usage error, a tool's failure, Ctrl-C or a file that cannot be written (TMPDIR's
    among them: the temporary files go there or nowhere) in one line."""
    return entry.guarded("./dev image", _main, sys.argv[1:] if argv is None else argv)


def _main(argv):
    p = entry.Parser(prog="./dev image", description="Write a raw GPT disk with an EFI system"
                                " partition holding the image, for a board's SD card or USB stick.")
    p.add_argument("--arch", choices=sorted(machines.ARCHITECTURES), default="aarch64",
                   help="the machine the disk boots, which names its removable-media boot file: EFI/BOOT/"
                        "BOOTAA64.EFI (aarch64, the default), BOOTX64.EFI (x86_64), BOOTRISCV64.EFI (riscv64),"
                        " BOOTIA32.EFI (ia32) or BOOTARM.EFI (arm)")
    p.add_argument("--image", metavar="FILE", help="the EFI image to put on it, e.g. build/hello.signed.efi"
                   " (default build/hello.efi or build/x86_64/hello.efi, built if needed)")
    p.add_argument("--output", metavar="FILE",
                   help="the disk file to write (default build/hello.img, or build/x86_64/hello.img)")
    args = p.parse_args(argv)
    target = machines.ARCHITECTURES[args.arch]
    output = args.output or os.path.join(os.path.dirname(machines.ARCHITECTURES[args.arch].image), "hello.img")
    # What is given is checked before anything is built.
    checks = [("--output", output, named_files.output_problem(output, makes_directory=True) if args.output is not None else None)]
    if args.image is not None:
        checks.append(("--image", args.image, named_files.input_problem(args.image, limit=IMAGE_LIMIT)))
    for option, path, problem in checks:
        if problem:
            p.error(f"{option}: {path} {problem}")
    try:
        image = args.image or project.build_default_image(machines.ARCHITECTURES[args.arch])
        write(image, output, source_epoch(project.ROOT), target)
    except named_files.OutputError as error:
        p.error(f"--output: {output} {error}")
    except (DiskError, project.BuildError) as error:
        print(f"./dev image: {error}", file=sys.stderr)
        return 1
    print(f"dev: wrote {output} ({DISK_BYTES // (1 << 20)} MiB: GPT, FAT32 EFI system partition with"
          f" {' and '.join(files(target))})")
    return 0


if __name__ == "__main__":
    entry.exit(main())

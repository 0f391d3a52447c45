#!/usr/bin/env python3
"""The board disk from ./dev image, judged with the standard tools rather than
with the code that made it: sfdisk reads the partition table, fsck.fat the file
system, mtools the two files, which must be the image byte for byte. Two
builds in other places give the same bytes, with every file time that of
SOURCE_DATE_EPOCH.

  disk_layout.py IMAGE.efi DISK.img [aarch64|x86_64]
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
EPOCH, EPOCH_SHOWN = 1000000000, "2001-09-09 1:46"   # as mdir shows it in UTC


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


def main():
    image, disk = sys.argv[1:3]
    arch = sys.argv[3] if len(sys.argv) > 3 else "aarch64"
    boot_file = {"aarch64": "EFI/BOOT/BOOTAA64.EFI", "x86_64": "EFI/BOOT/BOOTX64.EFI"}[arch]
    problems = []
    table = json.loads(run(["sfdisk", "--json", disk]).stdout)["partitiontable"]
    partitions = table.get("partitions", [])
    if table.get("label") != "gpt":
        problems.append(f"partition table is {table.get('label')!r}, not GPT")
    if len(partitions) != 1:
        problems.append(f"{len(partitions)} partitions, expected one")
    else:
        part = partitions[0]
        if part["type"].upper() != ESP:
            problems.append(f"partition type {part['type']}, not the EFI system partition")
        if part["start"] % 2048 or part["size"] % 2048:
            problems.append(f"partition at sectors {part['start']} to {part['start'] + part['size']}, not on 1 MiB"
                            " boundaries")
        if os.path.getsize(disk) % (1 << 20):
            problems.append(f"the disk is {os.path.getsize(disk)} bytes, not whole MiB")
        with tempfile.TemporaryDirectory(prefix="hello-disk-test-") as work:
            fat = os.path.join(work, "esp.img")
            with open(disk, "rb") as source, open(fat, "wb") as out:
                source.seek(part["start"] * 512)
                out.write(source.read(part["size"] * 512))
            # The file system fills its partition, and its boot sector names the sectors in front of it.
            with open(fat, "rb") as file:
                hidden, total = struct.unpack_from("<II", file.read(512), 28)
            if (hidden, total) != (part["start"], part["size"]):
                problems.append(f"the FAT boot sector names {hidden} hidden and {total} sectors in all, not the"
                                f" partition's {part['start']} and {part['size']}")
            check = run(["fsck.fat", "-n", "-v", fat])
            if check.returncode != 0 or "32 bit entries" not in check.stdout:
                problems.append(f"fsck.fat does not find a clean FAT32 file system:\n{check.stdout}")
            for name in (boot_file, "hello.efi"):
                copy = os.path.join(work, "copy.efi")
                got = run(["mcopy", "-n", "-i", fat, "::" + name, copy], env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
                if got.returncode != 0:
                    problems.append(f"{name} is not on the partition: {got.stdout.strip()}")
                elif open(copy, "rb").read() != open(image, "rb").read():
                    problems.append(f"{name} on the partition is not the image")
                if os.path.exists(copy):
                    os.remove(copy)
        # Reproducible: built twice elsewhere with one SOURCE_DATE_EPOCH long past; every time on the
        # file system must be that one, to FAT's minute as mdir shows it, and never the clock's.
        with tempfile.TemporaryDirectory(prefix="hello-disk-again-") as work:
            again = []
            env = dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH), TZ="UTC", MTOOLS_SKIP_CHECK="1")
            for name in ("first.img", "deeper/second.img"):
                output = os.path.join(work, name)
                made = run([os.path.join(ROOT, "dev"), "image", "--arch", arch, "--image", image, "--output", output],
                           env=env)
                if made.returncode != 0:
                    problems.append(f"./dev image failed:\n{made.stdout}")
                    break
                size = os.path.getsize(output) >> 20
                if f"dev: wrote {output} ({size} MiB: GPT" not in made.stdout:
                    problems.append(f"./dev image does not name the disk's {size} MiB:\n{made.stdout}")
                again.append(open(output, "rb").read())
            if len(again) == 2 and again[0] != again[1]:
                problems.append("two builds of the disk differ")
            if again:
                fat = os.path.join(work, "esp.img")
                with open(fat, "wb") as out:
                    out.write(again[0][part["start"] * 512:(part["start"] + part["size"]) * 512])
                listing = run(["mdir", "-i", fat, "-/", "-a", "::"], env=env).stdout
                times = re.findall(r"^\S.*?(\d{4}-\d\d-\d\d +\d+:\d\d)", listing, re.M)
                wrong = sorted({t for t in times if t.split() != EPOCH_SHOWN.split()})
                if len(times) < 6 or wrong:
                    problems.append(f"file times {wrong or 'missing'} on the disk, not SOURCE_DATE_EPOCH's"
                                    f" {EPOCH_SHOWN}:\n{listing}")
    for problem in problems:
        print(f"disk layout: {problem}", file=sys.stderr)
    if not problems:
        print(f"disk layout: GPT, one EFI system partition at sector {partitions[0]['start']}, clean FAT32,"
              " both files the image, reproducible")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The board disk from ./dev image, judged with the standard tools rather than
with the code that made it: sfdisk reads the partition table, fsck.fat the file
system, mtools the two files, which must be the image byte for byte. Two
builds, a second apart and in other places, give the same bytes.

  disk_layout.py IMAGE.efi DISK.img [aarch64|x86_64]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"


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
        if part["start"] % 2048:
            problems.append(f"partition starts at sector {part['start']}, not on a 1 MiB boundary")
        with tempfile.TemporaryDirectory(prefix="hello-disk-test-") as work:
            fat = os.path.join(work, "esp.img")
            with open(disk, "rb") as source, open(fat, "wb") as out:
                source.seek(part["start"] * 512)
                out.write(source.read(part["size"] * 512))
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
        # Reproducible: built again elsewhere, a second later, from the same image.
        with tempfile.TemporaryDirectory(prefix="hello-disk-again-") as work:
            again = []
            for name in ("first.img", "deeper/second.img"):
                output = os.path.join(work, name)
                made = run([os.path.join(ROOT, "dev"), "image", "--arch", arch, "--image", image, "--output", output])
                if made.returncode != 0:
                    problems.append(f"./dev image failed:\n{made.stdout}")
                    break
                again.append(open(output, "rb").read())
                time.sleep(1.1)
            if len(again) == 2 and not (again[0] == again[1] == open(disk, "rb").read()):
                problems.append("two builds of the disk differ")
    for problem in problems:
        print(f"disk layout: {problem}", file=sys.stderr)
    if not problems:
        print(f"disk layout: GPT, one EFI system partition at sector {partitions[0]['start']}, clean FAT32,"
              " both files the image, reproducible")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

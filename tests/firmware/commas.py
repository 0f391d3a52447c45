#!/usr/bin/env python3
"""Paths with commas, which QEMU's option syntax would split: a firmware code file and a disk file
named with commas, and a TMPDIR with one (where the runner keeps its copies), each booted to 'ran'.

  commas.py CODE.fd DISK.img WORK_DIRECTORY
"""
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

from tests import support  # noqa: E402


def main():
    code, disk, work = sys.argv[1:4]
    directory = os.path.join(work, "with,comma")
    shutil.rmtree(directory, ignore_errors=True)
    tmp = os.path.join(directory, "tmp,dir")
    os.makedirs(tmp)
    own_code, own_disk = os.path.join(directory, "QEMU,EFI.fd"), os.path.join(directory, "hello,disk.img")
    shutil.copyfile(code, own_code)
    shutil.copyfile(disk, own_disk)
    failed = False
    for name, arguments in [("a disk with a comma", ["--disk", own_disk]),
                            ("firmware with a comma, as a boot option", ["--firmware", own_code, "--image",
                                                                         os.path.join(ROOT, "build", "hello.efi")])]:
        done = subprocess.run(support.runner(*arguments, "--log", os.path.join(directory, "log"), "--timeout", support.LIMIT),
                              env=support.environment(TMPDIR=tmp), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=300)
        verdict = done.stderr.strip().splitlines()[-1] if done.stderr.strip() else ""
        print(f"{name}: exit {done.returncode}: {verdict}")
        failed |= done.returncode != 0 or os.listdir(tmp) != []
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

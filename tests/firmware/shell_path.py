#!/usr/bin/env python3
"""RiscVVirtQemu names its shell by the memory range of its volume, so the runner cannot write the
shell's option with -delay 0 before it has seen where the firmware puts it: the first shell run of a
machine shape waits at the startup.nsh countdown and keeps the path the firmware wrote into its store
copy; the next starts the shell at once; a kept path that no longer loads is learnt again.

  shell_path.py IMAGE WORK_DIRECTORY
"""
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

from tests import support  # noqa: E402
MEMORY = "320M"
PATHS = None  # the kept paths file, in the work directory (main)
COUNTDOWN = b"startup.nsh"
SHELL_FILE = "83a5047c3e9e1c4fad65e05268d0b4d1"  # FvFile(7C04A583-...), as it lies in the path


def kept():
    """The shell paths the runs kept, as hex."""
    try:
        with open(PATHS) as file:
            return [path for path in json.load(file).values() if path]
    except (OSError, ValueError):
        return []


def moved(path):
    """The path with its memory range 16 MiB higher: a range the shell's volume does not lie in."""
    data = bytearray(bytes.fromhex(path))
    for at in (8, 16):  # MemMap's start and end, behind its node header and memory type
        data[at:at + 8] = (int.from_bytes(data[at:at + 8], "little") + (16 << 20)).to_bytes(8, "little")
    return data.hex()


def make_stale():
    with open(PATHS) as file:
        known = json.load(file)
    with open(PATHS, "w") as file:
        json.dump({shape: moved(path) for shape, path in known.items()}, file)


def run(image, work, name):
    log = os.path.join(work, name + ".log")
    done = subprocess.run(support.runner("--arch", "riscv64", "--via", "shell", "--image", image,
                           "--memory", MEMORY, "--log", log, "--timeout", support.LIMIT),
                          env=support.environment(HELLO_SHELL_PATHS=PATHS),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    with open(log, "rb") as file:
        console = file.read()
    return done, COUNTDOWN in console


def main():
    global PATHS
    image, work = sys.argv[1:3]
    os.makedirs(work, exist_ok=True)
    PATHS = os.path.join(work, "shell-paths.json")  # the test's own: no other run writes it
    if os.path.exists(PATHS):
        os.remove(PATHS)
    problems, learnt = [], None
    for name, countdown in [("first", True), ("second", False), ("stale", True)]:
        if name == "stale":
            # A range the volume no longer has: the boot manager cannot load it, and the shell starts
            # the firmware's way; the path is then learnt again.
            make_stale()
        done, waited = run(image, work, name)
        if done.returncode != 0 or "EFI_SUCCESS" not in done.stderr:
            problems.append(f"{name} run: exit {done.returncode}: {done.stderr.strip()}")
        if waited != countdown:
            problems.append(f"{name} run: the startup.nsh countdown was {'not ' if countdown else ''}skipped")
        paths = kept()
        learnt = learnt or (paths[0] if paths else None)
        if len(paths) != 1 or SHELL_FILE not in paths[0] or paths[0] != learnt:
            problems.append(f"{name} run: the kept shell paths are {paths!r}, the first learnt {learnt!r}")
    for problem in problems:
        print(problem, file=sys.stderr)
    print("shell path: learnt, used, and learnt again when stale" if not problems else "shell path: failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The report's load options line on real firmware: each case's exact OptionalData is handed to the
image by the boot manager (and one case's text by the shell), and the whole line it shows is checked. The cases run in parallel, each
through the runner's real entry with its own JSON result.

  load_options.py ARCH IMAGE WORK_DIRECTORY
"""
import concurrent.futures
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

from boot import debian  # noqa: E402
from boot.matrix.cells import OPTIONAL_DATA  # noqa: E402
from tests import support  # noqa: E402

# 32768 characters with no U+0000: a pattern that shows any lost, doubled or reordered character.
LONG = "".join(chr(0x21 + (i * 7) % 94) for i in range(32768))


def ucs2(text):
    return text.encode("utf-16-le")


# name, how the options are given, the line the report must show: each kind of OptionalData the
# sweep has, and what a user types
KINDS = [(name, ["--load-options-hex", data.hex()], "Load options: " + shown) for name, data, shown, _ in OPTIONAL_DATA]
TEXT = 'a "b  c" > d'
KINDS += [
    # The shell's longest command line passes whole (a longer one is refused before the boot).
    ("the shell's longest line, whole", ["--via", "shell", "--options", "x" * 7989],
     "Load options: hello.efi " + "x" * 7989),
]
# The kinds boot on the 64-bit machines. The 32-bit ones are handed the same bytes, written by the same
# code into the same stores (OVMF32's store is OVMF's; ARM's options go into an ArmVirtQemu store as
# AArch64's do), their shells are the same generation's (the shell's line is as long), and their images
# show each kind at every address under qemu-user: what is their own here is the firmware's console,
# which the typed text and the 64 KiB case read.
KINDS_ON = ("aarch64", "x86_64")
TYPED = [
    # Its line: text_line. Quotes, runs of spaces and a redirection reach the image untouched, and the
    # non-ASCII characters as the console draws them.
    ("--options text, passed with no shell's parsing, non-ASCII characters among it",
     ["--options", TEXT + " caf\u00e9 \u03a9"], None),
]


def text_line(arch, release):
    """EDK2's serial terminal shows what it cannot draw as '?'; Debian 13's OVMF speaks UTF-8 on it."""
    if arch in ("x86_64", "ia32") and release == 13:
        return f"Load options: {TEXT} caf\u00e9 \u03a9"
    return f"Load options: {TEXT} caf? ?"


LONG_CASE = ("64 KiB unterminated", ["--load-options-file", None], "Load options: " + LONG)


def firmware(arch):
    """The Debian release whose firmware the cases boot, and the runner's arguments for it: on OVMF
    the quicker build on the quicker CPU, as no case is about one generation's boot manager or the
    CPU model."""
    if arch in support.QUICK_OVMF:
        generation, arguments = support.quick_ovmf(machine=arch)
        return generation.release, arguments + support.quick_cpu(arch)
    return debian.INSTALLED, []


def run(arch, image, work, case):
    name, given, expected = case
    release, firmware_arguments = firmware(arch)
    expected = text_line(arch, release) if expected is None else expected
    directory = os.path.join(work, "".join(c if c.isalnum() else "-" for c in name))
    os.makedirs(directory, exist_ok=True)
    if given[0] == "--load-options-file":
        given = [given[0], os.path.join(directory, "options.bin")]
        with open(given[1], "wb") as file:
            file.write(ucs2(LONG))
    result_path = os.path.join(directory, "result.json")
    if os.path.exists(result_path):
        os.remove(result_path)
    via = [] if "--via" in given else ["--via", "boot-option"]
    done = subprocess.run(support.runner("--arch", arch, "--image", image, *firmware_arguments, *via, *given, "--timeout", support.LIMIT, "--json", result_path,
                                         "--log", os.path.join(directory, "console.log")),
                          env=support.environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=300)
    problems = []
    if done.returncode != 0:
        problems.append(f"exit code {done.returncode}: {done.stderr.strip()}")
    try:
        with open(result_path) as file:
            result = json.load(file)
    except (OSError, ValueError) as error:
        return name, problems + [f"no JSON result: {error}"], None
    line = (result.get("report") or [""])[-1]
    if line != expected:
        shown = line if len(line) < 200 else f"{line[:100]!r}...({len(line)} characters)"
        problems.append(f"the report's last line is {shown!r}, expected {expected[:100]!r}")
    if result.get("verdict") != "ran":
        problems.append(f"verdict {result.get('verdict')!r}: {result.get('reason')}")
    return name, problems, result.get("seconds")


def main():
    arch, image, work = sys.argv[1:4]
    cases = (KINDS if arch in KINDS_ON else []) + TYPED + [LONG_CASE]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
        results = list(pool.map(lambda case: run(arch, image, work, case), cases))
    failed = False
    for name, problems, seconds in results:
        print(f"{arch} {name}: {'; '.join(problems) if problems else 'as expected'} ({seconds} s)")
        failed |= bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""./dev bench's tables from one real run of each route: every route of the machine has a row
with its times, the boot-option route is the ratios' base, and the fixed cost before QEMU starts
has a row per route.

  bench_check.py IMAGE
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

from tests import support  # noqa: E402
ROUTES = ["boot-option", "shell", "removable", "kernel"]


def main():
    done = subprocess.run(support.runner("--runs", "1", "--arch", "aarch64", "--image",
                           f"aarch64={sys.argv[1]}", module="boot.bench"), env=support.environment(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=300)
    problems = [] if done.returncode == 0 else [f"exit {done.returncode}: {done.stderr.strip()}"]
    boots = re.findall(r"^\| aarch64 \| Debian[^|]*\| ([a-z-]+) \| ([0-9.]+) \| ([0-9.]+) \| ([0-9.]+) \|$",
                       done.stdout, re.M)
    costs = re.findall(r"^\| aarch64 \| ([a-z-]+) \| ([0-9.]+) \| ([0-9.]+) \|$", done.stdout, re.M)
    if "| x86_64 |" in done.stdout:
        problems.append("--arch aarch64 timed x86-64 too")
    for head in ("| machine | route | min | median |",
                 "| machine | firmware | route | skipped: min | skipped: median | median / boot-option's |"):
        if head not in done.stdout.splitlines():
            problems.append(f"no table headed {head!r}")
    if [row[0] for row in boots] != ROUTES:
        problems.append(f"boot rows for {[row[0] for row in boots]}, expected {ROUTES}")
    if [row[0] for row in costs] != ROUTES:
        problems.append(f"fixed-cost rows for {[row[0] for row in costs]}, expected {ROUTES}")
    for route, low, median, ratio in boots:
        if not 0 < float(low) <= float(median) or (route == "boot-option" and ratio != "1.00"):
            problems.append(f"{route}: min {low}, median {median}, ratio {ratio}")
    for route, low, median in costs:
        if not 0 < float(low) <= float(median):
            problems.append(f"{route}: fixed cost min {low}, median {median}")
    for problem in problems:
        print(f"bench: {problem}", file=sys.stderr)
    if problems:
        print(done.stdout, file=sys.stderr)
        return 1
    print("bench: every route timed, boot option the base, the fixed cost of each")
    return 0


if __name__ == "__main__":
    sys.exit(main())

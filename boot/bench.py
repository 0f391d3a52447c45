"""./dev bench: time from QEMU's start to the verdict, for each route of each machine, with the
firmware's countdowns skipped (as ./dev run does) and, with --countdowns, left in (a plain boot).

A benchmark, not a test: it prints min and median per route, each route's median against the
boot-option route's of the same firmware, and exits 0 when every run gave 'ran'. The routes take
turns run by run, so a change in the machine's load falls on all of them alike.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from boot import arch as machines
from boot import cli, config, debian, entry, project, routes, runner


def generation_codes(generation):
    """{machine: its code file in the generation}, for the machines whose builds every generation of
    Debian's firmware has and this one holds."""
    codes = {}
    for target in machines.ARCHITECTURES.values():
        if target.firmware_fetched is not None:
            continue
        paths = [generation.file(target.firmware_package, path) for path in target.generation_codes or (target.code,)]
        found = [path for path in paths if os.path.isfile(path)]
        if found:
            codes[target.name] = found[0]
    return codes


def _routes(target):
    return [route.name for route in routes.available(target)]


def fixed_cost(target, route, runs, work):
    """Seconds from ./dev run's start to QEMU's, with nothing to build: a stand-in QEMU notes the time
    it starts and ends at once."""
    bin_dir = os.path.join(work, "stand-in")
    os.makedirs(bin_dir, exist_ok=True)
    started = os.path.join(bin_dir, "started")
    with open(os.path.join(bin_dir, target.qemu), "w") as script:
        # It names itself new enough for a machine that needs a recent QEMU.
        script.write(f"#!/bin/sh\n[ \"$1\" = --version ] && echo 'QEMU emulator version 99.0' && exit 0\n"
                     f"date +%s.%N > {started}\nexit 1\n")
    os.chmod(os.path.join(bin_dir, target.qemu), 0o755)
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
    times = []
    for _ in range(runs + 1):  # the first run fills the caches a user's second run finds
        begin = time.time()
        subprocess.run([os.path.join(project.ROOT, "dev"), "run", "--arch", target.name, "--via", route],
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(started) as file:
            times.append(float(file.read()) - begin)
    return times[1:]


def main(argv=None):
    """The exit code; a refusal (of QEMU's too), Ctrl-C or a file that cannot be written in one line."""
    return entry.guarded("./dev bench", _main, sys.argv[1:] if argv is None else argv, stopped="; QEMU stopped")


def _main(argv):
    p = argparse.ArgumentParser(prog="./dev bench", description=__doc__.split("\n\n")[0], allow_abbrev=False)
    p.add_argument("--runs", type=int, default=5, help="boots per route and mode (default %(default)s)")
    p.add_argument("--arch", choices=sorted(machines.ARCHITECTURES) + ["all"], default="all")
    p.add_argument("--countdowns", action="store_true", help="also time each route with the countdowns left in")
    p.add_argument("--firmware", action="append", default=[], metavar="ARCH=CODE.fd",
                   help="another firmware build for the machine, its store beside it (repeatable)")
    p.add_argument("--other-generation", action="store_true",
                   help="time the builds of the other generation of Debian's firmware, which ./dev fetched")
    installed = debian.release()
    p.add_argument("--label", default=f"Debian {installed} (installed)" if installed else "Debian (installed)",
                   help="what to call the firmware in the table (default: %(default)s)")
    p.add_argument("--image", action="append", default=[], metavar="ARCH=FILE", required=True)
    bench = p.parse_args(argv)
    images = dict(item.split("=", 1) for item in bench.image)
    codes = dict(item.split("=", 1) for item in bench.firmware)
    label = bench.label
    if bench.other_generation:
        other = debian.other()
        fetched = generation_codes(other)
        if not fetched:
            raise entry.UsageError(f"--other-generation: no build of {other.label} is here; ./dev bench"
                                   " --other-generation fetches them")
        codes, label = {**fetched, **codes}, other.label
    arches = sorted(images) if bench.arch == "all" else [bench.arch]
    if codes:
        # The builds given are the table's one firmware (its label): a machine with none was timed on
        # its Debian firmware by the first pass (RISC-V's, itself fetched from Debian 13, among them).
        arches = [name for name in arches if name in codes]
    rows, all_ran = [], True
    with tempfile.TemporaryDirectory(prefix="hello-bench-") as work:
        for name in arches:
            machine_rows, ran = _boot_times(bench, machines.ARCHITECTURES[name], images[name], codes, label, work)
            rows += machine_rows
            all_ran = all_ran and ran
    if not codes:
        costs = []
        with tempfile.TemporaryDirectory(prefix="hello-bench-") as work:
            for name in arches:
                target = machines.ARCHITECTURES[name]
                for route in _routes(target):
                    times = fixed_cost(target, route, bench.runs, work)
                    costs.append(f"| {name} | {route} | {min(times):.3f} | {statistics.median(times):.3f} |")
        print(f"./dev run's start to QEMU's, nothing to build, {bench.runs} runs each (seconds)")
        print("| machine | route | min | median |\n|---|---|---|---|\n" + "\n".join(costs) + "\n")
    head = "| machine | firmware | route | skipped: min | skipped: median |"
    if bench.countdowns:
        head += " countdowns: min | countdowns: median |"
    print(f"QEMU start to verdict, {bench.runs} runs each (seconds)")
    print(head + " median / boot-option's |")
    print("|---" * (head.count("|") - 1 + 1) + "|")
    for row in rows:
        print("| " + " | ".join(row[:3]) + " | " + " | ".join(f"{v:.2f}" for v in row[3:-1]) + f" | {row[-1]:.2f} |")
    if not all_ran:
        print("bench: some runs did not give 'ran'; the times are not comparable", file=sys.stderr)
        return 1
    return 0


def _boot_times(bench, target, image, codes, label, work):
    """(the table's rows of the machine, whether every run gave 'ran'): its routes take turns run by run."""
    name, all_ran = target.name, True
    modes = [False, True] if bench.countdowns else [False]
    cells = {}
    for route in _routes(target):
        for keep in modes:
            argv = ["--arch", name, "--via", route, "--image", image,
                    "--log", os.path.join(work, "console.log")] + (["--keep-countdowns"] if keep else []) \
                + (["--firmware", codes[name]] if name in codes else [])
            cells[route, keep] = (config.from_args(cli.parser().parse_args(argv)), [])
    for run in range(bench.runs):
        for (route, keep), (checked, times) in cells.items():
            result = runner.run(checked)
            if result.outcome.verdict != "ran":
                all_ran = False
                print(f"  {name} {route}: {result.outcome.verdict}: {result.outcome.reason}", file=sys.stderr)
            times.append(result.seconds)
        print(f"  {name}: run {run + 1} of {bench.runs} done", file=sys.stderr)
    base = statistics.median(cells[routes.DEFAULT.name, False][1])
    label = "Debian 13 (fetched)" if name not in codes and machines.fetched(target) else label
    rows = []
    for route in _routes(target):
        row = [name, label, route]
        for keep in modes:
            times = cells[route, keep][1]
            row += [min(times), statistics.median(times)]
        rows.append(row + [statistics.median(cells[route, False][1]) / base])
    return rows, all_ran


if __name__ == "__main__":
    sys.exit(main())

"""./dev matrix: one firmware build swept across routes, disks, machine shapes, load options,
refusals and Secure Boot. Each cell is one run of the runner (python3 -m boot, in a work directory
and with a store copy of its own) judged against the verdict it owes; cells run in parallel.

Exit status: 0 every cell got its expected verdict, 1 some cell did not, 2 usage error, 4 the sweep
could not be judged (QEMU missing, a fixture that could not be made), 130 interrupted,
143/129/131 ended by SIGTERM/SIGHUP/SIGQUIT (every cell stopped, the results so far written).
"""
import argparse
import dataclasses
import fnmatch
import os
import shutil
import signal
import sys
import time

from boot import arch as machines
from boot import entry, firmware, lifetime, machine, store, verdict
from boot.matrix import outputs
from boot.matrix.cells import cells_for, enforcing_store, firmware_for, shard
from boot.matrix.fixtures import Fixtures
from boot.matrix.scheduler import Sweep

UNJUDGED_EXIT = verdict.EXIT_CODES[verdict.NO_VERDICT]   # as the runner's own


def parser():
    p = entry.Parser(prog="./dev matrix", description=__doc__.split("\n\n")[0], allow_abbrev=False,
               formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("--arch", choices=sorted(machines.ARCHITECTURES) + ["all"], default="aarch64",
                   help="the machine, or both (default %(default)s)")
    p.add_argument("--firmware", metavar="CODE", help="the code file of the build to sweep (one --arch); its store"
                   " and its Secure Boot files are taken from beside it (default: Debian's)")
    p.add_argument("--vars", metavar="VARS", help="the store to use with --firmware")
    p.add_argument("--image", metavar="FILE", help="the image (one --arch; default: this checkout's)")
    p.add_argument("--images", action="append", default=[], metavar="ARCH=FILE", type=_image_of,
                   help=argparse.SUPPRESS)
    p.add_argument("--jobs", metavar="N", type=entry.positive_int, help="cells at once (default: one a core)")
    p.add_argument("--only", metavar="PATTERN", action="append", default=[],
                   help="only the cells whose name matches, e.g. 'aarch64/secure/*' (repeatable)")
    p.add_argument("--shard", metavar="K/N", help="only the Kth of N fixed parts of the cells, for a CI job matrix")
    for form in outputs.FORMATS:
        p.add_argument(form.option, metavar="FILE", help=form.help)
    p.add_argument("--timeout", metavar="SECONDS", type=entry.positive_float, default=60.0,
                   help="each cell's --timeout (default %(default)g)")
    p.add_argument("--debug-logs", metavar="DIR", help="keep each cell's firmware debug port (OVMF's I/O port 0x402,"
                   " where a DEBUG build's messages go) in DIR/CELL.log, CELL the cell's name with - for /; the"
                   " machines without such a port write those messages to the serial console")
    p.add_argument("--list", action="store_true", help="list the cells and exit")
    # ./dev's own: the command line checked before it configures and builds.
    p.add_argument("--check-only", action="store_true", help=argparse.SUPPRESS)
    return p


def _image_of(text):
    """(machine, file) of ARCH=FILE."""
    name, equals, path = text.partition("=")
    if not equals or name not in machines.ARCHITECTURES or not path:
        raise argparse.ArgumentTypeError(f"expected ARCH=FILE with ARCH one of {', '.join(machines.ARCHITECTURES)},"
                                         f" not {text!r}")
    return name, path


def _parse_shard(text):
    try:
        part, parts = (int(x) for x in text.split("/"))
    except ValueError:
        raise entry.UsageError(f"--shard: expected K/N, such as 2/4, not {text!r}") from None
    if not 1 <= part <= parts:
        raise entry.UsageError(f"--shard: K must lie between 1 and N, not {text!r}")
    return part, parts


def main(argv=None):
    return entry.guarded("./dev matrix", _main, argv, failure_exit=UNJUDGED_EXIT)


def _main(argv):
    args = parser().parse_args(argv)
    names = sorted(machines.ARCHITECTURES) if args.arch == "all" else [args.arch]
    if (args.firmware or args.vars or args.image) and len(names) > 1:
        raise entry.UsageError("--firmware, --vars and --image are one machine's: give --arch "
                               + ", ".join(list(machines.ARCHITECTURES)[:-1]) + " or " + list(machines.ARCHITECTURES)[-1])
    if args.shard:
        _parse_shard(args.shard)
    for form, path in outputs.outputs(args):
        entry.check_output(path, form.option)
    if args.check_only:
        if args.image:
            entry.check_input(args.image, "--image")
        return 0
    images = dict(args.images)
    if args.image:
        entry.check_input(args.image, "--image")
        images[names[0]] = args.image
    firmwares, cells = _cells(args, names, images)
    if args.list:
        for cell in cells:
            print(cell.name)
        return 0
    if not cells:
        raise entry.UsageError("no cell matches --only and --shard")
    if not _qemu_found(cells):
        return UNJUDGED_EXIT
    jobs = args.jobs or os.cpu_count() or 1
    if args.debug_logs is not None and not os.path.isdir(args.debug_logs):
        raise entry.UsageError(f"--debug-logs: {args.debug_logs} is not a directory; make it first")
    for cell in cells:
        cell.arguments = cell.arguments + ["--timeout", f"{args.timeout:g}"]
        if args.debug_logs is not None and machines.ARCHITECTURES[cell.arch].debug_port is not None:
            cell.arguments += ["--debug-log", os.path.join(os.path.abspath(args.debug_logs),
                                                           cell.name.replace("/", "-") + ".log")]
    with lifetime.work_directory("hello-matrix-") as work:
        fixtures = {name: Fixtures(work, os.path.abspath(images[name]), machines.ARCHITECTURES[name],
                                   firmwares[name]) for name in names}
        wall, ended = _sweep(Sweep(cells, fixtures, firmwares, jobs, work, progress=sys.stderr.isatty()))
        identities = [outputs.identity(cells, firmwares[name]) for name in names]
        with lifetime.held_signals():  # a second signal does not cut the results short
            outputs.write(args, cells, identities, wall)
    if ended:
        print(f"./dev matrix: {ended[0]}; every QEMU stopped, the results so far written", file=sys.stderr)
        return ended[1]
    ran = [c.seconds for c in cells if c.outcome != "skipped"]
    print(f"./dev matrix: {len(cells)} cells in {wall:.1f} s with {jobs} jobs (the cells' times add up to"
          f" {sum(ran):.1f} s, the slowest took {max(ran, default=0):.1f} s)", file=sys.stderr)
    return 0 if all(c.outcome in ("passed", "skipped") for c in cells) else 1


def _cells(args, names, images):
    """({machine: Firmware}, the cells --only and --shard pick)."""
    firmwares, cells = {}, []
    shard_of = _parse_shard(args.shard) if args.shard else None
    for name in names:
        target = machines.ARCHITECTURES[name]
        if name not in images:
            raise entry.UsageError(f"no image for {name}: give --image FILE")
        try:
            if args.firmware:
                firmware.check_code(args.firmware, target, machines.ARCHITECTURES.values())
            if args.vars:
                firmware.check_vars(args.vars, target)
        except firmware.FirmwareError as error:
            raise entry.UsageError(str(error)) from None
        fw = firmware_for(target, os.path.abspath(args.firmware) if args.firmware else None,
                          os.path.abspath(args.vars) if args.vars else None)
        try:
            fw = dataclasses.replace(fw, enforcing_store=enforcing_store(target, fw))
        except store.StoreError as error:
            raise entry.UsageError(str(error)) from None
        firmwares[name] = fw
        cells += cells_for(target, fw)
    if args.only:
        cells = [c for c in cells if any(fnmatch.fnmatchcase(c.name, p) for p in args.only)]
    if shard_of:
        cells = shard(cells, *shard_of)
    return firmwares, cells


def _qemu_found(cells):
    """Whether every machine of the cells has its QEMU; says which are missing where not."""
    missing = set()
    for target in {machines.ARCHITECTURES[c.arch] for c in cells}:
        try:
            if shutil.which(machine.emulator(target)[0]) is None:
                missing.add(target)
        except machine.EmulatorMissing:
            missing.add(target)
    if missing:
        print(f"./dev matrix: {', '.join(sorted(t.qemu for t in missing))} not found, so no cell can be judged:"
              f" install Debian's {' '.join(sorted(t.qemu_package for t in missing))} (./dev matrix fetches"
              " qemu-system-riscv where this release's is too old)", file=sys.stderr)
    return not missing


def _sweep(sweep):
    """(seconds, None or (what ended it, its exit code)): Ctrl-C, SIGTERM and SIGHUP end it alike."""
    started = time.monotonic()
    try:
        sweep.run()
    except (KeyboardInterrupt, entry.Ended) as ending:
        for cell in sweep.cells:
            if cell.outcome == "not run":
                cell.reason = cell.reason or "the sweep was interrupted"
        if isinstance(ending, entry.Ended):
            return time.monotonic() - started, (f"ended by {signal.Signals(ending.number).name}",
                                                lifetime.ENDING_SIGNALS[ending.number])
        return time.monotonic() - started, ("interrupted", entry.INTERRUPTED_EXIT)
    return time.monotonic() - started, None

"""./dev matrix: one firmware build swept across routes, disks, machine shapes, load options,
refusals and Secure Boot. Each cell is one run of the runner (python3 -m boot, in a work directory
and with a store copy of its own) judged against the verdict it owes; cells run in parallel.

Exit status: 0 every cell got its expected verdict, 1 some cell did not, 2 usage error, 4 the sweep
could not be judged (QEMU missing, a fixture that could not be made), 130 interrupted.
"""
import argparse
import concurrent.futures
import contextlib
import dataclasses
import fnmatch
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree

from boot import arch as machines
from boot import disk, entry, firmware, lifetime, machine, pe, project, schema, status, verdict

USAGE_EXIT, INTERRUPTED_EXIT = entry.USAGE_EXIT, entry.INTERRUPTED_EXIT
UNJUDGED_EXIT = verdict.EXIT_CODES[verdict.NO_VERDICT]   # as the runner's own
TERMINATED_EXIT = lifetime.ENDING_SIGNALS[signal.SIGTERM]
OPTIONS_TEXT = "first two words"
SNAKEOIL_PASSPHRASE = "snakeoil"   # Debian's, for its snakeoil test key (its README.Debian)
CONSOLE_TAIL = 4000


def ucs2(text):
    return text.encode("utf-16-le").hex()


@dataclasses.dataclass
class Cell:
    name: str                   # machine/kind/case, e.g. aarch64/route/shell
    arch: str
    arguments: list             # the runner's arguments; {fixture} names are filled in when it runs
    expected: str               # the verdict it owes
    expected_status: int = None  # and the exit status, where the route shows one
    fixtures: tuple = ()        # what must be made first: disk, foreign, dynamic-array, snakeoil, own-key
    skip: str = None            # why the firmware cannot take it, where known before it runs
    # What it gave.
    verdict: str = None
    outcome: str = "not run"    # passed, failed, skipped, not run
    reason: str = ""
    firmware_line: str = None
    seconds: float = 0.0
    result: dict = None
    console_tail: str = ""


@dataclasses.dataclass
class Firmware:
    """One machine's firmware as the sweep boots it."""
    arch: str
    code: str
    vars: str = None
    secure_code: str = None     # the Secure Boot code and its snakeoil store, None where the build has none
    secure_vars: str = None
    snakeoil: str = None        # the snakeoil key and certificate, without .key/.pem
    label: str = ""


def firmware_for(target, code=None, store=None):
    """Which files the sweep boots for the machine: Debian's, or a user's build with what lies beside it."""
    if code is None:
        snakeoil = target.snakeoil if target.snakeoil and os.path.isfile(target.snakeoil + ".pem") else None
        secure = bool(target.secure_code) and os.path.isfile(target.secure_code) and os.path.isfile(target.secure_vars)
        return Firmware(target.name, target.code, store, target.secure_code if secure else None,
                        target.secure_vars if secure else None, snakeoil,
                        "Debian 13 (fetched)" if machines.fetched(target) else "Debian (installed)")
    directory, name = os.path.split(code)
    stem = name[:-3] if name.endswith(".fd") else name
    stem = stem.replace(".no-secboot", "")
    secure_code = next((os.path.join(directory, candidate) for candidate in
                        (f"{stem}.secboot.fd", f"{stem}.snakeoil.fd", name)
                        if os.path.isfile(os.path.join(directory, candidate))), None)
    sibling = machines.sibling_vars(secure_code) or machines.sibling_vars(code)
    secure_vars = machines.formatted_sibling(sibling) if sibling else None
    # Debian's layout: the snakeoil key lies in the firmware package's own folder, a sibling of the files'.
    key = os.path.join(os.path.dirname(directory), target.firmware_package, os.path.basename(target.snakeoil or ""))
    return Firmware(target.name, code, store, secure_code if secure_vars else None, secure_vars,
                    key if target.snakeoil and os.path.isfile(key + ".pem") else None, name)


def cells_for(target, fw):
    """The cells of one machine: what its firmware owes a minimal image."""
    a = target.name
    options = ["--options", OPTIONS_TEXT]
    line = f"Load options: {OPTIONS_TEXT}"
    cells = [
        Cell(f"{a}/route/boot-option", a, ["--via", "boot-option", *options, "--expect", line], "ran", 0),
        Cell(f"{a}/route/shell", a, ["--via", "shell", *options, "--expect", f"Load options: hello.efi {OPTIONS_TEXT}"],
             "ran", 0),
        Cell(f"{a}/route/removable", a, ["--via", "removable", "--expect", "Load options: <none>"], "ran", 0),
    ]
    if target.kernel_route:
        cells.append(Cell(f"{a}/route/kernel", a, ["--via", "kernel", *options, "--expect", line], "ran"))
    for bus in ("virtio", "usb", "nvme"):
        cells.append(Cell(f"{a}/disk/{bus}", a, ["--disk", "{disk}", "--bus", bus], "ran", 0, ("disk",)))
    shapes = {"aarch64": [("el2-max-smp4-5g", ["--cpu", "max", "--smp", "4", "--memory", "5G",
                                                "--machine-option", "virtualization=on"]),
                          ("cortex-a53-gicv3", ["--cpu", "cortex-a53", "--machine-option", "gic-version=3"]),
                          ("devicetree", ["--devicetree", "--expect", "Have device tree"])],
              "x86_64": [("i440fx", ["--machine", "pc"]), ("max-5g", ["--cpu", "max", "--memory", "5G"])],
              # The firmware needs at least 64 MiB: with 48 MiB it prints nothing after OpenSBI.
              "riscv64": [("max-smp4-5g", ["--cpu", "max", "--smp", "4", "--memory", "5G"]),
                          ("64m", ["--memory", "64M"]),
                          ("devicetree", ["--devicetree", "--expect", "Have device tree"])]}[a]
    for name, arguments in shapes:
        cells.append(Cell(f"{a}/machine/{name}", a, ["--via", "removable", *arguments], "ran", 0))
    for name, data, shown in [("terminated", ucs2(OPTIONS_TEXT + "\0"), OPTIONS_TEXT),
                              ("unterminated", ucs2(OPTIONS_TEXT), OPTIONS_TEXT),
                              ("odd-size", ucs2("odd") + "41", "odd"),
                              ("embedded-u0000", ucs2("ab\0cd"), "ab"),
                              ("empty", "", "<none>")]:
        cells.append(Cell(f"{a}/options/{name}", a, ["--load-options-hex", data, "--expect", f"Load options: {shown}"],
                          "ran", 0))
    cells += [Cell(f"{a}/refusal/other-machine", a, ["--image", "{foreign}"], "refused", None, ("foreign",)),
              Cell(f"{a}/refusal/dynamic-array", a, ["--image", "{dynamic-array}"], "failed", status.LOAD_ERROR,
                   ("dynamic-array",))]
    no_secure = (f"Debian's {target.platform} has no Secure Boot build" if target.secure_code is None else
                 None if fw.secure_code else "this firmware build has no Secure Boot store beside it")
    for keys, store_fixture in (("snakeoil", ()), ("own-key", ("own-key",))):
        store = "{own-store}" if keys == "own-key" else fw.secure_vars or ""
        secure = ["--secure-boot", "--firmware", fw.secure_code or "", "--vars", store]
        skip_signed = no_secure or (None if keys == "own-key" or fw.snakeoil else
                                    "no snakeoil key and certificate beside this firmware")
        cells += [
            Cell(f"{a}/secure/{keys}-signed", a, [*secure, "--image", f"{{{keys}-signed}}"], "ran", 0,
                 store_fixture + (keys,), skip_signed),
            Cell(f"{a}/secure/{keys}-unsigned", a, secure, "refused", None, store_fixture, no_secure),
            Cell(f"{a}/secure/{keys}-other-key", a, [*secure, "--image", "{other-signed}"], "refused", None,
                 store_fixture + ("own-key",), no_secure),
        ]
    return cells


def shard(cells, part, parts):
    """The part-th of parts: cells by name, every parts-th from the part-th; the same on every machine."""
    ordered = sorted(cells, key=lambda cell: cell.name)
    return [cell for index, cell in enumerate(ordered) if index % parts == part - 1]


class Fixtures:
    """The files cells need, made once per machine in the sweep's work directory: the board disk,
    broken copies of the image, signed copies, and a store with an own key enrolled."""

    def __init__(self, work, image, target, fw):
        self.work, self.image, self.target, self.fw = work, image, target, fw
        self.dir = os.path.join(work, "fixtures", target.name)
        os.makedirs(self.dir, exist_ok=True)
        self.made = {}                 # {placeholder: path} of what was made
        self.done = set()              # the fixtures made
        self.lock = threading.Lock()   # one maker at a time; cells that need nothing do not wait

    def make(self, names):
        if not names:
            return self.made
        with self.lock:
            for name in names:
                if name not in self.done:
                    self.made.update(getattr(self, "_" + name.replace("-", "_"))())
                    self.done.add(name)
            return dict(self.made)

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _disk(self):
        path = self._path("hello.img")
        disk.write(self.image, path, disk.source_epoch(project.ROOT), self.target)
        return {"disk": path}

    def _broken(self, kind, name, breaking):
        with open(self.image, "rb") as file:
            image = breaking(file.read())
        path = self._path(name)
        with open(path, "wb") as file:
            file.write(image)
        return {kind: path}

    def _foreign(self):
        return self._broken("foreign", "other-machine.efi", pe.with_other_machine)

    def _dynamic_array(self):
        return self._broken("dynamic-array", "dynamic-array.efi", pe.with_inconsistent_dynamic_array)

    def _run(self, command):
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise FixtureError(f"{' '.join(command[:2])} failed: {done.stdout.strip()[-400:]}")

    def _sign(self, key, cert, name):
        path = self._path(name)
        self._run(["sbsign", "--key", key, "--cert", cert, "--output", path, self.image])
        return path

    def _keypair(self, name):
        key, cert = self._path(name + ".key"), self._path(name + ".crt")
        self._run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                   "-days", "2", "-subj", f"/CN=hello matrix {name}"])
        return key, cert

    def _snakeoil(self):
        key = self._path("snakeoil.key")
        self._run(["openssl", "rsa", "-in", self.fw.snakeoil + ".key", "-passin", f"pass:{SNAKEOIL_PASSPHRASE}",
                   "-out", key])
        return {"snakeoil-signed": self._sign(key, self.fw.snakeoil + ".pem", "snakeoil-signed.efi")}

    def _own_key(self):
        own_key, own_cert = self._keypair("own")
        other_key, other_cert = self._keypair("other")
        store = self._path("vars.own-key.fd")
        self._run([os.path.join(project.ROOT, "dev"), "enroll", "--arch", self.target.name, "--cert", own_cert,
                   "--template", self.fw.secure_vars, "--output", store])
        return {"own-key-signed": self._sign(own_key, own_cert, "own-key-signed.efi"),
                "other-signed": self._sign(other_key, other_cert, "other-signed.efi"), "own-store": store}


class FixtureError(Exception):
    pass


class Sweep:
    def __init__(self, cells, fixtures, firmwares, jobs, work, progress):
        self.cells, self.fixtures, self.firmwares = cells, fixtures, firmwares
        self.jobs, self.work, self.progress = jobs, work, progress
        self.lock = threading.Lock()
        self.running = {}        # cell name: its runner process
        self.stopping = False
        self.done = 0
        self.slowest = None

    def run(self):
        with concurrent.futures.ThreadPoolExecutor(max_workers=self.jobs) as pool:
            futures = [pool.submit(self._cell, cell) for cell in self.cells]
            try:
                while not all(f.done() for f in futures):
                    time.sleep(0.2)
                    self._show()
            except KeyboardInterrupt:
                self.stop()
                raise
            finally:
                for future in futures:
                    future.cancel()
        self._show(final=True)

    def stop(self):
        with self.lock:
            self.stopping = True
            processes = list(self.running.values())
        for process in processes:
            with contextlib.suppress(OSError):
                process.send_signal(signal.SIGTERM)   # the runner ends its QEMU and its work directory

    def _cell(self, cell):
        if self.stopping:
            return
        if cell.skip:
            cell.outcome, cell.reason = "skipped", cell.skip
            return self._finished(cell)
        try:
            made = self.fixtures[cell.arch].make(cell.fixtures)
        except (FixtureError, disk.DiskError, OSError) as error:
            cell.outcome, cell.verdict, cell.reason = "failed", "no verdict", f"its fixture could not be made: {error}"
            return self._finished(cell)
        fw = self.firmwares[cell.arch]
        arguments = [argument.format(**made) if "{" in argument else argument for argument in cell.arguments]
        if "--image" not in arguments and "--disk" not in arguments:
            arguments += ["--image", self.fixtures[cell.arch].image]
        if "--firmware" not in arguments:
            arguments += ["--firmware", fw.code] + (["--vars", fw.vars] if fw.vars else [])
        directory = os.path.join(self.work, "cells", cell.name.replace("/", "-"))
        os.makedirs(directory, exist_ok=True)
        result_path, log = os.path.join(directory, "result.json"), os.path.join(directory, "console.log")
        command = [sys.executable, "-m", "boot", "--arch", cell.arch, *arguments, "--json", result_path, "--log", log]
        start = time.monotonic()
        with self.lock:
            if self.stopping:
                return
            process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                       env=dict(os.environ, PYTHONPATH=project.ROOT), **lifetime.child())
            self.running[cell.name] = process
        _, stderr = process.communicate()
        with self.lock:
            del self.running[cell.name]
        cell.seconds = time.monotonic() - start
        self._judge(cell, process.returncode, stderr, result_path, log)
        self._finished(cell)

    def _judge(self, cell, code, stderr, result_path, log):
        cell.result = schema.read(result_path)
        try:
            with open(log, "rb") as file:
                cell.console_tail = file.read()[-CONSOLE_TAIL:].decode("utf-8", "replace")
        except OSError:
            pass
        if self.stopping and code in (INTERRUPTED_EXIT, TERMINATED_EXIT):
            cell.outcome, cell.reason = "not run", "the sweep was interrupted"
            return
        if cell.result is None:
            cell.verdict = "usage error" if code == USAGE_EXIT else f"exit {code}"
            cell.reason = stderr.strip().splitlines()[0] if stderr.strip() else f"the runner exited with {code}"
            if "Traceback" in stderr:
                cell.reason = "the runner failed: " + stderr.strip().splitlines()[-1]
                cell.console_tail = stderr[-CONSOLE_TAIL:]
            cell.outcome = "failed"
            return
        cell.verdict, cell.reason = cell.result["verdict"], cell.result["reason"]
        cell.firmware_line = cell.result.get("firmware_line")
        if "no built-in UEFI shell" in cell.reason:
            cell.outcome, cell.reason = "skipped", "this firmware has no built-in UEFI shell"
            return
        status_ok = cell.expected_status is None or cell.result.get("exit_status") == cell.expected_status
        cell.outcome = "passed" if cell.verdict == cell.expected and status_ok else "failed"

    def _finished(self, cell):
        with self.lock:
            self.done += 1
            if self.slowest is None or cell.seconds > self.slowest.seconds:
                self.slowest = cell

    def _show(self, final=False):
        if not self.progress:
            return
        with self.lock:
            slowest = f", slowest {self.slowest.name} {self.slowest.seconds:.1f} s" if self.slowest else ""
            line = f"{self.done}/{len(self.cells)} cells done, {len(self.running)} running{slowest}"
        sys.stderr.write("\r\x1b[K" + line + ("\n" if final else ""))
        sys.stderr.flush()


# Output.

def identity(cells, fw):
    """The firmware that ran, from the cells' own results: banner, code and store with their hashes."""
    results = [c.result for c in cells if c.result and c.arch == fw.arch]
    banner = next((r["firmware_banner"] for r in results if r.get("firmware_banner")), None)
    plain = next((r for r in results if r.get("firmware") == os.path.abspath(fw.code)), None)
    return {"arch": fw.arch, "label": fw.label, "banner": banner, "code": os.path.abspath(fw.code),
            "code_sha256": plain["firmware_sha256"] if plain else firmware.sha256(fw.code),
            "vars": plain["vars"] if plain else fw.vars, "vars_sha256": plain["vars_sha256"] if plain else None}


def rows(cells):
    return [{"cell": c.name, "expected": c.expected, "verdict": c.verdict, "outcome": c.outcome,
             "seconds": round(c.seconds, 2), "firmware_line": c.firmware_line, "reason": c.reason} for c in cells]


def table(cells, identities, markdown=False):
    lines = []
    for ident in identities:
        lines.append(f"{'**' if markdown else ''}{ident['arch']}{'**' if markdown else ''}: {ident['label']},"
                     f" {ident['banner'] or 'no banner on the console'}; code {ident['code']}"
                     f" (sha256 {ident['code_sha256'][:12]}), store {ident['vars'] or '-'}"
                     f" (sha256 {(ident['vars_sha256'] or '-')[:12]})")
    lines += ["", "| cell | expected | verdict | outcome | seconds | firmware's line |", "|---|---|---|---|---|---|"]
    for c in cells:
        words = c.reason if c.outcome == "skipped" else c.firmware_line or (c.reason if c.outcome != "passed" else "")
        lines.append(f"| {c.name} | {c.expected} | {c.verdict or '-'} | {c.outcome} | {c.seconds:.1f} |"
                     f" {words.replace('|', '/')} |")
    passed = sum(c.outcome == "passed" for c in cells)
    lines.append("")
    lines.append(f"{passed} passed, {sum(c.outcome == 'failed' for c in cells)} failed,"
                 f" {sum(c.outcome == 'skipped' for c in cells)} skipped, {sum(c.outcome == 'not run' for c in cells)}"
                 f" not run, of {len(cells)} cells")
    return "\n".join(lines) + "\n"


def junit(cells, identities):
    """JUnit XML: one test suite per machine and firmware, one test case per cell."""
    suites = ElementTree.Element("testsuites", name="hello.efi firmware matrix")
    for ident in identities:
        mine = [c for c in cells if c.arch == ident["arch"]]
        suite = ElementTree.SubElement(
            suites, "testsuite", name=f"{ident['arch']} {ident['label']} {ident['code_sha256'][:12]}",
            tests=str(len(mine)), failures=str(sum(c.outcome == "failed" for c in mine)),
            skipped=str(sum(c.outcome in ("skipped", "not run") for c in mine)), errors="0",
            time=f"{sum(c.seconds for c in mine):.2f}")
        properties = ElementTree.SubElement(suite, "properties")
        for key in ("banner", "code", "code_sha256", "vars", "vars_sha256"):
            ElementTree.SubElement(properties, "property", name=key, value=str(ident[key] or ""))
        for c in mine:
            case = ElementTree.SubElement(suite, "testcase", classname=ident["arch"], name=c.name.split("/", 1)[1],
                                          time=f"{c.seconds:.2f}")
            if c.outcome == "failed":
                message = c.firmware_line or c.reason
                failure = ElementTree.SubElement(case, "failure", message=message,
                                                 type=f"expected {c.expected}, got {c.verdict}")
                failure.text = c.reason
            elif c.outcome in ("skipped", "not run"):
                ElementTree.SubElement(case, "skipped", message=c.reason)
            if c.console_tail:
                ElementTree.SubElement(case, "system-out").text = _printable(c.console_tail)
    ElementTree.indent(suites)
    return ElementTree.tostring(suites, encoding="unicode", xml_declaration=True) + "\n"


def _printable(text):
    """XML 1.0 holds no control characters but tab and line ends; escape codes go as well."""
    return "".join(c if c in "\t\n" or (" " <= c and c != "\x7f") else "" for c in text.replace("\r", ""))


# The command line.

def parser():
    p = entry.Parser(prog="./dev matrix", description=__doc__.split("\n\n")[0], allow_abbrev=False,
               formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("--arch", choices=sorted(machines.ARCHITECTURES) + ["all"], default="aarch64",
                   help="the machine, or both (default %(default)s)")
    p.add_argument("--firmware", metavar="CODE", help="the code file of the build to sweep (one --arch); its store"
                   " and its Secure Boot files are taken from beside it (default: Debian's)")
    p.add_argument("--vars", metavar="VARS", help="the store to use with --firmware")
    p.add_argument("--image", metavar="FILE", help="the image (one --arch; default: this checkout's)")
    p.add_argument("--images", action="append", default=[], metavar="ARCH=FILE", help=argparse.SUPPRESS)
    p.add_argument("--jobs", metavar="N", type=entry.positive_int, help="cells at once (default: one a core)")
    p.add_argument("--only", metavar="PATTERN", action="append", default=[],
                   help="only the cells whose name matches, e.g. 'aarch64/secure/*' (repeatable)")
    p.add_argument("--shard", metavar="K/N", help="only the Kth of N fixed parts of the cells, for a CI job matrix")
    p.add_argument("--junit", metavar="FILE", help="write JUnit XML")
    p.add_argument("--json", metavar="FILE", help="write the table as JSON ('-' for stdout, in place of the table)")
    p.add_argument("--markdown", metavar="FILE", help="write the table as Markdown, for a pull request comment")
    p.add_argument("--timeout", metavar="SECONDS", type=entry.positive_float, default=60.0,
                   help="each cell's --timeout (default %(default)g)")
    p.add_argument("--list", action="store_true", help="list the cells and exit")
    return p


def _parse_shard(text):
    try:
        part, parts = (int(x) for x in text.split("/"))
    except ValueError:
        raise entry.UsageError(f"--shard: expected K/N, such as 2/4, not {text!r}") from None
    if not 1 <= part <= parts:
        raise entry.UsageError(f"--shard: K must lie between 1 and N, not {text!r}")
    return part, parts


def main(argv=None):
    return entry.guarded("./dev matrix", _main, argv)


def _main(argv):
    args = parser().parse_args(argv)
    names = sorted(machines.ARCHITECTURES) if args.arch == "all" else [args.arch]
    if (args.firmware or args.vars or args.image) and len(names) > 1:
        raise entry.UsageError("--firmware, --vars and --image are one machine's: give --arch aarch64, x86_64 or riscv64")
    shard_of = _parse_shard(args.shard) if args.shard else None
    for path, what in ((args.junit, "--junit"), (args.markdown, "--markdown"),
                       (None if args.json == "-" else args.json, "--json")):
        if path is not None:
            entry.check_output(path, what)
    images = dict(item.split("=", 1) for item in args.images)
    if args.image:
        entry.check_input(args.image, "--image")
        images[names[0]] = args.image
    firmwares, cells = {}, []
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
        firmwares[name] = fw
        cells += cells_for(target, fw)
    if args.only:
        cells = [c for c in cells if any(fnmatch.fnmatchcase(c.name, p) for p in args.only)]
    if shard_of:
        cells = shard(cells, *shard_of)
    if args.list:
        for cell in cells:
            print(cell.name)
        return 0
    if not cells:
        raise entry.UsageError("no cell matches --only and --shard")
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
        return UNJUDGED_EXIT
    jobs = args.jobs or os.cpu_count() or 1
    for cell in cells:
        cell.arguments = cell.arguments + ["--timeout", f"{args.timeout:g}"]
    interrupted = False
    with lifetime.work_directory("hello-matrix-") as work:
        fixtures = {name: Fixtures(work, os.path.abspath(images[name]), machines.ARCHITECTURES[name],
                                   firmwares[name]) for name in names}
        sweep = Sweep(cells, fixtures, firmwares, jobs, work, progress=sys.stderr.isatty())
        started = time.monotonic()
        try:
            sweep.run()
        except KeyboardInterrupt:
            interrupted = True
            for cell in cells:
                if cell.outcome == "not run":
                    cell.reason = cell.reason or "the sweep was interrupted"
        wall = time.monotonic() - started
        identities = [identity(cells, firmwares[name]) for name in names]
        _write(args, cells, identities, wall)
    if interrupted:
        print("./dev matrix: interrupted; every QEMU stopped, the results so far written", file=sys.stderr)
        return INTERRUPTED_EXIT
    ran = [c.seconds for c in cells if c.outcome != "skipped"]
    print(f"./dev matrix: {len(cells)} cells in {wall:.1f} s with {jobs} jobs (the cells' times add up to"
          f" {sum(ran):.1f} s, the slowest took {max(ran, default=0):.1f} s)", file=sys.stderr)
    return 0 if all(c.outcome in ("passed", "skipped") for c in cells) else 1


def _write(args, cells, identities, wall):
    data = {"firmware": identities, "seconds": round(wall, 2), "cells": rows(cells)}
    if args.json == "-":
        sys.stdout.write(json.dumps(data, indent=2) + "\n")
    else:
        sys.stdout.write(table(cells, identities))
        if args.json:
            with open(args.json, "w") as file:
                json.dump(data, file, indent=2)
                file.write("\n")
    if args.markdown:
        with open(args.markdown, "w") as file:
            file.write(table(cells, identities, markdown=True))
    if args.junit:
        with open(args.junit, "w") as file:
            file.write(junit(cells, identities))


if __name__ == "__main__":
    sys.exit(main())

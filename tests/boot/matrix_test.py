#!/usr/bin/env python3
"""./dev matrix through its real entry where no real boot is needed: shards that split the cells
exactly, bad input refused before any cell runs, a missing QEMU, and Ctrl-C with stand-in QEMUs that
hang: every QEMU stopped, and what is known written."""
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, ROOT)

from boot import arch, firmware, matrix, media, store  # noqa: E402
from tests import support  # noqa: E402

IMAGES = [argument for name, image in support.IMAGES.items() for argument in ("--images", f"{name}={image}")]


class Matrix(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="hello-matrix-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.started = os.path.join(self.work, "started")
        self.bin = support.stand_in_qemu(os.path.join(self.work, "stand-in-bin"),
                                         f"echo >> {self.started}\nprintf 'UEFI firmware (stand-in)\\r\\n'\n"
                                         "while :; do sleep 0.2; done")
        self.addCleanup(subprocess.run, ["pkill", "-KILL", "-f", self.bin])

    def firmware_says(self, *lines):
        """The stand-in AArch64 QEMU prints these console lines after the firmware's first, then hangs."""
        support.stand_in_qemu(self.bin, f"echo >> {self.started}\nprintf 'UEFI firmware (stand-in)\\r\\n'\n"
                              + "".join(f"printf '%s\\r\\n' '{line}'\n" for line in lines)
                              + "while :; do sleep 0.2; done", names=("qemu-system-aarch64",))

    def matrix(self, *arguments, path=None, wait=True):
        env = support.environment(self.bin, TMPDIR=self.work)
        if path is not None:
            env["PATH"] = path
        process = subprocess.Popen(support.runner(*IMAGES, *arguments, module="boot.matrix"), env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if not wait:
            return process
        out, err = process.communicate(timeout=120)
        # However it ended, the sweep and its cells leave no work directory.
        self.assertEqual([n for n in os.listdir(self.work) if n.startswith(("hello-run-", "hello-matrix-"))], [])
        return process.returncode, out, err

    def test_shards_split_the_cells_exactly(self):
        code, out, _ = self.matrix("--arch", "all", "--list")
        everything = out.split()
        self.assertEqual(code, 0)
        self.assertGreater(len(everything), 40)
        self.assertEqual(len(set(everything)), len(everything), "two cells of one name")
        for parts in (1, 2, 3, 7):
            with self.subTest(f"{parts} shards"):
                seen = []
                for part in range(1, parts + 1):
                    code, out, _ = self.matrix("--arch", "all", "--list", "--shard", f"{part}/{parts}")
                    self.assertEqual(code, 0)
                    self.assertTrue(out.split(), f"shard {part}/{parts} is empty")
                    seen += out.split()
                self.assertEqual(sorted(seen), sorted(everything), "the shards overlap or leave cells out")

    def test_cells_of_a_machine(self):
        # The cells' names are what --only and a CI job's patterns name: each one there, in this order.
        code, out, _ = self.matrix("--list")
        self.assertEqual(code, 0)
        self.assertEqual(out.split(), ["aarch64/" + name for name in (
            "route/boot-option", "route/shell", "route/removable", "route/kernel", "disk/virtio", "disk/usb",
            "disk/nvme", "machine/el2-max-smp4-5g", "machine/cortex-a53-gicv3", "machine/devicetree",
            "options/terminated", "options/unterminated", "options/odd-size", "options/embedded-u0000",
            "options/empty", "refusal/other-machine", "refusal/dynamic-array", "secure/snakeoil-signed",
            "secure/snakeoil-unsigned", "secure/snakeoil-other-key", "secure/own-key-signed",
            "secure/own-key-unsigned", "secure/own-key-other-key")])

    def test_what_each_machine_owes(self):
        # The image with an inconsistent dynamic array owes EFI_LOAD_ERROR of the machine's own width
        # (0x80000001 on the 32-bit machines, whose status is a 32-bit UINTN); only the machines whose
        # QEMU hands -kernel a PE image have a kernel cell.
        from boot.matrix.cells import cells_for, firmware_for
        for name, load_error, kernel in [("aarch64", 0x8000000000000001, True), ("x86_64", 0x8000000000000001, False),
                                         ("riscv64", 0x8000000000000001, True), ("ia32", 0x80000001, False),
                                         ("arm", 0x80000001, True)]:
            with self.subTest(name):
                target = arch.ARCHITECTURES[name]
                owed = {cell.name: cell.expected_status for cell in cells_for(target, firmware_for(target))}
                self.assertEqual(owed[f"{name}/refusal/dynamic-array"], load_error)
                self.assertEqual(f"{name}/route/kernel" in owed, kernel)

    def test_keys_of_the_secure_fixtures(self):
        # The own-key cells owe a pass to the image signed by the key enrolled, and a refusal to the
        # one signed by the other key: each made with its own key pair, the store trusting the own one.
        from boot.matrix.cells import firmware_for
        from boot.matrix.fixtures import Fixtures
        fixtures = Fixtures(self.work, support.IMAGES["aarch64"], arch.AARCH64, firmware_for(arch.AARCH64))
        commands = []
        fixtures._run = commands.append
        made = fixtures.make(("own-key",))
        given = {command[command.index("--output") + 1]: command for command in commands if "--output" in command}
        for placeholder, tool, key, cert in [("own-key-signed", "sbsign", "own.key", "own.crt"),
                                             ("other-signed", "sbsign", "other.key", "other.crt"),
                                             ("own-store", "dev", None, "own.crt")]:
            with self.subTest(placeholder):
                command = given[made[placeholder]]
                self.assertEqual(os.path.basename(command[0]), tool)
                self.assertEqual(os.path.basename(command[command.index("--cert") + 1]), cert)
                if key:
                    self.assertEqual(os.path.basename(command[command.index("--key") + 1]), key)
        # Each pair is its own: the key and the certificate of one request.
        pairs = {os.path.basename(c[c.index("-keyout") + 1]): os.path.basename(c[c.index("-out") + 1])
                 for c in commands if c[0] == "openssl"}
        self.assertEqual(pairs, {"own.key": "own.crt", "other.key": "other.crt"})

    def cut_short(self):
        """Debian's OVMF code without its last half: its volume declares more than the file holds."""
        path = os.path.join(self.work, "OVMF_CODE_4M.cut.fd")
        with open("/usr/share/OVMF/OVMF_CODE_4M.fd", "rb") as source, open(path, "wb") as out:
            out.write(source.read(1 << 20))
        return path

    def test_bad_input(self):
        cases = [("shard 0 of 3", ["--shard", "0/3"], "K must lie between 1 and N"),
                 ("shard 4 of 3", ["--shard", "4/3"], "K must lie between 1 and N"),
                 ("shard of no number", ["--shard", "a/b"], "expected K/N"),
                 ("firmware of the other machine", ["--firmware", "/usr/share/OVMF/OVMF_CODE_4M.fd"],
                  "is firmware for x86_64, not aarch64"),
                 ("firmware cut short", ["--arch", "x86_64", "--firmware", self.cut_short()], "is cut short"),
                 ("firmware that is a directory", ["--firmware", self.work], "is not a file"),
                 ("missing firmware", ["--firmware", os.path.join(self.work, "none.fd")], "not found"),
                 ("missing store", ["--vars", os.path.join(self.work, "none.fd")], "not found"),
                 ("missing image", ["--image", os.path.join(self.work, "none.efi")], "not found"),
                 ("JUnit in a missing directory", ["--junit", os.path.join(self.work, "none", "r.xml")],
                  "does not exist"),
                 ("one machine's firmware for all", ["--arch", "all", "--firmware", "/usr/share/AAVMF/AAVMF_CODE.fd"],
                  "one machine's: give --arch " + ", ".join(list(arch.ARCHITECTURES)[:-1]) + " or "
                  + list(arch.ARCHITECTURES)[-1]),
                 ("a pattern no cell matches", ["--only", "nothing/*"], "no cell matches"),
                 ("debug logs into a missing directory", ["--debug-logs", os.path.join(self.work, "none")],
                  "is not a directory; make it first")]
        for name, arguments, words in cases:
            with self.subTest(name):
                code, _, err = self.matrix(*arguments)
                self.assertEqual(code, 2, err)
                self.assertIn(words, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertFalse(os.path.exists(self.started), "a cell ran")

    def test_secure_cells_of_a_build_without_secure_boot(self):
        # A build whose volumes have no Secure Boot driver, a snakeoil store beside it: its Secure
        # Boot cells are skipped for that, before any boot, not failed for a Secure Boot not enforced;
        # and skipped cells do not make a sweep pass whose one cell that ran failed (the firmware
        # said nothing more within the time limit).
        from tests.boot.firmware_test import ffs_volume, pe_headers, section
        own = os.path.join(self.work, "own")
        os.makedirs(own)
        with open(os.path.join(own, "OWN_CODE.fd"), "wb") as code:
            code.write(ffs_volume((0x03, section(0x10, pe_headers(0xAA64)))))
        with open(os.path.join(own, "OWN_VARS.snakeoil.fd"), "wb") as store:
            store.truncate(64 << 10)  # blank: no cell reads it
        for only, exit_code, started in [(["aarch64/secure/*"], 0, 0),
                                         (["aarch64/secure/*", "aarch64/route/removable"], 1, 1)]:
            with self.subTest(only=only):
                if os.path.exists(self.started):
                    os.remove(self.started)
                code, out, err = self.matrix("--firmware", os.path.join(own, "OWN_CODE.fd"), "--timeout", "0.5",
                                             *[a for pattern in only for a in ("--only", pattern)])
                self.assertEqual(code, exit_code, err)
                self.assertEqual(out.count("| skipped | 0.0 | this firmware build has no Secure Boot (its volumes have"
                                           " no SecureBootConfigDxe) |"), 6, out)
                self.assertEqual(os.path.getsize(self.started) if os.path.exists(self.started) else 0, started,
                                 "a skipped cell ran")

    def test_secure_cells_of_a_given_build_without_keys(self):
        # OVMF32's Secure Boot build given as --firmware: no store with keys lies beside it, so the
        # keys are enrolled into its own store, and the Secure Boot cells run rather than skip.
        from boot import volumes
        code = arch.IA32.secure_code
        if not (os.path.isfile(code) and volumes.can_enforce_secure_boot(code)):
            self.skipTest("no OVMF32 Secure Boot build here")
        support.stand_in_qemu(self.bin, "printf 'UEFI firmware (stand-in)\\r\\n'\nwhile :; do sleep 0.2; done",
                              names=(arch.IA32.qemu,))
        _, out, err = self.matrix("--arch", "ia32", "--firmware", code, "--only", "ia32/secure/own-key-unsigned",
                                  "--timeout", "0.5", "--json", "-")
        cell, = json.loads(out)["cells"]
        self.assertEqual(cell["outcome"], "failed", err)
        self.assertIn("no verdict within 0.5 s", cell["reason"])

    def test_qemu_missing(self):
        code, _, err = self.matrix("--only", "aarch64/route/*", path="/nonexistent")
        self.assertEqual(code, 4, err)
        self.assertIn("qemu-system-aarch64 not found", err)

    def test_exit_status_judged(self):
        # The image with an inconsistent dynamic array owes EFI_LOAD_ERROR: a failure with another status
        # is the right verdict with the wrong exit status, and fails the cell and the sweep.
        # The option the runner writes, into Debian's default store where that comes formatted (Debian
        # 13's), else into the formatted one that stands in for it (Debian 12's is blank).
        source = arch.AARCH64.vars if firmware.kind(arch.AARCH64.vars) == "vars" else arch.AARCH64.formatted_vars
        taken = store.Store(source).options()
        number = next(n for n in range(0x10000) if n not in taken)
        for said, code, outcome in [("Load Error", 0, "passed"), ("Invalid Parameter", 1, "failed")]:
            with self.subTest(said):
                self.firmware_says(f'BdsDxe: failed to start Boot{number:04X} "{media.OPTION_DESCRIPTION}"'
                                   f" from HD(1,MBR,0x1,0x3F,0x1F41)/hello.efi: {said}")
                table = os.path.join(self.work, "table.md")
                code_given, out, err = self.matrix("--only", "aarch64/refusal/dynamic-array", "--json", "-",
                                                   "--markdown", table)
                document = json.loads(out)
                cell, = document["cells"]
                self.assertEqual((cell["verdict"], cell["outcome"]), ("failed", outcome), err)
                self.assertIn(said, cell["firmware_line"])
                # The table's row ends with the firmware's own line, passed or failed.
                with open(table) as file:
                    row, = [line for line in file if line.startswith("| aarch64/refusal/dynamic-array |")]
                self.assertTrue(row.endswith(f" {cell['firmware_line']} |\n"), row)
                self.assertEqual(code_given, code, err)
                # Each row and the firmware that ran, as CI reads them.
                self.assertEqual(sorted(cell), ["cell", "expected", "firmware_line", "outcome", "reason", "seconds",
                                                "verdict"])
                self.assertEqual((cell["cell"], cell["expected"]), ("aarch64/refusal/dynamic-array", "failed"))
                self.assertTrue(isinstance(cell["seconds"], (int, float)) and isinstance(document["seconds"],
                                                                                         (int, float)))
                ran, = document["firmware"]
                self.assertEqual((ran["arch"], ran["code"], ran["code_sha256"], ran["vars_sha256"]),
                                 ("aarch64", arch.AARCH64.code, firmware.sha256(arch.AARCH64.code),
                                  firmware.sha256(ran["vars"])))
                # The sweep's last words: how many cells, in how long; no progress line where stderr is
                # no terminal.
                self.assertRegex(err.splitlines()[-1], r"^\./dev matrix: 1 cells in [0-9.]+ s with [0-9]+ jobs")
                self.assertNotIn("\x1b[K", err)

    def test_debug_logs(self):
        # Each cell of a machine with a debug port keeps it in a file of its own name; the others have none.
        logs = os.path.join(self.work, "logs")
        os.makedirs(logs)
        said = os.path.join(self.work, "arguments")
        support.stand_in_qemu(self.bin, f'echo "$(basename "$0") $*" >> {said}; exit 1')
        code, _, err = self.matrix("--arch", "all", "--only", "aarch64/route/boot-option", "--only",
                                   "x86_64/route/boot-option", "--debug-logs", logs)
        self.assertEqual(code, 1, err)
        with open(said) as file:
            lines = dict(line.split(" ", 1) for line in file)
        self.assertIn(f"path={logs}/x86_64-route-boot-option.log", lines["qemu-system-x86_64"])
        self.assertIn("isa-debugcon,iobase=0x402", lines["qemu-system-x86_64"])
        self.assertNotIn("debugcon", lines["qemu-system-aarch64"])

    def test_help(self):
        code, out, _ = self.matrix("--help")
        self.assertEqual(code, 0)
        for paragraph in matrix.__doc__.split("\n\n"):
            self.assertIn(paragraph.strip(), out)

    def test_timeout_reaches_the_cells(self):
        # Each cell runs with the sweep's --timeout: a firmware that says nothing more is given up on then.
        # (The image lies in a folder whose name holds an '=', as ./dev names it ARCH=FILE.)
        folder = os.path.join(self.work, "with=sign")
        os.makedirs(folder)
        shutil.copyfile(support.IMAGES["aarch64"], os.path.join(folder, "hello.efi"))
        for machine in ("aarch64", "x86_64"):
            with self.subTest(machine):
                shutil.copyfile(support.IMAGES[machine], os.path.join(folder, "hello.efi"))
                code, out, err = self.matrix("--arch", machine, "--only", f"{machine}/route/removable", "--timeout",
                                             "0.5", "--json", "-", "--images", f"{machine}={folder}/hello.efi")
                cell, = json.loads(out)["cells"]
                self.assertEqual((code, cell["verdict"], cell["outcome"]), (1, "no verdict", "failed"), err)
                self.assertIn("no verdict within 0.5 s", cell["reason"])

    def test_qemu_refuses(self):
        # A cell whose runner could not boot at all: a usage error in the runner's own words, in the
        # plain table on stdout.
        support.stand_in_qemu(self.bin, 'echo "stand-in refuses" >&2; exit 1', names=("qemu-system-aarch64",))
        code, out, err = self.matrix("--only", "aarch64/route/removable")
        self.assertEqual(code, 1, err)
        self.assertTrue(out.startswith("aarch64: "), out)
        self.assertIn("| aarch64/route/removable | ran | usage error | failed | ", out)
        self.assertIn("| ./dev run: QEMU refused its command line: stand-in refuses", out)

    def test_runner_ended_by_another(self):
        # A cell's runner ended by a signal the sweep did not send is a failed cell, not one the
        # sweep's own interruption left unrun.
        support.stand_in_qemu(self.bin, "kill -TERM $PPID; while :; do sleep 0.2; done", names=("qemu-system-aarch64",))
        code, out, err = self.matrix("--only", "aarch64/route/removable", "--json", "-")
        cell, = json.loads(out)["cells"]
        self.assertEqual((code, cell["outcome"]), (1, "failed"), err)

    def test_fixture_that_cannot_be_made(self):
        # A signing tool that fails fails its cell, in its own words; the sweep goes on and fails.
        support.stand_in_qemu(self.bin, 'echo "stand-in sbsign refuses"; exit 1', names=("sbsign",))
        code, out, err = self.matrix("--only", "aarch64/secure/snakeoil-signed", "--json", "-")
        cell, = json.loads(out)["cells"]
        self.assertEqual((code, cell["outcome"]), (1, "failed"), err)
        self.assertIn("its fixture could not be made: sbsign --key failed: stand-in sbsign refuses", cell["reason"])

    def test_progress_on_a_terminal(self):
        # On a terminal the sweep shows the cells done and running while they run, and the slowest.
        terminal, its_side = pty.openpty()
        process = subprocess.Popen(support.runner(*IMAGES, "--only", "aarch64/route/removable", module="boot.matrix"),
                                   env=support.environment(self.bin, TMPDIR=self.work), stdout=subprocess.DEVNULL,
                                   stderr=its_side)
        os.close(its_side)
        shown = b""

        def until(words):
            nonlocal shown
            while words not in shown:
                ready, _, _ = select.select([terminal], [], [], 60)
                self.assertTrue(ready, f"the sweep never showed {words!r}: {shown!r}")
                try:
                    shown += os.read(terminal, 4096)
                except OSError:  # the sweep has ended, and closed the terminal
                    self.fail(f"the sweep never showed {words!r}: {shown!r}")
        until(b"0/1 cells done, 1 running")
        subprocess.run(["pkill", "-KILL", "-f", self.bin])  # the firmware goes silent for good
        until(b"1/1 cells done, 0 running, slowest aarch64/route/removable")
        until(b" s\r\n")  # the progress line ended before the sweep's last words
        process.wait(timeout=60)
        os.close(terminal)

    def test_interrupted(self):
        # Ctrl-C, SIGTERM and SIGHUP alike stop every cell and write the results so far.
        for number, code, words in ((signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "ended by SIGTERM"),
                                    (signal.SIGHUP, 129, "ended by SIGHUP")):
            with self.subTest(signal.Signals(number).name):
                if os.path.exists(self.started):
                    os.remove(self.started)
                self.interrupted(number, code, words)

    def interrupted(self, number, code, words):
        junit = os.path.join(self.work, "r.xml")
        # Two of the four cells at once: two are running when the signal comes, two never start.
        process = self.matrix("--only", "aarch64/route/*", "--jobs", "2", "--junit", junit, wait=False)
        support.wait_until(lambda: os.path.exists(self.started) and os.path.getsize(self.started) >= 2)
        process.send_signal(number)
        _, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, code, err)
        self.assertIn(words, err)
        self.assertNotIn("Traceback", err)
        support.wait_until(lambda: subprocess.run(["pgrep", "-f", self.bin], stdout=subprocess.DEVNULL).returncode != 0)
        self.assertNotEqual(subprocess.run(["pgrep", "-f", self.bin], stdout=subprocess.DEVNULL).returncode, 0,
                            "a stand-in QEMU outlived the sweep")
        cases = ElementTree.parse(junit).getroot().findall(".//testcase")
        self.assertEqual(len(cases), 4)
        self.assertTrue(all(case.find("skipped") is not None for case in cases), "a cell passed or failed")
        self.assertEqual([case.find("skipped").get("message") for case in cases], ["the sweep was interrupted"] * 4)
        self.assertEqual(os.path.getsize(self.started), 2, "a cell started after the signal")
        self.assertEqual([n for n in os.listdir(self.work) if n.startswith(("hello-run-", "hello-matrix-"))], [])


class SkippedForTheirCause(unittest.TestCase):
    """A shell cell is skipped only for what the firmware said: no shell at all, or a shell that the
    store's Secure Boot refuses; a refusal of the image itself is a failed cell."""

    def test_shell_cells(self):
        bds = 'BdsDxe: {} Boot0002 "EFI Internal Shell" from Fv(64074AFE)/FvFile(7C04A583){}\\r\\n'
        for name, console, outcome, words in [
                ("untrusted shell", bds.format("failed to start", ": Security Violation"), "skipped",
                 "enforces Secure Boot, and the firmware would not start its own unsigned shell: BdsDxe: failed to"
                 " start"),
                ("no shell", "BdsDxe: No bootable option or device was found.\\r\\n", "skipped",
                 "this firmware has no built-in UEFI shell"),
                ("the image refused", "Script Error Status: Security Violation (line number 3)\\r\\n", "failed", "")]:
            with self.subTest(name):
                work = tempfile.mkdtemp(prefix="hello-matrix-test-")
                self.addCleanup(shutil.rmtree, work, True)
                stand_in = support.stand_in_qemu(os.path.join(work, "bin"), f"printf '{console}'")
                junit = os.path.join(work, "r.xml")
                done = subprocess.run(support.runner(*IMAGES, "--only", "aarch64/route/shell", "--junit", junit,
                                                     module="boot.matrix"),
                                      env=support.environment(stand_in, TMPDIR=work), capture_output=True, text=True,
                                      timeout=120)
                self.assertNotIn("Traceback", done.stderr)
                # The suite counts the cell where its case says, a skipped one never among those passed.
                suite = ElementTree.parse(junit).getroot().find("testsuite")
                self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("skipped")),
                                 ("1", str(int(outcome == "failed")), str(int(outcome == "skipped"))))
                self.assertEqual(done.returncode, int(outcome == "failed"), done.stderr)
                case = ElementTree.parse(junit).getroot().find(".//testcase")
                found = case.find("skipped")
                self.assertEqual("skipped" if found is not None else "failed" if case.find("failure") is not None
                                 else "passed", outcome, done.stderr)
                if words:
                    self.assertIn(words, found.get("message"))


if __name__ == "__main__":
    unittest.main()

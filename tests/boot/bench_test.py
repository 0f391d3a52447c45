#!/usr/bin/env python3
"""./dev bench's pass on other firmware builds (its --firmware, as --other-generation gives them),
through its real entry (python3 -m boot.bench) with stand-in QEMUs first on the PATH that note which
machine each start is for: only the machines given a build are booted, each row under the builds'
label; and its table of boot times, from runs whose times are given."""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, ROOT)

from boot import arch, bench, debian, routes  # noqa: E402
from tests import support  # noqa: E402

# A QEMU new enough for every machine, that notes its own name and ends before any report.
STAND_IN = ('[ "$1" = --version ] && echo "QEMU emulator version 99.0" && exit 0\n'
            'basename "$0" >> "$(dirname "$0")/started"\n'
            'printf "UEFI firmware (version stand-in)\\r\\n"; exit 1')


class OtherBuilds(unittest.TestCase):
    def test_no_image(self):
        # The images are ./dev's to give: with none, a usage error, not an empty table.
        done = subprocess.run(support.runner("--runs", "1", module="boot.bench"), env=support.environment(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=float(support.LIMIT))
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertIn("the following arguments are required: --image", done.stderr)

    def test_only_the_machines_given_a_build(self):
        with tempfile.TemporaryDirectory() as work:
            machines = (arch.AARCH64, arch.X86_64, arch.RISCV64)
            bin_dir = support.stand_in_qemu(os.path.join(work, "bin"), STAND_IN, names=[t.qemu for t in machines])
            images = [a for t in machines for a in ("--image", f"{t.name}={support.IMAGES[t.name]}")]
            done = subprocess.run(support.runner("--runs", "1", *images, "--firmware", f"aarch64={arch.AARCH64.code}",
                                                 "--label", "Debian 99 (fetched)", module="boot.bench"),
                                  env=support.environment(bin_dir), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, timeout=float(support.LIMIT))
            with open(os.path.join(bin_dir, "started")) as file:
                started = sorted(set(file.read().split()))
        self.assertEqual(started, ["qemu-system-aarch64"], done.stderr)
        rows = [line.split(" | ")[:2] for line in done.stdout.splitlines() if line.startswith("| ") and "---" not in line
                and not line.startswith("| machine")]
        self.assertEqual(rows, [["| aarch64", "Debian 99 (fetched)"]] * len(routes.available(arch.AARCH64)), done.stdout)
        # The stand-in gives no report: the bench says its times are not comparable.
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("the times are not comparable", done.stderr)

    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_stdout_full(self):
        # A table that cannot be written is a failure in one line, not a usage error, nor a traceback.
        with tempfile.TemporaryDirectory() as work, open("/dev/full", "w") as full:
            bin_dir = support.stand_in_qemu(os.path.join(work, "bin"), STAND_IN, names=[arch.AARCH64.qemu])
            done = subprocess.run(support.runner("--runs", "1", "--image", f"aarch64={support.IMAGES['aarch64']}",
                                                 "--firmware", f"aarch64={arch.AARCH64.code}", module="boot.bench"),
                                  env=support.environment(bin_dir), stdout=full, stderr=subprocess.PIPE, text=True,
                                  timeout=float(support.LIMIT))
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr.strip().splitlines()[-1], "./dev bench: could not write stdout: No space left on"
                         " device", done.stderr)

    def test_countdowns(self):
        # --countdowns: each route timed both ways, and the table has columns for both.
        with tempfile.TemporaryDirectory() as work:
            bin_dir = support.stand_in_qemu(os.path.join(work, "bin"), STAND_IN, names=[arch.AARCH64.qemu])
            done = subprocess.run(support.runner("--runs", "1", "--countdowns", "--image",
                                                 f"aarch64={support.IMAGES['aarch64']}", "--firmware",
                                                 f"aarch64={arch.AARCH64.code}", module="boot.bench"),
                                  env=support.environment(bin_dir), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, timeout=float(support.LIMIT))
            with open(os.path.join(bin_dir, "started")) as file:
                started = file.read().split()
        self.assertEqual(len(started), 2 * len(routes.available(arch.AARCH64)), done.stderr)
        self.assertIn("| machine | firmware | route | skipped: min | skipped: median | countdowns: min |"
                      " countdowns: median | median / boot-option's |", done.stdout)
        rows = [line for line in done.stdout.splitlines() if line.startswith("| aarch64 |")]
        self.assertEqual([len(row.split(" | ")) for row in rows], [8] * len(routes.available(arch.AARCH64)))

    def test_other_generation(self):
        # Each machine's build of the other generation, the one it has (Debian 12's OVMF32 is its
        # Secure Boot build alone), under that generation's name; RISC-V's firmware has one generation.
        other = debian.other()
        if not other.present("ovmf-ia32"):
            self.skipTest(f"{other.label}'s OVMF32 is not fetched (./dev test fetches it)")
        with tempfile.TemporaryDirectory() as work:
            machines = (arch.AARCH64, arch.X86_64, arch.IA32, arch.RISCV64)
            noting = ('[ "$1" = --version ] && echo "QEMU emulator version 99.0" && exit 0\n'
                      'for a; do case "$a" in *if=pflash*unit=0*) echo "$(basename "$0") ${a##*file=}"'
                      ' >> "$(dirname "$0")/codes" ;; esac; done\nprintf "UEFI firmware (version stand-in)\\r\\n"; exit 1')
            bin_dir = support.stand_in_qemu(os.path.join(work, "bin"), noting, names=[t.qemu for t in machines])
            images = [a for t in machines for a in ("--image", f"{t.name}={support.IMAGES[t.name]}")]
            done = subprocess.run(support.runner("--runs", "1", *images, "--other-generation", module="boot.bench"),
                                  env=support.environment(bin_dir), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, timeout=float(support.LIMIT))
            with open(os.path.join(bin_dir, "codes")) as file:
                codes = dict(line.split() for line in file)
        self.assertNotIn(arch.RISCV64.qemu, codes, done.stderr)
        self.assertEqual(codes["qemu-system-x86_64"], other.file("ovmf", "/usr/share/OVMF/OVMF_CODE_4M.fd"))
        ovmf32 = [other.file("ovmf-ia32", "/usr/share/OVMF/OVMF32_CODE_4M" + kind) for kind in (".fd", ".secboot.fd")]
        self.assertEqual(codes["qemu-system-i386"], next(path for path in ovmf32 if os.path.isfile(path)))
        self.assertIn("qemu-system-aarch64", codes)
        labels = {line.split(" | ")[1] for line in done.stdout.splitlines() if line.startswith("| ") and "---" not in line
                  and not line.startswith("| machine")}
        self.assertEqual(labels, {other.label}, done.stdout)



# Each route's seconds run by run, skipping the countdowns and keeping them: min, median and mean
# all differ where a column could be taken for another.
SECONDS = {("boot-option", False): [2.0, 1.0, 9.0], ("boot-option", True): [7.0, 6.0, 20.0],
           ("shell", False): [3.0, 8.0, 4.0], ("shell", True): [9.0, 9.0, 9.0],
           ("removable", False): [1.0, 1.0, 1.0], ("removable", True): [5.0, 5.0, 5.0],
           ("kernel", False): [2.0, 3.0, 2.0], ("kernel", True): [4.0, 4.0, 4.0]}


class Table(unittest.TestCase):
    def test_columns(self):
        # Each route's min and median of each mode, and its median without countdowns against the
        # boot option's.
        taken = {key: iter(times) for key, times in SECONDS.items()}

        def run(checked):
            seconds = next(taken[checked.route, checked.keep_countdowns])
            return type("Run", (), {"outcome": type("Outcome", (), {"verdict": "ran"}), "seconds": seconds})

        said, kept = io.StringIO(), bench.runner.run
        bench.runner.run = run
        try:
            with contextlib.redirect_stdout(said), contextlib.redirect_stderr(io.StringIO()):
                code = bench._main(["--runs", "3", "--countdowns", "--arch", "aarch64", "--image",
                                    f"aarch64={support.IMAGES['aarch64']}", "--firmware", f"aarch64={arch.AARCH64.code}",
                                    "--label", "given"])
        finally:
            bench.runner.run = kept
        self.assertEqual(code, 0)
        rows = [line for line in said.getvalue().splitlines() if line.startswith("| aarch64 |")]
        self.assertEqual(rows, ["| aarch64 | given | boot-option | 1.00 | 2.00 | 6.00 | 7.00 | 1.00 |",
                                "| aarch64 | given | shell | 3.00 | 4.00 | 9.00 | 9.00 | 2.00 |",
                                "| aarch64 | given | removable | 1.00 | 1.00 | 5.00 | 5.00 | 0.50 |",
                                "| aarch64 | given | kernel | 2.00 | 2.00 | 4.00 | 4.00 | 1.00 |"])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Nothing outlives ./dev run, and every end gets its exit code and one line, with no traceback:
the runner driven through its real entry (./dev run), with stand-in QEMUs first on the PATH that
hang, end at once, or close their stdin at the shell's countdown prompt. Each test has its own
TMPDIR, so every leftover is the run's."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, ROOT)

from tests import support  # noqa: E402

DEV = os.path.join(ROOT, "dev")
IMAGE = os.path.join(ROOT, "build", "hello.efi")

# Stand-ins for qemu-system-aarch64: one shell process, as QEMU is one process, whose command line
# holds the stand-in's own path.
STAND_INS = {
    # Prints the firmware's first line, then hangs with no more output.
    "hang": 'printf "UEFI firmware (version stand-in)\\r\\n"; while :; do sleep 0.2; done',
    # Ends at once, as a QEMU that refuses its command line.
    "refuse": 'echo "qemu-system-aarch64: stand-in refuses" >&2; exit 1',
    # Ends after the firmware's first line, as a QEMU that dies.
    "crash": 'printf "UEFI firmware (version stand-in)\\r\\n"; echo "stand-in crashed" >&2; exit 1',
    # Closes its stdin, then shows the shell's countdown prompt and ends a moment later.
    "no-stdin": 'exec 0<&-; printf "Press ESC in 5 seconds to skip startup.nsh or any other key to continue."; '
                'sleep 0.5; exit 0',
}


class Lifetime(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="hello-lifetime-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.tmp)
        # The stand-ins' own path: in their command line, and in no other process's.
        self.marker = os.path.join(self.work, "stand-in-")
        self.addCleanup(subprocess.run, ["pkill", "-KILL", "-f", self.marker])

    def stand_in(self, kind):
        return support.stand_in_qemu(self.marker + kind, STAND_INS[kind], names=("qemu-system-aarch64",))

    def start(self, kind, *arguments, via="removable", ignore_sigint=False):
        env = dict(os.environ, TMPDIR=self.tmp, PATH=self.stand_in(kind) + os.pathsep + os.environ["PATH"])
        # A script's background job starts with SIGINT ignored.
        ignore = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignore_sigint else None
        return subprocess.Popen([DEV, "run", "--image", IMAGE, "--via", via, "--log",
                                 os.path.join(self.work, "console.log"), *arguments], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True, preexec_fn=ignore)

    def left(self):
        """The stand-in QEMUs of this test still running, and the work directories in its TMPDIR."""
        running = subprocess.run(["pgrep", "-f", self.marker], stdout=subprocess.PIPE, text=True).stdout.split()
        return running, [name for name in os.listdir(self.tmp) if name.startswith("hello-run-")]

    def wait_for_qemu(self, runner):
        for _ in range(300):
            if self.left()[0] or runner.poll() is not None:
                return
            time.sleep(0.05)

    @staticmethod
    def wait_until_sigint_is_heard(runner):
        """Until ./dev has started again with SIGINT at its default, where the caller ignored it."""
        for _ in range(600):
            try:
                with open(f"/proc/{runner.pid}/status") as status:
                    ignored = next(int(line.split()[1], 16) for line in status if line.startswith("SigIgn:"))
            except (OSError, StopIteration):
                return
            if not ignored & (1 << (signal.SIGINT - 1)):
                return
            time.sleep(0.005)

    def settle(self):
        for _ in range(60):
            if not self.left()[0]:
                break
            time.sleep(0.05)
        return self.left()

    def test_killed_outright(self):
        # SIGKILL leaves no QEMU; the work directory goes with the next run.
        runner = self.start("hang")
        self.wait_for_qemu(runner)
        self.assertTrue(self.left()[0], "the stand-in QEMU never started")
        runner.kill()
        runner.communicate()
        running, _ = self.settle()
        self.assertEqual(running, [], "QEMU outlived a runner killed with SIGKILL")
        following = self.start("refuse")
        following.communicate(timeout=60)
        self.assertEqual(self.left(), ([], []), "the killed run's work directory was not reclaimed")

    def test_ending_signals(self):
        # name, signal, sent to the process group (a closed terminal) or to the runner, exit code, words
        cases = [("SIGHUP to the group", signal.SIGHUP, True, 129, "ended by SIGHUP"),
                 ("SIGQUIT to the group", signal.SIGQUIT, True, 131, "ended by SIGQUIT"),
                 ("SIGTERM", signal.SIGTERM, False, 143, "ended by SIGTERM"),
                 ("Ctrl-C", signal.SIGINT, True, 130, "interrupted")]
        for name, number, group, code, words in cases:
            with self.subTest(name):
                runner = self.start("hang")
                self.wait_for_qemu(runner)
                (os.killpg if group else os.kill)(runner.pid, number)
                _, stderr = runner.communicate(timeout=60)
                self.assertEqual(runner.returncode, code, stderr)
                self.assertIn(words, stderr)
                self.assertNotIn("Traceback", stderr)
                self.assertEqual(self.settle(), ([], []), "QEMU or the work directory was left")

    def test_early_and_double_interrupts(self):
        # Ctrl-C from the first instant, also for a caller that ignores SIGINT (from the moment
        # ./dev has started again with it at its default: until then an ignored signal reaches no
        # one), and twice in a row: never a verdict, nothing left.
        cases = [("at once", 0.0, False, False), ("SIGINT ignored by the caller, at once", 0.0, True, False),
                 ("SIGINT ignored by the caller, after 50 ms", 0.05, True, False),
                 ("SIGINT ignored by the caller, after 150 ms", 0.15, True, False),
                 ("SIGINT ignored by the caller, after 400 ms", 0.4, True, False),
                 ("twice, 5 ms apart, while QEMU runs", None, True, True)]
        for name, delay, ignore, twice in cases:
            with self.subTest(name):
                runner = self.start("hang", "--timeout", "20", ignore_sigint=ignore)
                if ignore:
                    self.wait_until_sigint_is_heard(runner)
                if twice:
                    self.wait_for_qemu(runner)
                    os.killpg(runner.pid, signal.SIGINT)
                    time.sleep(0.005)
                else:
                    time.sleep(delay)
                os.killpg(runner.pid, signal.SIGINT)
                _, stderr = runner.communicate(timeout=60)
                self.assertIn(runner.returncode, (130, -signal.SIGINT), stderr)
                self.assertNotIn("Traceback", stderr)
                self.assertEqual(self.settle(), ([], []), "QEMU or the work directory was left")

    def test_ends_of_qemu(self):
        # A QEMU that refuses its command line is a usage error (2) with its words and no result; every
        # other end before the verdict is 'no verdict' (4), naming the cause, with its JSON result.
        cases = [("QEMU refuses its command line", "refuse", [], "removable", 2,
                  "QEMU refused its command line: qemu-system-aarch64: stand-in refuses"),
                 ("QEMU ends after some output", "crash", [], "removable", 4,
                  "QEMU ended (exit status 1) before the verdict; it said: stand-in crashed"),
                 ("QEMU gone when the countdown key is sent", "no-stdin", ["--keep-countdowns"], "shell", 4,
                  "QEMU ended (exit status 0) before the verdict"),
                 ("a silent firmware and a timeout", "hang", ["--timeout", "0.5"], "removable", 4, "within 0.5 s"),
                 ("a timeout too large for a clock", "crash", ["--timeout", "1e300"], "removable", 4, "crashed")]
        for name, kind, arguments, via, code, words in cases:
            with self.subTest(name):
                result_path = os.path.join(self.work, "result.json")
                runner = self.start(kind, *arguments, "--json", result_path, via=via)
                _, stderr = runner.communicate(timeout=60)
                self.assertEqual(runner.returncode, code, stderr)
                self.assertIn(words, stderr)
                self.assertNotIn("Traceback", stderr)
                self.assertEqual(os.path.isfile(result_path), code != 2, "a JSON result where none belongs")
                if code != 2:
                    os.remove(result_path)
                self.assertEqual(self.settle(), ([], []))

    def test_bad_input(self):
        fifo = os.path.join(self.work, "fifo")
        os.mkfifo(fifo)
        empty = os.path.join(self.work, "empty.fd")
        open(empty, "w").close()
        cases = [
            ("--log naming a directory", ["--log", self.work], "is a directory"),
            ("--json in a missing directory", ["--json", os.path.join(self.work, "none", "r.json")],
             "does not exist"),
            ("--log in a missing directory", ["--log", os.path.join(self.work, "none", "x.log")], "does not exist"),
            ("a directory as --image", ["--image", self.work], "is not a file"),
            ("a FIFO as --image", ["--image", fifo], "is not a file"),
            ("an empty --firmware", ["--firmware", empty], "is empty"),
            ("an empty --vars", ["--vars", empty], "is empty"),
            ("bytes that are not UTF-8 in --options", ["--options", os.fsdecode(b"a\xffb")], "not UTF-8"),
        ]
        for name, arguments, words in cases:
            with self.subTest(name):
                runner = self.start("refuse", *arguments)
                _, stderr = runner.communicate(timeout=60)
                self.assertEqual(runner.returncode, 2, stderr)
                self.assertIn(words, stderr)
                # One line of the runner's; ./dev's own note that it waits for another ./dev in this
                # checkout (a test that signs or writes a disk meanwhile) is not the runner's.
                said = [line for line in stderr.strip().splitlines() if not line.startswith("dev: another ./dev")]
                self.assertEqual(len(said), 1, stderr)
                self.assertFalse(os.path.exists(os.path.join(self.work, "none")), "a missing directory was made")
                self.assertEqual(self.left(), ([], []))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Nothing outlives ./dev run, and every end gets its exit code and one line, with no traceback:
the runner driven through its real entry (./dev run), with stand-in QEMUs first on the PATH that
hang, end at once, or close their stdin at the shell's countdown prompt. Each test has its own
TMPDIR, so every leftover is the run's."""
import json
import os
import pty
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, ROOT)

from tests import support  # noqa: E402

DEV = os.path.join(ROOT, "dev")
IMAGE = os.path.join(ROOT, "build", "hello.efi")
# Ctrl-C at points no sleep can be trusted to hit, sent from inside the run by a module that every
# Python of the run loads (its user site's usercustomize), which first notes in FIRED that it came:
# - "after fork": in the runner's child while it still runs Python's after-fork handlers, before it
#   execs QEMU or the build and before it leaves the terminal's process group;
# - "removal": a second Ctrl-C while the run removes its work directory.
HOOKS = {
    "after fork": "os.register_at_fork(after_in_child=lambda: (fired(), os.killpg(0, signal.SIGINT)))\n",
    "removal": "removal = shutil.rmtree\n"
               "shutil.rmtree = lambda *a, **k: (fired(), os.killpg(0, signal.SIGINT), removal(*a, **k))[-1]\n",
}
HOOK_HEAD = """import os, shutil, signal
def fired():
    with open({fired!r}, "a") as file:
        file.write("fired\\n")
"""

# Stand-ins for qemu-system-aarch64: one shell process, as QEMU is one process, whose command line
# holds the stand-in's own path.
STAND_INS = {
    # Prints the firmware's first line, then hangs with no more output.
    "hang": 'printf "UEFI firmware (version stand-in)\\r\\n"; while :; do sleep 0.2; done',
    # Ends at once, as a QEMU that refuses its command line.
    "refuse": 'echo "qemu-system-aarch64: stand-in refuses" >&2; exit 1',
    # The terminal's console: says whether its stdin and stdout are the terminal, echoes one line
    # typed, and ends with a status of its own.
    "console": '[ -t 0 ] && [ -t 1 ] && echo "stand-in console on the terminal"; read line; echo "typed: $line"; exit 7',
    # Ends after the firmware's first line, as a QEMU that dies.
    "crash": 'printf "UEFI firmware (version stand-in)\\r\\n"; echo "stand-in crashed" >&2; exit 1',
    # Starts a helper process of its own (QEMU's own helpers, a bridge or a vhost backend, live in its
    # group), then hangs as "hang" does.
    "hang-with-helper": '[ "$1" = helper ] && while :; do sleep 0.2; done; "$0" helper & '
                        'printf "UEFI firmware (version stand-in)\\r\\n"; while :; do sleep 0.2; done',
    # A build that hangs, with a process of its own (a compiler), as ninja would under ./dev run; each
    # notes a SIGTERM beside the script, then ends, as ninja ends its build. The helper notes when
    # both take the signal. In Python, which keeps the signal mask it is started with, as ninja and
    # QEMU do (a shell clears it).
    "build": """#!/usr/bin/python3 -s
import signal, subprocess, sys, time
def noted(number, frame):
    with open(sys.argv[0] + ".signals", "a") as file:
        file.write(signal.Signals(number).name + "\\n")
    sys.exit(1)
signal.signal(signal.SIGTERM, noted)
if sys.argv[1:] == ["helper"]:
    open(sys.argv[0] + ".ready", "a").close()
else:
    subprocess.Popen([sys.argv[0], "helper"])
while True:
    time.sleep(0.2)
""",
    # Notes the signals blocked when it starts, beside the script, then hangs as "hang" does. In
    # Python, which keeps the signal mask it is started with, as QEMU does.
    "mask": """#!/usr/bin/python3 -s
import sys, time
with open("/proc/self/status") as status, open(sys.argv[0] + ".mask", "w") as out:
    out.write(next(line for line in status if line.startswith("SigBlk:")))
print("UEFI firmware (version stand-in)\\r", flush=True)
while True:
    time.sleep(0.2)
""",
    # A build that will not end on SIGTERM: only SIGKILL, after its grace, ends it.
    "stubborn-build": """#!/usr/bin/python3 -s
import signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
open(sys.argv[0] + ".ready", "a").close()
while True:
    time.sleep(0.2)
""",
    # A build that, on SIGTERM, takes a moment to remove its partial outputs, as ninja does, then notes
    # beside the script that it is done.
    "tidy-build": """#!/usr/bin/python3 -s
import signal, sys, time
def tidy(number, frame):
    time.sleep(0.3)
    open(sys.argv[0] + ".tidied", "a").close()
    sys.exit(1)
signal.signal(signal.SIGTERM, tidy)
open(sys.argv[0] + ".ready", "a").close()
while True:
    time.sleep(0.2)
""",
    # A build that fails, in its own words.
    "failing-build": 'echo "FAILED: stand-in build"; exit 1',
    # A build killed by a signal (the OOM killer), which says nothing.
    "killed-build": 'kill -KILL $$',
    # A build that notes beside the script that it was started, then fails.
    "noted-build": 'for a; do last=$a; done; echo "$last" > "$0.started"; echo "FAILED: stand-in build"; exit 1',
    # Shows the whole report on the removable route, then the boot manager's failure line, unfinished
    # (no line end), and ends: the judge still reads that last line.
    "unfinished": "printf 'UEFI firmware (version stand-in)\\r\\n"
                  "BdsDxe: loading Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x1,0x0)\\r\\n"
                  "BdsDxe: starting Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x1,0x0)\\r\\n"
                  "Hello, world!\\nRunning on UEFI 2.7\\nHave ACPI 2.0 table\\nLoad options: <none>\\n"
                  "BdsDxe: failed to start Boot0001 \"UEFI Misc Device\" from PciRoot(0x0): Aborted'; exit 0",
    # Removes its temporary directory, which is the run's work directory, and dies.
    "no-tmpdir": 'rm -rf -- "$TMPDIR"; printf "UEFI firmware (version stand-in)\\r\\n"; exit 1',
    # A QEMU the kernel cannot execute: its interpreter is missing.
    "unexecutable": "#!/nonexistent/interpreter\n",
    # An ELF header cut short: a file the kernel takes for no program at all.
    "not-a-program": "\x7fELF\x02\x01\x01" + "\0" * 9,
    # Closes its stdin, then shows the shell's countdown prompt and ends a moment later.
    "no-stdin": 'exec 0<&-; printf "Press ESC in 5 seconds to skip startup.nsh or any other key to continue."; '
                'sleep 0.5; exit 0',
}


# The --json document as CI reads it: each field, and the types its value may take (None: null).
DOCUMENT = {"verdict": (str,), "exit_code": (int,), "reason": (str,), "exit_status": (int, None),
            "exit_status_name": (str, None), "firmware_line": (str, None), "cause": (str, None), "report": (list,),
            "revision": (str, None), "tables": (list,), "load_options": (str, None), "route": (str,), "arch": (str,),
            "image": (str, None), "disk": (str, None), "bus": (str, None), "firmware": (str,),
            "firmware_sha256": (str,), "firmware_banner": (str, None), "vars": (str,), "vars_sha256": (str,),
            "vars_left_out": (list,), "writable_executable": (dict, None), "secure_boot": (dict, None),
            "qemu": (list,), "seconds": (int, float), "console_log": (str,)}
VERDICTS = {0: "ran", 1: "failed", 3: "refused", 4: "no verdict"}


class Lifetime(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="hello-lifetime-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.tmp)
        # The stand-ins' own path: in their command line, and in no other process's.
        self.marker = os.path.join(self.work, "stand-in-")
        self.addCleanup(subprocess.run, ["pkill", "-KILL", "-f", self.marker])
        self.fired = os.path.join(self.work, "hook-fired")

    def stand_in(self, kind, name="qemu-system-aarch64"):
        body = STAND_INS[kind]
        if not body.startswith(("#!", "\x7fELF")):
            return support.stand_in_qemu(self.marker + kind, body, names=(name,))
        directory = self.marker + kind
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, name), "w") as script:
            script.write(body)
        os.chmod(os.path.join(directory, name), 0o755)
        return directory

    def start(self, kind, *arguments, via="removable", ignore_sigint=False, build=False, hook=None):
        """build: no --image, so ./dev run builds the default image with this stand-in as ninja ("build"
        where true).
        hook: one of HOOKS, the Ctrl-C it sends."""
        path = self.stand_in(kind) + os.pathsep + os.environ["PATH"]
        if build:
            path = self.stand_in("build" if build is True else build, "ninja") + os.pathsep + path
        env = dict(os.environ, TMPDIR=self.tmp, PATH=path)
        if hook is not None:
            env["PYTHONUSERBASE"] = os.path.join(self.work, "user")
            site = os.path.join(env["PYTHONUSERBASE"], "lib", f"python{sys.version_info[0]}.{sys.version_info[1]}",
                                "site-packages")
            os.makedirs(site, exist_ok=True)
            with open(os.path.join(site, "usercustomize.py"), "w") as module:
                module.write(HOOK_HEAD.format(fired=self.fired) + HOOKS[hook])
        # A script's background job starts with SIGINT ignored.
        ignore = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignore_sigint else None
        # An option given once: a case's own --image or --log in place of these.
        image = [] if build or "--image" in arguments else ["--image", IMAGE]
        log = [] if "--log" in arguments else ["--log", os.path.join(self.work, "console.log")]
        return subprocess.Popen([DEV, "run", *image, "--via", via, *log, *arguments], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True, preexec_fn=ignore)

    def left(self):
        """The stand-in QEMUs of this test still running, and the work directories in its TMPDIR."""
        running = subprocess.run(["pgrep", "-f", self.marker], stdout=subprocess.PIPE, text=True).stdout.split()
        return running, [name for name in os.listdir(self.tmp) if name.startswith("hello-run-")]

    def wait_for_qemu(self, runner, count=1):
        """Until count stand-in processes run (QEMU, and the helper it starts), or the runner ended."""
        support.wait_until(lambda: len(self.left()[0]) >= count or runner.poll() is not None)

    def running(self, pattern):
        return subprocess.run(["pgrep", "-f", self.marker + pattern], stdout=subprocess.PIPE,
                              text=True).stdout.split()

    @staticmethod
    def wait_until_sigint_is_heard(runner):
        """Until ./dev has started again with SIGINT at its default, where the caller ignored it."""
        def heard():
            try:
                with open(f"/proc/{runner.pid}/status") as status:
                    ignored = next(int(line.split()[1], 16) for line in status if line.startswith("SigIgn:"))
            except (OSError, StopIteration):
                return True
            return not ignored & (1 << (signal.SIGINT - 1))
        support.wait_until(heard)

    def settle(self):
        support.wait_until(lambda: not self.left()[0])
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
        log = os.path.join(self.work, "console.log")
        umask = os.umask(0o022)
        os.umask(umask)
        for name, number, group, code, words in cases:
            with self.subTest(name):
                if os.path.exists(log):
                    os.remove(log)
                # QEMU's whole process group ends: the helper it started too. --raw shows the console
                # once the runner has logged it, so the signal comes after that.
                runner = self.start("hang-with-helper", "--raw")
                self.wait_for_qemu(runner, count=2)
                self.assertIn("UEFI firmware (version stand-in)", runner.stdout.readline())
                (os.killpg if group else os.kill)(runner.pid, number)
                _, stderr = runner.communicate(timeout=60)
                self.assertEqual(runner.returncode, code, stderr)
                self.assertIn(words, stderr)
                self.assertNotIn("Traceback", stderr)
                self.assertEqual(self.settle(), ([], []), "QEMU or the work directory was left")
                # The console log is kept, as far as the run got, with a new file's mode.
                with open(log, "rb") as file:
                    self.assertEqual(file.read(), b"UEFI firmware (version stand-in)\r\n")
                self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o666 & ~umask)

    def test_early_and_double_interrupts(self):
        # Ctrl-C from the first instant, also for a caller that ignores SIGINT (from the moment ./dev
        # has started again with it at its default: until then an ignored signal reaches no one); in
        # the runner's child between fork and exec, the child of QEMU and of the build; and a second
        # one while the first one's cleanup removes the work directory: never a verdict, never a
        # traceback, nothing left.
        # name, caller ignores SIGINT, the runner builds, Ctrl-C sent by the test at once, after QEMU
        # started, or by none of the test's own (None), the hook that sends one
        cases = [("at once", False, False, "at once", None),
                 ("SIGINT ignored by the caller, at once", True, False, "at once", None),
                 ("in QEMU's child before exec", False, False, None, "after fork"),
                 ("SIGINT ignored by the caller, in QEMU's child before exec", True, False, None, "after fork"),
                 ("in the build's child before exec", False, True, None, "after fork"),
                 ("while QEMU runs, and again while the work directory goes", True, False, "QEMU started", "removal")]
        for name, ignore, build, sent, hook in cases:
            with self.subTest(name):
                if os.path.exists(self.fired):
                    os.remove(self.fired)
                runner = self.start("hang", "--timeout", "20", ignore_sigint=ignore, build=build, hook=hook)
                if sent and ignore:
                    self.wait_until_sigint_is_heard(runner)
                if sent == "QEMU started":
                    self.wait_for_qemu(runner)
                if sent:
                    os.killpg(runner.pid, signal.SIGINT)
                _, stderr = runner.communicate(timeout=60)
                self.assertIn(runner.returncode, (130, -signal.SIGINT), stderr)
                self.assertNotIn("Traceback", stderr)
                self.assertEqual(self.settle(), ([], []), "QEMU, the build or the work directory was left")
                if hook:
                    self.assertTrue(os.path.exists(self.fired), f"the {hook} hook never sent its Ctrl-C")

    def test_interrupt_while_importing(self):
        # Ctrl-C while the runner's own modules are still being imported, where nothing has blocked it
        # (the runner started directly, as the sweep starts its cells): exit 130 with its line, never
        # a traceback or an end by SIGINT. The Ctrl-C comes as Python's handler raises it, from an
        # import hook at the runner's command-line module.
        user = os.path.join(self.work, "user")
        site = os.path.join(user, "lib", f"python{sys.version_info[0]}.{sys.version_info[1]}", "site-packages")
        os.makedirs(site)
        with open(os.path.join(site, "usercustomize.py"), "w") as module:
            module.write(HOOK_HEAD.format(fired=self.fired)
                         + "import sys\n"
                           "class Interrupt:\n"
                           "    def find_spec(self, name, path=None, target=None):\n"
                           "        if name == 'boot.cli':\n"
                           "            fired()\n"
                           "            raise KeyboardInterrupt\n"
                           "sys.meta_path.insert(0, Interrupt())\n")
        done = subprocess.run(support.runner("--image", IMAGE, "--via", "removable"), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=60,
                              env=support.environment(TMPDIR=self.tmp, PYTHONUSERBASE=user))
        self.assertTrue(os.path.exists(self.fired), "the import hook never sent its Ctrl-C")
        self.assertEqual(done.returncode, 130, done.stderr)
        self.assertEqual(done.stderr, "./dev run: interrupted\n")

    def test_qemu_starts_with_no_signal_held(self):
        # The runner holds Ctrl-C and the ending signals around QEMU's start; QEMU itself starts with
        # none of them blocked, so that SIGTERM ends it as QEMU ends, not only the SIGKILL after it.
        runner = self.start("mask", "--timeout", "20")
        noted = os.path.join(self.marker + "mask", "qemu-system-aarch64.mask")
        def note():
            with open(noted) as file:
                return file.read()
        support.wait_until(lambda: os.path.exists(noted) and note().endswith("\n") or runner.poll() is not None)
        os.killpg(runner.pid, signal.SIGTERM)
        runner.communicate(timeout=60)
        blocked = int(note().split()[1], 16)
        held = [number.name for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
                if blocked & (1 << (number - 1))]
        self.assertEqual(held, [], "QEMU started with these signals blocked")
        self.assertEqual(self.settle(), ([], []))

    def test_build_ends_with_the_run(self):
        # The build that ./dev run starts for a missing image is a process group of its own: SIGTERM to
        # the runner alone ends all of it, its helper too; SIGKILL to the runner leaves no build
        # process the runner started (the kernel's death signal; its helpers are the build's own).
        for name, number in [("SIGTERM to the runner", signal.SIGTERM), ("SIGKILL to the runner", signal.SIGKILL)]:
            with self.subTest(name):
                try:
                    self.build_ends(number)
                finally:
                    subprocess.run(["pkill", "-KILL", "-f", self.marker])

    def build_terminated(self, build):
        """SIGTERM to a run whose stand-in build (one of STAND_INS, as ninja) has started: the run's end
        is 143 and its line; the stand-in's directory, where it notes what it did."""
        runner = self.start("refuse", build=build)
        directory = self.marker + build
        ready = os.path.join(directory, "ninja.ready")
        support.wait_until(lambda: os.path.exists(ready) or runner.poll() is not None)
        self.assertTrue(os.path.exists(ready), "the stand-in build never started")
        os.kill(runner.pid, signal.SIGTERM)
        _, stderr = runner.communicate(timeout=60)
        self.assertEqual(runner.returncode, 143, stderr)
        self.assertNotIn("Traceback", stderr)
        return directory

    def test_build_that_ignores_sigterm(self):
        # SIGTERM lets a build remove its partial outputs; one that goes on regardless is killed after
        # its grace, and the run still ends with nothing left.
        self.build_terminated("stubborn-build")
        self.assertEqual(self.settle(), ([], []), "the build outlived its grace, or the work directory was left")

    def test_build_removes_its_outputs_before_the_run_ends(self):
        # The run ends when the build it asked to end has, not as soon as it has asked: a build left
        # removing its partial outputs would be killed with the runner half-way.
        directory = self.build_terminated("tidy-build")
        self.assertTrue(os.path.exists(os.path.join(directory, "ninja.tidied")),
                        "the run ended while its build was still removing its outputs")
        self.assertEqual(self.settle(), ([], []))

    def test_failed_build(self):
        # A build that fails, or is killed, ends the run before any boot: exit 2, the build's words,
        # and no image taken from an earlier build.
        for build, words in [("failing-build", "FAILED: stand-in build"), ("killed-build", "")]:
            with self.subTest(build):
                runner = self.start("hang", "--timeout", "5", build=build)
                _, stderr = runner.communicate(timeout=60)
                self.assertEqual(runner.returncode, 2, stderr)
                self.assertIn(words, stderr)
                self.assertIn("could not build build/hello.efi", stderr)
                self.assertEqual(self.left(), ([], []), "QEMU started after the build failed")

    def test_build_begun_only_for_the_default_image(self):
        # The default image's build begins before the runner's imports only where the run boots that
        # image: not for an image or disk of one's own, nor for the help.
        # The build target it began for, None where it began none.
        started = os.path.join(self.marker + "noted-build", "ninja.started")
        for arguments, code, built in [((), 2, "hello"), (("--arch", "x86_64"), 2, "hello-x86_64"),
                                       (("--arch=riscv64",), 2, "hello-riscv64"), (("--image", IMAGE), 2, None),
                                       ((f"--image={IMAGE}",), 2, None), (("--disk", IMAGE), 2, None),
                                       (("--help",), 0, None)]:
            with self.subTest(arguments):
                if os.path.exists(started):
                    os.remove(started)
                runner = self.start("refuse", *arguments, build="noted-build")
                _, stderr = runner.communicate(timeout=60)
                self.assertEqual(runner.returncode, code, stderr)
                if os.path.exists(started):
                    with open(started) as file:
                        began = file.read().strip()
                else:
                    began = None
                self.assertEqual(began, built)

    def test_begun_build_ended_by_a_refused_command_line(self):
        # The default image's build begins before the command line is read; a command line the run
        # then refuses ends that build with it, so nothing is left writing build/.
        runner = self.start("refuse", "--memory", "1K", build=True)
        _, stderr = runner.communicate(timeout=60)
        self.assertEqual(runner.returncode, 2, stderr)
        self.assertIn("--memory 1K", stderr)
        support.wait_until(lambda: not self.running("build/ninja"))
        self.assertEqual(self.running("build/ninja"), [], "the begun build outlived the refused run")

    def build_ends(self, number):
        runner = self.start("refuse", build=True)
        ready = os.path.join(self.marker + "build", "ninja.ready")
        support.wait_until(lambda: os.path.exists(ready) or runner.poll() is not None)
        self.assertEqual(len(self.running("build/ninja")), 2, "the stand-in build never started")
        os.remove(ready)
        os.kill(runner.pid, number)
        _, stderr = runner.communicate(timeout=30)
        if number == signal.SIGTERM:
            self.assertEqual(runner.returncode, 143, stderr)
            self.assertIn("ended by SIGTERM", stderr)
            self.assertNotIn("Traceback", stderr)
            self.assertEqual(self.settle(), ([], []), "the build or the work directory was left")
            # SIGTERM first, which lets a build remove its partial outputs, to both of its processes.
            with open(os.path.join(self.marker + "build", "ninja.signals")) as noted:
                self.assertEqual(noted.read().split(), ["SIGTERM", "SIGTERM"])
        else:
            support.wait_until(lambda: not self.running("build/ninja -C"))
            self.assertEqual(self.running("build/ninja -C"), [], "the build outlived a runner killed outright")

    def test_interactive_ends_with_qemu(self):
        # --interactive: QEMU has the terminal as its console, and the run ends with QEMU's own status.
        terminal, its_side = pty.openpty()
        env = dict(os.environ, TMPDIR=self.tmp, PATH=self.stand_in("console") + os.pathsep + os.environ["PATH"])
        runner = subprocess.Popen([DEV, "run", "--image", IMAGE, "--interactive"], env=env, stdin=its_side,
                                  stdout=its_side, stderr=subprocess.PIPE, text=True, start_new_session=True)
        os.close(its_side)
        shown = b""
        while b"typed: " not in shown:
            ready, _, _ = select.select([terminal], [], [], float(support.LIMIT))
            self.assertTrue(ready, f"the console shows {shown!r}")
            try:
                shown += os.read(terminal, 4096)
            except OSError:  # the run has ended, and the terminal with it
                break
            if b"stand-in console on the terminal" in shown and b"typed" not in shown:
                os.write(terminal, b"fs0:\r")
        runner.wait(timeout=float(support.LIMIT))
        os.close(terminal)
        self.assertIn(b"typed: fs0:", shown, runner.stderr.read())
        self.assertEqual(runner.returncode, 7)
        self.assertEqual(self.settle(), ([], []))
        # On a terminal too, it gives no verdict to write; and the console is both stdin and stdout.
        for arguments, output, words in [
                (["--json", "-"], "terminal", "--interactive gives no verdict: leave out --json, --expect and --raw"),
                ([], "pipe", "--interactive makes this terminal the machine's console, and stdin or stdout is no"
                             " terminal")]:
            with self.subTest(arguments=arguments, stdout=output):
                terminal, its_side = pty.openpty()
                refused = subprocess.run([DEV, "run", "--image", IMAGE, "--interactive", *arguments], env=env,
                                         stdin=its_side, stdout=its_side if output == "terminal" else subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, timeout=float(support.LIMIT))
                os.close(its_side)
                os.close(terminal)
                self.assertEqual(refused.returncode, 2, refused.stderr)
                self.assertIn(words, refused.stderr)

    def test_ends_of_qemu(self):
        # A QEMU that refuses its command line is a usage error (2) with its words and no result; every
        # other end before the verdict is 'no verdict' (4), naming the cause, with its JSON result.
        # The document holds every field of its type, the verdict of the exit code, what was booted, and
        # no fewer seconds than a time limit that ran out.
        # name, stand-in, arguments, route, exit code, words, the status and its name, the least seconds
        cases = [("QEMU refuses its command line", "refuse", [], "removable", 2,
                  "QEMU refused its command line: qemu-system-aarch64: stand-in refuses", None, 0),
                 # The image named from the working directory: the document names it whole.
                 ("QEMU ends after some output", "crash", ["--image", os.path.relpath(IMAGE)], "removable", 4,
                  "QEMU ended (exit status 1) before the verdict; it said: stand-in crashed", None, 0),
                 # Its temporary files are the run's to remove, and are gone already.
                 ("QEMU removes the run's work directory", "no-tmpdir", [], "removable", 4,
                  "QEMU ended (exit status 1) before the verdict", None, 0),
                 ("QEMU cannot be executed", "unexecutable", [], "removable", 4,
                  "qemu-system-aarch64 is there, but the interpreter it names (its ELF loader or #! program) is not",
                  None, 0),
                 ("QEMU is no program", "not-a-program", [], "removable", 4,
                  "QEMU could not start: [Errno 8] Exec format error", None, 0),
                 ("QEMU gone when the countdown key is sent", "no-stdin", ["--keep-countdowns"], "shell", 4,
                  "QEMU ended (exit status 0) before the verdict", None, 0),
                 # With --json -, stdout is the document alone, in place of the report.
                 ("QEMU ends with the firmware's last line unfinished", "unfinished", [], "removable", 1,
                  "EFI_ABORTED", (0x8000000000000015, "EFI_ABORTED"), 0),
                 ("a silent firmware and a timeout", "hang", ["--timeout", "0.5"], "removable", 4, "within 0.5 s",
                  None, 0.5),
                 ("a timeout too large for a clock", "crash", ["--timeout", "1e300"], "removable", 4, "crashed",
                  None, 0)]
        for name, kind, arguments, via, code, words, status, least in cases:
            with self.subTest(name):
                result_path = os.path.join(self.work, "result.json")
                to_stdout = kind == "unfinished"
                runner = self.start(kind, *arguments, "--json", "-" if to_stdout else result_path, via=via)
                stdout, stderr = runner.communicate(timeout=60)
                self.assertEqual(runner.returncode, code, stderr)
                self.assertIn(words, stderr)
                self.assertNotIn("Traceback", stderr)
                self.assertEqual(os.path.isfile(result_path) or bool(stdout), code != 2,
                                 "a JSON result where none belongs")
                if code != 2:
                    if to_stdout:
                        document = json.loads(stdout)
                    else:
                        with open(result_path) as file:
                            document = json.load(file)
                        os.remove(result_path)
                    self.assertEqual(sorted(document), sorted(DOCUMENT))
                    for field, kinds in DOCUMENT.items():
                        value = document[field]
                        self.assertTrue(None in kinds if value is None else isinstance(value, tuple(
                            kind for kind in kinds if kind is not None)), f"{field}: {value!r}")
                    self.assertEqual((document["verdict"], document["exit_code"]), (VERDICTS[code], code))
                    self.assertEqual((document["exit_status"], document["exit_status_name"]), status or (None, None))
                    self.assertEqual((document["route"], document["arch"], document["image"], document["disk"],
                                      document["bus"], document["console_log"]),
                                     (via, "aarch64", IMAGE, None, None, os.path.join(self.work, "console.log")))
                    self.assertTrue(all(isinstance(word, str) for word in document["qemu"] + document["vars_left_out"]))
                    self.assertGreaterEqual(document["seconds"], least)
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

"""One bounded QEMU run: start, read the console, stop as soon as the verdict is known.

QEMU is always killed on the way out, whatever ends the run (verdict, timeout,
QEMU's own end, Ctrl-C), so nothing keeps running.
"""
import dataclasses
import errno
import os
import select
import signal
import subprocess
import time

from boot import files, lifetime
from boot.console import STARTUP_PROMPT, Console
from boot.verdict import NO_VERDICT, Outcome


class QemuRefused(Exception):
    """QEMU ended at once with an error and no console output: it refused its command line."""


@dataclasses.dataclass
class Run:
    """How one QEMU run ended: the outcome, its time and the console it kept."""
    outcome: Outcome
    seconds: float       # from QEMU's start to the verdict
    log: str             # the whole console as QEMU sent it
    countdown_key: bool = False  # a key was sent at the shell's startup.nsh countdown


# The longest single wait for the console: a timeout of any size stays a valid argument to select.
LONGEST_WAIT = 3600.0


def run(command, judge, timeout, log_path, work, raw_out=None, skip_countdown=True, columns=0):
    """columns: the width at which the firmware wraps its console lines (0: it does not)."""
    console = Console(columns)
    start = time.monotonic()
    deadline = start + timeout
    key_sent = False
    stderr_path = os.path.join(work, "qemu.err")
    # The log takes its place when the run ends, however it ends: how far the run got.
    with files.replacing(log_path, keep_partial=True) as log, open(stderr_path, "wb") as errors:
        try:
            process = lifetime.start(command, work, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors)
        except OSError as error:
            return Run(Outcome(NO_VERDICT, f"QEMU could not start: {_start_failure(command[0], error)}"), 0.0,
                       log_path)
        try:
            outcome = None
            while outcome is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    outcome = judge.finish(f"no verdict within {timeout:g} s", console.pending)
                    break
                ready, _, _ = select.select([process.stdout], [], [], min(left, LONGEST_WAIT))
                if not ready:
                    continue
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    for line in console.flush():
                        judge.feed(line)
                    process.wait()
                    # A QEMU killed by a signal (the OOM killer, a user) refused nothing.
                    if process.returncode > 0 and not judge.lines:
                        raise QemuRefused(_said(stderr_path) or f"it ended with exit status {process.returncode}")
                    outcome = judge.outcome or judge.finish(_ended(process.returncode, stderr_path))
                    break
                log.write(chunk)
                if raw_out is not None:
                    raw_out.write(chunk)
                    raw_out.flush()
                for line in console.feed(chunk):
                    outcome = judge.feed(line)
                    if outcome is not None:
                        break
                if outcome is None:
                    outcome = judge.glimpse(console.pending)
                if skip_countdown and not key_sent and STARTUP_PROMPT in console.pending:
                    # Any key but ESC ends the countdown and runs startup.nsh at once.
                    # A QEMU that has gone meanwhile is told by the end of its console.
                    key_sent = True
                    try:
                        os.write(process.stdin.fileno(), b" ")
                    except BrokenPipeError:
                        pass
            return Run(outcome, time.monotonic() - start, log_path, key_sent)
        finally:
            lifetime.end_group(process)


def _start_failure(program, error):
    """The kernel's ENOENT for a program that is there means its interpreter is not (the ELF loader
    it was linked for, or its #! line's program); Python names the program as the missing file."""
    if error.errno == errno.ENOENT and os.path.exists(program):
        return f"{program} is there, but the interpreter it names (its ELF loader or #! program) is not"
    return str(error)


def _said(stderr_path):
    """What QEMU wrote on its stderr, as one line."""
    try:
        with open(stderr_path, errors="replace") as errors:
            return " ".join(line.strip() for line in errors if line.strip())
    except OSError:
        return ""


def _ended(returncode, stderr_path):
    message = _said(stderr_path)
    if returncode < 0:
        text = f"QEMU was killed by {signal.Signals(-returncode).name} before the verdict"
    else:
        text = f"QEMU ended (exit status {returncode}) before the verdict"
    return text + (f"; it said: {message}" if message else "")


def interactive(command):
    """The same machine with the terminal as its console, until it powers off. QEMU stays in the
    terminal's process group, which it reads, and still dies with the runner."""
    process = lifetime.start(command, own_group=False)
    try:
        return process.wait()
    finally:
        process.kill()
        process.wait()

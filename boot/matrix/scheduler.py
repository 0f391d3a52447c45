"""The sweep's cells run in parallel, each through the runner's real entry in a directory of its own,
and judged from the document the runner wrote."""
import concurrent.futures
import contextlib
import os
import signal
import subprocess
import sys
import threading
import time

from boot import arch as machines
from boot import console, disk, entry, lifetime, project, schema, verdict
from boot.matrix.fixtures import FixtureError

TERMINATED_EXIT = lifetime.ENDING_SIGNALS[signal.SIGTERM]
CONSOLE_TAIL = 4000
# The causes for which a cell is the firmware's to skip, not a fault: what its report says.
SKIPPED_FOR = {verdict.NO_BUILT_IN_SHELL: "this firmware has no built-in UEFI shell",
               verdict.SHELL_NOT_TRUSTED: "this store enforces Secure Boot, and the firmware would not start its own"
                                          " unsigned shell"}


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
            except (KeyboardInterrupt, entry.Ended):
                # The cells end as on Ctrl-C, whichever signal ended the sweep.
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
            process = lifetime.start(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, PYTHONPATH=project.ROOT))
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
                cell.console_tail = console.as_shown(file.read(),
                                                     machines.ARCHITECTURES[cell.arch].console_columns)[-CONSOLE_TAIL:]
        except OSError:
            pass
        if self.stopping and code in (entry.INTERRUPTED_EXIT, TERMINATED_EXIT):
            cell.outcome, cell.reason = "not run", "the sweep was interrupted"
            return
        if cell.result is None:
            cell.verdict = "usage error" if code == entry.USAGE_EXIT else f"exit {code}"
            cell.reason = stderr.strip().splitlines()[0] if stderr.strip() else f"the runner exited with {code}"
            if "Traceback" in stderr:
                cell.reason = "the runner failed: " + stderr.strip().splitlines()[-1]
                cell.console_tail = stderr[-CONSOLE_TAIL:]
            cell.outcome = "failed"
            return
        cell.verdict, cell.reason = cell.result["verdict"], cell.result["reason"]
        cell.firmware_line = cell.result.get("firmware_line")
        skipped = SKIPPED_FOR.get(cell.result.get("cause"))
        if skipped:
            cell.outcome, cell.reason = "skipped", skipped + ": " + (cell.firmware_line or cell.reason)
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

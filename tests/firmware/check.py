#!/usr/bin/env python3
"""Runs ./dev run's runner as a user would and checks what it tells: the exit
code, and the JSON object it writes (verdict, report, status, firmware's words,
time to verdict).

  check.py NAME --exit N [--report LINE...] [--status HEX|none] [--firmware-says TEXT]
           [--stderr-says TEXT] -- RUNNER ARGUMENTS...

The runner is given a time limit far beyond any boot's, even on a loaded machine: every exit code
but 4 is then its own decision on what the firmware said, never the limit running out, and no
verdict here depends on how fast the machine is.
"""
import argparse
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)
from tests import support  # noqa: E402

VERDICTS = {0: "ran", 1: "failed", 3: "refused", 4: "no verdict"}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("name")
    p.add_argument("--exit", type=int, required=True)
    p.add_argument("--report", nargs="*")
    p.add_argument("--status")
    p.add_argument("--firmware-says")
    p.add_argument("--stderr-says")
    p.add_argument("--interrupt-after", type=float, help="send SIGINT after this many seconds")
    p.add_argument("--unchanged", metavar="FILE", help="a file the run must leave as it was (its hash)")
    p.add_argument("--quick-ovmf", action="store_true",
                   help="boot Debian 13's OVMF (of the runner's --arch) where it is here, on the quicker CPU"
                        " (a test not about Debian 12's OVMF or the CPU model)")
    own = sys.argv[1:sys.argv.index("--")] if "--" in sys.argv else sys.argv[1:]
    runner = sys.argv[len(own) + 2:]
    if "--timeout" not in runner:
        runner += ["--timeout", support.LIMIT]
    args = p.parse_args(own)
    if args.quick_ovmf:
        machine = runner[runner.index("--arch") + 1]
        runner += support.quick_ovmf(machine=machine)[1] + support.quick_cpu(machine)
    out_dir = os.path.join(os.getcwd(), args.name)
    os.makedirs(out_dir, exist_ok=True)
    result_path, log = os.path.join(out_dir, "result.json"), os.path.join(out_dir, "console.log")
    for stale in (result_path, log):  # what an earlier run left must not pass for this one's
        if os.path.exists(stale):
            os.remove(stale)

    env = dict(os.environ, PYTHONPATH=ROOT)
    if args.interrupt_after:
        return interrupted(args, runner, env, log)
    before = digest(args.unchanged) if args.unchanged else None
    done = subprocess.run([sys.executable, "-m", "boot", *runner, "--json", result_path, "--log", log],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    problems = []
    if done.returncode != args.exit:
        problems.append(f"exit code {done.returncode}, expected {args.exit}")
    if before is not None and digest(args.unchanged) != before:
        problems.append(f"the run changed {args.unchanged}")
    if args.stderr_says and args.stderr_says not in done.stderr:
        problems.append(f"stderr does not say {args.stderr_says!r}")

    if args.exit in VERDICTS:
        problems += check_result(args, result_path, log, done.stdout, runner)
    elif os.path.exists(result_path):
        problems.append("a usage error wrote a result")
    elif os.path.exists(log):
        problems.append("a usage error started a boot: it wrote a console log")
    if problems:
        print(f"{args.name}: " + "; ".join(problems), file=sys.stderr)
        print(f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}", file=sys.stderr)
        if os.path.exists(log):
            with open(log, "rb") as console:
                print("console (last 2000 bytes):\n" + console.read()[-2000:].decode("utf-8", "replace"),
                      file=sys.stderr)
        return 1
    print(f"{args.name}: as expected ({done.stderr.strip().splitlines()[-1] if done.stderr.strip() else ''})")
    return 0


def digest(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def interrupted(args, runner, env, log):
    """Ctrl-C while QEMU runs: exit 130, no traceback, and no QEMU left behind."""
    marker = f"hello-interrupt-test-{os.getpid()}"
    process = subprocess.Popen([sys.executable, "-m", "boot", *runner, "--log", log, "--qemu=-name",
                                f"--qemu={marker}"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    time.sleep(args.interrupt_after)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=20)
    time.sleep(0.5)
    left = subprocess.run(["pgrep", "-f", marker], stdout=subprocess.PIPE, text=True).stdout.split()
    problems = []
    if process.returncode != args.exit:
        problems.append(f"exit code {process.returncode}, expected {args.exit}")
    if "Traceback" in stderr or "interrupted" not in stderr:
        problems.append("stderr is not the one-line interruption notice")
    if left:
        problems.append(f"QEMU still runs (pids {' '.join(left)})")
        subprocess.run(["pkill", "-9", "-f", marker])
    if problems:
        print(f"{args.name}: " + "; ".join(problems) + "\nstderr:\n" + stderr, file=sys.stderr)
        return 1
    print(f"{args.name}: as expected ({stderr.strip()})")
    return 0


def check_result(args, result_path, log, stdout, runner):
    problems = []
    try:
        with open(result_path) as file:
            result = json.load(file)
    except (OSError, ValueError) as error:
        return [f"no readable JSON result: {error}"]
    verdict = VERDICTS[args.exit]
    if result.get("verdict") != verdict or result.get("exit_code") != args.exit:
        problems.append(f"JSON verdict {result.get('verdict')!r}/{result.get('exit_code')}, expected {verdict!r}")
    report = result.get("report")
    if args.report is not None and report != args.report:
        problems.append(f"report differs:\n    got      {report!r}\n    expected {args.report!r}")
    if stdout.splitlines() != report:
        problems.append("stdout is not exactly the report lines")
    if report:
        tables = [line[len("Have "):] for line in report if line.startswith("Have ")]
        if result.get("tables") != tables:
            problems.append(f"JSON tables {result.get('tables')!r} do not match the report")
        if report[1:2] and result.get("revision") != report[1][len("Running on UEFI "):]:
            problems.append(f"JSON revision {result.get('revision')!r} does not match the report")
        if report[-1].startswith("Load options: ") and result.get("load_options") != report[-1][len("Load options: "):]:
            problems.append(f"JSON load_options {result.get('load_options')!r} does not match the report")
    # The bus a --disk sat on (virtio unless --bus says another), and none without a disk.
    bus = (runner[runner.index("--bus") + 1] if "--bus" in runner else "virtio") if "--disk" in runner else None
    if result.get("bus") != bus:
        problems.append(f"JSON bus {result.get('bus')!r}, expected {bus!r}")
    if args.status is not None:
        expected = None if args.status == "none" else int(args.status, 16)
        if result.get("exit_status") != expected:
            problems.append(f"exit status {result.get('exit_status')!r}, expected {expected!r}")
    if args.firmware_says and args.firmware_says not in (result.get("firmware_line") or ""):
        problems.append(f"firmware line {result.get('firmware_line')!r} does not hold {args.firmware_says!r}")
    if result.get("console_log") != os.path.abspath(log) or not os.path.getsize(log):
        problems.append("the console log is not where the JSON says, or empty")
    if not isinstance(result.get("qemu"), list) or "-M" not in result["qemu"]:
        problems.append("the JSON does not hold QEMU's command line")
    seconds, limit = result.get("seconds", 0), float(runner[runner.index("--timeout") + 1])
    if not 0 < seconds <= limit:
        problems.append(f"JSON seconds {seconds!r} out of range for a limit of {limit:g} s")
    return problems


if __name__ == "__main__":
    sys.exit(main())

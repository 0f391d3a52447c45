#!/usr/bin/env python3
"""Boots the EFI image on QEMU's AArch64 EDK2 firmware and reads the report off
the serial console.

  boot.py run   --image IMG [--devicetree] [--options TEXT] [--firmware CODE.fd] [--vars VARS.fd] [--raw]
  boot.py check --image IMG --via shell|removable|kernel [...] --expect LINE... [--status HEX] [--refused]

Every boot is bounded: QEMU is stopped as soon as the verdict is known (the
exit status line, the end of the report, or the firmware refusing the image)
and always killed; a boot whose expected last line never comes fails loudly.
"""
import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEBIAN_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
DEBIAN_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
BOOT_SECONDS = 60

ESCAPE = re.compile(rb"\x1b(\[[0-9;?=]*[ -/]*[@-~]|[@-Z\\-_])")
STATUS = re.compile(r"^hello exit status (0x[0-9A-Fa-f]+)$")
REPORT_START = "Hello, world!"
REPORT_END = re.compile(r"^(Load options: .*|Cannot open loaded image protocol)$")
REFUSED = "Access Denied"


def fail(message):
    print(f"boot: {message}", file=sys.stderr)
    sys.exit(1)


def startup_script(options):
    # The shell parses the options as if they were typed after the command.
    return "\r\n".join(["@echo -off", "fs0:", f"hello.efi {options}".rstrip(),
                        'echo "hello exit status %lasterror%"', "reset -s", ""])


def qemu_command(args, work):
    qemu = shutil.which("qemu-system-aarch64")
    if qemu is None:
        fail("qemu-system-aarch64 not found: install Debian's qemu-system-arm")
    for path in (args.firmware, args.vars):
        if not os.path.isfile(path):
            fail(f"firmware file {path} not found (Debian's qemu-efi-aarch64 installs {DEBIAN_CODE})")
    vars_copy = os.path.join(work, "vars.fd")
    shutil.copyfile(args.vars, vars_copy)  # a fresh writable variable store for every boot
    disk = os.path.join(work, "disk")
    os.makedirs(disk)
    machine = "virt,acpi=off" if args.devicetree or args.via == "kernel" else "virt"
    command = [qemu, "-M", machine, "-cpu", "cortex-a57", "-m", "256", "-nographic", "-nic", "none",
               "-drive", f"if=pflash,format=raw,readonly=on,file={args.firmware}",
               "-drive", f"if=pflash,format=raw,file={vars_copy}",
               "-drive", f"file=fat:rw:{disk},format=raw,media=disk"]
    if args.via == "shell":
        shutil.copyfile(args.image, os.path.join(disk, "hello.efi"))
        with open(os.path.join(disk, "startup.nsh"), "w", newline="") as script:
            script.write(startup_script(args.options))
    elif args.via == "removable":
        os.makedirs(os.path.join(disk, "EFI", "BOOT"))
        shutil.copyfile(args.image, os.path.join(disk, "EFI", "BOOT", "BOOTAA64.EFI"))
    else:
        command += ["-kernel", args.image, "-append", args.options]
    return command


def verdict(args, line):
    if args.via == "shell":
        return STATUS.match(line) is not None
    return REPORT_END.match(line) is not None or REFUSED in line


def boot(args, raw_out=None):
    """Returns the console as clean lines, or fails when the verdict never comes."""
    with tempfile.TemporaryDirectory(prefix="hello-boot-") as work:
        process = subprocess.Popen(qemu_command(args, work), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lines, pending, decided = [], b"", False
        deadline = time.monotonic() + BOOT_SECONDS
        try:
            while not decided:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                ready, _, _ = select.select([process.stdout], [], [], left)
                if not ready:
                    continue
                chunk = os.read(process.stdout.fileno(), 4096)
                if not chunk:
                    break  # QEMU ended
                if raw_out is not None:
                    raw_out.write(chunk)
                    raw_out.flush()
                pending += chunk
                *complete, pending = pending.split(b"\n")
                for raw in complete:
                    line = ESCAPE.sub(b"", raw).replace(b"\r", b"").decode("utf-8", "replace")
                    lines.append(line)
                    if verdict(args, line):
                        decided = True
                        break
        finally:
            process.kill()
            process.wait()
    if not decided:
        tail = "\n  ".join(lines[-15:])
        fail(f"no verdict within {BOOT_SECONDS} s (QEMU {'ended' if time.monotonic() < deadline else 'timed out'});"
             f" the expected last line never came. Last console lines:\n  {tail}")
    return lines


def report_of(lines):
    """The report: from the greeting to its last line, as the console showed it."""
    if REPORT_START not in lines:
        return []
    report = lines[lines.index(REPORT_START):]
    for index, line in enumerate(report):
        if REPORT_END.match(line):
            return report[:index + 1]
    return report


def exit_status(lines):
    for line in lines:
        match = STATUS.match(line)
        if match:
            return int(match.group(1), 16)
    return None


def run(args):
    lines = boot(args, raw_out=sys.stdout.buffer if args.raw else None)
    status = exit_status(lines)
    if not args.raw:
        for line in report_of(lines):
            print(line)
    if status is None:
        fail("the exit status line never came")
    print(f"exit status 0x{status:x}", file=sys.stderr)
    # A UEFI error code keeps its number in the low bits; any failure is non-zero here.
    return 0 if status == 0 else (status & 0xFF) or 1


def check(args):
    lines = boot(args)
    report = report_of(lines)
    problems = []
    if args.refused:
        if not any(REFUSED in line for line in lines):
            problems.append(f"the firmware did not report {REFUSED!r}")
        if report:
            problems.append("the report ran although the image should have been refused")
    elif report != args.expect:
        problems.append("report differs:\n    got      " + repr(report) + "\n    expected " + repr(args.expect))
    if args.status is not None and exit_status(lines) != int(args.status, 16):
        problems.append(f"exit status {exit_status(lines)}, expected {args.status}")
    if problems:
        fail("; ".join(problems) + "\n  console:\n  " + "\n  ".join(lines[-25:]))
    print(f"boot: {args.via} boot of {args.image}: as expected ({len(report)} report lines)")
    return 0


def main():
    # Terminated (a test timeout, ^C): leave through the finally that kills QEMU.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["run", "check"])
    parser.add_argument("--image", required=True)
    parser.add_argument("--via", choices=["shell", "removable", "kernel"], default="shell",
                        help="start the image from the UEFI shell, as removable media's default boot, or as -kernel")
    parser.add_argument("--devicetree", action="store_true", help="boot with acpi=off: the firmware publishes a devicetree")
    parser.add_argument("--options", default="", help="load options: the command line after hello.efi, or -append TEXT")
    parser.add_argument("--firmware", default=DEBIAN_CODE, help="EDK2 code flash image (default: %(default)s)")
    parser.add_argument("--vars", help="variable store template (default: the VARS file beside --firmware)")
    parser.add_argument("--raw", action="store_true", help="show the whole console as it comes")
    parser.add_argument("--expect", nargs="*", default=[], help="the report lines, in order")
    parser.add_argument("--status", help="expected exit status, hex (shell boots)")
    parser.add_argument("--refused", action="store_true", help="expect the firmware to refuse the image")
    args = parser.parse_args()
    if any(ord(c) < 0x20 for c in args.options):
        fail("--options must be one line of text")
    if not os.path.isfile(args.image):
        fail(f"image {args.image} not found")
    if args.vars is None:
        beside = args.firmware.replace("CODE", "VARS")
        args.vars = beside if beside != args.firmware and os.path.isfile(beside) else DEBIAN_VARS
    return run(args) if args.action == "run" else check(args)


if __name__ == "__main__":
    sys.exit(main())

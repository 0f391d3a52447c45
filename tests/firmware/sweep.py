#!/usr/bin/env python3
"""Firmware files and machine shapes the runner was not tuned to, in one table run in parallel, each
case through the runner's real entry: every case ends with its own exit code and the words that
name its cause, never with a wait for the timeout (which would say "no verdict within").

  sweep.py IMAGE_AARCH64 IMAGE_X86_64 IMAGE_RISCV64 WORK_DIRECTORY [--both-generations]

The cases of a generation of Debian's firmware (12's, 13's) run on the installed one and on the other
one that ./dev test fetches into the build cache; a generation that is in neither place is left out,
or fails the sweep with --both-generations.
"""
import concurrent.futures
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

from boot import arch, debian  # noqa: E402
from tests import support  # noqa: E402


def cases(image, image_x86, image_riscv, work):
    cut = os.path.join(work, "cut.efi")
    with open(image, "rb") as source, open(cut, "wb") as out:
        out.write(source.read()[:600])
    x86 = ["--arch", "x86_64", "--image", image_x86]
    # Cases about no one generation of OVMF boot the quicker one, and every boot not about the CPU
    # model the quicker CPU.
    quick = x86 + support.quick_ovmf()[1] + support.quick_cpu("x86_64")
    cut_code = os.path.join(work, "OVMF_CODE_4M.cut.fd")
    with open(arch.X86_64.code, "rb") as source, open(cut_code, "wb") as out:
        out.write(source.read(1 << 20))
    empty = os.path.join(work, "empty.efi")
    open(empty, "wb").close()
    table = [
        # name, runner arguments, exit code, words on stderr
        ("x86-64 code on aarch64", ["--image", image, "--firmware", "/usr/share/OVMF/OVMF_CODE_4M.fd"], 2,
         "is firmware for x86_64, not aarch64"),
        ("aarch64 code on x86-64", x86 + ["--firmware", "/usr/share/AAVMF/AAVMF_CODE.fd"], 2,
         "is firmware for aarch64, not x86_64"),
        ("code given as the store", ["--image", image, "--vars", "/usr/share/AAVMF/AAVMF_CODE.fd"], 2,
         "is firmware code, not a variable store"),
        ("an image cut short", ["--image", cut], 2, "it is cut short"),
        ("firmware cut short", x86 + ["--firmware", cut_code], 2, "is cut short: its firmware volume at 0x0"),
        ("i440fx", quick + ["--machine", "pc"], 0, "ran: the report is complete"),
        ("Secure Boot on i440fx", x86 + ["--machine", "pc", "--secure-boot"], 2, "q35 only"),
        # Secure Boot confirmed by the store: secure_boot_unsigned_refused's boot says so.
        # An SMM build is told by its drivers, not by --secure-boot.
        ("an SMM build on i440fx", x86 + ["--machine", "pc", "--firmware", arch.X86_64.secure_code], 2,
         "is a build with SMM drivers (as OVMF's Secure Boot builds are), and QEMU has SMM on q35 only, not on pc"),
        # OVMF's debug port goes to the file; Debian's RELEASE builds write nothing to it.
        ("the debug port kept", quick + ["--debug-log", os.path.join(work, "debug,port.log")], 0,
         f"debug port 0x402: 0 bytes in {os.path.join(work, 'debug,port.log')}"
         " (a RELEASE build writes nothing there)"),
        ("the debug port on aarch64", ["--image", image, "--debug-log", os.path.join(work, "debug.log")], 2,
         "--debug-log: ArmVirtQemu has no debug port"),
        ("an SMM build without --secure-boot", x86 + support.quick_cpu("x86_64") + (
            support.quick_ovmf(secure_boot=True)[1] or ["--firmware", arch.X86_64.secure_code]), 0,
         "an SMM build started with smm=on"),
        ("a misspelt CPU", ["--image", image, "--cpu", "cortex-a75x"], 2,
         "QEMU refused its command line: qemu-system-aarch64: unable to find CPU model 'cortex-a75x'"),
        ("a machine option QEMU does not know", ["--image", image, "--machine-option", "gic=4"], 2,
         "QEMU refused its command line"),
        ("QEMU's own firmware option", ["--image", image, "--qemu=-bios", "--qemu=OVMF.fd"], 2, "use --firmware"),
        ("a machine type abbreviated", ["--image", image, "--mach", "virt"], 2, "unrecognized arguments: --mach"),
    ]
    # The traits of each generation of Debian's firmware, on whichever tree holds it: the installed
    # one, or the other one that ./dev test fetches into the build cache.
    bookworm, trixie = debian.generation(12), debian.generation(13)
    if bookworm.present("qemu-efi-aarch64"):
        table += [
            ("Debian 12: Secure Boot on the snakeoil code, the store beside it", [
                "--image", image, "--secure-boot", "--firmware",
                bookworm.file("qemu-efi-aarch64", "/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd")], 3,
             "store " + bookworm.file("qemu-efi-aarch64", "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd")),
        ]
    if bookworm.present("ovmf"):
        table += [
            ("Debian 12: the 2 MiB SMM build, S3 off", x86 + [
                "--firmware", bookworm.file("ovmf", "/usr/share/OVMF/OVMF_CODE.secboot.fd")], 0,
             "ICH9-LPC.disable_s3=1"),
            ("Debian 12: a 2 MiB build's store with 4 MiB code",
             x86 + ["--vars", bookworm.file("ovmf", "/usr/share/OVMF/OVMF_VARS.fd")], 2, "are not of one build"),
        ]
    if bookworm.present("qemu-efi-aarch64"):
        # Its Microsoft-keys code is the one build, with a shell, and its store enforces Secure Boot.
        table += [
            ("Debian 12: the shell of a store that enforces Secure Boot",
             ["--image", image, "--via", "shell",
              "--firmware", bookworm.file("qemu-efi-aarch64", "/usr/share/AAVMF/AAVMF_CODE.ms.fd")], 4,
             "enforces Secure Boot and would not start its own UEFI shell"),
        ]
    if trixie.present("qemu-efi-aarch64") and trixie.present("ovmf"):
        aavmf = trixie.file("qemu-efi-aarch64", "/usr/share/AAVMF")
        unified = trixie.file("ovmf", "/usr/share/ovmf/OVMF.fd")
        # A build of one's own: code, a blank store, and a formatted snakeoil store beside it (Debian
        # 13's): the boot option goes into the one beside the code.
        own = os.path.join(work, "own-build")
        os.makedirs(own, exist_ok=True)
        for name, source in (("OWN_CODE.fd", "/usr/share/AAVMF/AAVMF_CODE.fd"),
                             ("OWN_VARS.snakeoil.fd", os.path.join(aavmf, "AAVMF_VARS.snakeoil.fd"))):
            if not os.path.exists(os.path.join(own, name)):
                os.symlink(source, os.path.join(own, name))
        with open(os.path.join(own, "OWN_VARS.fd"), "wb") as blank:
            blank.truncate(64 << 20)
        table += [
            ("Debian 13: a build without a shell, shell route",
             ["--image", image, "--via", "shell", "--firmware", os.path.join(aavmf, "AAVMF_CODE.secboot.fd")], 4,
             "this firmware has no built-in UEFI shell"),
            ("Debian 13: a build without a shell, default route",
             ["--image", image, "--firmware", os.path.join(aavmf, "AAVMF_CODE.secboot.fd")], 0, "ran"),
            ("Debian 13: Secure Boot with the snakeoil store beside the code, unsigned",
             ["--image", image, "--secure-boot", "--firmware", os.path.join(aavmf, "AAVMF_CODE.secboot.fd")], 3,
             "AAVMF_VARS.snakeoil.fd"),
            ("a blank store with a formatted one beside it", ["--image", image, "--firmware",
                                                              os.path.join(own, "OWN_CODE.fd")], 0,
             "OWN_VARS.snakeoil.fd less PK, KEK, db, dbx"),
            # The store of the code's own build and package, never the other release's.
            ("Debian 13: the code without Secure Boot, its own store", ["--image", image, "--firmware",
                                                                        os.path.join(aavmf, "AAVMF_CODE.no-secboot.fd")],
             0, "store " + os.path.join(aavmf, "AAVMF_VARS.fd")),
            ("Debian 13: QEMU_EFI.fd, the store of its package", [
                "--image", image, "--firmware", trixie.file("qemu-efi-aarch64", "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd")],
             0, "store " + os.path.join(aavmf, "AAVMF_VARS.fd")),
            ("Debian 13: the strict NX build with Secure Boot, the snakeoil store", [
                "--image", image, "--secure-boot", "--firmware", os.path.join(aavmf, "AAVMF_CODE.secboot.strictnx.fd")],
             3, "store " + os.path.join(aavmf, "AAVMF_VARS.snakeoil.fd")),
            # A ran proves nothing where the firmware does not enforce Secure Boot.
            # What the strict NX build did with the image's writable and executable section.
            ("Debian 13: the strict NX build and the image's W+X section", [
                "--image", image, "--firmware", os.path.join(aavmf, "AAVMF_CODE.secboot.strictnx.fd")], 0,
             "memory protection: the firmware started the image, whose section .text is writable and executable"),
            ("Debian 13: --secure-boot on the build without it", [
                "--image", image, "--secure-boot", "--firmware", os.path.join(aavmf, "AAVMF_CODE.no-secboot.fd")],
             1, "did not enforce Secure Boot (the code has no Secure Boot"),
            ("Debian 13: the unified OVMF.fd", x86 + support.quick_cpu("x86_64") + ["--firmware", unified], 0,
             "ran: the report is complete"),
            ("Debian 13: the unified OVMF.fd with a store", x86 + ["--firmware", unified,
                                                               "--vars", "/usr/share/OVMF/OVMF_VARS_4M.fd"], 2,
             "holds its own variable store"),
        ]
    # A firmware of the same family's other width is refused with its machine's name, both ways.
    ia32 = ["--arch", "ia32", "--image", arch.IA32.image]
    table += [
        ("IA32 code on x86-64", x86 + ["--firmware", arch.IA32.code], 2, "is firmware for ia32, not x86_64"),
        ("x86-64 code on ia32", ia32 + ["--firmware", "/usr/share/OVMF/OVMF_CODE_4M.fd"], 2,
         "is firmware for x86_64, not ia32"),
        ("ARM32 code on aarch64", ["--image", image, "--firmware", arch.ARM.code], 2, "is firmware for arm, not aarch64"),
        ("aarch64 code on arm", ["--arch", "arm", "--image", arch.ARM.image, "--firmware", arch.AARCH64.code], 2,
         "is firmware for aarch64, not arm"),
        ("ia32, Secure Boot without a store", ia32 + ["--secure-boot"], 2, "./dev enroll --arch ia32"),
        ("ia32, -kernel", ia32 + ["--via", "kernel"], 2, "takes only a Linux kernel"),
    ]
    if bookworm.present("ovmf-ia32"):
        table += [
            ("Debian 12: OVMF32, an SMM build alone, on i440fx", ia32 + [
                "--machine", "pc", "--firmware", bookworm.file("ovmf-ia32", arch.IA32.secure_code)], 2, "q35 only"),
        ]
    if trixie.present("ovmf-ia32"):
        table += [
            ("Debian 13: OVMF32 without SMM, on i440fx", ia32 + [
                "--machine", "pc", "--firmware", trixie.file("ovmf-ia32", "/usr/share/OVMF/OVMF32_CODE_4M.fd")], 0,
             "ran: the report is complete"),
        ]
    if os.path.isfile(arch.RISCV64.code):
        # A RiscVVirtQemu build of one's own, its store beside it, taken as it is.
        own_riscv = os.path.join(work, "own-riscv")
        os.makedirs(own_riscv, exist_ok=True)
        for name in ("RISCV_VIRT_CODE.fd", "RISCV_VIRT_VARS.fd"):
            if not os.path.exists(os.path.join(own_riscv, name)):
                os.symlink(os.path.join(os.path.dirname(arch.RISCV64.code), name), os.path.join(own_riscv, name))
        riscv = ["--arch", "riscv64", "--image", image_riscv]
        table += [
            ("riscv64 code on aarch64", ["--image", image, "--firmware", arch.RISCV64.code], 2,
             "is firmware for riscv64, not aarch64"),
            ("aarch64 code on riscv64", riscv + ["--firmware", "/usr/share/AAVMF/AAVMF_CODE.fd"], 2,
             "is firmware for aarch64, not riscv64"),
            ("an aarch64 store on riscv64", riscv + ["--vars", "/usr/share/AAVMF/AAVMF_VARS.fd"], 2,
             "larger than the machine's 32 MiB flash bank"),
            ("riscv64 with less than 64 MiB", riscv + ["--memory", "60M"], 2, "needs at least 64 MiB"),
            ("riscv64, a build of one's own", riscv + ["--firmware", os.path.join(own_riscv, "RISCV_VIRT_CODE.fd")], 0,
             os.path.join(own_riscv, "RISCV_VIRT_VARS.fd")),
            ("riscv64, Secure Boot", riscv + ["--secure-boot"], 2, "has no Secure Boot build"),
            # Its boot manager names only what fails: decided at its "Not Found", not at the timeout.
            ("riscv64, removable media with an empty file", riscv[:2] + ["--via", "removable", "--any-file",
                                                                        "--image", empty], 3,
             "would not load the image from the disk: BdsDxe: failed to load Boot0001"),
            ("riscv64, -kernel with an empty file", riscv[:2] + ["--via", "kernel", "--any-file", "--image", empty], 3,
             "went on to its UEFI shell"),
        ]
    return table


def run(work, case):
    name, arguments, code, words = case
    log = os.path.join(work, "".join(c if c.isalnum() else "-" for c in name) + ".log")
    done = subprocess.run(support.runner(*arguments, "--log", log, "--timeout", support.LIMIT),
                          env=support.environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=300)
    problems = []
    if done.returncode != code:
        problems.append(f"exit code {done.returncode}, expected {code}")
    if words not in done.stderr:
        problems.append(f"stderr does not say {words!r}")
    if "Traceback" in done.stderr:
        problems.append("a traceback")
    return name, problems, done.stderr.strip()


def main():
    image, image_x86, image_riscv, work = (os.path.abspath(a) for a in sys.argv[1:5])
    os.makedirs(work, exist_ok=True)
    table = cases(image, image_x86, image_riscv, work)
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(table)) as pool:
        results = list(pool.map(lambda case: run(work, case), table))
    failed = False
    for name, problems, stderr in results:
        if problems:
            failed = True
            print(f"FAIL {name}: {'; '.join(problems)}\n  stderr: " + stderr.replace("\n", "\n  stderr: "))
        else:
            print(f"ok   {name}: {stderr.splitlines()[0] if stderr else ''}")
    for generation in (debian.generation(12), debian.generation(13)):
        if not all(generation.present(package) for package in arch.BOTH_GENERATIONS):
            # ./dev test fetches the generation not installed: one missing there is a fault.
            failed |= "--both-generations" in sys.argv[5:]
            print(f"({generation.label}: its firmware is not here, and its cases were left out)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

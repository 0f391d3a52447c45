#!/usr/bin/env python3
"""The runner's verdicts from canned consoles: each console is what EDK2 prints
on one route, escape codes and carriage returns included, fed in small chunks
as QEMU delivers them. A judge that passes everything fails here."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from boot.console import Console, Line, as_shown  # noqa: E402
from boot.verdict import FAILED, NO_VERDICT, RAN, REFUSED, Judge  # noqa: E402

LOAD_ERROR = 0x8000000000000001
E = "\x1b[0m\x1b[37m\x1b[40m"  # EDK2 colours every piece of text

FIRMWARE = "UEFI firmware (version  built at 13:10:49 on Nov  5 2024)\r\n"
SHELL_START = (
    'BdsDxe: failed to load Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Not Found\r\n'
    'BdsDxe: loading Boot0002 "EFI Internal Shell" from Fv(64074AFE)/FvFile(7C04A583)\r\n'
    'BdsDxe: starting Boot0002 "EFI Internal Shell" from Fv(64074AFE)/FvFile(7C04A583)\r\n'
    "UEFI Interactive Shell v2.2\r\nEDK II\r\nUEFI v2.70 (EDK II, 0x00010000)\r\nMapping table\r\n"
    f"\x1b[05;01HPress {E}ESC{E} in 5 seconds to skip {E}startup.nsh{E} or any other key to continue.\r\n")
REMOVABLE_START = ('BdsDxe: loading Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0)\r\n'
                   'BdsDxe: starting Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0)\r\n')
NEXT_OPTION = 'BdsDxe: loading Boot0000 "UiApp" from Fv(64074AFE)/FvFile(462CAA21)\r\n'
SHELL_NEXT = 'BdsDxe: loading Boot0002 "EFI Internal Shell" from Fv(64074AFE)/FvFile(7C04A583)\r\n'
OPTION = 'Boot0003 "hello.efi from ./dev run" from \\hello.efi'
OPTION_START = f"BdsDxe: loading {OPTION}\r\nBdsDxe: starting {OPTION}\r\n"
KERNEL_AFTER = 'BdsDxe: failed to load Boot0001 "UEFI Non-Block Boot Device" from VenMedia(1428F772): Not Found\r\n'

# ArmVirtQemu with a store that enforces Secure Boot (Debian's .ms and .snakeoil stores).
SHELL_UNTRUSTED = FIRMWARE + "".join(
    f'BdsDxe: {action} {option} from Fv(64074AFE)/FvFile(7C04A583){end}\r\n'
    for option in ('Boot0003 "UEFI shell from ./dev run"', 'Boot0002 "EFI Internal Shell"')
    for action, end in (("loading", ""), ("starting", ""), ("failed to start", ": Security Violation"))) + \
    "BdsDxe: No bootable option or device was found.\r\n"


def report(*tables, options="hello.efi a b"):
    lines = [f"{E}Hello, world!", f"{E}Running on UEFI 2.7"] + [f"Have {t}" for t in tables]
    return "\n".join(lines + [f"Load options: {options}", ""])  # the image ends lines in LF alone


FULL = report("ACPI 2.0 table")
FULL_LINES = ["Hello, world!", "Running on UEFI 2.7", "Have ACPI 2.0 table", "Load options: hello.efi a b"]

# (name, route, console, expected verdict, expected status, text the reason must hold, options)
CASES = [
    ("shell ran", "shell", FIRMWARE + SHELL_START + FULL + "hello exit status 0x0\r\n", RAN, 0, "0x0", {}),
    ("shell exit status error", "shell", SHELL_START + FULL + "hello exit status 0xE\r\n",
     FAILED, 0x800000000000000E, "EFI_NOT_FOUND", {}),
    ("shell refused, no report", "shell", SHELL_START + "Script Error Status: Unsupported (line number 3)\r\n",
     REFUSED, 0x8000000000000003, "Unsupported", {}),
    ("shell Secure Boot refusal", "shell", SHELL_START + "Script Error Status: Access Denied (line number 3)\r\n",
     REFUSED, 0x800000000000000F, "Access Denied", {}),
    ("shell report without status", "shell", SHELL_START + FULL, NO_VERDICT, None, "not what follows", {}),
    ("shell status without report (redirected)", "shell", SHELL_START + "hello exit status 0x0\r\n",
     FAILED, 0, "without showing a report", {}),
    ("shell report cut short", "shell", SHELL_START + f"{E}Hello, world!\n{E}Running on UEFI 2.7\n"
     "hello exit status 0x0\r\n", FAILED, 0, "incomplete", {}),
    ("shell table line before the revision", "shell", SHELL_START + "Hello, world!\nHave SMBIOS table\n"
     "Running on UEFI 2.7\nLoad options: x\nhello exit status 0x0\r\n", FAILED, 0, "out of order", {}),
    ("shell no loaded image protocol", "shell", SHELL_START + "Hello, world!\nRunning on UEFI 2.7\n"
     "Cannot open loaded image protocol\nhello exit status 0xE\r\n", FAILED, 0x800000000000000E, "EFI_NOT_FOUND", {}),
    # A report that ends so is no complete report, whatever the image returned.
    ("shell no loaded image protocol, success returned", "shell", SHELL_START + "Hello, world!\nRunning on UEFI 2.7\n"
     "Cannot open loaded image protocol\nhello exit status 0x0\r\n", FAILED, 0, "incomplete", {}),
    # QEMU ended right behind the status line, before its line end.
    ("shell status, the console's last line unfinished", "shell", SHELL_START + FULL + "hello exit status 0x0", RAN, 0,
     "0x0", {}),
    # The boot manager's words after the report are no firmware without a shell.
    ("shell report, then nothing to boot", "shell", SHELL_START + FULL +
     "BdsDxe: No bootable option or device was found.\r\n", NO_VERDICT, None, "not what follows", {}),
    ("shell firmware noise inside the report", "shell", SHELL_START + "Hello, world!\nRunning on UEFI 2.7\n"
     "ConvertPages: failed to find range\nHave ACPI 2.0 table\nLoad options: hello.efi a b\n"
     "hello exit status 0x0\r\n", RAN, 0, "complete", {}),
    ("shell of Secure Boot firmware refused", "shell", FIRMWARE +
     'BdsDxe: failed to load Boot0002 "EFI Internal Shell" from Fv(1)/FvFile(2): Security Violation\r\n',
     NO_VERDICT, None, "enforces Secure Boot", {}),
    ("shell the firmware cannot load", "shell", FIRMWARE +
     'BdsDxe: failed to load Boot0002 "EFI Internal Shell" from Fv(1)/FvFile(2): Not Found\r\n',
     NO_VERDICT, None, "would not start its own UEFI shell", {}),
    ("shell finds no image", "shell", SHELL_START + "'hello.efi' is not recognized as an internal or external"
     " command, operable program, or script file.\r\n", NO_VERDICT, None, "did not find", {}),
    # With the shell's parsing asked for, a pipe's second command is not found after the report.
    ("shell pipe to an unknown command", "shell", SHELL_START + FULL + "'b' is not recognized as an internal or"
     " external command, operable program, or script file.\r\nhello exit status 0x0\r\n", RAN, 0, "0x0", {}),
    ("exception after the greeting", "shell", SHELL_START + "Hello, world!\n\r\n\r\nSynchronous Exception at"
     " 0x000000004C3B42BC\r\n", NO_VERDICT, None, "exception", {}),
    # Each form in which the firmware names an exception or a failed assertion.
    ("SError after the greeting", "boot-option", OPTION_START + "Hello, world!\n\r\n\r\nSError Exception at"
     " 0x000000005F0D12A0\r\n", NO_VERDICT, None, "exception", {"option": 3}),
    ("x86-64 exception", "boot-option", OPTION_START + "Hello, world!\n!!!! X64 Exception Type - 0D(#GP - General"
     " Protection)  CPU Apic ID - 00000000 !!!!\r\n", NO_VERDICT, None, "exception", {"option": 3}),
    ("unhandled exception", "removable", REMOVABLE_START + "Unhandled Exception at 0x000000008F6A1000\r\n",
     NO_VERDICT, None, "exception", {}),
    ("assertion", "removable", REMOVABLE_START + "ASSERT [BdsDxe] /build/MdeModulePkg/Universal/BdsDxe/BdsEntry.c"
     "(812): !EFI_ERROR (Status)\r\n", NO_VERDICT, None, "exception", {}),
    ("assertion of an EFI status", "removable", REMOVABLE_START + "ASSERT_EFI_ERROR (Status = Not Found)\r\n",
     NO_VERDICT, None, "exception", {}),
    ("assertion of an older build", "shell", SHELL_START + "ASSERT /build/ShellPkg/Application/Shell/Shell.c(2214):"
     " Status == 0\r\n", NO_VERDICT, None, "exception", {}),
    ("expected line present", "shell", SHELL_START + FULL + "hello exit status 0x0\r\n", RAN, 0, "",
     {"expect": ["Have ACPI 2.0 table"]}),
    ("expected line missing", "shell", SHELL_START + FULL + "hello exit status 0x0\r\n", FAILED, 0,
     "'Have SMBIOS table'", {"expect": ["Have SMBIOS table"]}),
    ("removable ran", "removable", FIRMWARE + REMOVABLE_START + report("ACPI 2.0 table", options="<none>")
     + NEXT_OPTION, RAN, 0, "no error", {}),
    ("removable exit status error", "removable", REMOVABLE_START +
     'BdsDxe: failed to start Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Load Error\r\n' +
     NEXT_OPTION, FAILED, LOAD_ERROR, "EFI_LOAD_ERROR", {}),
    ("removable report then error", "removable", REMOVABLE_START + report(options="<none>") +
     'BdsDxe: failed to start Boot0001 "UEFI Misc Device" from PciRoot(0x0): Aborted\r\n',
     FAILED, 0x8000000000000015, "EFI_ABORTED", {}),
    ("removable Access Denied, no report", "removable",
     'BdsDxe: loading Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0)\r\n'
     'BdsDxe: failed to load Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Access Denied\r\n'
     + NEXT_OPTION, REFUSED, 0x800000000000000F, "Access Denied", {}),
    ("removable file that is no image", "removable",
     'BdsDxe: failed to load Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Not Found\r\n' + SHELL_NEXT,
     REFUSED, 0x800000000000000E, "Not Found", {}),
    ("removable, the disk never tried", "removable", FIRMWARE + SHELL_NEXT, NO_VERDICT, None,
     "went on to its own boot options without trying the disk", {}),
    ("removable disk without the file", "removable",
     'BdsDxe: failed to load Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Not Found\r\n' + SHELL_NEXT,
     NO_VERDICT, None, "EFI/BOOT/BOOT*.EFI", {"medium_has_image": False}),
    # OVMF tries the empty DVD drive first: its "Not Found" decides nothing.
    ("removable after an empty DVD drive", "removable",
     'BdsDxe: failed to load Boot0001 "UEFI QEMU DVD-ROM QM00005 " from PciRoot(0x0)/Sata(0x2,0xFFFF,0x0): Not Found\r\n'
     'BdsDxe: loading Boot0002 "UEFI QEMU HARDDISK QM00001 " from PciRoot(0x0)/Sata(0x0,0xFFFF,0x0)\r\n'
     'BdsDxe: starting Boot0002 "UEFI QEMU HARDDISK QM00001 " from PciRoot(0x0)/Sata(0x0,0xFFFF,0x0)\r\n'
     + report("SMBIOS table", "ACPI 2.0 table", options="<none>") + SHELL_NEXT, RAN, 0, "no error", {}),
    # The terminal's other escapes: a screen mode (ESC [=3h), one with an intermediate byte and a two-byte one.
    ("removable ran, escapes of each kind", "removable", FIRMWARE + REMOVABLE_START + "\x1b[=3h\x1b[2 qHello, world!\n"
     "\x1b\\Running on UEFI 2.7\nHave ACPI 2.0 table\nLoad options: <none>\n" + NEXT_OPTION, RAN, 0, "no error", {}),
    ("removable report without return", "removable", REMOVABLE_START + report(options="<none>"),
     NO_VERDICT, None, "not what follows", {}),
    ("boot option ran", "boot-option", FIRMWARE + OPTION_START + report("ACPI 2.0 table", options="a") + NEXT_OPTION,
     RAN, 0, "no error", {"option": 3}),
    ("boot option exit status error", "boot-option", OPTION_START + report(options="a") +
     f"BdsDxe: failed to start {OPTION}: Aborted\r\n" + NEXT_OPTION, FAILED, 0x8000000000000015, "EFI_ABORTED",
     {"option": 3}),
    ("boot option broken image returns at once", "boot-option", OPTION_START +
     f"BdsDxe: failed to start {OPTION}: Load Error\r\n" + NEXT_OPTION, FAILED, LOAD_ERROR, "EFI_LOAD_ERROR",
     {"option": 3}),
    # A status in words that name no EFI_STATUS: failed, its words kept, no status made up.
    ("boot option error in words of no status", "boot-option", OPTION_START + report(options="a") +
     f"BdsDxe: failed to start {OPTION}: Frobnicated\r\n" + NEXT_OPTION, FAILED, None,
     "the image exited with an error the boot manager calls 'Frobnicated'", {"option": 3}),
    # The option's number is hexadecimal: Boot0012 is option 18.
    ("boot option above Boot0009 fails", "boot-option", OPTION_START.replace("0003", "0012") + report(options="a")
     + f"BdsDxe: failed to start {OPTION.replace('0003', '0012')}: Load Error\r\n" + NEXT_OPTION, FAILED, LOAD_ERROR,
     "EFI_LOAD_ERROR", {"option": 0x12}),
    ("boot option refused by Secure Boot", "boot-option", f"BdsDxe: loading {OPTION}\r\n"
     f"BdsDxe: failed to load {OPTION}: Access Denied\r\n" + NEXT_OPTION, REFUSED, 0x800000000000000F,
     "Access Denied", {"option": 3}),
    ("boot option of another machine", "boot-option", f"BdsDxe: failed to load {OPTION}: Unsupported\r\n",
     REFUSED, 0x8000000000000003, "Unsupported", {"option": 3}),
    # Another option's lines are not ours, even with our description.
    ("boot option: another option's failure is not the image's", "boot-option", OPTION_START + report(options="a")
     + f"BdsDxe: failed to start {OPTION.replace('0003', '0004')}: Aborted\r\n", RAN, 0, "no error",
     {"option": 3}),
    ("boot option skipped by the firmware", "boot-option", NEXT_OPTION, NO_VERDICT, None, "Boot0003",
     {"option": 3}),
    ("boot option report without return", "boot-option", OPTION_START + report(options="a"), NO_VERDICT, None,
     "not what follows", {"option": 3}),
    ("shell firmware without a shell", "shell", FIRMWARE +
     'BdsDxe: failed to load Boot0003 "UEFI shell from ./dev run" from Fv(1)/FvFile(2): Not Found\r\n'
     "BdsDxe: No bootable option or device was found.\r\n", NO_VERDICT, None, "no built-in UEFI shell",
     {}),
    # The shell is there, but the store enforces Secure Boot: the firmware's own words, not "no shell".
    ("shell refused by Secure Boot", "shell", SHELL_UNTRUSTED, NO_VERDICT, None,
     "enforces Secure Boot", {}),
    ("kernel ran", "kernel", FIRMWARE + report("device tree", options="TEXT") + KERNEL_AFTER, RAN, None,
     "no exit status", {}),
    # Decided at the boot manager's first line about its own options, the line it names.
    ("kernel refused", "kernel", FIRMWARE + KERNEL_AFTER + NEXT_OPTION, REFUSED, None,
     "no report and the firmware went on to its boot options: it was refused, or it returned at once (for -kernel"
     " the firmware shows no reason or status on the console): " + KERNEL_AFTER.strip(), {}),
]


# RiscVVirtQemu (Debian 13): no "BdsDxe: loading/starting" lines, a prompt with no line feed
# before the image's first line, and a terminal that wraps at 80 columns. The image ends its
# lines with LF alone, which leaves the terminal's column where it was.
RISCV_FIRMWARE = "RISC-V EDK2 firmware version 2025.02-8+deb13u1\r\nPress ESCAPE within 0 seconds for boot options "
# Drawn with cursor moves and rows of 80 characters, each wrapped by the terminal: no line of its own ends.
FRONT_PAGE = ("\x1b[2J\x1b[01;01H\x1b[0m\x1b[30m\x1b[40m" + (" " * 80 + "\r\n") * 3 +
              "\x1b[02;02HQEMU Virtual Machine\x1b[49;02H^v=Move Highlight\x1b[49;28H<Enter>=Select Entry\x1b[50;01H")
# As the status code handler writes it, straight to the serial port, past the terminal's count.
STATUS_CODE = "ERROR: C40000002:V03051002 I0 6D33944A-EC75-4855-A54D-809C75241F6C 83FFF870\r\n"


def terminal(text, column):
    """text as EDK2's terminal sends it, from the given cursor column: a CR LF of its own wherever
    a character reaches the 80th column."""
    out = []
    for character in text:
        out.append(character)
        if character == "\r":
            column = 0
        elif character >= " ":
            column += 1
            if column == 80:
                out.append("\r\n")
                column = 0
    return "".join(out)


DEBUG_LINES = ('BdsDxe: loading Boot0000 "hello.efi from ./dev run" from \\hello.efi\r\n'
               "Loading driver at 0x0008EB48000 EntryPoint=0x0008EB48148\r\n")
RISCV_REPORT = terminal("Hello, world!\nRunning on UEFI 2.7\nHave ACPI 2.0 table\nLoad options: " + "x" * 150 + "\n",
                        len("Press ESCAPE within 0 seconds for boot options "))
RISCV_CASES = [
    # name, route, console, verdict, status, words of the reason, load options
    ("boot option ran", "boot-option", RISCV_FIRMWARE + RISCV_REPORT + FRONT_PAGE, RAN, 0,
     "the boot manager, which reported no error", "x" * 150),
    # A failure after the report comes before the setup page, behind a status code line.
    ("boot option failed after its report", "boot-option", RISCV_FIRMWARE + RISCV_REPORT + STATUS_CODE + terminal(
        'BdsDxe: failed to start Boot0000 "hello.efi from ./dev run" from \\hello.efi: Load Error\r\n', 0)
     + FRONT_PAGE, FAILED, 0x8000000000000001, "Load Error", "x" * 150),
    # Seen on the real firmware: the column count runs on across the image's lines.
    ("removable ran", "removable", RISCV_FIRMWARE + "Hello, world!\nRunning on UEFI 2.7\nH\r\nave ACPI 2.0 table\n"
     "Load options: <none>\n" + FRONT_PAGE, RAN, 0, "reported no error", "<none>"),
    ("removable ran, then the shell", "removable", RISCV_FIRMWARE + RISCV_REPORT + "\x1b[2J\x1b[01;01H"
     "UEFI Interactive Shell v2.2\r\n", RAN, 0, "reported no error", "x" * 150),
    ("kernel ran", "kernel", RISCV_FIRMWARE + RISCV_REPORT + FRONT_PAGE, RAN, None, "shows no exit status", "x" * 150),
    ("report cut short", "boot-option", RISCV_FIRMWARE + "Hello, world!\nRunning on UEFI 2.7\n" + FRONT_PAGE,
     FAILED, 0, "report is incomplete", None),
    ("shell status", "shell", SHELL_START + RISCV_REPORT + "hello exit status 0x0\r\n", RAN, 0, "%lasterror%",
     "x" * 150),
    # The boot manager's failure, wrapped where the status code line upset the terminal's count.
    ("boot option refused", "boot-option", RISCV_FIRMWARE + STATUS_CODE +
     terminal('BdsDxe: failed to load Boot0000 "hello.efi from ./dev run" from \\hello.efi: Unsupported\r\n', 47),
     REFUSED, 0x8000000000000003, "would not load the image", None),
    # Wrapped right behind the file path: the line's start reads as a whole line without its status.
    ("boot option refused, wrapped before its status", "boot-option", RISCV_FIRMWARE + STATUS_CODE +
     terminal('BdsDxe: failed to load Boot0000 "hello.efi from ./dev run" from \\hello.efi: Unsupported\r\n', 6),
     REFUSED, 0x8000000000000003, "would not load the image", None),
    ("removable refused", "removable", RISCV_FIRMWARE + STATUS_CODE + terminal(
        'BdsDxe: failed to load Boot0001 "UEFI Non-Block Boot Device" from PciRoot(0x0)/Pci(0x1,0x0): Unsupported\r\n',
        47), REFUSED, 0x8000000000000003, "would not load the image", None),
    # A DEBUG build: its messages go straight to the serial port, so the terminal's count still
    # stands where the prompt left it, and the count the runner follows is off.
    ("DEBUG build, the count upset", "boot-option", RISCV_FIRMWARE + DEBUG_LINES + RISCV_REPORT + DEBUG_LINES
     + FRONT_PAGE, RAN, 0, "reported no error", "x" * 150),
    ("DEBUG build, the greeting cut", "removable", RISCV_FIRMWARE.replace("boot options ", "boot options " + "." * 25)
     + DEBUG_LINES + terminal("Hello, world!\nRunning on UEFI 2.7\nHave ACPI 2.0 table\nLoad options: <none>\n", 72)
     + FRONT_PAGE, RAN, 0, "reported no error", "<none>"),
    ("setup page, no report", "boot-option", RISCV_FIRMWARE + FRONT_PAGE + "\x1b[20;02H^v=Move Highlight\r\n",
     NO_VERDICT, None, "setup page without showing the report", None),
]


def judge(route, console, options, columns=0, silent_manager=False, status_bits=64, foreign_machine=None):
    expect = options.get("expect", [])
    j = Judge(route, expect, options.get("medium_has_image", True), option=options.get("option"),
              silent_manager=silent_manager, status_bits=status_bits, foreign_machine=foreign_machine)
    reader = Console(columns)
    data = console.encode()
    for start in range(0, len(data), 7):
        for line in reader.feed(data[start:start + 7]):
            if j.feed(line):
                return j.outcome, j
        if j.glimpse(reader.pending):  # as the runner does after each chunk
            return j.outcome, j
    for line in reader.flush():
        j.feed(line)
    return j.finish("no verdict within 30 s"), j


class Verdicts(unittest.TestCase):
    def test_cases(self):
        for name, route, console, verdict, status, reason, options in CASES:
            with self.subTest(name):
                outcome, _ = judge(route, console, options)
                self.assertEqual(outcome.verdict, verdict, outcome.reason)
                self.assertEqual(outcome.status, status, outcome.reason)
                self.assertIn(reason, outcome.reason)

    def test_causes(self):
        # The sweep skips a shell cell for these causes alone, so each must be the firmware's own.
        from boot import verdict
        for console, cause in [(SHELL_UNTRUSTED, verdict.SHELL_NOT_TRUSTED),
                               (FIRMWARE + "BdsDxe: No bootable option or device was found.\r\n",
                                verdict.NO_BUILT_IN_SHELL),
                               (SHELL_START + "Script Error Status: Security Violation (line number 3)\r\n", None)]:
            with self.subTest(cause):
                self.assertEqual(judge("shell", console, {})[0].cause, cause)

    def test_riscv64_cases(self):
        for name, route, console, verdict, status, reason, load_options in RISCV_CASES:
            with self.subTest(name):
                outcome, j = judge(route, console, {"option": 0}, columns=80, silent_manager=True)
                self.assertEqual(outcome.verdict, verdict, outcome.reason)
                self.assertEqual(outcome.status, status, outcome.reason)
                self.assertIn(reason, outcome.reason)
                self.assertEqual(j.report.load_options, load_options)

    def test_riscv64_decided_when_the_firmware_moves_on(self):
        # Its boot manager names no option it starts: once it goes on to its shell or setup page
        # before any report, what it said before is the verdict, not a wait for the timeout.
        not_found = STATUS_CODE + terminal('BdsDxe: failed to load Boot0001 "UEFI Non-Block Boot Device" from'
                                           ' PciRoot(0x0)/Pci(0x1,0x0): Not Found\r\n', 47)
        shell = "UEFI Interactive Shell v2.2\r\nEDK II\r\n"
        for name, route, console, medium_has_image, verdict, status, words in [
                ("removable, no image the firmware can load", "removable", not_found + shell, True, REFUSED,
                 0x800000000000000E, "would not load the image from the disk: BdsDxe: failed to load Boot0001"),
                ("removable, then the setup page", "removable", not_found + FRONT_PAGE, True, REFUSED,
                 0x800000000000000E, "would not load the image from the disk"),
                ("a board disk without the boot file", "removable", not_found + shell, False, NO_VERDICT, None,
                 "no removable-media boot file"),
                ("removable, not tried at all", "removable", shell, True, NO_VERDICT, None,
                 "went to its UEFI shell without showing the report"),
                ("kernel, nothing it could start", "kernel", shell, True, REFUSED, None,
                 "went on to its UEFI shell"),
                ("boot option, nothing said", "boot-option", shell, True, NO_VERDICT, None,
                 "went to its UEFI shell without showing the report")]:
            with self.subTest(name):
                outcome, _ = judge(route, RISCV_FIRMWARE + console, {"option": 0, "medium_has_image": medium_has_image},
                                   columns=80, silent_manager=True)
                self.assertEqual((outcome.verdict, outcome.status), (verdict, status), outcome.reason)
                self.assertIn(words, outcome.reason)
                self.assertNotIn("within", outcome.reason)

    def test_setup_page_in_an_unfinished_line(self):
        # The runner takes the outcome from glimpse itself: the setup page ends no line.
        j = Judge("boot-option", option=0, silent_manager=True)
        for line in ("Hello, world!", "Running on UEFI 2.7", "Have ACPI 2.0 table", "Load options: <none>"):
            self.assertIsNone(j.feed(Line(line)))
        self.assertIsNone(j.glimpse("QEMU Virtual Machine"))
        outcome = j.glimpse("QEMU Virtual Machine ^v=Move Highlight")
        self.assertEqual((outcome.verdict, outcome.status), (RAN, 0))

    def test_unwrapping_keeps_the_outputs_own_breaks(self):
        # A CR LF of the output's own at the last column stays a line end once, and a CR
        # without LF there is kept; a line that ends with CR LF is marked so ("\r"); lines of
        # other machines' firmware are left as they come.
        for columns, data, lines in [
                (80, terminal("a" * 79 + "\r\nb\n", 0), ["a" * 79 + "\r", "b"]),
                (80, "a" * 80 + "\rb\n", ["a" * 80 + "b"]),
                # A line of several rows: each row's count starts again at the first column.
                (80, terminal("a" * 250 + "\n", 0), ["a" * 250]),
                (80, terminal("abc\n" + "a" * 200 + "\n", 0), ["abc", "a" * 200]),
                (80, "\x1b[01;75H" + terminal("abcdefghij\n", 74), ["abcdefghij"]),
                # Cursor moves, a backspace and a character of several UTF-8 bytes move the count too.
                (80, "\x1b[10C" + terminal("a" * 75 + "\n", 10), ["a" * 75]),
                (80, "abcd\x1b[03D" + terminal("a" * 80 + "\n", 1), ["abcd" + "a" * 80]),
                # With no count, and with a count of 1, a move is of one column.
                (80, "abcd\x1b[D\x1b[1D" + terminal("a" * 80 + "\n", 2), ["abcd" + "a" * 80]),
                (80, "\x1b[C\x1b[1C" + terminal("a" * 80 + "\n", 2), ["a" * 80]),
                (80, "ab\x08" + terminal("a" * 80 + "\n", 1), ["ab\x08" + "a" * 80]),
                (80, "\u00e9" * 80 + "\r\nb\n", ["\u00e9" * 80 + "b"]),
                (80, "a" * 79 + "\u0100\r\nb\n", ["a" * 79 + "\u0100b"]),   # its last byte 0x80
                (80, "\x1b[0m" + "a" * 80 + "\r\nb\n", ["a" * 80 + "b"]),
                (0, "a" * 80 + "\r\nb\n", ["a" * 80, "b"])]:
            with self.subTest(data):
                reader = Console(columns)
                got = [line.text + ("\r" if line.cr_lf else "") for start in range(0, len(data), 3)
                       for line in reader.feed(data[start:start + 3].encode())]
                self.assertEqual(got, lines)

    def test_screen_cleared(self):
        # On a terminal whose wraps are followed, only ESC [2J clears the screen; a cursor move to row
        # 2 or another erase does not.
        for data, cleared in [("a\x1b[2Jb\r\n", ["a"]), ("a\x1b[02;05Hb\r\n", []), ("a\x1b[2Kb\r\n", []),
                              ("a\x1b[0Jb\r\n", [])]:
            with self.subTest(data):
                lines = Console(80).feed(data.encode())
                self.assertEqual([line.text for line in lines if line.screen_cleared], cleared)

    def test_console_as_shown(self):
        # What a sweep's report keeps of a console: the text a terminal showed, the firmware's wraps
        # out, each CR's return to the line's start written over, escape codes gone.
        for columns, data, shown in [
                (80, RISCV_FIRMWARE + "Hello, world!\nRunning on UEFI 2.7\nH\r\nave ACPI 2.0 table\n",
                 RISCV_FIRMWARE.replace("\r\n", "\n") + "Hello, world!\nRunning on UEFI 2.7\nHave ACPI 2.0 table\n"),
                (0, f"{E}Press ESC in 5 seconds\rPress ESC in 4\r\nShell> ", "Press ESC in 4 seconds\nShell> "),
                (0, "\x1b[2J\x1b[01;01HBdsDxe: loading\r\n", "BdsDxe: loading\n")]:
            with self.subTest(shown):
                self.assertEqual(as_shown(data.encode(), columns), shown)

    def test_report_fields(self):
        outcome, j = judge("shell", SHELL_START + report("ACPI 2.0 table", "SMBIOS table") +
                           "hello exit status 0x0\r\n", {})
        self.assertEqual(j.report.lines, ["Hello, world!", "Running on UEFI 2.7", "Have ACPI 2.0 table",
                                          "Have SMBIOS table", "Load options: hello.efi a b"])
        self.assertEqual((j.report.revision, j.report.tables, j.report.load_options),
                         ("2.7", ["ACPI 2.0 table", "SMBIOS table"], "hello.efi a b"))

    def test_decides_at_the_refusal(self):
        # Lines after the verdict are not read: the runner stops QEMU there.
        outcome, j = judge("shell", SHELL_START + "Script Error Status: Unsupported (line number 3)\r\n"
                           + FULL + "hello exit status 0x0\r\n", {})
        self.assertEqual(outcome.verdict, REFUSED)
        self.assertEqual(j.report.lines, [])

    def test_ends_without_a_verdict(self):
        # Each way a console ends early has its own words.
        for name, console, words in [
                ("silent", "", "the firmware wrote nothing to the serial console"),
                ("stopped after the banner", FIRMWARE, "the console stopped after: 'UEFI firmware (version "),
                ("stopped inside the report", "Hello, world!\nRunning on UEFI 2.7\n",
                 "the report stopped after 'Running on UEFI 2.7'"),
                ("nothing to boot", FIRMWARE + "BdsDxe: No bootable option or device was found.\r\n",
                 "the firmware found nothing to boot")]:
            with self.subTest(name):
                outcome, _ = judge("removable", console, {})
                self.assertEqual(outcome.verdict, NO_VERDICT)
                self.assertIn(words, outcome.reason)

    def test_banner(self):
        for route, console, banner in [("removable", FIRMWARE + REMOVABLE_START, FIRMWARE.strip()),
                                       ("shell", SHELL_START, "UEFI v2.70 (EDK II, 0x00010000)"),
                                       ("removable", RISCV_FIRMWARE, RISCV_FIRMWARE.split("\r")[0]),
                                       ("removable", REMOVABLE_START, None)]:
            _, j = judge(route, console, {})
            self.assertEqual(j.banner, banner)

    def test_status_names(self):
        # How a status is named in verdicts and --json, from each form the firmware shows it in.
        from boot import status
        for value, name, text in [(0, "EFI_SUCCESS", "Success"), (LOAD_ERROR, "EFI_LOAD_ERROR", "Load Error"),
                                  (0x8000000000000014, "EFI_ALREADY_STARTED", "Already started"),
                                  (0x800000000000001C, "EFI_END_OF_MEDIA", "End of Media"),
                                  (0x8000000000000023, "EFI_HTTP_ERROR", "HTTP Error"),
                                  (1, "EFI_WARN_UNKNOWN_GLYPH", None), (0x8000000000000063, None, None)]:
            with self.subTest(name or hex(value)):
                self.assertEqual(status.name(value), name)
                if text:
                    self.assertEqual(status.from_text(text), value)
                    self.assertEqual(status.from_shell(value & ~status.ERROR_BIT), value)
                self.assertEqual(status.describe(value), f"0x{value:x} ({name})" if name else f"0x{value:x}")

    def test_every_status_named_once(self):
        # Each warning and error code has its own name and EDK2 text: a code typed twice would name
        # two statuses alike, or none.
        from boot import status
        warnings = [status.name(value) for value in range(1, 8)]
        self.assertEqual(len(set(warnings)), 7, warnings)
        self.assertTrue(all(name and name.startswith("EFI_WARN_") for name in warnings), warnings)
        codes = [low for low, _, _ in status.ERRORS]
        self.assertEqual(codes, sorted(set(codes)))
        for low, name, text in status.ERRORS:
            with self.subTest(name):
                self.assertEqual(status.name(status.ERROR_BIT | low), name)
                self.assertEqual(status.from_text(text), status.ERROR_BIT | low)

    def test_32_bit_statuses(self):
        # EFI_STATUS is 32 bits wide on IA32 and ARM: its high bit marks an error, which the 32-bit
        # shell keeps in %lasterror%, and the boot manager's texts name the 32-bit values.
        failed = f"BdsDxe: failed to start {OPTION}"
        for name, route, console, bits, verdict, status, words in [
                ("shell, 32-bit error", "shell", SHELL_START + "hello exit status 0x80000001\r\n", 32, FAILED,
                 0x80000001, "0x80000001 (EFI_LOAD_ERROR)"),
                ("shell, error bit cleared", "shell", SHELL_START + "hello exit status 0xE\r\n", 32, FAILED,
                 0x8000000E, "0x8000000e (EFI_NOT_FOUND)"),
                ("shell, the same number on a 64-bit machine", "shell",
                 SHELL_START + "hello exit status 0x80000001\r\n", 64, FAILED, 0x8000000080000001,
                 "0x8000000080000001"),
                ("boot option, 32-bit", "boot-option", OPTION_START + failed + ": Load Error\r\n", 32, FAILED,
                 0x80000001, "0x80000001 (EFI_LOAD_ERROR)"),
                ("boot option refused, 32-bit", "boot-option", f"BdsDxe: loading {OPTION}\r\nBdsDxe: failed to load"
                 f" {OPTION}: Access Denied\r\n", 32, REFUSED, 0x8000000F, "would not load"),
                ("shell success", "shell", SHELL_START + FULL + "hello exit status 0x0\r\n", 32, RAN, 0, "0x0")]:
            with self.subTest(name):
                outcome, _ = judge(route, console, {"option": 3}, status_bits=bits)
                self.assertEqual((outcome.verdict, outcome.status), (verdict, status), outcome.reason)
                self.assertIn(words, outcome.reason)
        from boot import status as efi_status
        self.assertEqual(efi_status.name(0x80000001, 32), "EFI_LOAD_ERROR")
        self.assertIsNone(efi_status.name(0x8000000000000001, 32))   # wider than the machine's status
        self.assertEqual(efi_status.name(0x80000001, 64), None)

    def test_another_machines_image_not_started(self):
        # OVMF32 loads an x86-64 image and then refuses to start it: the image never ran, so the
        # firmware refused it; an image of the machine's own that returns Unsupported failed.
        unsupported = OPTION_START + f"BdsDxe: failed to start {OPTION}: Unsupported\r\n"
        for name, route, console, foreign, verdict in [
                ("boot option", "boot-option", unsupported, 0x8664, REFUSED),
                ("shell", "shell", SHELL_START + "hello exit status 0x80000003\r\n", 0x8664, REFUSED),
                ("the machine's own image", "boot-option", unsupported, None, FAILED),
                ("after its report", "boot-option", OPTION_START + FULL + f"BdsDxe: failed to start {OPTION}:"
                 " Unsupported\r\n", 0x8664, FAILED),
                ("another error", "boot-option", OPTION_START + f"BdsDxe: failed to start {OPTION}: Load Error\r\n",
                 0x8664, FAILED)]:
            with self.subTest(name):
                outcome, _ = judge(route, console, {"option": 3}, status_bits=32, foreign_machine=foreign)
                self.assertEqual(outcome.verdict, verdict, outcome.reason)
                if verdict == REFUSED:
                    self.assertIn("whose PE machine is 0x8664 (x86_64)", outcome.reason)
        # Any machine's image that a firmware would not start is named as the machine's record names it.
        from boot import arch
        for target in arch.ARCHITECTURES.values():
            machine = target.firmware_machines[0]
            with self.subTest(target.name):
                outcome, _ = judge("boot-option", unsupported, {"option": 3}, foreign_machine=machine)
                self.assertIn(f"whose PE machine is 0x{machine:04X} (", outcome.reason)
                named = outcome.reason.split(f"0x{machine:04X} (", 1)[1].split(")")[0]
                self.assertIn(target.name, named.lower())

    def test_prompt_without_line_feed(self):
        reader = Console()
        reader.feed(f"Mapping table\r\n\x1b[05;01HPress {E}ESC{E} in 5 seconds to skip {E}startup.nsh{E} or any"
                    f" other key to continue.".encode())
        self.assertIn("startup.nsh or any other key to continue", reader.pending)


class ThirtyTwoBitsThroughTheEntry(unittest.TestCase):
    """The 32-bit machines' statuses through the runner's real entry, a stand-in QEMU printing what
    their shell prints: the verdict, the exit code and the --json status with its name."""

    def test_machines(self):
        from tests import support
        for arch, image, status, verdict, code, named in [
                ("ia32", "ia32", 0x80000001, FAILED, 1, "EFI_LOAD_ERROR"),
                ("arm", "arm", 0x80000001, FAILED, 1, "EFI_LOAD_ERROR"),
                # The machine's own image that returns Unsupported ran, and failed.
                ("ia32", "ia32", 0x80000003, FAILED, 1, "EFI_UNSUPPORTED"),
                # The x86-64 image, which OVMF32 loads and will not start.
                ("ia32", "x86_64", 0x80000003, REFUSED, 3, "EFI_UNSUPPORTED"),
                # On OVMF, whose IA32 start-up code does not make the x86-64 image another machine's.
                ("x86_64", "x86_64", 0x8000000000000003, FAILED, 1, "EFI_UNSUPPORTED")]:
            with self.subTest(arch, image=image), tempfile.TemporaryDirectory() as work:
                target = support.arch.ARCHITECTURES[arch]
                stand_in = support.stand_in_qemu(os.path.join(work, "bin"),
                                                 f"printf 'hello exit status 0x{status:X}\\r\\n'", names=(target.qemu,))
                result = os.path.join(work, "result.json")
                done = subprocess.run(support.runner("--arch", arch, "--image", support.IMAGES[image], "--via", "shell",
                                                     "--json", result, "--log", os.path.join(work, "log")),
                                      env=support.environment(stand_in, TMPDIR=work), capture_output=True, text=True,
                                      timeout=120)
                self.assertEqual(done.returncode, code, done.stderr)
                # What did not run names the console log to read.
                self.assertEqual(done.stderr.splitlines()[-1], f"console log: {os.path.join(work, 'log')}")
                with open(result) as file:
                    document = json.load(file)
                self.assertEqual((document["verdict"], document["exit_status"], document["exit_status_name"]),
                                 (verdict, status, named))


class ThroughTheEntry(unittest.TestCase):
    """The runner's real entry with a stand-in QEMU: what it reads and which store it takes."""

    @staticmethod
    def shell_run(console, **streams):
        """A shell run through the entry whose stand-in QEMU writes console in one write, then waits;
        stdout buffered, as a user's Python has it when it is no terminal."""
        from tests import support
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "console")
            with open(path, "w", newline="") as file:
                file.write(console)
            env = support.environment(support.stand_in_qemu(os.path.join(work, "bin"), f"cat {path}; sleep 600"),
                                      TMPDIR=work)
            env.pop("PYTHONUNBUFFERED", None)
            return subprocess.run(support.runner("--image", support.IMAGES["aarch64"], "--via", "shell",
                                                 "--options", "a b", "--log", os.path.join(work, "log")),
                                  env=env, text=True, timeout=120, **streams)

    def test_console_in_one_write(self):
        # A whole shell run's console that reaches the runner in one read is judged line by line to
        # its end: the report, then the shell's status line.
        done = self.shell_run(SHELL_START + FULL + "hello exit status 0x0\r\n", capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), FULL_LINES)

    def test_report_before_the_verdict(self):
        # Where stdout and stderr are one file (2>&1, a CI job's log), the report comes first, then
        # the verdict line.
        done = self.shell_run(SHELL_START + FULL + "hello exit status 0x0\r\n", stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        self.assertEqual(done.returncode, 0, done.stdout)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[:len(FULL_LINES)], FULL_LINES, done.stdout)
        self.assertTrue(lines[len(FULL_LINES)].startswith("ran: "), done.stdout)

    def test_secure_boot_not_enforced_refusal(self):
        # Where the firmware does not enforce Secure Boot, only a ran proves nothing: a refusal stays a
        # refusal, with its own exit code.
        from tests import support
        code = support.debian.generation(13).file("qemu-efi-aarch64", "/usr/share/AAVMF/AAVMF_CODE.no-secboot.fd")
        if not os.path.isfile(code):
            self.skipTest("no Debian 13 AAVMF build without Secure Boot here")
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "console")
            with open(path, "w", newline="") as file:
                file.write(FIRMWARE + 'BdsDxe: failed to load Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0):'
                           ' Access Denied\r\n')
            stand_in = support.stand_in_qemu(os.path.join(work, "bin"), f"cat {path}; sleep 600")
            result = os.path.join(work, "result.json")
            done = subprocess.run(support.runner("--image", support.IMAGES["aarch64"], "--secure-boot", "--via",
                                                 "removable", "--firmware", code, "--json", result, "--log",
                                                 os.path.join(work, "log")),
                                  env=support.environment(stand_in, TMPDIR=work), capture_output=True, text=True,
                                  timeout=120)
            self.assertEqual(done.returncode, 3, done.stderr)
            with open(result) as file:
                document = json.load(file)
            self.assertEqual((document["verdict"], document["cause"], document["secure_boot"]["enforced"]),
                             (REFUSED, None, False))

    def test_arm_secure_boot_store(self):
        # Debian's AAVMF32 has no snakeoil store of its own: --secure-boot takes AArch64's, of the same
        # layout, and names it.
        from tests import support
        from boot import volumes
        target = support.arch.ARM
        if not (os.path.isfile(target.secure_code) and volumes.can_enforce_secure_boot(target.secure_code)):
            self.skipTest("this release's AAVMF32 has no Secure Boot")
        with tempfile.TemporaryDirectory() as work:
            stand_in = support.stand_in_qemu(os.path.join(work, "bin"), "exit 0", names=(target.qemu,))
            result = os.path.join(work, "result.json")
            done = subprocess.run(support.runner("--arch", "arm", "--image", support.IMAGES["arm"], "--secure-boot",
                                                 "--json", result, "--log", os.path.join(work, "log")),
                                  env=support.environment(stand_in, TMPDIR=work), capture_output=True, text=True,
                                  timeout=120)
            self.assertEqual(done.returncode, 4, done.stderr)
            with open(result) as file:
                self.assertEqual(json.load(file)["vars"], target.secure_vars)


if __name__ == "__main__":
    unittest.main()

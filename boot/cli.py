"""./dev run: boot an EFI image on QEMU's EDK2 firmware (AArch64, x86-64 or RISC-V 64) and give a verdict.

Exit status: 0 ran, 1 failed, 2 usage error, 3 refused, 4 no verdict, 130 interrupted,
143/129/131 ended by SIGTERM/SIGHUP/SIGQUIT.
stdout carries the report lines (or the raw console with --raw, or the JSON
object with --json -); the verdict and every diagnostic go to stderr.
"""
import argparse
import json
import os
import re
import signal
import sys

from boot import arch as machines
from boot import disk, files, firmware, lifetime, machine, media, pe, project, session, store
from boot import status as efi_status
from boot.verdict import EXIT_CODES, USAGE_EXIT, Judge

DEFAULT_LOG = os.path.join(project.BUILD, "console.log")
WORK_PREFIX = "hello-run-"
INTERRUPTED_EXIT = 130

EPILOG = """\
verdicts (the same words in --json):
  0  ran         the complete report came, and the image's exit status was
                 EFI_SUCCESS where the route shows it (boot-option, removable:
                 the boot manager's messages; shell: %lasterror%; kernel: none)
  1  failed      the image ran, but its exit status was not EFI_SUCCESS, or the
                 report was incomplete, or an --expect line was missing
  2  usage error
  3  refused     the firmware would not load or start the image (its own line is shown)
  4  no verdict  timeout, firmware exception, nothing to boot, or QEMU could
                 not start or ended early; the console log is kept (--log)
  130            interrupted (Ctrl-C); 143, 129, 131: ended by SIGTERM, SIGHUP,
                 SIGQUIT. QEMU is stopped and the work directory removed.

examples:
  ./dev run --options 'first "two words"'
  ./dev run --load-options-hex '6f 00 64 00 64 00 41'
  ./dev run --via shell --options 'a b'
  ./dev run --via removable --expect 'Have ACPI 2.0 table' --json result.json
  ./dev run --firmware ~/edk2/Build/ArmVirtQemu-AARCH64/DEBUG_GCC5/FV/QEMU_EFI.fd
  ./dev run --cpu max --memory 8G --smp 4 --machine-option virtualization=on
  ./dev run --qemu=-device --qemu=virtio-rng-pci
  ./dev run --disk build/hello.img --bus usb
  ./dev run --arch x86_64 --options 'on OVMF'
  ./dev run --arch riscv64 --via shell --options 'on RiscVVirtQemu'
  ./dev run --secure-boot --vars build/vars.secure.fd --image build/hello.signed.efi
"""


class UsageError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def parser():
    p = Parser(prog="./dev run", description=__doc__.split("\n")[0], epilog=EPILOG, allow_abbrev=False,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    boot = p.add_argument_group("what to boot")
    boot.add_argument("--arch", choices=sorted(machines.ARCHITECTURES), default="aarch64",
                      help="the machine: aarch64 (QEMU virt, Debian's AAVMF, the default), x86_64 (QEMU q35,"
                           " Debian's OVMF) or riscv64 (QEMU virt, Debian 13's RiscVVirtQemu, on QEMU 8 or later:"
                           " ./dev run fetches both where this release has neither)")
    boot.add_argument("--via", choices=media.ROUTES,
                      help="start the image as a boot option written into the store copy, with exactly the load"
                           " options given (default); from the UEFI shell's startup.nsh; as the removable-media"
                           " default boot (EFI/BOOT/BOOTAA64.EFI, BOOTX64.EFI or BOOTRISCV64.EFI); or as QEMU's"
                           " -kernel")
    boot.add_argument("--image", metavar="FILE", help="the EFI image (default build/hello.efi, or"
                      " build/ARCH/hello.efi with --arch x86_64 or riscv64; built if needed)")
    boot.add_argument("--any-file", action="store_true",
                      help="boot --image even if it is no whole PE image (empty, cut short, another format), to see"
                           " the firmware's own refusal; without it such a file is refused before the boot")
    boot.add_argument("--disk", metavar="FILE",
                      help="boot a whole disk file (e.g. build/hello.img from ./dev image) as removable media,"
                           " instead of the image; the file is never written")
    boot.add_argument("--bus", choices=media.BUSES,
                      help="where --disk sits: virtio-blk (default), USB mass storage on xHCI, or NVMe")
    given = boot.add_mutually_exclusive_group()
    given.add_argument("--options", metavar="TEXT", default="",
                       help="load options: the boot option's OptionalData as UCS-2 text with its U+0000; typed"
                            " after hello.efi in the shell (quotes group, > redirects); -append TEXT for --via"
                            " kernel; removable media gets none")
    boot.add_argument("--shell-parsing", action="store_true",
                      help="on the shell route, let --options hold the shell's own syntax (| < > # %% ^,"
                           " an unbalanced quote), which the shell acts on; without it such options are refused")
    given.add_argument("--load-options-hex", metavar="HEX",
                       help="the boot option's exact OptionalData as hex digits, e.g. 41004200 (spaces between"
                            " bytes allowed; '' for none, size 0); --via boot-option only")
    given.add_argument("--load-options-file", metavar="FILE",
                       help="the boot option's exact OptionalData: the file's bytes; --via boot-option only")
    fw = p.add_argument_group("firmware")
    fw.add_argument("--firmware", metavar="CODE.fd",
                    help="EDK2 code flash image, e.g. your own ArmVirtQemu or OVMF build; on aarch64 a file"
                         " smaller than the 64 MiB flash bank is padded in a temporary copy (default"
                         f" {machines.AARCH64.code}, {machines.X86_64.code}, or Debian 13's RISCV_VIRT_CODE.fd)")
    fw.add_argument("--vars", metavar="VARS.fd",
                    help="variable store, copied for the run and never written in place (default: the VARS"
                         " file beside --firmware, else Debian's store for the machine; where that is blank and"
                         " the route writes a boot option, Debian's formatted store)")
    fw.add_argument("--secure-boot", action="store_true",
                    help="boot Debian's Secure Boot firmware as a boot option or as removable media (its built-in"
                         " shell is not signed by your keys); --vars is then your store from ./dev enroll"
                         " (default: Debian's snakeoil store for the machine)")
    fw.add_argument("--devicetree", action="store_true",
                    help="boot with acpi=off: the firmware publishes a devicetree instead of ACPI")
    qemu = p.add_argument_group("machine")
    qemu.add_argument("--machine", metavar="TYPE",
                      help="QEMU's machine type, e.g. virt or virt-7.1 (default virt), q35 or pc (default q35)")
    qemu.add_argument("--cpu", metavar="NAME", help="QEMU CPU model (default cortex-a57, qemu64 on x86_64, rv64 on riscv64)")
    qemu.add_argument("--memory", metavar="SIZE", default="256M", help="RAM, e.g. 8G (default %(default)s)")
    qemu.add_argument("--smp", metavar="N", type=_positive_int, help="number of CPUs")
    qemu.add_argument("--machine-option", metavar="OPT", action="append", default=[],
                      help="an option of QEMU's machine, e.g. virtualization=on or gic-version=3 for virt,"
                           " smm=on for q35 (repeatable)")
    qemu.add_argument("--qemu", metavar="ARG", action="append", default=[],
                      help="one more QEMU argument, as --qemu=ARG (repeatable, in order)")
    out = p.add_argument_group("verdict and output")
    out.add_argument("--timeout", metavar="SECONDS", type=_positive_float, default=30.0,
                     help="give up with 'no verdict' after this long (default %(default)g)")
    out.add_argument("--expect", metavar="TEXT", action="append", default=[],
                     help="a report line that must appear, e.g. 'Have ACPI 2.0 table' (repeatable)")
    out.add_argument("--json", metavar="FILE",
                     help="write the result as one JSON object to FILE ('-' for stdout instead of the report)")
    out.add_argument("--raw", action="store_true", help="show the whole console as the firmware sends it")
    out.add_argument("--log", metavar="FILE", help="where the full console log is kept (default build/console.log)")
    out.add_argument("--keep-countdowns", action="store_true",
                     help="wait out the boot manager's and startup.nsh's 5-second countdowns, as a plain boot does")
    out.add_argument("--interactive", action="store_true",
                     help="the same machine and boot medium with the terminal as its console, to work in the"
                          " UEFI shell yourself until it powers off (Ctrl-A x leaves QEMU)")
    return p


def _positive_int(text):
    if not re.fullmatch(r"[0-9]+", text) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, not {text!r}")
    return int(text)


def _positive_float(text):
    try:
        value = float(text)
    except ValueError:
        value = 0
    if not value > 0 or value != value or value == float("inf"):
        raise argparse.ArgumentTypeError(f"expected a number of seconds above 0, not {text!r}")
    return value


def _check(args):
    target = args.target = machines.ARCHITECTURES[args.arch]
    args.cpu = args.cpu or target.cpu
    args.machine = args.machine or target.machine
    if not re.fullmatch(r"[A-Za-z0-9._-]+", args.machine):
        raise UsageError(f"--machine: {args.machine!r} is not a machine type; give its options with --machine-option")
    if args.secure_boot and target.secure_machine and not re.fullmatch(r"q35|pc-q35-[0-9.]+", args.machine):
        raise UsageError(f"--secure-boot: OVMF's Secure Boot build keeps its variables in SMM, which QEMU has on"
                         f" q35 only, not on {args.machine}; leave out --machine or give --machine q35")
    _check_qemu_arguments(args)
    if args.secure_boot and target.secure_code is None:
        raise UsageError(f"--secure-boot: Debian's {target.platform} firmware for {target.name} has no Secure Boot"
                         " build; leave out --secure-boot")
    try:
        machine.emulator(target)
    except machine.EmulatorMissing as error:
        raise UsageError(str(error)) from None
    if args.devicetree and target is machines.X86_64:
        raise UsageError("--devicetree: only the aarch64 and riscv64 virt machines can leave out ACPI")
    if args.via == "kernel" and not target.kernel_route:
        raise UsageError(f"--via kernel: QEMU's {target.name} -kernel takes only a Linux kernel; use --via"
                         " boot-option, shell or removable")
    if args.disk is not None and args.via not in (None, "removable"):
        raise UsageError(f"--disk boots through the removable route; leave out --via {args.via}")
    if args.secure_boot and args.via not in (None, "boot-option", "removable"):
        raise UsageError(f"--secure-boot: the firmware's own shell and -kernel are not signed by your keys; use --via"
                         f" boot-option or removable, not {args.via}")
    args.via = args.via or ("removable" if args.disk is not None else "boot-option")
    if args.bus and not args.disk:
        raise UsageError("--bus says where --disk sits; give --disk FILE too")
    args.bus = args.bus or "virtio"
    if args.disk is not None:
        if args.image is not None:
            raise UsageError("--disk boots what the disk holds; leave out --image")
        if not os.path.exists(args.disk):
            raise UsageError(f"--disk: {args.disk} not found (./dev image writes build/hello.img)")
        _check_input(args.disk, "--disk")
    given_firmware = args.firmware is not None
    if args.firmware is None:
        args.firmware = target.secure_code if args.secure_boot else target.code
    args.load_options = _load_options(args)
    size = re.fullmatch(r"([0-9]+(?:\.[0-9]+)?)([KMGTkmgt]?)", args.memory)
    if not size:
        raise UsageError(f"--memory: expected a size such as 256M or 8G, not {args.memory!r}")
    # QEMU's unit: MiB where none is given.
    if float(size.group(1)) * (1 << 10 * "KMGT".index((size.group(2) or "M").upper()) + 10) < target.minimum_memory:
        raise UsageError(f"--memory {args.memory}: {target.platform} needs at least {target.minimum_memory >> 20}"
                         " MiB (with less, nothing comes after OpenSBI's banner)")
    if args.interactive and (args.json or args.expect or args.raw):
        raise UsageError("--interactive gives no verdict: leave out --json, --expect and --raw")
    try:
        args.unified = firmware.check_code(args.firmware, target, machines.ARCHITECTURES.values()) == "unified"
        if args.unified:
            # OVMF.fd: one flash device with the store in front of the code.
            if args.vars is not None:
                raise UsageError(f"--vars: {args.firmware} holds its own variable store; leave out --vars")
            args.vars = args.firmware
        else:
            if args.vars is None:
                args.vars = _store_for(args.firmware, target, args.secure_boot, given_firmware)
            firmware.check_vars(args.vars, target)
            firmware.check_pair(args.firmware, args.vars, target.flash_bank)
    except firmware.FirmwareError as error:
        raise UsageError(str(error)) from None
    _choose_store(args)
    if args.image is not None:
        _check_input(args.image, "--image", allow_empty=args.any_file)
        _check_image(args)
    for path, what in ((args.log, "--log"), (None if args.json == "-" else args.json, "--json")):
        if path is not None:
            _check_output(path, what)


def _check_input(path, what, allow_empty=False):
    problem = files.input_problem(path, allow_empty)
    if problem:
        raise UsageError(f"{what}: {path} {problem}")


def _check_image(args):
    if args.any_file:
        return
    with open(args.image, "rb") as file:
        found = pe.problem(file.read())
    if found:
        raise UsageError(f"--image: {args.image} cannot be booted: {found} (--any-file hands it to the firmware"
                         " all the same)")


def _check_output(path, what):
    """An output file is checked before QEMU starts, so no verdict is lost for want of a place to write it."""
    problem = files.output_problem(path)
    if problem:
        raise UsageError(f"{what}: {path} {problem}")


# QEMU arguments that would replace the runner's own firmware, store, medium or machine, and the option
# that sets each.
TAKEN_QEMU_ARGUMENTS = {"-bios": "--firmware", "-pflash": "--firmware and --vars", "-kernel": "--image with --via kernel",
                        "-append": "--options with --via kernel", "-initrd": "--image", "-M": "--machine",
                        "-machine": "--machine and --machine-option"}


def _check_qemu_arguments(args):
    for position, argument in enumerate(args.qemu):
        name = "-" + argument.lstrip("-").split("=")[0] if argument.startswith("-") else None
        taken = TAKEN_QEMU_ARGUMENTS.get(name)
        following = args.qemu[position + 1] if position + 1 < len(args.qemu) else ""
        if name == "-drive" and "if=pflash" in (argument + "," + following).split(","):
            taken = "--firmware and --vars"
        if taken:
            raise UsageError(f"--qemu={argument}: the runner sets that itself; use {taken}")


def _load_options(args):
    """The boot option's OptionalData (bytes) on the boot-option route, else None; the other routes take text."""
    raw = args.load_options_hex is not None or args.load_options_file is not None
    if raw and args.via != "boot-option":
        given = "--load-options-hex" if args.load_options_hex is not None else "--load-options-file"
        raise UsageError(f"{given}: only a boot option passes load options as bytes; use --via boot-option (the"
                         f" default), not {args.via}")
    if any(0xDC80 <= ord(c) <= 0xDCFF for c in args.options):
        raise UsageError("--options holds bytes that are not UTF-8 text; give exact bytes with --load-options-hex"
                         " on the boot-option route")
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in args.options):
        raise UsageError("--options must be one line of text, without control characters (give other bytes with"
                         " --load-options-hex)")
    if args.options and args.via == "removable":
        raise UsageError("--options: the removable-media boot passes no load options; use --via boot-option, shell"
                         " or kernel")
    if args.via == "shell":
        wide = next((c for c in args.options if ord(c) > 0xFFFF), None)
        if wide is not None:
            raise UsageError(f"--options: the shell's script is UCS-2, which has no U+{ord(wide):X}; --via"
                             " boot-option passes any bytes exactly (--load-options-hex)")
        reparsed = None if args.shell_parsing else media.shell_reparse(args.options)
        if reparsed:
            raise UsageError(f"--options: the shell would {reparsed}; --via boot-option passes any load options"
                             " exactly, or --shell-parsing hands them to the shell as typed")
    elif args.shell_parsing:
        raise UsageError("--shell-parsing: only the shell route parses load options; add --via shell")
    if args.via != "boot-option":
        return None
    if args.load_options_hex is not None:
        return parse_hex(args.load_options_hex)
    if args.load_options_file is not None:
        path = args.load_options_file
        _check_input(path, "--load-options-file", allow_empty=True)  # an empty file: none, size 0
        try:
            with open(path, "rb") as file:
                return file.read()
        except OSError as error:
            raise UsageError(f"--load-options-file: cannot read {path}: {error.strerror}") from None
    if not args.options:
        return b""
    wide = next((c for c in args.options if ord(c) > 0xFFFF), None)
    if wide is not None:
        raise UsageError(f"--options: U+{ord(wide):X} lies outside UCS-2, which load options are written in (give"
                         " its bytes with --load-options-hex)")
    return (args.options + "\0").encode("utf-16-le")


def parse_hex(text):
    """Bytes from hex digits, whitespace allowed between bytes; a UsageError names the first fault."""
    digits = []
    for position, char in enumerate(text, 1):
        if char in " \t\n":
            if len(digits) % 2:
                raise UsageError(f"--load-options-hex: a space at character {position} splits a byte; write each"
                                 " byte as two hex digits")
            continue
        if char not in "0123456789abcdefABCDEF":
            raise UsageError(f"--load-options-hex: {char!r} at character {position} is not a hex digit")
        digits.append(char)
    if len(digits) % 2:
        raise UsageError(f"--load-options-hex: an odd number of hex digits ({len(digits)}); each byte takes two")
    return bytes.fromhex("".join(digits))


def _store_for(code, target, secure_boot, given):
    """The store that belongs to the code: the *_VARS*.fd beside it, and with Secure Boot the snakeoil
    store beside that; Debian's for the machine where the code is Debian's or nothing is beside it."""
    sibling = machines.sibling_vars(code)
    if secure_boot:
        snakeoil = machines.formatted_sibling(sibling) if sibling else None
        if snakeoil:
            return snakeoil
        if given:
            raise UsageError(f"--secure-boot: no snakeoil store (*_VARS*.snakeoil.fd) beside {code}; pass the store"
                             " with your keys as --vars (./dev enroll writes one)")
        return target.secure_vars
    return sibling or target.vars


def _choose_store(args):
    """The store the run starts from: the routes that write boot options need a formatted one.

    args.vars_drop lists variables to leave out of the copy (the keys of a
    Secure Boot store taken as a plain formatted one)."""
    target, args.vars_drop = args.target, ()
    writes = args.via == "boot-option" or (args.via == "shell" and not args.keep_countdowns)
    if writes and firmware.kind(args.vars) == "blank":
        # A blank store holds nothing the firmware would not make itself on
        # its first boot; the formatted store of the same build does, less its
        # keys, and else Debian's, where the machine's flash fixes the layout.
        formatted = machines.formatted_sibling(args.vars)
        if formatted is not None and firmware.kind(formatted) != "vars":
            formatted = None
        formatted = formatted or target.formatted_vars
        if formatted is not None:
            args.vars, args.vars_drop = formatted, machines.SECURE_BOOT_KEYS
        elif args.via == "boot-option":
            raise UsageError(f"{args.vars} is blank (the firmware formats it on its first boot), so no boot option"
                             " can be written into it: pass a store the firmware has formatted as --vars, or use"
                             " --via removable")


def _command(args, work, interactive=False):
    """QEMU's command line, with the medium laid out and the store copied (and written) in work."""
    target = args.target
    vars_copy = firmware.flash_copy(args.vars, os.path.join(work, "vars.fd"), target.flash_bank)
    code = None if args.unified else firmware.flash_file(args.firmware, work, "code.fd", target.flash_bank)
    args.option = None
    if args.disk is not None:
        medium = media.attach_disk(os.path.abspath(args.disk), args.bus)
    else:
        try:
            medium = media.prepare(args.via, args.image, args.options, work, target.removable, interactive)
        except disk.DiskError as error:
            raise UsageError(f"could not make the boot disk: {error} (./dev run installs dosfstools and mtools)") from None
    try:
        if args.via == "boot-option":
            args.option = store.write_first(args.vars, vars_copy, args.vars_drop, store.BootOption(
                media.OPTION_DESCRIPTION, media.OPTION_PATH, args.load_options))
        elif args.via == "shell" and not args.keep_countdowns and firmware.kind(args.vars) != "blank":
            if target.shell_volume is not None:
                store.write_shell_first(args.vars, vars_copy, args.vars_drop, target.shell_volume)
            elif (known := store.known_shell_path(_shell_shape(args))) is not None:
                store.write_shell_first(args.vars, vars_copy, args.vars_drop, None, known)
    except store.StoreError as error:
        raise UsageError(str(error)) from None
    return machine.command(args, target, code, vars_copy, medium, fast=not args.keep_countdowns)


def boot(args, raw_out=None):
    """One run with the checked arguments: (Judge, session.Run, QEMU command)."""
    with lifetime.work_directory(WORK_PREFIX) as work:
        command = _command(args, work)
        # A user's disk may lack EFI/BOOT/BOOTAA64.EFI; on our own medium it is there.
        judge = Judge(args.via, args.expect, medium_has_image=args.disk is None, option=args.option,
                      silent_manager=args.target.silent_boot_manager)
        log = args.log or DEFAULT_LOG
        if args.log is None:
            os.makedirs(os.path.dirname(log), exist_ok=True)
        try:
            result = session.run(command, judge, args.timeout, log, work, raw_out=raw_out,
                                 skip_countdown=not args.keep_countdowns, columns=args.target.console_columns)
        except session.QemuRefused as refusal:
            raise UsageError(f"QEMU refused its command line: {refusal}") from None
        _learn_shell_path(args, result, os.path.join(work, "vars.fd"))
        return judge, result, command


def _shell_shape(args):
    """What the place of the firmware's shell may depend on: the firmware, QEMU and the machine."""
    return repr((firmware.sha256(args.firmware), os.path.realpath(machine.emulator(args.target)[0]), args.machine,
                 args.machine_option, args.devicetree, args.cpu, args.memory, args.smp))


def _learn_shell_path(args, result, store_copy):
    """Where the firmware names its shell by a memory range, the first run of a machine shape keeps
    the path from its store copy, and so does a shell run that met the countdown all the same: the
    boot manager drops an option whose path it cannot find, and says nothing."""
    if args.target.shell_volume is not None or args.unified or args.keep_countdowns:
        return
    shape = _shell_shape(args)
    if store.known_shell_path(shape) is None or (args.via == "shell" and result.countdown_key):
        store.learn_shell_path(shape, store_copy)


def result_object(args, judge, result, command):
    outcome, report = result.outcome, judge.report
    return {
        "verdict": outcome.verdict,
        "exit_code": outcome.exit_code,
        "reason": outcome.reason,
        "exit_status": outcome.status,
        "exit_status_name": None if outcome.status is None else efi_status.name(outcome.status),
        "firmware_line": outcome.firmware_line,
        "report": report.lines,
        "revision": report.revision,
        "tables": report.tables,
        "load_options": report.load_options,
        "route": args.via,
        "arch": args.arch,
        "image": None if args.image is None else os.path.abspath(args.image),
        "disk": None if args.disk is None else os.path.abspath(args.disk),
        "bus": args.bus if args.disk is not None else None,
        "firmware": os.path.abspath(args.firmware),
        "firmware_sha256": firmware.sha256(args.firmware),
        "firmware_banner": judge.banner,
        "vars": os.path.abspath(args.vars),
        "vars_sha256": firmware.sha256(args.vars),
        "vars_left_out": list(args.vars_drop),
        "qemu": command,
        "seconds": round(result.seconds, 3),
        "console_log": os.path.abspath(result.log),
    }


class Ended(Exception):
    """A signal that ends the run: raised where the run is, so every cleanup on the way out runs."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


def _end(number, _frame):
    raise Ended(number)


def catch_signals():
    """Ctrl-C raises KeyboardInterrupt, also where the caller ignored it; the ending signals raise Ended.
    ./dev starts Python with them blocked, so one that came while Python started waits for take_signals."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for number in lifetime.ENDING_SIGNALS:
        signal.signal(number, _end)


def take_signals():
    """Unblocks what catch_signals catches; call it where KeyboardInterrupt and Ended are handled."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, *lifetime.ENDING_SIGNALS})


def main(argv=None):
    catch_signals()
    try:
        take_signals()
        return _main(argv)
    except UsageError as error:
        print(f"./dev run: {error} (see ./dev run --help)", file=sys.stderr)
        return USAGE_EXIT
    except KeyboardInterrupt:
        print("./dev run: interrupted; QEMU stopped", file=sys.stderr)
        return INTERRUPTED_EXIT
    except Ended as ended:
        print(f"./dev run: ended by {signal.Signals(ended.number).name}; QEMU stopped", file=sys.stderr)
        return lifetime.ENDING_SIGNALS[ended.number]
    except BrokenPipeError:
        # The reader of stdout went away (a pager quit); nothing more can be said there.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


def _main(argv):
    args = parser().parse_args(argv)
    _check(args)
    if args.image is None and args.disk is None:
        try:
            args.image = project.build_default_image(args.arch)
        except project.BuildError as error:
            raise UsageError(str(error)) from None
    if args.interactive:
        with lifetime.work_directory(WORK_PREFIX) as work:
            return session.interactive(_command(args, work, interactive=True))

    json_stdout = args.json == "-"
    raw_out = sys.stdout.buffer if args.raw and not json_stdout else None
    judge, result, command = boot(args, raw_out)
    outcome = result.outcome
    if not args.raw and not json_stdout:
        for line in judge.report.lines:
            print(line)
        sys.stdout.flush()
    if args.json:
        text = json.dumps(result_object(args, judge, result, command), indent=2) + "\n"
        if json_stdout:
            sys.stdout.write(text)
        else:
            with open(args.json, "w") as file:
                file.write(text)
    banner = f', "{judge.banner}"' if judge.banner else ""
    where = f" [{args.via}, {result.seconds:.1f} s, firmware {firmware.sha256(args.firmware)[:12]}{banner}]"
    print(f"{outcome.verdict}: {outcome.reason}{where}", file=sys.stderr)
    left_out = f" less {', '.join(args.vars_drop)}" if args.vars_drop else ""
    print(f"firmware: code {os.path.abspath(args.firmware)} (sha256 {firmware.sha256(args.firmware)[:12]}), store"
          f" {os.path.abspath(args.vars)}{left_out} (sha256 {firmware.sha256(args.vars)[:12]})", file=sys.stderr)
    if outcome.verdict != "ran" and outcome.verdict in EXIT_CODES:
        print(f"console log: {os.path.abspath(result.log)}", file=sys.stderr)
    return outcome.exit_code

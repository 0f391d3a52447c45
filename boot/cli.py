"""./dev run: boot an EFI image on QEMU's EDK2 firmware (AArch64, x86-64, RISC-V 64, IA32 or ARM) and give a
verdict.

Exit status: 0 ran, 1 failed, 2 usage error, 3 refused, 4 no verdict, 130 interrupted,
143/129/131 ended by SIGTERM/SIGHUP/SIGQUIT.
stdout carries the report lines (or the raw console with --raw, or the JSON
object with --json -); the verdict and every diagnostic go to stderr.
"""
import argparse
import dataclasses
import os
import sys

from boot import arch as machines
from boot import config as run_config
from boot import entry, files, firmware, media, project, routes, runner, schema
from boot import verdict
from boot.verdict import EXIT_CODES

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
  ./dev run --arch ia32 --via removable
  ./dev run --arch arm --via kernel --options 'on AAVMF32'
  ./dev run --secure-boot --vars build/vars.secure.fd --image build/hello.signed.efi
"""


def parser():
    # No load options at all: '' on the command line.
    p = entry.Parser(prog="./dev run", description=__doc__.split("\n")[0], epilog=EPILOG, allow_abbrev=False,
                     may_be_empty={"options", "load_options_hex"},
               formatter_class=argparse.RawDescriptionHelpFormatter)
    boot = p.add_argument_group("what to boot")
    boot.add_argument("--arch", choices=sorted(machines.ARCHITECTURES), default=machines.DEFAULT.name,
                      help="the machine: aarch64 (QEMU virt, Debian's AAVMF, the default), x86_64 (QEMU q35,"
                           " Debian's OVMF), riscv64 (QEMU virt, Debian 13's RiscVVirtQemu, on QEMU 8 or later:"
                           " ./dev run fetches both where this release has neither), ia32 (QEMU q35, Debian's"
                           " OVMF32; Debian 12's is an SMM build, started with smm=on) or arm (QEMU virt, Debian's"
                           " AAVMF32)")
    boot.add_argument("--via", choices=routes.NAMES,
                      help="start the image as a boot option written into the store copy, with exactly the load"
                           " options given (default); from the UEFI shell's startup.nsh; as the removable-media"
                           " default boot (EFI/BOOT/BOOTAA64.EFI, BOOTX64.EFI, BOOTRISCV64.EFI, BOOTIA32.EFI or BOOTARM.EFI);"
                           " or as QEMU's"
                           " -kernel")
    boot.add_argument("--image", metavar="FILE", help="the EFI image (default build/hello.efi, or"
                      " build/ARCH/hello.efi with another --arch; built if needed)")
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
                         f" {machines.AARCH64.code}, {machines.X86_64.code}, Debian 13's RISCV_VIRT_CODE.fd, or"
                         f" {machines.IA32.code}, {machines.ARM.code})")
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
    qemu.add_argument("--cpu", metavar="NAME",
                      help="QEMU CPU model (default cortex-a57, qemu64 on x86_64, rv64 on riscv64, qemu32 on ia32, cortex-a15 on arm)")
    qemu.add_argument("--memory", metavar="SIZE", default="256M", help="RAM, e.g. 8G (default %(default)s)")
    qemu.add_argument("--smp", metavar="N", type=entry.positive_int, help="number of CPUs")
    qemu.add_argument("--machine-option", metavar="OPT", action="append", default=[],
                      help="an option of QEMU's machine, e.g. virtualization=on or gic-version=3 for virt,"
                           " smm=on for q35 (repeatable)")
    qemu.add_argument("--qemu", metavar="ARG", action="append", default=[],
                      help="one more QEMU argument, as --qemu=ARG (repeatable, in order)")
    out = p.add_argument_group("verdict and output")
    out.add_argument("--timeout", metavar="SECONDS", type=entry.positive_float, default=30.0,
                     help="give up with 'no verdict' after this long (default %(default)g)")
    out.add_argument("--expect", metavar="TEXT", action="append", default=[],
                     help="a report line that must appear, e.g. 'Have ACPI 2.0 table' (repeatable)")
    out.add_argument("--json", metavar="FILE",
                     help="write the result as one JSON object to FILE ('-' for stdout instead of the report)")
    out.add_argument("--raw", action="store_true", help="show the whole console as the firmware sends it")
    out.add_argument("--log", metavar="FILE", help="where the full console log is kept (default build/console.log)")
    out.add_argument("--debug-log", metavar="FILE",
                     help="keep what the firmware writes to its debug port (OVMF's I/O port 0x402, where a DEBUG"
                          " build's messages go) in FILE; x86_64 only, the other machines' DEBUG builds write to"
                          " the serial console")
    out.add_argument("--keep-countdowns", action="store_true",
                     help="wait out the boot manager's and startup.nsh's 5-second countdowns, as a plain boot does")
    out.add_argument("--interactive", action="store_true",
                     help="the same machine and boot medium with the terminal as its console, to work in the"
                          " UEFI shell yourself until it powers off (Ctrl-A x leaves QEMU); no verdict: the exit"
                          " status is QEMU's")
    # ./dev's own: the checks that need no package, before it fetches any.
    p.add_argument("--check-only", action="store_true", help=argparse.SUPPRESS)
    return p


def main(argv=None):
    return entry.guarded("./dev run", _main, argv, stopped="; QEMU stopped",
                         failure_exit=EXIT_CODES[verdict.NO_VERDICT])


def _main(argv):
    args = parser().parse_args(argv)
    if args.check_only:
        run_config.check_before_packages(args)
        return 0
    config = run_config.from_args(args)
    if config.image is None and config.disk is None:
        try:
            config = dataclasses.replace(config, image=project.build_default_image(config.target))
        except project.BuildError as error:
            raise entry.UsageError(str(error)) from None
    if config.interactive:
        return runner.interactive(config)

    json_stdout = config.json == "-"
    raw_out = sys.stdout.buffer if config.raw and not json_stdout else None
    result = runner.run(config, raw_out)
    outcome = result.outcome
    if not config.raw and not json_stdout:
        for line in result.report.lines:
            print(line)
        sys.stdout.flush()
    if config.json:
        text = schema.text(config, result)
        if json_stdout:
            sys.stdout.write(text)
        else:
            files.write(config.json, text)
    _say(config, result)
    return outcome.exit_code


def _say(config, result):
    """The verdict line and the firmware line, on stderr; the console log's path where it did not run."""
    outcome = result.outcome
    banner = f', "{result.banner}"' if result.banner else ""
    where = f" [{config.route}, {result.seconds:.1f} s, firmware {firmware.sha256(config.firmware)[:12]}{banner}]"
    print(f"{outcome.verdict}: {outcome.reason}{where}", file=sys.stderr)
    left_out = f" less {', '.join(config.vars_drop)}" if config.vars_drop else ""
    smm = ""
    if config.qemu.smm:
        target = config.target
        started = target.smm_machine + target.smm_qemu[1::2] + \
            (target.smm_small_flash_qemu[1::2] if config.qemu.small_smm_flash else ())
        smm = f", an SMM build started with {' '.join(started)}"
    print(f"firmware: code {os.path.abspath(config.firmware)} (sha256 {firmware.sha256(config.firmware)[:12]}), store"
          f" {os.path.abspath(config.vars)}{left_out} (sha256 {firmware.sha256(config.vars)[:12]}){smm}", file=sys.stderr)
    if config.qemu.debug_log is not None:
        kept = os.path.abspath(config.qemu.debug_log)
        size = os.path.getsize(kept) if os.path.isfile(kept) else None
        said = "QEMU made no file" if size is None else f"{size} bytes in {kept}" + \
            (" (a RELEASE build writes nothing there)" if size == 0 else "")
        print(f"debug port 0x{config.target.debug_port:x}: {said}", file=sys.stderr)
    if result.memory is not None:
        print(f"memory protection: {result.memory.said()}", file=sys.stderr)
    if result.secure_boot is not None:
        print(f"Secure Boot: {'enforced' if result.secure_boot.enforced else 'not enforced'}: {result.secure_boot.why}",
              file=sys.stderr)
    if outcome.verdict != "ran" and outcome.verdict in EXIT_CODES:
        print(f"console log: {os.path.abspath(result.log)}", file=sys.stderr)

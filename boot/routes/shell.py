"""shell: a FAT disk with hello.efi and a startup.nsh that runs it with the load options and prints its
%lasterror%, started from the firmware's built-in UEFI shell, without its countdown where the runner
can write the shell's own option."""
import os
import shutil

from boot import firmware, media, store, verdict
from boot import status as efi_status
from boot.entry import UsageError
from boot.routes.base import Route
from boot.routes.boot_option import BOOT_OPTION
from boot.routes.removable import REMOVABLE


class Shell(Route):
    name = "shell"
    description = "the UEFI shell"
    parses_options = True
    through_boot_manager = False

    def check_options(self, options, shell_parsing):
        wide = next((c for c in options if ord(c) > 0xFFFF), None)
        if wide is not None:
            raise UsageError(f"--options: the shell's script is UCS-2, which has no U+{ord(wide):X}; --via"
                             f" {BOOT_OPTION.name} passes any bytes exactly (--load-options-hex)")
        reparsed = None if shell_parsing else media.shell_reparse(options)
        if reparsed:
            raise UsageError(f"--options: the shell would {reparsed}; --via {BOOT_OPTION.name} passes any load"
                             " options exactly, or --shell-parsing hands them to the shell as typed")

    def writes_store(self, keep_countdowns):
        return not keep_countdowns

    def write_store(self, config, vars_copy, shell_path):
        if config.keep_countdowns or firmware.kind(config.vars) == "blank":
            return None
        if config.target.shell_volume is not None:
            store.write_shell_first(config.vars, vars_copy, config.vars_drop, config.target.shell_volume)
        elif (known := shell_path()) is not None:
            store.write_shell_first(config.vars, vars_copy, config.vars_drop, None, known)
        return None

    def lay_out(self, disk, image, options, target, interactive):
        shutil.copyfile(image, os.path.join(disk, media.SHELL_NAME))
        # UCS-2 with its byte order mark, which the shell reads as such: any
        # character of the options reaches the image as that character.
        with open(os.path.join(disk, "startup.nsh"), "wb") as script:
            script.write(b"\xff\xfe" + media.startup_script(options, interactive).encode("utf-16-le"))

    def decide(self, judge, line):
        match = verdict.SHELL_STATUS.match(line)
        if match:
            return judge.returned(efi_status.from_shell(int(match.group(1), 16), judge.status_bits), None,
                                  f"the shell's %lasterror% {match.group(1)}")
        match = verdict.SCRIPT_ERROR.match(line)
        if match:
            # The shell could not load or start the image: it stops the script.
            return verdict.Outcome(verdict.REFUSED, "the shell could not start the image: " + line,
                                   efi_status.from_text(match.group(1), judge.status_bits), line)
        if verdict.NOT_A_COMMAND.search(line) and not judge.report.started:
            return verdict.Outcome(verdict.NO_VERDICT, "the shell did not find the image on fs0: " + line,
                                   firmware_line=line)
        bds = verdict.BDS.match(line)
        shell_option = bds is not None and bds.group(3) in verdict.FIRMWARE_OWN + (store.SHELL_DESCRIPTION,)
        violation = efi_status.security_violation(judge.status_bits)
        if shell_option and bds.group(1).startswith("failed to ") and \
                efi_status.from_text(bds.group(4) or "", judge.status_bits) == violation:
            # The shell is there, but the store enforces Secure Boot and no key of it signed the shell.
            return verdict.Outcome(verdict.NO_VERDICT, "the firmware enforces Secure Boot and would not start its own"
                                   " UEFI shell, which no key in this store signed, so the image never ran; use --via"
                                   f" {REMOVABLE.name} or {BOOT_OPTION.name}, or a store without Secure Boot: " + line,
                                   firmware_line=line, cause=verdict.SHELL_NOT_TRUSTED)
        if bds and bds.group(1) == "failed to load" and bds.group(3) in verdict.FIRMWARE_OWN:
            return verdict.Outcome(verdict.NO_VERDICT, "the firmware would not start its own UEFI shell, so the image"
                                   f" never ran (on Secure Boot firmware use --via {REMOVABLE.name}): " + line,
                                   firmware_line=line)
        return None

    def nothing_to_boot(self, line):
        return verdict.Outcome(verdict.NO_VERDICT, "this firmware has no built-in UEFI shell (it found nothing to"
                               f" boot); use --via {BOOT_OPTION.name} or {REMOVABLE.name}: " + line, firmware_line=line,
                               cause=verdict.NO_BUILT_IN_SHELL)


SHELL = Shell()

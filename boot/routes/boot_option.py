"""boot-option: a FAT disk with hello.efi, started by a Boot#### option written into the store copy,
first in BootOrder; the option's OptionalData are the load options, byte for byte."""
import shutil
import os

from boot import media, store, verdict
from boot.entry import UsageError
from boot.routes.base import Route


class BootOption(Route):
    name = "boot-option"
    description = "a boot option"
    takes_bytes = True
    secure_boot = True
    needs_store = True

    def load_options(self, options):
        if not options:
            return b""
        wide = next((c for c in options if ord(c) > 0xFFFF), None)
        if wide is not None:
            raise UsageError(f"--options: U+{ord(wide):X} lies outside UCS-2, which load options are written in (give"
                             " its bytes with --load-options-hex)")
        return (options + "\0").encode("utf-16-le")

    def writes_store(self, keep_countdowns):
        return True

    def write_store(self, config, vars_copy, shell_path):
        return store.write_first(config.vars, vars_copy, config.vars_drop, store.BootOption(
            media.OPTION_DESCRIPTION, media.OPTION_PATH, config.load_options))

    def lay_out(self, disk, image, options, target, interactive):
        shutil.copyfile(image, os.path.join(disk, media.SHELL_NAME))

    def decide(self, judge, line):
        bds = verdict.BDS.match(line)
        if not bds:
            return None
        action, number, _, result = bds.groups()
        if int(number, 16) == judge.option:
            if action == "failed to load":
                return judge.not_loaded(line, result)
            if action == "failed to start":
                return judge.failed_to_start(line, result)
            return None
        if judge.report.ended:
            # The boot manager's next line is about another option: ours
            # returned without an error.
            return judge.returned(0, None, "the boot manager, which reported no error")
        if not judge.report.started:
            return verdict.Outcome(verdict.NO_VERDICT, "the firmware took another boot option before the image's"
                                   f" Boot{judge.option:04X}: " + line, firmware_line=line)
        return None


BOOT_OPTION = BootOption()

"""removable: a FAT disk with the image as the machine's removable-media boot file
(EFI/BOOT/BOOTAA64.EFI, BOOTX64.EFI, BOOTRISCV64.EFI), the boot manager's default boot of removable
media; the firmware passes no load options."""
import os
import shutil

from boot import status as efi_status
from boot import verdict
from boot.routes.base import Route


class Removable(Route):
    name = "removable"
    description = "the removable-media boot"
    takes_options = False
    secure_boot = True

    def lay_out(self, disk, image, options, target, interactive):
        path = os.path.join(disk, *target.removable)
        os.makedirs(os.path.dirname(path))
        shutil.copyfile(image, path)

    def decide(self, judge, line):
        bds = verdict.BDS.match(line)
        if not bds:
            return None
        action, _, option, result = bds.groups()
        ours = option not in verdict.FIRMWARE_OWN
        if action == "failed to load" and ours and not judge.report.started:
            if result != "Not Found":
                return judge.not_loaded(line, result)
            # A device without the boot file (an empty DVD drive), or, on our
            # own disk, the boot manager's word for a file that is no image it
            # can load: judged once it gives up on every device.
            judge.not_found.append(line)
            return None
        if action == "failed to start" and ours:
            return judge.failed_to_start(line, result)
        if judge.report.ended:
            # The boot manager goes on to its next option with no word on the
            # image: it returned without an error (a warning shows the same way).
            return judge.returned(0, None, "the boot manager, which reported no error")
        if action == "loading" and not ours and not judge.report.started:
            return self._gave_up(judge, line)
        return None

    def moved_on(self, judge, where, line):
        if judge.not_found:
            return self._gave_up(judge, line)
        return super().moved_on(judge, where, line)

    @staticmethod
    def _gave_up(judge, line):
        """The boot manager went on to the firmware's own options without starting the image."""
        if judge.not_found and judge.medium_has_image:
            return verdict.Outcome(verdict.REFUSED, "the firmware would not load the image from the disk: "
                                   + judge.not_found[-1], efi_status.from_text("Not Found", judge.status_bits),
                                   judge.not_found[-1])
        if judge.not_found:
            return verdict.Outcome(verdict.NO_VERDICT, "the firmware found no removable-media boot file"
                                   " (EFI/BOOT/BOOT*.EFI) on the disk: " + judge.not_found[-1],
                                   firmware_line=judge.not_found[-1])
        return verdict.Outcome(verdict.NO_VERDICT, "the firmware went on to its own boot options without trying the"
                               " disk: " + line, firmware_line=line)


REMOVABLE = Removable()

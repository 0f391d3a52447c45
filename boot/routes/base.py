"""What every route is asked; each route module overrides what it does otherwise."""
import os

from boot import media, verdict


class Route:
    name = None
    description = None          # what a message calls it
    takes_options = True        # it passes --options to the image at all
    takes_bytes = False         # it passes them as exact bytes (--load-options-hex, --load-options-file)
    parses_options = False      # it reads them with a syntax of its own (--shell-parsing)
    secure_boot = False         # it can start a signed image with Secure Boot on
    through_boot_manager = True  # the boot manager's own lines tell how the image did
    shows_status = True         # the image's exit status is seen
    needs_store = False         # it cannot start the image without a boot option in the store

    def available(self, target):
        return True

    def unavailable(self, target):
        """Why the machine cannot take the route, for a message that goes on to name the others."""
        return f"--via {self.name}: not on {target.name}"

    def check_options(self, options, shell_parsing):
        """Raises UsageError for --options the route cannot pass as they are."""

    def load_options(self, options):
        """The boot option's OptionalData for --options, on a route that writes one; else None."""
        return None

    def writes_store(self, keep_countdowns):
        """Whether the run writes an option into its store copy (so that a blank store will not do)."""
        return False

    def write_store(self, config, vars_copy, shell_path):
        """Writes the route's option into the store copy; the number of the Boot#### that starts the
        image, or None. shell_path(): the shell's device path as the firmware named it, or None."""
        return None

    def medium(self, image, options, work, target, interactive=False):
        """QEMU arguments that attach the route's boot medium, laid out in work."""
        disk = os.path.join(work, "disk")
        os.makedirs(disk)
        self.lay_out(disk, image, options, target, interactive)
        return ["-drive", f"file={media.qemu_path(media.fat_image(disk, disk + '.img'))},format=raw,media=disk"]

    def lay_out(self, disk, image, options, target, interactive):
        """Puts the route's files into the directory that becomes its FAT disk."""

    def decide(self, judge, line):
        """The outcome a console line gives on this route, or None while it is not known."""
        return None

    def moved_on(self, judge, where, line):
        """A boot manager that names only the options that fail went on to its setup page or its shell
        before any report: the outcome, from what it said before."""
        return verdict.Outcome(verdict.NO_VERDICT, f"the firmware went to its {where} without showing the report:"
                               " it did not load or start the image, and this firmware names no reason on its"
                               " console (--via shell shows the shell's)", firmware_line=line)

    def nothing_to_boot(self, line):
        return verdict.Outcome(verdict.NO_VERDICT, "the firmware found nothing to boot: " + line, firmware_line=line)

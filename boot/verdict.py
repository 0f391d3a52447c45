"""What the console says about the image: the report and the verdict.

The judge reads clean console lines one by one and decides as soon as the
firmware has said enough, so a refusal is reported when the firmware prints it,
not at the timeout. Only the firmware's and the shell's own words count; a line
the judge does not know is passed over.
"""
import dataclasses
import re

from boot import routes, volumes
from boot import status as efi_status
from boot.media import STATUS_PREFIX

RAN, FAILED, REFUSED, NO_VERDICT = "ran", "failed", "refused", "no verdict"
EXIT_CODES = {RAN: 0, FAILED: 1, REFUSED: 3, NO_VERDICT: 4}
# Causes of an outcome that a caller decides on (the sweep skips a cell for one), named in --json.
NO_BUILT_IN_SHELL = "no built-in shell"
SHELL_NOT_TRUSTED = "shell refused by Secure Boot"  # the store enforces Secure Boot, the shell is not signed
SECURE_BOOT_NOT_ENFORCED = "Secure Boot not enforced"  # --secure-boot, but the code or store does not enforce it

GREETING = "Hello, world!"
REVISION = re.compile(r"^Running on UEFI (.*)$")
TABLE = re.compile(r"^Have (device tree|ACPI 2\.0 table|SMBIOS table)$")
LOAD_OPTIONS = re.compile(r"^Load options: (.*)$")
NO_PROTOCOL = "Cannot open loaded image protocol"

SHELL_STATUS = re.compile("^" + re.escape(STATUS_PREFIX) + r"(0x[0-9A-Fa-f]+)$")
SCRIPT_ERROR = re.compile(r"^Script Error Status: (.*?)(?: \(line number \d+\))?$")
NOT_A_COMMAND = re.compile(r"is not recognized as an internal or external command")
# EDK2's boot manager, on every boot option it tries.
BDS = re.compile(r'^BdsDxe: (loading|starting|failed to load|failed to start) Boot([0-9A-Fa-f]{4}) "(.*?)"'
                 r"(?: from .*?)?(?:: (.*))?$")
NOTHING_TO_BOOT = re.compile(r"^BdsDxe: No bootable option or device was found")
FIRMWARE_OWN = ("EFI Internal Shell", "UiApp", "UEFI Shell")
# The firmware's own words on which build it is: ArmVirtQemu's first line, or the shell's banner.
BANNER = re.compile(r"^(UEFI firmware \(version .*\)|RISC-V EDK2 firmware version .*|UEFI v[0-9.]+ \(.*\))$")
# RiscVVirtQemu's boot manager prompt, which ends with no line feed: the image's first line follows it.
BOOT_MENU_PROMPT = re.compile(r"^Press ESCAPE within \d+ seconds for boot options ")
SHELL_BANNER = "UEFI Interactive Shell"
# The firmware's setup pages (its front page among them), in their footer.
SETUP_PAGE = re.compile(r"\^v=Move Highlight|<Enter>=Select Entry")
EXCEPTION = re.compile(r"(Synchronous Exception at|SError Exception at|Unhandled Exception|Exception Type - |"
                       r"^ASSERT(_EFI_ERROR)? |^ASSERT \[)")


@dataclasses.dataclass
class Report:
    """The report lines the image printed, as the judge took them in."""
    lines: list = dataclasses.field(default_factory=list)
    revision: str = None
    tables: list = dataclasses.field(default_factory=list)
    load_options: str = None
    misplaced: str = None    # the first report line that came out of order
    ended: bool = False      # the last report line came
    complete: bool = False   # greeting, revision line, table lines, load options line, in order

    def take(self, line):
        """Adds a report line; other lines (firmware noise) are passed over."""
        if line == GREETING and not self.lines:
            self.lines.append(line)
            return
        if not self.lines or self.ended:
            return
        revision, table, options = REVISION.match(line), TABLE.match(line), LOAD_OPTIONS.match(line)
        if revision and self.revision is None and len(self.lines) == 1:
            self.revision = revision.group(1)
        elif table and self.revision is not None:
            self.tables.append(table.group(1))
        elif options and self.revision is not None:
            self.load_options = options.group(1)
            self.ended = True
            self.complete = self.misplaced is None
        elif line == NO_PROTOCOL and self.revision is not None:
            self.ended = True
        elif revision or table or options or line in (GREETING, NO_PROTOCOL):
            self.misplaced = self.misplaced or line  # a report line out of its order
        else:
            return
        self.lines.append(line)

    @property
    def started(self):
        return bool(self.lines)


@dataclasses.dataclass
class Outcome:
    """A verdict, the reason for it and what the firmware said on the way there."""
    verdict: str
    reason: str
    status: int = None          # the image's exit status, where the route shows it
    firmware_line: str = None   # the firmware's own words on a refusal or failure
    cause: str = None           # one of the causes above, where it is one of them

    @property
    def exit_code(self):
        return EXIT_CODES[self.verdict]


class Judge:
    """route: the route's name; option: the number of the Boot#### that starts the image, where the
    route writes one; status_bits: the width of the machine's EFI_STATUS; foreign_machine: the PE
    machine of an image that is not the machine's own, else None."""

    def __init__(self, route, expect=(), medium_has_image=True, option=None, silent_manager=False, status_bits=64,
                 foreign_machine=None):
        self.route = routes.get(route)
        self.status_bits = status_bits
        self.foreign_machine = foreign_machine
        self.silent_manager = silent_manager  # the boot manager names only the options that fail
        self.held = ""  # the start of a failure line that the firmware's terminal wrapped
        self.wrapped = ""  # the start of the image's line that the terminal wrapped
        self.option = option
        self.medium_has_image = medium_has_image
        self.not_found = []  # the boot manager's "Not Found" lines, before it gives up
        self.expect = list(expect)
        self.report = Report()
        self.lines = []
        self.outcome = None
        self.banner = None

    def feed(self, console_line):
        """Takes one console.Line; returns the outcome once it is known."""
        line = console_line.text
        if self.outcome is None and self.silent_manager:
            line = self._unwrapped(line, console_line.cr_lf)
            if line is None:
                return None
            # A boot manager line that the terminal wrapped where the console's own
            # writes (status codes, straight to the serial port) upset its count:
            # a failure always ends with its status.
            line, self.held = self.held + line, ""
            bds = BDS.match(line)
            if line.startswith("BdsDxe: failed to ") and (bds is None or bds.group(4) is None):
                self.held = line
                return None
        if self.outcome is None:
            self.lines.append(line)
            if self.banner is None and BANNER.match(line.strip()):
                self.banner = line.strip()
            self.report.take(BOOT_MENU_PROMPT.sub("", line))
            self.outcome = self._decide(line, console_line.screen_cleared)
        return self.outcome

    def _unwrapped(self, line, ended_by_cr_lf):
        """The image ends its lines with LF alone, and the firmware writes nothing while it runs:
        inside the report a CR LF is the terminal's wrap even where the column count missed it (a
        DEBUG build's messages go straight to the serial port, past the terminal's count). Returns
        the whole line, or None while one is still coming."""
        if self.report.started and not self.report.ended:
            if ended_by_cr_lf:
                self.wrapped += line
                return None
            line, self.wrapped = self.wrapped + line, ""
        elif not self.report.started:
            # The greeting itself cut in two, its start at the end of a line the firmware began.
            before, self.wrapped = self.wrapped, line if ended_by_cr_lf else ""
            if not ended_by_cr_lf and line != GREETING and GREETING.endswith(line) and \
                    (before + line).endswith(GREETING):
                line = GREETING
        return line

    def glimpse(self, pending):
        """Takes the console's unfinished last line: a firmware that draws its setup page with cursor
        moves alone ends no line there. Returns the outcome once it is known."""
        if self.outcome is None and self.silent_manager and self.route.through_boot_manager and \
                SETUP_PAGE.search(pending):
            self.outcome = self._silently(pending)
        return self.outcome

    def finish(self, why, pending=""):
        """The console ended (QEMU stopped or the time ran out) before a verdict; pending is the
        console's unfinished last line."""
        if self.outcome is None:
            last = next((line.strip() for line in reversed(self.lines + [pending]) if line.strip()), None)
            if last is None:
                seen = ("the firmware wrote nothing to the serial console (firmware of another machine, a"
                        " firmware that needs another machine type, or one slower than --timeout)")
            elif not self.report.started:
                seen = f"no report came; the console stopped after: {last!r}"
            elif not self.report.ended:
                seen = "the report stopped after " + repr(self.report.lines[-1])
            else:
                seen = "the report came, but not what follows the image's return"
            self.outcome = Outcome(NO_VERDICT, f"{why}: {seen}")
        return self.outcome

    # What every route's console shares; the rest is the route's own decide().

    def _decide(self, line, screen_cleared):
        if EXCEPTION.search(line):
            return Outcome(NO_VERDICT, "the firmware took an exception: " + line, firmware_line=line)
        if NOTHING_TO_BOOT.match(line) and not self.report.started:
            return self.route.nothing_to_boot(line)
        if self.silent_manager and self.route.through_boot_manager and not BDS.match(line):
            return self._silently(line, screen_cleared)
        return self.route.decide(self, line)

    def _silently(self, line, screen_cleared=False):
        """A boot manager that names only the options that fail: after the report, the screen cleared
        for its setup page, or the shell's start, with no failure line before means the image returned
        without an error (a failure comes first, behind a status code line); its setup page before any
        report means it gave up on the image."""
        shell = BOOT_MENU_PROMPT.sub("", line).strip().startswith(SHELL_BANNER)
        if self.report.started and (screen_cleared or SETUP_PAGE.search(line) or shell):
            if not self.route.shows_status:
                return self.returned(None, None, None)  # nor are its failures
            return self.returned(0, None, "the boot manager, which reported no error and went on")
        if not self.report.started and (SETUP_PAGE.search(line) or shell):
            # It gave up on the image at once: what it said before (its "Not Found") decides now.
            return self.route.moved_on(self, "setup page" if SETUP_PAGE.search(line) else "UEFI shell",
                                       BOOT_MENU_PROMPT.sub("", line).strip())
        return None

    # The boot manager's words on the image's own option, as the routes' rules call them.

    def not_loaded(self, line, result):
        return Outcome(REFUSED, "the firmware would not load the image: " + line,
                       efi_status.from_text(result or "", self.status_bits), line)

    def failed_to_start(self, line, result):
        value = efi_status.from_text(result or "", self.status_bits)
        if value is None:
            return Outcome(FAILED, f"the image exited with an error the boot manager calls {result!r}", None, line)
        return self.returned(value, line, f"the boot manager's {result!r}")

    def returned(self, value, firmware_line, source):
        """The image has returned; value is its exit status, None where the route shows none."""
        report = self.report
        shown = "" if source is None else f" (from {source})"
        if self.foreign_machine is not None and not report.started and \
                value == efi_status.from_text("Unsupported", self.status_bits):
            # EDK2 loads an image of a machine it can only cross-load (x86-64 on IA32) and then refuses
            # to start it: the image never ran.
            named = volumes.PE_MACHINES.get(self.foreign_machine, "unknown")
            return Outcome(REFUSED, f"the firmware would not start the image, whose PE machine is"
                           f" 0x{self.foreign_machine:04X} ({named}), not this machine's{shown}", value, firmware_line)
        if value is not None and value != 0:
            return Outcome(FAILED, f"the image exited with {efi_status.describe(value, self.status_bits)}{shown}",
                           value, firmware_line)
        if not report.started:
            return Outcome(FAILED, "the image returned without showing a report on the console"
                           " (a shell redirection in --options?)", value, firmware_line)
        if report.misplaced is not None:
            return Outcome(FAILED, f"the report's lines are out of order at {report.misplaced!r}", value,
                           firmware_line)
        if not report.complete:
            return Outcome(FAILED, f"the report is incomplete: it ends with {report.lines[-1]!r}", value,
                           firmware_line)
        missing = [line for line in self.expect if line not in report.lines]
        if missing:
            return Outcome(FAILED, "expected report line missing: " + ", ".join(repr(m) for m in missing), value)
        if value is None:
            return Outcome(RAN, "the report is complete (this route shows no exit status)")
        return Outcome(RAN, f"the report is complete and the image exited with"
                       f" {efi_status.describe(value, self.status_bits)}{shown}", value)

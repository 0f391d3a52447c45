"""One run of a checked RunConfig: the medium laid out and the store copied in a private work
directory, QEMU started and judged, and what the run learnt kept for the next one."""
import dataclasses
import os

from boot import disk, firmware, lifetime, machine, media, pe, project, routes, secure, session, store
from boot.entry import UsageError
from boot import verdict
from boot.verdict import Judge, Outcome, Report

DEFAULT_LOG = os.path.join(project.BUILD, "console.log")
WORK_PREFIX = "hello-run-"


@dataclasses.dataclass(frozen=True)
class RunResult:
    """What one run found: its verdict, the report, and what it learnt of the firmware on the way."""
    outcome: Outcome
    report: Report
    banner: str          # the firmware's own words on which build it is, or None
    command: list        # QEMU's command line
    seconds: float       # from QEMU's start to the verdict
    log: str             # the whole console as QEMU sent it
    secure_boot: secure.SecureBoot = None  # with --secure-boot: whether the firmware enforced it
    memory: "WritableExecutable" = None    # the image's writable and executable sections, and their fate


@dataclasses.dataclass(frozen=True)
class WritableExecutable:
    """What the firmware did with an image that has writable and executable sections: a build with a
    W^X image policy in force does not start it."""
    sections: tuple
    started: bool        # the image ran (its greeting came)

    def said(self):
        names = ", ".join(self.sections)
        if self.started:
            return (f"the firmware started the image, whose section {names} is writable and executable: this build"
                    " has no W^X image policy in force")
        return (f"the firmware did not start the image, whose section {names} is writable and executable (a W^X"
                " image policy, or the reason its own line names)")


def run(config, raw_out=None):
    """Boots config; raw_out, where given, gets the console as it comes."""
    with lifetime.work_directory(WORK_PREFIX) as work:
        command, option = _command(config, work)
        # A user's disk may lack EFI/BOOT/BOOTAA64.EFI; on our own medium it is there.
        judge = Judge(config.route, config.expect, medium_has_image=config.disk is None, option=option,
                      silent_manager=config.target.silent_boot_manager, status_bits=config.target.status_bits,
                      foreign_machine=_foreign_machine(config))
        log = config.log or DEFAULT_LOG
        if config.log is None:
            os.makedirs(os.path.dirname(log), exist_ok=True)
        try:
            result = session.run(command, judge, config.timeout, log, work, raw_out=raw_out,
                                 skip_countdown=not config.keep_countdowns, columns=config.target.console_columns)
        except session.QemuRefused as refusal:
            raise UsageError(f"QEMU refused its command line: {refusal}") from None
        _learn_shell_path(config, result, os.path.join(work, "vars.fd"))
        secure = _secure_boot(config)
        return RunResult(_proven(result.outcome, secure), judge.report, judge.banner, command, result.seconds,
                         result.log, secure, _memory(config, judge))


def _foreign_machine(config):
    """The PE machine of the run's image where it is not the machine's own; None for a whole --disk,
    whose image the runner does not read, and for a file that is no PE image."""
    if config.image is None:
        return None
    with open(config.image, "rb") as file:
        found = pe.machine(file.read())
    return None if found in (None, config.target.firmware_machines[0]) else found


def _memory(config, judge):
    """Where the image has writable and executable sections, whether the firmware started it; None
    for a whole --disk, whose image the runner does not read."""
    if config.image is None:
        return None
    with open(config.image, "rb") as file:
        sections = pe.writable_executable(file.read())
    return WritableExecutable(tuple(sections), judge.report.started) if sections else None


def _secure_boot(config):
    if not config.qemu.secure_boot:
        return None
    try:
        return secure.secure_boot(config.firmware, config.vars, config.vars_drop)
    except store.StoreError as error:
        return secure.SecureBoot(False, str(error))


def _proven(outcome, secure):
    """A run under --secure-boot proves nothing where the firmware did not enforce it: not a pass."""
    if secure is None or secure.enforced or outcome.verdict != verdict.RAN:
        return outcome
    return dataclasses.replace(outcome, verdict=verdict.FAILED, cause=verdict.SECURE_BOOT_NOT_ENFORCED,
                               reason=f"the image ran, but the firmware did not enforce Secure Boot ({secure.why}):"
                                      f" --secure-boot proved nothing; {outcome.reason}")


def interactive(config):
    """The same machine and boot medium with the terminal as its console, until it powers off."""
    with lifetime.work_directory(WORK_PREFIX) as work:
        return session.interactive(_command(config, work, interactive=True)[0])


def _command(config, work, interactive=False):
    """(QEMU's command line, the number of the Boot#### that starts the image or None), with the
    medium laid out and the store copied (and written) in work."""
    target = config.target
    vars_copy = firmware.flash_copy(config.vars, os.path.join(work, "vars.fd"), target.flash_bank)
    code = None if config.unified else firmware.flash_file(config.firmware, work, "code.fd", target.flash_bank)
    route = routes.get(config.route)
    if config.disk is not None:
        medium = media.attach_disk(os.path.abspath(config.disk), config.bus)
    else:
        try:
            medium = route.medium(config.image, config.options, work, target, interactive)
        except disk.DiskError as error:
            raise UsageError(f"could not make the boot disk: {error} (./dev run installs dosfstools and mtools)") from None
    try:
        option = route.write_store(config, vars_copy, lambda: store.known_shell_path(_shell_shape(config)))
    except store.StoreError as error:
        raise UsageError(str(error)) from None
    return machine.command(config.qemu, target, code, vars_copy, medium, fast=not config.keep_countdowns), option


def _shell_shape(config):
    """What the place of the firmware's shell may depend on: the firmware, QEMU and the machine."""
    q = config.qemu
    return repr((firmware.sha256(config.firmware), os.path.realpath(machine.emulator(config.target)[0]), q.machine,
                 list(q.machine_option), q.devicetree, q.cpu, q.memory, q.smp))


def _learn_shell_path(config, result, store_copy):
    """Where the firmware names its shell by a memory range, the first run of a machine shape keeps
    the path from its store copy, and so does a shell run that met the countdown all the same: the
    boot manager drops an option whose path it cannot find, and says nothing."""
    if config.target.shell_volume is not None or config.unified or config.keep_countdowns:
        return
    shape = _shell_shape(config)
    if store.known_shell_path(shape) is None or (config.route == routes.SHELL.name and result.countdown_key):
        store.learn_shell_path(shape, store_copy)

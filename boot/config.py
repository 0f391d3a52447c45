"""The run a command line asks for, built and checked once: every fault in it is a UsageError that
names the option to change, found before anything is booted."""
import argparse
import dataclasses
import os
import re

from boot import arch as machines
from boot import firmware, machine, pe, routes, volumes
from boot.entry import UsageError, check_input, check_output
from boot.load_options import OptionsFile, load_options_of


@dataclasses.dataclass(frozen=True)
class QemuSettings:
    """The machine QEMU makes (machine.command reads these)."""
    machine: str
    cpu: str
    memory: str
    smp: int
    machine_option: tuple
    qemu: tuple
    devicetree: bool
    secure_boot: bool
    debug_log: str        # where the firmware's debug port is written, or None
    smm: bool             # the code has SMM drivers: the machine gets what they need
    small_smm_flash: bool  # and its code and store make a 2 MiB flash


@dataclasses.dataclass(frozen=True)
class RunConfig:
    """One run, as its command line asks for it and its checks found it: what to boot, on which firmware and
    machine, and where its results go."""
    target: machines.Architecture
    route: str
    image: str            # None: the checkout's image, built before the run
    disk: str             # a whole disk booted as removable media, else None
    bus: str
    options: str          # the load options as text (shell, kernel)
    load_options: bytes   # the boot option's OptionalData (boot-option route), else None
    firmware: str
    vars: str             # the store the run's copy is made from
    vars_drop: tuple      # variables left out of that copy
    unified: bool         # firmware is one file of store and code (OVMF.fd)
    qemu: QemuSettings
    timeout: float
    expect: tuple
    json: str
    raw: bool
    log: str
    keep_countdowns: bool
    interactive: bool

    @property
    def arch(self):
        return self.target.name


def check_before_packages(args):
    """The checks that need no package of the machine: ./dev makes them before it fetches any."""
    a = argparse.Namespace(**vars(args))
    _check_before_packages(a, machines.ARCHITECTURES[a.arch])


def _check_before_packages(a, target):
    # QEMU would wait for a terminal that never answers, or write one that is not there.
    if a.interactive and not (os.isatty(0) and os.isatty(1)):
        raise UsageError("--interactive makes this terminal the machine's console, and stdin or stdout is no"
                         " terminal: run it in one, or leave out --interactive for a verdict")
    if a.secure_boot and target.secure_code is None:
        raise UsageError(f"--secure-boot: Debian's {target.platform} firmware for {target.name} has no Secure Boot"
                         " build; leave out --secure-boot")
    _check_memory(a, target)


def from_args(args):
    """The RunConfig of parsed ./dev run arguments; the checks run in the order a user meets them."""
    a = argparse.Namespace(**vars(args))
    target = machines.ARCHITECTURES[a.arch]
    _check_before_packages(a, target)
    _check_machine(a, target)
    _check_medium(a, target)
    if a.firmware is None:
        a.firmware = target.secure_code if a.secure_boot else target.code
        given_firmware = False
    else:
        given_firmware = True
    load_options = load_options_of(a)
    if a.interactive and (a.json or a.expect or a.raw):
        raise UsageError("--interactive gives no verdict: leave out --json, --expect and --raw")
    unified = _check_firmware(a, target, given_firmware)
    smm, small_smm_flash = _check_smm(a, target, unified)
    vars_drop = _choose_store(a, target)
    if a.image is not None:
        # The firmware loads the whole image into the machine's RAM.
        check_input(a.image, "--image", allow_empty=a.any_file, limit=a.memory_bytes)
        _check_image(a)
    if isinstance(load_options, OptionsFile):
        load_options = load_options.read(a.vars)
    if a.debug_log is not None and target.debug_port is None:
        raise UsageError(f"--debug-log: {target.platform} has no debug port; its DEBUG builds write their messages"
                         " to the serial console, which --log keeps")
    for path, what in ((a.log, "--log"), (None if a.json == "-" else a.json, "--json"),
                       (a.debug_log, "--debug-log")):
        if path is not None:
            check_output(path, what)
    return RunConfig(
        target=target, route=a.via, image=a.image, disk=a.disk, bus=a.bus, options=a.options,
        load_options=load_options, firmware=a.firmware, vars=a.vars, vars_drop=tuple(vars_drop), unified=unified,
        qemu=QemuSettings(a.machine, a.cpu, a.memory, a.smp, tuple(a.machine_option), tuple(a.qemu), a.devicetree,
                          a.secure_boot, a.debug_log, smm, small_smm_flash),
        timeout=a.timeout, expect=tuple(a.expect), json=a.json, raw=a.raw, log=a.log,
        keep_countdowns=a.keep_countdowns, interactive=a.interactive)


def _check_machine(a, target):
    a.cpu = a.cpu or target.cpu
    a.machine = a.machine or target.machine
    if not re.fullmatch(r"[A-Za-z0-9._-]+", a.machine):
        raise UsageError(f"--machine: {a.machine!r} is not a machine type; give its options with --machine-option")
    _check_qemu_arguments(a.qemu)
    try:
        machine.emulator(target)
    except machine.EmulatorMissing as error:
        raise UsageError(str(error)) from None
    if a.devicetree and not target.leaves_out_acpi:
        able = [m.name for m in machines.ARCHITECTURES.values() if m.leaves_out_acpi]
        raise UsageError(f"--devicetree: only the {', '.join(able[:-1])} and {able[-1]} virt machines can leave out"
                         f" ACPI, not {target.name}")


def _check_medium(a, target):
    chosen = routes.get(a.via) if a.via else None
    if chosen and not chosen.available(target):
        raise UsageError(chosen.unavailable(target) + "; use --via " + routes.names(routes.available(target)))
    if a.disk is not None and chosen not in (None, routes.DISK):
        raise UsageError(f"--disk boots through the {routes.DISK.name} route; leave out --via {a.via}")
    if a.secure_boot and chosen and not chosen.secure_boot:
        signed = [route for route in routes.ROUTES.values() if route.secure_boot]
        raise UsageError(f"--secure-boot: the firmware's own shell and -kernel are not signed by your keys; use --via"
                         f" {routes.names(signed)}, not {a.via}")
    a.via = a.via or (routes.DISK if a.disk is not None else routes.DEFAULT).name
    if a.bus and not a.disk:
        raise UsageError("--bus says where --disk sits; give --disk FILE too")
    a.bus = a.bus or "virtio"
    if a.disk is not None:
        if a.image is not None:
            raise UsageError("--disk boots what the disk holds; leave out --image")
        if not os.path.exists(a.disk):
            raise UsageError(f"--disk: {a.disk} not found (./dev image writes build/hello.img)")
        check_input(a.disk, "--disk")


def _check_memory(a, target):
    size = re.fullmatch(r"([0-9]+(?:\.[0-9]+)?)([KMGTkmgt]?)", a.memory)
    if not size:
        raise UsageError(f"--memory: expected a size such as 256M or 8G, not {a.memory!r}")
    # QEMU's unit: MiB where none is given.
    a.memory_bytes = int(float(size.group(1)) * (1 << 10 * "KMGT".index((size.group(2) or "M").upper()) + 10))
    if a.memory_bytes < target.minimum_memory:
        raise UsageError(f"--memory {a.memory}: {target.platform} needs at least {target.minimum_memory >> 20}"
                         " MiB (with less, Debian's build boots nothing)")


def _check_firmware(a, target, given_firmware):
    """Whether the code is a unified file; sets a.vars to the store the run starts from."""
    try:
        unified = firmware.check_code(a.firmware, target, machines.ARCHITECTURES.values()) == "unified"
        if unified:
            # OVMF.fd: one flash device with the store in front of the code.
            if a.vars is not None:
                raise UsageError(f"--vars: {a.firmware} holds its own variable store; leave out --vars")
            a.vars = a.firmware
        else:
            if a.vars is None:
                a.vars = _store_for(a.firmware, target, a.secure_boot, given_firmware)
            firmware.check_vars(a.vars, target)
            firmware.check_pair(a.firmware, a.vars, target.flash_bank)
    except firmware.FirmwareError as error:
        raise UsageError(str(error)) from None
    return unified


def _check_smm(a, target, unified):
    """(whether the code has SMM drivers, whether its flash is of 2 MiB); refuses a machine type
    without SMM for it, where it would print nothing until the timeout."""
    if target.smm_machines is None or not volumes.has_smm(a.firmware):
        return False, False
    if not re.fullmatch(target.smm_machines, a.machine):
        # Debian 12's OVMF32 is an SMM build alone: then there is no Debian build to name.
        plain = f" ({target.code})" if os.path.isfile(target.code) and not volumes.has_smm(target.code) else ""
        raise UsageError(f"{a.firmware} is a build with SMM drivers (as OVMF's Secure Boot builds are), and QEMU has"
                         f" SMM on q35 only, not on {a.machine}: leave out --machine or give --machine q35, or pass a"
                         f" build without SMM{plain}")
    flash = os.path.getsize(a.firmware) + (0 if unified else os.path.getsize(a.vars))
    return True, flash <= 2 << 20


def _check_image(a):
    if a.any_file:
        return
    with open(a.image, "rb") as file:
        found = pe.problem(file.read())
    if found:
        raise UsageError(f"--image: {a.image} cannot be booted: {found} (--any-file hands it to the firmware"
                         " all the same)")


# QEMU arguments that would replace the runner's own firmware, store, medium or machine, and the option
# that sets each.
TAKEN_QEMU_ARGUMENTS = {"-bios": "--firmware", "-pflash": "--firmware and --vars",
                        "-kernel": f"--image with --via {routes.KERNEL.name}",
                        "-append": f"--options with --via {routes.KERNEL.name}", "-initrd": "--image", "-M": "--machine",
                        "-machine": "--machine and --machine-option"}


def _check_qemu_arguments(arguments):
    for position, argument in enumerate(arguments):
        name = "-" + argument.lstrip("-").split("=")[0] if argument.startswith("-") else None
        taken = TAKEN_QEMU_ARGUMENTS.get(name)
        following = arguments[position + 1] if position + 1 < len(arguments) else ""
        if name == "-drive" and "if=pflash" in (argument + "," + following).split(","):
            taken = "--firmware and --vars"
        if taken:
            raise UsageError(f"--qemu={argument}: the runner sets that itself; use {taken}")


def _store_for(code, target, secure_boot, given):
    """The store of the same build as the code: the *_VARS*.fd beside it, with Secure Boot the snakeoil
    store beside it, else the machine's store in the code's own package; Debian's for the machine where
    the code is Debian's or nothing of its build is found."""
    if secure_boot:
        snakeoil = machines.snakeoil_vars(code) or machines.package_vars(code, target.secure_vars)
        if snakeoil:
            return snakeoil
        if given:
            raise UsageError(f"--secure-boot: no snakeoil store (*_VARS*.snakeoil.fd) beside {code}; pass the store"
                             " with your keys as --vars (./dev enroll writes one)")
        if target.secure_vars is None:
            raise UsageError(f"--secure-boot: Debian ships no store with Secure Boot keys for {target.name}: pass"
                             f" one as --vars (./dev enroll --arch {target.name} --cert CERT writes one)")
        return target.secure_vars
    return machines.plain_vars(code, target)


def _choose_store(a, target):
    """The variables to leave out of the store's copy (the keys of a Secure Boot store taken as a plain
    formatted one); sets a.vars to the store the run starts from: the routes that write boot options
    need a formatted one."""
    route = routes.get(a.via)
    writes = route.writes_store(a.keep_countdowns)
    if writes and firmware.kind(a.vars) == "blank":
        # A blank store holds nothing the firmware would not make itself on
        # its first boot; the formatted store of the same build does, less its
        # keys, and else Debian's, where the machine's flash fixes the layout.
        formatted = machines.formatted_sibling(a.vars)
        if formatted is not None and firmware.kind(formatted) != "vars":
            formatted = None
        formatted = formatted or target.formatted_vars
        if formatted is not None:
            a.vars = formatted
            return machines.SECURE_BOOT_KEYS
        if route.needs_store:
            raise UsageError(f"{a.vars} is blank (the firmware formats it on its first boot), so no boot option"
                             " can be written into it: pass a store the firmware has formatted as --vars, or use"
                             f" --via {routes.REMOVABLE.name}")
    return ()

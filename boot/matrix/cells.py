"""The sweep's cells: what one machine's firmware owes a minimal image, each cell one run of the
runner with the verdict (and exit status) it owes; and which files the sweep boots."""
import dataclasses
import os
import re

from boot import arch as machines
from boot import secure, volumes
from boot import status

OPTIONS_TEXT = "first two words"


def ucs2(text):
    return text.encode("utf-16-le")


# The kinds of OptionalData a boot option hands the image, and the load options line the report
# shows for each: (name, the bytes, what the line shows, whether the sweep has a cell for it). The
# firmware tests boot every row.
OPTIONAL_DATA = [
    ("terminated", ucs2(OPTIONS_TEXT + "\0"), OPTIONS_TEXT, True),
    ("unterminated", ucs2(OPTIONS_TEXT), OPTIONS_TEXT, True),
    ("odd-size", ucs2("odd") + b"A", "odd", True),            # the lone last byte is not shown
    ("embedded-u0000", ucs2("ab\0cd\0"), "ab", True),         # the text stops at the first U+0000
    ("empty", b"", "<none>", True),                            # size 0
    ("first-u0000", ucs2("\0"), "", False),                   # an empty text, not <none>
]


@dataclasses.dataclass
class Cell:
    name: str                   # machine/kind/case, e.g. aarch64/route/shell
    arch: str
    arguments: list             # the runner's arguments; {fixture} names are filled in when it runs
    expected: str               # the verdict it owes
    expected_status: int = None  # and the exit status, where the route shows one
    fixtures: tuple = ()        # what must be made first: disk, foreign, dynamic-array, snakeoil, own-key
    skip: str = None            # why the firmware cannot take it, where known before it runs
    # What it gave.
    verdict: str = None
    outcome: str = "not run"    # passed, failed, skipped, not run
    reason: str = ""
    firmware_line: str = None
    seconds: float = 0.0
    result: dict = None
    console_tail: str = ""


@dataclasses.dataclass
class Firmware:
    """One machine's firmware as the sweep boots it."""
    arch: str
    code: str
    vars: str = None
    secure_code: str = None     # the Secure Boot code and its snakeoil store, None where the build has none
    secure_vars: str = None
    snakeoil: str = None        # the snakeoil key and certificate, without .key/.pem
    label: str = ""
    # Where the store of the plain cells enforces Secure Boot (Debian's .ms or .snakeoil store given
    # as --vars): what says so; its plain cells then owe the firmware's refusal of the unsigned image.
    enforcing_store: str = None
    # A store of the Secure Boot build without keys, where no snakeoil store comes with it (Debian's
    # OVMF32): the snakeoil and own-key stores are enrolled into it.
    key_template: str = None


def firmware_for(target, code=None, store=None):
    """Which files the sweep boots for the machine: Debian's, or a user's build with what lies beside it."""
    snakeoil = target.snakeoil if target.snakeoil and os.path.isfile(target.snakeoil + ".pem") else None
    if code is None:
        template = target.vars if target.secure_code and target.secure_vars is None else None
        secure = bool(target.secure_code) and os.path.isfile(target.secure_code) and \
            os.path.isfile(target.secure_vars or template)
        return Firmware(target.name, target.code, store, target.secure_code if secure else None,
                        target.secure_vars if secure else None, snakeoil,
                        "Debian 13 (fetched)" if machines.fetched(target) else "Debian (installed)",
                        key_template=template if secure else None)
    directory, name = os.path.split(code)
    stem = name[:-3] if name.endswith(".fd") else name
    stem = stem.replace(".no-secboot", "")
    secure_code = next((os.path.join(directory, candidate) for candidate in
                        (f"{stem}.secboot.fd", f"{stem}.snakeoil.fd", name)
                        if os.path.isfile(os.path.join(directory, candidate))), None)
    secure_vars = secure_code and (machines.snakeoil_vars(secure_code) or
                                   machines.package_vars(secure_code, target.secure_vars))
    # Where Debian ships no snakeoil store for the machine, the keys go into the build's own store.
    template = machines.plain_vars(secure_code, target) if secure_code and not secure_vars and \
        target.secure_code and target.secure_vars is None else None
    # Debian's layout: the snakeoil key lies in the firmware package's own folder, a sibling of the files'.
    key = os.path.join(os.path.dirname(directory), target.firmware_package, os.path.basename(target.snakeoil or ""))
    if template:
        key = target.snakeoil   # enrolled by the sweep itself: any key pair will do, Debian's among them
    return Firmware(target.name, code, store, secure_code if secure_vars or template else None, secure_vars,
                    key if target.snakeoil and os.path.isfile(key + ".pem") else None, name, key_template=template)


def enforcing_store(target, fw):
    """What says that the plain cells' store enforces Secure Boot, or None where it does not."""
    found = secure.secure_boot(fw.code, fw.vars or machines.plain_vars(fw.code, target))
    return found.why if found.enforced else None


def cells_for(target, fw):
    """The cells of one machine: what its firmware owes a minimal image."""
    plain = _plain_cells(target, fw)
    if fw.enforcing_store:
        # The unsigned image is refused on every route (the shell's cell is skipped by its cause).
        for cell in plain:
            cell.expected, cell.expected_status = "refused", None
    return plain + _secure_cells(target, fw)


def _plain_cells(target, fw):
    a = target.name
    options = ["--options", OPTIONS_TEXT]
    line = f"Load options: {OPTIONS_TEXT}"
    cells = [
        Cell(f"{a}/route/boot-option", a, ["--via", "boot-option", *options, "--expect", line], "ran", 0),
        Cell(f"{a}/route/shell", a, ["--via", "shell", *options, "--expect", f"Load options: hello.efi {OPTIONS_TEXT}"],
             "ran", 0),
        Cell(f"{a}/route/removable", a, ["--via", "removable", "--expect", "Load options: <none>"], "ran", 0),
    ]
    if target.kernel_route:
        cells.append(Cell(f"{a}/route/kernel", a, ["--via", "kernel", *options, "--expect", line], "ran"))
    for bus in ("virtio", "usb", "nvme"):
        cells.append(Cell(f"{a}/disk/{bus}", a, ["--disk", "{disk}", "--bus", bus], "ran", 0, ("disk",)))
    smm = target.smm_machines is not None and volumes.has_smm(fw.code)
    for name, arguments in target.sweep_shapes:
        machine_type = arguments[arguments.index("--machine") + 1] if "--machine" in arguments else target.machine
        skip = None if not smm or re.fullmatch(target.smm_machines, machine_type) else \
            f"this build has SMM drivers, and QEMU has SMM on {target.machine} only, not on {machine_type}"
        cells.append(Cell(f"{a}/machine/{name}", a, ["--via", "removable", *arguments], "ran", 0, skip=skip))
    for name, data, shown, in_sweep in OPTIONAL_DATA:
        if in_sweep:
            cells.append(Cell(f"{a}/options/{name}", a, ["--load-options-hex", data.hex(), "--expect",
                                                         f"Load options: {shown}"], "ran", 0))
    cells += [Cell(f"{a}/refusal/other-machine", a, ["--image", "{foreign}"], "refused", None, ("foreign",)),
              Cell(f"{a}/refusal/dynamic-array", a, ["--image", "{dynamic-array}"], "failed",
                   status.load_error(target.status_bits), ("dynamic-array",))]
    return cells


def _secure_cells(target, fw):
    a, cells = target.name, []
    without = "this firmware build has no Secure Boot (its volumes have no SecureBootConfigDxe)"
    no_secure = (f"Debian's {target.platform} has no Secure Boot build" if target.secure_code is None else
                 without if not volumes.can_enforce_secure_boot(fw.secure_code or fw.code) else
                 "this firmware build has no Secure Boot store beside it" if not fw.secure_code else None)
    snakeoil_store = ("snakeoil-store",) if fw.key_template else ()
    for keys, store_fixture in (("snakeoil", snakeoil_store), ("own-key", ("own-key",))):
        store = "{own-store}" if keys == "own-key" else "{snakeoil-store}" if fw.key_template else fw.secure_vars or ""
        secure = ["--secure-boot", "--firmware", fw.secure_code or "", "--vars", store]
        skip_signed = no_secure or (None if keys == "own-key" or fw.snakeoil else
                                    "no snakeoil key and certificate beside this firmware")
        cells += [
            Cell(f"{a}/secure/{keys}-signed", a, [*secure, "--image", f"{{{keys}-signed}}"], "ran", 0,
                 store_fixture + (keys,), skip_signed),
            Cell(f"{a}/secure/{keys}-unsigned", a, secure, "refused", None, store_fixture, no_secure),
            Cell(f"{a}/secure/{keys}-other-key", a, [*secure, "--image", "{other-signed}"], "refused", None,
                 store_fixture + ("own-key",), no_secure),
        ]
    return cells


def shard(cells, part, parts):
    """The part-th of parts: cells by name, every parts-th from the part-th; the same on every machine."""
    ordered = sorted(cells, key=lambda cell: cell.name)
    return [cell for index, cell in enumerate(ordered) if index % parts == part - 1]

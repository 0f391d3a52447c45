"""Boot options in the run's private copy of the variable store.

EDK2's boot manager starts the first active Boot#### in BootOrder and hands the
option's OptionalData to the image as its LoadOptions, byte for byte; a
Boot#### whose file path is a lone file node (a short-form path) is looked for
on every file system. So an option written into the store before the boot
starts the image at once, with exactly the load options given, and no countdown
or shell stands in between.

The variables are read and made with virt-firmware's modules (the field's tool
for EDK2 stores, python3-virt-firmware); only the private copy is ever written.
"""
import dataclasses
import os
import sys
import uuid

from boot import cache, debian, firmware

# Where ./dev unpacks Debian 13's python3-virt-firmware on a release that lacks the package.
FETCHED_MODULES = debian.Generation(13, fetched=True).file("python3-virt-firmware", "/usr/lib/python3/dist-packages")
SHELL_FILE = uuid.UUID("7c04a583-9e3e-4f1c-ad65-e05268d0b4d1")   # the UEFI shell's file in EDK2's volumes
MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, MEDIA_PIWG_FW_VOL_DP = 0x04, 0x06, 0x07
# The shell's own options: no countdown before it runs startup.nsh.
SHELL_DESCRIPTION = "UEFI shell from ./dev run"
SHELL_ARGUMENTS = "Shell.efi -delay 0"
VARIABLE_HEADER = 60   # an authenticated variable's header in the store, before its name


class StoreError(Exception):
    """The store cannot take the option; the message names the file and the fix."""


@dataclasses.dataclass
class BootOption:
    """A Boot#### variable: what the boot manager shows, what it starts, and the load options it passes."""
    description: str
    path: str              # a short-form file path, e.g. \hello.efi
    optional_data: bytes   # the image's LoadOptions; b"" for none (size 0)
    number: int = None     # Boot####, chosen when written
    file_path: bytes = None  # the EFI device path, end node included; made from path where not given

    def device_path(self):
        return self.file_path if self.file_path is not None else file_path(self.path)


def _virt_firmware():
    """virt-firmware's store and device path modules, from Debian's package or ./dev's fetched copy."""
    try:
        from virt.firmware.efi import devpath
        from virt.firmware.varstore import edk2
    except ImportError:
        if FETCHED_MODULES not in sys.path and os.path.isdir(FETCHED_MODULES):
            sys.path.append(FETCHED_MODULES)
            return _virt_firmware()
        raise StoreError("this route writes a boot option with virt-firmware's Python modules, which are missing:"
                         " run it through ./dev run, which fetches python3-virt-firmware into build/cache, or"
                         " install python3-virt-firmware and python3-cryptography") from None
    return edk2, devpath


def file_path(path):
    """A short-form file path: one file node, found on whichever file system holds it."""
    _, devpath = _virt_firmware()
    return bytes(devpath.DevicePath.filepath(path))


def firmware_file_path(volume, file):
    """Fv(volume)/FvFile(file): a file inside one of the firmware's own volumes."""
    _, devpath = _virt_firmware()
    path = devpath.DevicePath()
    for subtype, guid in ((MEDIA_PIWG_FW_VOL_DP, volume), (MEDIA_PIWG_FW_FILE_DP, file)):
        node = devpath.DevicePathElem()
        node.devtype, node.subtype, node.data = MEDIA_DEVICE_PATH, subtype, guid.bytes_le
        path.append(node)
    return bytes(path)


class Store:
    """One variable store file as virt-firmware reads it; written back by write()."""

    def __init__(self, path):
        self.path = path
        self._edk2, self._devpath = _virt_firmware()
        self._store = self.quietly(lambda: self._edk2.Edk2VarStore(path))
        self.variables = self.quietly(self._store.get_varlist)

    def quietly(self, call):
        # virt-firmware logs its findings and ends the process on a store it
        # cannot read; both become one StoreError naming the file. (Imported
        # here: a run that finds its store kept needs neither.)
        import io
        import logging
        said = io.StringIO()
        handler = logging.StreamHandler(said)
        root = logging.getLogger()
        saved = root.handlers[:], root.level
        root.handlers, root.level = [handler], logging.ERROR
        try:
            return call()
        except SystemExit:
            reason = said.getvalue().strip().splitlines()
            raise StoreError(f"virt-firmware cannot read the variable store {self.path}"
                             f" ({reason[-1] if reason else 'no EDK2 variable store found'}); pass a formatted EDK2"
                             " store (*_VARS.fd) as --vars") from None
        finally:
            root.handlers, root.level = saved

    def options(self):
        """{number: (description, file path bytes)} of the Boot#### variables."""
        from virt.firmware.efi import bootentry
        found = {}
        for name, variable in self.variables.items():
            if len(name) == 8 and name.startswith("Boot") and all(c in "0123456789ABCDEF" for c in name[4:]):
                entry = bootentry.BootEntry(data=bytes(variable.data))
                found[int(name[4:], 16)] = (str(entry.title), bytes(entry.devicepath))
        return found

    def _starting(self, file):
        """(device path bytes, its nodes) of each option, in number order, whose last node is the given
        file inside one of the firmware's volumes (FvFile)."""
        for _, (_, path) in sorted(self.options().items()):
            nodes = self._devpath.DevicePath(path)
            if (len(nodes) and nodes[-1].devtype == MEDIA_DEVICE_PATH and nodes[-1].subtype == MEDIA_PIWG_FW_FILE_DP
                    and uuid.UUID(bytes_le=bytes(nodes[-1].data[:16])) == file):
                yield path, nodes

    def firmware_file_volume(self, file):
        """The volume of an option of the firmware's own that starts the given file as Fv()/FvFile(), or None."""
        for _, nodes in self._starting(file):
            if len(nodes) == 2 and (nodes[0].devtype, nodes[0].subtype) == (MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP):
                return uuid.UUID(bytes_le=bytes(nodes[0].data[:16]))
        return None

    def firmware_file_option(self, file):
        """The device path (bytes) of an option of the firmware's own that starts the given file, in
        whatever volume form the firmware names it (Fv(), or a memory range), or None."""
        return next((path for path, _ in self._starting(file)), None)

    def delete(self, *names):
        for name in names:
            self.variables.pop(name, None)

    def add_first(self, option):
        """Adds the option under the first free Boot#### and puts it first in BootOrder."""
        taken = self.options()
        option.number = next(n for n in range(0x10000) if n not in taken)
        self.variables.set_boot_entry(option.number, option.description,
                                      self._devpath.DevicePath(option.device_path()), option.optional_data or None)
        order = self.variables.get("BootOrder") or self.variables.create("BootOrder")
        old = bytes(order.data)
        rest = [int.from_bytes(old[i:i + 2], "little") for i in range(0, len(old) - 1, 2)]
        order.set_boot_order([option.number] + [n for n in rest if n != option.number])
        self._check_room(option)
        return option.number

    def _check_room(self, option):
        room = self._store.end - self._store.start
        used = sum(len(self._edk2.Edk2VarStore.bytes_var(v)) for v in self.variables.values())
        if used > room:
            name = f"Boot{option.number:04X}"
            others = used - len(self._edk2.Edk2VarStore.bytes_var(self.variables[name]))
            fixed = VARIABLE_HEADER + 2 * (len(name) + 1) + len(bytes(self.variables[name].data)) \
                - len(option.optional_data)
            # The store pads each variable to 4 bytes, and its room is a multiple of 4: this many
            # bytes fit exactly, one more does not.
            limit = max(0, room - others - fixed)
            raise StoreError(f"load options of {len(option.optional_data)} bytes do not fit the variable store"
                             f" {self.path}: it has room for at most {limit} bytes beside its other variables")

    def write(self, destination):
        """Writes the variables into destination, a copy of this store's file; returns (offset, bytes)
        of what it wrote.

        virt-firmware lays out the variables; they go into the store's range
        of the copy, erased behind them, and nothing else of the file changes.
        """
        # The variables laid out as virt-firmware's bytes_varlist does, whose check of their room ends
        # the process as a store it cannot read would.
        blob = self.quietly(lambda: b"".join(self._store.bytes_var(item)
                                             for _, item in sorted(self.variables.items())))
        room = self._store.end - self._store.start
        if len(blob) > room:
            raise StoreError(f"the variables take {len(blob)} bytes, more than the {room} bytes of the variable"
                             f" store {self.path}")
        blob += b"\xff" * (room - len(blob))
        _write_at(destination, self._store.start, blob)
        return self._store.start, blob


def _write_at(path, offset, data):
    with open(path, "r+b") as file:
        file.seek(offset)
        file.write(data)


# What an option's store looks like depends only on the source store, the variables left out and
# the option; it is kept, so a run that repeats one skips virt-firmware's import and its reading of
# a 64 MiB store (about 0.15 s).
CACHE = cache.path("stores")
CACHE_ENTRIES = 16


def _cache_key(source, drop, option):
    writer = firmware.sha256(__file__)  # a change to how stores are written makes new entries
    return repr((writer, firmware.sha256(source), tuple(drop), option.description, option.path,
                 option.optional_data))


def _from_cache(key, destination):
    """The option's number, with the kept variables written into destination; None where none are kept."""
    kept = cache.Files(CACHE, CACHE_ENTRIES).get(key)
    try:
        head, data = kept.split(b"\n", 1)
        number, offset = (int(field) for field in head.split())
    except (AttributeError, ValueError):
        return None
    # Only a store's range of the copy, which has the store's size: never a file grown beyond it.
    if not (0 <= number <= 0xFFFF and 0 <= offset and offset + len(data) <= os.path.getsize(destination)):
        return None
    _write_at(destination, offset, data)
    return number


def _keep(key, number, offset, data):
    cache.Files(CACHE, CACHE_ENTRIES).put(key, f"{number} {offset}\n".encode() + data)


def write_first(source, destination, drop, option, from_store=None):
    """Writes the store source, less the variables in drop, with the option first in BootOrder, into
    destination (a copy of source); returns the option's number. from_store(store), where given,
    makes the option actually written from what the store holds; it is kept under option's key."""
    key = _cache_key(source, drop, option)
    number = _from_cache(key, destination)
    if number is None:
        variables = Store(source)
        variables.delete(*drop)
        number = variables.add_first(from_store(variables) if from_store else option)
        _keep(key, number, *variables.write(destination))
    option.number = number
    return number


def write_shell_first(source, destination, drop, volume, known_path=None):
    """As write_first, for the firmware's built-in shell with its countdown off. The shell's volume
    is taken from the firmware's own shell option where the store holds one, else the platform's;
    known_path, where given, is the whole device path of the shell as the firmware named it."""
    options = (SHELL_ARGUMENTS + "\0").encode("utf-16-le")
    if known_path is not None:
        return write_first(source, destination, drop,
                           BootOption(SHELL_DESCRIPTION, known_path.hex(), options, file_path=known_path))

    def in_its_volume(variables):
        found = variables.firmware_file_volume(SHELL_FILE) or volume
        return BootOption(SHELL_DESCRIPTION, None, options, file_path=firmware_file_path(found, SHELL_FILE))
    return write_first(source, destination, drop,
                       BootOption(SHELL_DESCRIPTION, f"Fv({volume})/FvFile({SHELL_FILE})", options), in_its_volume)


# The shell's device path as firmware that names it by a memory range wrote it into a run's store
# copy (RiscVVirtQemu: MemMap(...)/FvFile(shell), the range moving with the RAM size), by firmware
# and machine shape, so that a later run can start the shell without its countdown.
# HELLO_SHELL_PATHS names another file (a test's own).
def _device_path(text):
    """Whether text is the hex of a whole device path: nodes of 4 bytes or more, the last one the end node."""
    data = bytes.fromhex(text)
    at = 0
    while at + 4 <= len(data):
        length = int.from_bytes(data[at + 2:at + 4], "little")
        if length < 4 or at + length > len(data):
            return False
        if data[at:at + 2] == b"\x7f\xff":
            return at + length == len(data)
        at += length
    return False


SHELL_PATHS = cache.JsonMap(os.environ.get("HELLO_SHELL_PATHS") or cache.path("shell-paths.json"), CACHE_ENTRIES,
                            valid=lambda shape, path: isinstance(path, str) and _device_path(path))


def known_shell_path(shape):
    found = SHELL_PATHS.get(shape)
    return bytes.fromhex(found) if found else None


def learn_shell_path(shape, store_copy):
    """Keeps the shell's device path from the firmware's own option in a run's store copy, if it
    wrote one. Costs virt-firmware's import, once per firmware and machine shape."""
    try:
        path = Store(store_copy).firmware_file_option(SHELL_FILE)
    except StoreError:
        return
    if path is None:
        return
    # One that cannot be kept costs the countdown's second next time, nothing else.
    SHELL_PATHS.put(shape, path.hex())

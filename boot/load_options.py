"""The load options a command line asks for: text for the routes that take text, the exact bytes of a
boot option's OptionalData where the route writes one; each fault a UsageError naming the option."""
import dataclasses
import os

from boot import routes
from boot.entry import UsageError, check_input


def load_options_of(a):
    """The boot option's OptionalData (bytes) on the boot-option route, else None; the other routes take text."""
    route = routes.get(a.via)
    raw = a.load_options_hex is not None or a.load_options_file is not None
    if raw and not route.takes_bytes:
        given = "--load-options-hex" if a.load_options_hex is not None else "--load-options-file"
        raise UsageError(f"{given}: only a boot option passes load options as bytes; use --via {routes.DEFAULT.name}"
                         f" (the default), not {a.via}")
    if any(0xDC80 <= ord(c) <= 0xDCFF for c in a.options):
        raise UsageError("--options holds bytes that are not UTF-8 text; give exact bytes with --load-options-hex"
                         " on the boot-option route")
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in a.options):
        raise UsageError("--options must be one line of text, without control characters (give other bytes with"
                         " --load-options-hex)")
    if a.options and not route.takes_options:
        passing = [other for other in routes.ROUTES.values() if other.takes_options]
        raise UsageError(f"--options: {route.description} passes no load options; use --via {routes.names(passing)}")
    route.check_options(a.options, a.shell_parsing)
    if a.shell_parsing and not route.parses_options:
        parsing = [other for other in routes.ROUTES.values() if other.parses_options]
        raise UsageError(f"--shell-parsing: only the {routes.names(parsing)} route parses load options; add --via"
                         f" {parsing[0].name}")
    if not route.takes_bytes:
        return None
    if a.load_options_hex is not None:
        return parse_hex(a.load_options_hex)
    if a.load_options_file is not None:
        check_input(a.load_options_file, "--load-options-file", allow_empty=True)  # an empty file: none, size 0
        return OptionsFile(a.load_options_file)
    return route.load_options(a.options)


@dataclasses.dataclass(frozen=True)
class OptionsFile:
    """--load-options-file, read once the store is known: no more of it than the store could hold."""
    path: str

    def read(self, store):
        limit = os.path.getsize(store)
        check_input(self.path, "--load-options-file", allow_empty=True, limit=limit)
        try:
            with open(self.path, "rb") as file:
                data = file.read(limit + 1)
        except OSError as error:
            raise UsageError(f"--load-options-file: cannot read {self.path}: {error.strerror}") from None
        if len(data) > limit:
            raise UsageError(f"--load-options-file: {self.path} grew beyond the {limit} bytes the store can hold")
        return data


def parse_hex(text):
    """Bytes from hex digits, whitespace allowed between bytes; a UsageError names the first fault."""
    digits = []
    for position, char in enumerate(text, 1):
        if char in " \t\n":
            if len(digits) % 2:
                raise UsageError(f"--load-options-hex: a space at character {position} splits a byte; write each"
                                 " byte as two hex digits")
            continue
        if char not in "0123456789abcdefABCDEF":
            raise UsageError(f"--load-options-hex: {char!r} at character {position} is not a hex digit")
        digits.append(char)
    if len(digits) % 2:
        raise UsageError(f"--load-options-hex: an odd number of hex digits ({len(digits)}); each byte takes two")
    return bytes.fromhex("".join(digits))

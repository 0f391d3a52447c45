"""Reading the serial console: raw bytes in, clean text lines out."""
import dataclasses
import re

# CSI sequences (colours, cursor moves) and two-byte escapes; EDK2 also sends
# "ESC [=3h" (a screen mode), which the parameter class covers.
ESCAPE = re.compile(rb"\x1b(\[[0-9;?=]*[ -/]*[@-~]|[@-Z\\-_])")
# The shell's startup.nsh countdown; it ends with no line feed.
STARTUP_PROMPT = "startup.nsh or any other key to continue"


def clean(raw):
    return ESCAPE.sub(b"", raw).replace(b"\r", b"").decode("utf-8", "replace")


@dataclasses.dataclass(frozen=True)
class Line:
    """One console line, its escape codes taken out. On a console that the firmware wraps (see
    Unwrapper), cr_lf: it ended with CR LF, which the image's own lines never do, so a CR LF the
    column count missed can still be told from theirs; screen_cleared: the firmware cleared the
    screen (ESC [2J) there, which an image's output never does: the firmware took the console back."""
    text: str
    cr_lf: bool = False
    screen_cleared: bool = False


# Where the unwrapper saw the screen cleared, in the bytes it hands on: the line ends there.
_CLEARED = b"\f"


class Unwrapper:
    """Takes out the line breaks that a firmware's terminal inserts at its last column.

    EDK2's terminal keeps a cursor column: a printed character moves it on, CR
    and cursor positioning set it, LF leaves it. When a character reaches the
    last column, the terminal sends CR LF of its own. An image that ends its
    lines with LF alone is therefore wrapped wherever the count reaches the
    width, mid-word and across its own lines. This follows the same count over
    the bytes as they come and drops exactly those CR LF pairs."""

    def __init__(self, columns):
        self.columns = columns
        self.column = 0
        self.escape = None   # the escape sequence read so far, or None
        self.wrap = ""       # "due": the last column was reached; "cr": its CR has come

    def feed(self, chunk):
        out = bytearray()
        for byte in chunk:
            if self.wrap == "cr":
                self.wrap = ""
                if byte == 0x0A:
                    continue  # the terminal's own CR LF: dropped
                out.append(0x0D)  # a CR of the output's own after all
            elif self.wrap == "due":
                if 0x80 <= byte < 0xC0:
                    out.append(byte)  # the rest of the character that reached the last column
                    continue
                self.wrap = ""
                if byte == 0x0D:
                    self.wrap = "cr"  # held back until the LF shows whose it is
                    continue
            out.append(byte)
            if self.escape is not None:
                self._escape(byte, out)
            elif byte == 0x1B:
                self.escape = bytearray()
            elif byte == 0x0D:
                self.column = 0
            elif byte == 0x08:
                self.column = max(0, self.column - 1)
            elif byte >= 0x20 and byte != 0x7F and not 0x80 <= byte < 0xC0:  # UTF-8: one column per character
                self.column += 1
                if self.column >= self.columns:
                    self.column, self.wrap = 0, "due"
        return bytes(out)

    def _escape(self, byte, out):
        sequence = self.escape
        sequence.append(byte)
        if len(sequence) == 1 and byte != ord("["):
            self.escape = None  # a two-byte escape
            return
        if len(sequence) == 1 or not 0x40 <= byte <= 0x7E:
            return
        self.escape = None
        numbers = [int(n) if n.isdigit() else 0 for n in bytes(sequence[1:-1]).decode("ascii", "replace")
                   .lstrip("?=").split(";")]
        final = chr(byte)
        if final == "J" and numbers[0] == 2:
            out += _CLEARED + b"\n"  # told as a line of its own end, whatever follows
        elif final in "Hf":
            self.column = max((numbers[1] if len(numbers) > 1 else 1) - 1, 0)
        elif final == "D":
            self.column = max(self.column - max(numbers[0], 1), 0)
        elif final == "C":
            self.column += max(numbers[0], 1)


def as_shown(data, columns=0):
    """The console's text as its terminal showed it: the firmware's own wraps taken out where it wraps
    (columns), a CR's return to the line's start written over what the line held, escape codes gone."""
    if columns:
        data = Unwrapper(columns).feed(data)
    lines = []
    for raw in data.split(b"\n"):
        shown = ""
        for part in ESCAPE.sub(b"", raw).replace(_CLEARED, b"").decode("utf-8", "replace").split("\r"):
            shown = part + shown[len(part):]
        lines.append(shown)
    return "\n".join(lines)


class Console:
    """Splits the console into Lines; the unfinished last line stays readable
    for prompts that wait for a key. columns: the width at which the firmware
    wraps its console (0: it does not)."""

    def __init__(self, columns=0):
        self._pending = b""
        self._unwrapper = Unwrapper(columns) if columns else None

    def feed(self, chunk):
        """The complete lines that the chunk finishes."""
        if self._unwrapper is not None:
            chunk = self._unwrapper.feed(chunk)
        self._pending += chunk
        *complete, self._pending = self._pending.split(b"\n")
        if self._unwrapper is None:
            return [Line(clean(raw)) for raw in complete]
        return [Line(clean(raw.removesuffix(_CLEARED)), cr_lf=raw.endswith(b"\r"),
                     screen_cleared=raw.endswith(_CLEARED)) for raw in complete]

    def flush(self):
        """The unfinished last line, once the console has ended."""
        rest, self._pending = self._pending, b""
        return [Line(clean(rest))] if rest.strip() else []

    @property
    def pending(self):
        return clean(self._pending)

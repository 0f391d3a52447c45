"""Reading the serial console: raw bytes in, clean text lines out."""
import re

# CSI sequences (colours, cursor moves) and two-byte escapes; EDK2 also sends
# "ESC [=3h" (a screen mode), which the parameter class covers.
ESCAPE = re.compile(rb"\x1b(\[[0-9;?=]*[ -/]*[@-~]|[@-Z\\-_])")
# The shell's startup.nsh countdown; it ends with no line feed.
STARTUP_PROMPT = "startup.nsh or any other key to continue"


def clean(raw):
    return ESCAPE.sub(b"", raw).replace(b"\r", b"").decode("utf-8", "replace")


class Console:
    """Splits the console into lines; the unfinished last line stays readable
    for prompts that wait for a key."""

    def __init__(self):
        self._pending = b""

    def feed(self, chunk):
        """The complete lines that the chunk finishes."""
        self._pending += chunk
        *complete, self._pending = self._pending.split(b"\n")
        return [clean(raw) for raw in complete]

    def flush(self):
        """The unfinished last line, once the console has ended."""
        rest, self._pending = self._pending, b""
        return [clean(rest)] if rest.strip() else []

    @property
    def pending(self):
        return clean(self._pending)

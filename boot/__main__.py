import os
import signal
import sys

# Ctrl-C from the first instant, also where the caller ignored it: before the
# imports, which take a while. (./dev starts Python with the signal blocked, so
# that one during Python's own start waits for main to take it.)
signal.signal(signal.SIGINT, signal.default_int_handler)
try:
    from boot.cli import main
except KeyboardInterrupt:
    print("./dev run: interrupted", file=sys.stderr)
    sys.stderr.flush()
    # Not sys.exit: Ctrl-C inside code Python ran through exec (a dataclass's methods being made)
    # would have the interpreter end itself by SIGINT after all, instead of with 130.
    os._exit(130)

from boot import entry  # noqa: E402

entry.exit(main())

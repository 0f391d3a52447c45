import os
import signal
import sys

# Ctrl-C from the first instant, also where the caller ignored it: before the
# imports, which take a while. (./dev starts Python with the signal blocked, so
# that one during Python's own start waits for main to take it.)
signal.signal(signal.SIGINT, signal.default_int_handler)


def _begin_build(argv):
    """The checkout's image, where the run boots it, begun before the runner's modules are imported,
    which take as long as ninja's look at the build tree; the run finishes it, or ends it. A command
    line read wrongly here costs time, nothing else: the run builds what its parsed options name."""
    if any(word in ("-h", "--help", "--check-only", "--image", "--disk") or word.startswith(("--image=", "--disk="))
           for word in argv):
        return
    from boot import arch, project
    name = arch.DEFAULT.name
    for word, following in zip(argv, argv[1:] + [None]):
        if word == "--arch" and following is not None:
            name = following
        elif word.startswith("--arch="):
            name = word[len("--arch="):]
    if name in arch.ARCHITECTURES:
        project.begin_default_image(arch.ARCHITECTURES[name])


try:
    _begin_build(sys.argv[1:])
    from boot.cli import main
except KeyboardInterrupt:
    from boot import project
    project.end_begun()
    print("./dev run: interrupted", file=sys.stderr)
    sys.stderr.flush()
    # Not sys.exit: Ctrl-C inside code Python ran through exec (a dataclass's methods being made)
    # would have the interpreter end itself by SIGINT after all, instead of with 130.
    os._exit(130)

from boot import entry, project  # noqa: E402

try:
    code = main()
finally:
    project.end_begun()
entry.exit(code)

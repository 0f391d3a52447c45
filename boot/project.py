"""The checkout the runner lives in, and the build of a machine's default image."""
import os
import shutil
import subprocess
import sys

from boot import lifetime

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")


class BuildError(Exception):
    pass


# The default image's build where it was begun before the runner's modules were imported: (its
# build target, its Popen), or None.
_begun = None


def _ninja(target):
    """The build of the machine's default image as ninja itself, where ./dev's lock is held, its
    packages are checked and a build tree is there (ninja configures again by itself when a
    CMakeLists.txt changed, and spares a second bash and cmake); else None."""
    ninja = shutil.which("ninja")
    if (os.environ.get("HELLO_DEV_LOCK") == BUILD and os.environ.get("HELLO_DEV_BUILD_READY") and ninja
            and os.path.isfile(os.path.join(BUILD, "build.ninja"))):
        return [ninja, "-C", BUILD, target.build_target]
    return None


def _command(target):
    return _ninja(target) or [os.path.join(ROOT, "dev"), "build", "--quiet", "--arch", target.name]


def _start(command):
    # The build is a process group of its own (bash, cmake, ninja, the compilers): it ends with
    # the runner, whatever ends the runner, and does not write build/ after the lock is let go.
    return lifetime.start(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def begin_default_image(target):
    """Begins the build of the machine's default image where ninja makes it (under ./dev), for
    build_default_image to finish: ninja's look at the build tree then takes place while the runner
    imports its modules and checks its command line. end_begun ends it where the run never asks."""
    global _begun
    command = _ninja(target)
    if _begun is None and command is not None:
        _begun = (target.build_target, _start(command))


def end_begun():
    """Ends a build that begin_default_image began and build_default_image never took, with its group."""
    global _begun
    begun, _begun = _begun, None
    if begun is not None and begun[1].returncode is None:
        lifetime.end_group(begun[1], grace=5)


def build_default_image(target):
    """The machine's default image, built quietly (the build's output only when it fails); a build of
    it that begin_default_image began is the one finished."""
    global _begun
    if _begun is not None and _begun[0] != target.build_target:
        end_begun()
    build = _begun[1] if _begun is not None else _start(_command(target))
    _begun = None
    try:
        said, _ = build.communicate()
    finally:
        if build.returncode is None:
            lifetime.end_group(build, grace=5)
    image = target.image
    if build.returncode != 0:
        sys.stderr.write(said)
        raise BuildError(f"could not build {os.path.relpath(image, ROOT)} (see above); fix the build or pass --image FILE")
    return image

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


def build_default_image(target):
    """The machine's default image through ./dev build, quietly; the build's output only when it fails.
    Under ./dev's lock, with its packages checked and a build tree there, that is ninja itself: it
    configures again by itself when a CMakeLists.txt changed, and spares a second bash and cmake."""
    command = [os.path.join(ROOT, "dev"), "build", "--quiet", "--arch", target.name]
    ninja = shutil.which("ninja")
    if (os.environ.get("HELLO_DEV_LOCK") == BUILD and os.environ.get("HELLO_DEV_BUILD_READY") and ninja
            and os.path.isfile(os.path.join(BUILD, "build.ninja"))):
        command = [ninja, "-C", BUILD, target.build_target]
    # The build is a process group of its own (bash, cmake, ninja, the compilers): it ends with
    # the runner, whatever ends the runner, and does not write build/ after the lock is let go.
    build = lifetime.start(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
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

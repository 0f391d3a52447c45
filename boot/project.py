"""The checkout the runner lives in, and its default image."""
import os
import subprocess
import sys

from boot import lifetime

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
DEFAULT_IMAGES = {"aarch64": os.path.join(BUILD, "hello.efi"), "x86_64": os.path.join(BUILD, "x86_64", "hello.efi")}


class BuildError(Exception):
    pass


def build_default_image(arch="aarch64"):
    """The machine's default image through ./dev build, quietly; the build's output only when it fails."""
    # The build is a process group of its own (bash, cmake, ninja, the compilers): it ends with
    # the runner, whatever ends the runner, and does not write build/ after the lock is let go.
    build = subprocess.Popen([os.path.join(ROOT, "dev"), "build", "--quiet", "--arch", arch],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **lifetime.child())
    try:
        said, _ = build.communicate()
    finally:
        if build.returncode is None:
            lifetime.end_group(build, grace=5)
    image = DEFAULT_IMAGES[arch]
    if build.returncode != 0:
        sys.stderr.write(said)
        raise BuildError(f"could not build {os.path.relpath(image, ROOT)} (see above); fix the build or pass --image FILE")
    return image

"""The checkout the runner lives in, and its default image."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
DEFAULT_IMAGE = os.path.join(BUILD, "hello.efi")


class BuildError(Exception):
    pass


def build_default_image():
    """build/hello.efi through ./dev build, quietly; the build's output only when it fails."""
    result = subprocess.run([os.path.join(ROOT, "dev"), "build", "--quiet"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stdout)
        raise BuildError("could not build build/hello.efi (see above); fix the build or pass --image FILE")
    return DEFAULT_IMAGE

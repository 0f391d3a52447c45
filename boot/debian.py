"""Debian's EDK2 for QEMU, one generation per release: Debian 12's (2022.11: OVMF in 2 MiB and 4 MiB
builds, a blank AAVMF store that the firmware formats on its first boot, a shell in every AAVMF build)
and Debian 13's (2025.02: a unified 4 MiB OVMF.fd, formatted stores, AAVMF with and without Secure
Boot, the Secure Boot build without a shell, RiscVVirtQemu). The machine's own generation is the
installed one; ./dev fetches the other one's qemu-efi-aarch64, ovmf, ovmf-ia32 and qemu-efi-arm into the build cache,
keyed by suite, so that both are compared from either release (Debian 12's ovmf-ia32 has only an SMM
Secure Boot build; Debian 13's adds one without SMM).

  python3 -m boot.debian other     prints the other generation's suite and release, e.g. "trixie 13"
"""
import dataclasses
import os
import sys

from boot import cache

SUITES = {12: "bookworm", 13: "trixie"}


def release(os_release="/etc/os-release"):
    """The Debian release the machine runs (VERSION_ID), or None (another system, or testing)."""
    try:
        with open(os_release) as file:
            fields = dict(line.rstrip("\n").split("=", 1) for line in file if "=" in line)
        return int(fields.get("VERSION_ID", "").strip('"'))
    except (OSError, ValueError):
        return None


def installed_generation(debian_release):
    """The generation a release installs: a release after Debian 13 carries 13's or a later one; off
    Debian (None), none is installed and both come from the build cache."""
    if debian_release is None:
        return None
    return 12 if debian_release <= 12 else 13


INSTALLED = installed_generation(release())


@dataclasses.dataclass(frozen=True)
class Generation:
    """One generation of Debian's EDK2 for QEMU: the release that ships it, and whether it was fetched
    into the build cache (a release not installed here)."""
    release: int
    fetched: bool

    @property
    def suite(self):
        return SUITES[self.release]

    @property
    def label(self):
        return f"Debian {self.release} ({'fetched' if self.fetched else 'installed'})"

    def file(self, package, path):
        """Where PACKAGE's file PATH (as the package installs it, /usr/share/...) is in this generation."""
        if not self.fetched:
            return path
        return os.path.join(cache.ROOT, self.suite, package, path.lstrip("/"))

    def present(self, package):
        """Whether PACKAGE of this generation is here: installed, or fetched whole."""
        if not self.fetched:
            return os.path.isfile(os.path.join("/var/lib/dpkg/info", package + ".list"))
        return os.path.isfile(os.path.join(cache.ROOT, self.suite, package, ".unpacked"))


def generation(release):
    return Generation(release, fetched=release != INSTALLED)


def other():
    """The generation ./dev fetches for comparison: Debian 13's on Debian 12, else Debian 12's."""
    return generation(13 if INSTALLED == 12 else 12)


def main(argv):
    if argv != ["other"]:
        print(__doc__.strip(), file=sys.stdout if argv in (["-h"], ["--help"]) else sys.stderr)
        return 0 if argv in (["-h"], ["--help"]) else 2
    print(other().suite, other().release)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

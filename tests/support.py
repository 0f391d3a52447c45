"""What the runner's tests share: the checkout, stand-in QEMUs, and one way to drive the runner
through its real entry (python3 -m boot, or one of its commands' modules)."""
import os
import sys
import time

from boot import arch, debian, firmware

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMAGES = {name: target.image for name, target in arch.ARCHITECTURES.items()}


def stand_in_qemu(directory, body, names=("qemu-system-aarch64", "qemu-system-x86_64")):
    """Writes, for each QEMU named, a shell script of body in directory (made if need be), one shell
    process as QEMU is one process; returns directory, to go first on the PATH."""
    os.makedirs(directory, exist_ok=True)
    for name in names:
        path = os.path.join(directory, name)
        with open(path, "w") as script:
            script.write(f"#!/bin/sh\n{body}\n")
        os.chmod(path, 0o755)
    return directory


def environment(first_on_path=None, **variables):
    """The environment a run of the runner gets: this checkout's modules, and first_on_path (a
    stand-in's directory) in front of the PATH."""
    env = dict(os.environ, PYTHONPATH=ROOT, **variables)
    if first_on_path is not None:
        env["PATH"] = first_on_path + os.pathsep + os.environ["PATH"]
    return env


# A time limit for a real boot far beyond any boot's, even on a loaded machine: every exit code but 4
# is then the runner's own decision on what the firmware said, never the limit running out.
LIMIT = "120"


def wait_until(condition, limit=float(LIMIT)):
    """Polls condition until it holds or limit seconds have passed; whether it held. The limit is only
    for a test that has already failed: a loaded machine may take long, and nothing waits longer than
    the condition needs."""
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def runner(*arguments, module="boot"):
    """The command line of one run of the runner (module boot.matrix: of the sweep)."""
    return [sys.executable, "-m", module, *arguments]


# Each OVMF machine's build without SMM in Debian 13's packages: its package, code and store.
QUICK_OVMF = {"x86_64": ("ovmf", arch.X86_64.code, arch.X86_64.vars),
              "ia32": ("ovmf-ia32", "/usr/share/OVMF/OVMF32_CODE_4M.fd", arch.IA32.vars)}


def quick_cpu(machine):
    """The runner's --cpu for a test not about the machine's CPU model: on x86-64 QEMU's default
    model with 1 GiB pages, with which OVMF maps the address space in a 512th of the page tables and
    reaches the boot manager in three quarters of the time; elsewhere nothing."""
    return ["--cpu", f"{arch.X86_64.cpu},+pdpe1gb"] if machine == "x86_64" else []


def quick_ovmf(secure_boot=False, machine="x86_64"):
    """The generation of Debian's OVMF (machine x86_64 or ia32) that tests not about Debian 12's boot,
    and the runner's arguments for it: Debian 13's, which reaches its first console byte in half the
    time of Debian 12's (whose OVMF32 is its SMM build alone), where it is here (installed: then the
    runner's default, no arguments; or fetched by ./dev test), else the installed default. With
    secure_boot, its Secure Boot build's code alone: the test brings the store."""
    package, code, store = QUICK_OVMF[machine]
    quick = debian.generation(13)
    if not quick.fetched:
        return quick, []
    if not quick.present(package):
        return debian.generation(debian.INSTALLED or 12), []
    if secure_boot:
        return quick, ["--firmware", quick.file(package, arch.ARCHITECTURES[machine].secure_code)]
    return quick, ["--firmware", quick.file(package, code), "--vars", quick.file(package, store)]


def unreadable_store(path):
    """Writes at path a store by its volume header whose variables virt-firmware cannot read; returns path."""
    header = bytearray(4096)
    header[16:32] = firmware.NV_DATA_GUID.bytes_le
    header[32:40] = (1 << 18).to_bytes(8, "little")
    header[40:44] = b"_FVH"
    header[48:50] = (72).to_bytes(2, "little")
    with open(path, "wb") as file:
        file.write(bytes(header) + b"\x5a" * (1 << 18))
    return path

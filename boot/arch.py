"""The machines the runner boots, one record each: everything the runner and the sweep know that
differs between them (its build, QEMU, Debian's firmware and stores, the routes it takes, the shapes
the sweep boots, the Debian packages ./dev installs for it). A new machine is one record here,
startup/<arch>/ and its code-check rules. ./dev reads the fields it uses (boot/machines.py) from this
file with awk, before python3 may be installed: they are written as literals."""
import dataclasses
import os
import uuid

from boot import cache, debian, project


@dataclasses.dataclass(frozen=True)
class Architecture:
    """One machine: everything that differs between the machines the runner boots."""
    name: str
    qemu: str                 # the system emulator
    qemu_package: str
    machine: str              # QEMU machine type
    cpu: str                  # default CPU model
    firmware_package: str
    code: str                 # Debian's firmware code, its blank or formatted store
    vars: str
    secure_code: str          # Secure Boot: code, and a store with Debian's snakeoil keys enrolled
    secure_vars: str
    snakeoil: str             # Debian's snakeoil test key and certificate, without .key/.pem
    flash_bank: int           # bytes each flash file must fill, 0 where the files go in as they are
    removable: tuple          # the removable-media default boot path
    # What a build with SMM drivers needs (OVMF's Secure Boot builds keep their variables in SMM):
    # the machine types that have SMM, the machine's options and QEMU's arguments; and where its code
    # and store make a 2 MiB flash (Debian 12's OVMF_CODE.secboot.fd), which prints nothing and
    # halts with S3 on, the arguments that turn S3 off.
    smm_machines: str = None    # a regular expression of machine types, None: no SMM builds
    smm_machine: tuple = ()
    smm_qemu: tuple = ()
    smm_small_flash_qemu: tuple = ()
    kernel_route: bool = True   # QEMU's -kernel hands the firmware a PE image
    # A formatted store to write boot options into where the store is blank
    # and none is beside it; its Secure Boot keys are left out.
    formatted_vars: str = None
    # The firmware volume that holds the built-in UEFI shell in EDK2's
    # platform for this machine (ArmVirtQemu's, OVMF's DXE volume).
    shell_volume: uuid.UUID = None
    quiet_qemu: tuple = ()      # QEMU arguments that shorten the firmware's start
    # The I/O port where a DEBUG build of its firmware writes its messages, apart from the serial
    # console (None: its DEBUG builds write to the serial console itself).
    debug_port: int = None
    # What its firmware is called, and the PE machines of the images in its volumes: its own first,
    # which every build for it has (then OVMF's 32-bit start-up code).
    platform: str = ""
    code_names: str = ""
    vars_names: str = ""
    firmware_machines: tuple = ()
    # The lowest QEMU version that boots the firmware as Debian documents it, and where
    # ./dev puts a build of that QEMU when the installed one is older (None: any QEMU).
    qemu_minimum: tuple = None
    qemu_fetched: str = None    # under the build cache
    # What ./dev fetches into that tree: QEMU's package first, then the packages of its own that it
    # needs beside it; the libraries it links come from this release.
    qemu_fetched_packages: tuple = ()
    # The Debian suite its firmware package is fetched from where this release has none (None: every
    # release has it).
    firmware_fetched: str = None
    # The code files of its firmware package, the first that a generation has is its build there
    # (empty: the code alone).
    generation_codes: tuple = ()
    gcc_packages: tuple = ()    # what ./dev build --toolchain gcc needs for it
    # The formatted store that ./dev enroll puts keys into where it is given no --template (None: its
    # firmware has no Secure Boot build).
    enroll_vars: str = None
    # The package of the stores it borrows from another machine's firmware, where not its own.
    store_package: str = None
    console_columns: int = 0    # the firmware wraps its console lines at this width (0: never)
    # Its boot manager names only the options that fail (a RELEASE build: no "BdsDxe: loading" or
    # "starting" lines): a return without an error shows as the firmware clearing the screen for
    # its setup page.
    silent_boot_manager: bool = False
    minimum_memory: int = 0     # bytes of RAM below which Debian's firmware boots nothing
    build_target: str = ""      # the build's target of the Clang image
    build_dir: str = ""         # where under build/ it lies, as hello.efi
    leaves_out_acpi: bool = True  # the machine can boot with acpi=off, for --devicetree
    # The machine shapes the sweep boots: (name, the runner's arguments).
    sweep_shapes: tuple = ()
    status_bits: int = 64       # EFI_STATUS is a UINTN: its width, whose high bit marks an error

    @property
    def image(self):
        """The image the build makes for the machine with Clang."""
        return os.path.join(project.BUILD, self.build_dir, "hello.efi")


AARCH64 = Architecture(
    name="aarch64", qemu="qemu-system-aarch64", qemu_package="qemu-system-arm", machine="virt",
    cpu="cortex-a57", firmware_package="qemu-efi-aarch64",
    code="/usr/share/AAVMF/AAVMF_CODE.fd", vars="/usr/share/AAVMF/AAVMF_VARS.fd",
    # The same code; the store holds the snakeoil PK, KEK and db and has Secure Boot on.
    secure_code="/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd", secure_vars="/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd",
    snakeoil="/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil",
    # QEMU's virt machine has two 64 MiB flash banks and takes only files of exactly that size.
    flash_bank=64 << 20, removable=("EFI", "BOOT", "BOOTAA64.EFI"),
    # Debian's blank AAVMF_VARS.fd is formatted by the firmware on its first
    # boot; the snakeoil store is formatted, and without its keys it is a
    # plain store with Secure Boot off.
    formatted_vars="/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd", enroll_vars="/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd",
    shell_volume=uuid.UUID("64074afe-340a-4be6-94ba-91b5b4d0f71e"),
    platform="ArmVirtQemu", code_names="QEMU_EFI.fd or *_CODE.fd", vars_names="QEMU_VARS.fd or *_VARS.fd",
    firmware_machines=(0xAA64,), build_target="hello",
    gcc_packages=("g++-aarch64-linux-gnu", "binutils-aarch64-linux-gnu"),
    # With 96 MiB, AAVMF takes a synchronous exception before its boot manager.
    minimum_memory=128 << 20,
    sweep_shapes=(("el2-max-smp4-5g", ("--cpu", "max", "--smp", "4", "--memory", "5G",
                                       "--machine-option", "virtualization=on")),
                  ("cortex-a53-gicv3", ("--cpu", "cortex-a53", "--machine-option", "gic-version=3")),
                  ("devicetree", ("--devicetree", "--expect", "Have device tree"))))

X86_64 = Architecture(
    name="x86_64", qemu="qemu-system-x86_64", qemu_package="qemu-system-x86", machine="q35", cpu="qemu64",
    firmware_package="ovmf",
    code="/usr/share/OVMF/OVMF_CODE_4M.fd", vars="/usr/share/OVMF/OVMF_VARS_4M.fd",
    secure_code="/usr/share/OVMF/OVMF_CODE_4M.secboot.fd", secure_vars="/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd",
    snakeoil="/usr/share/ovmf/PkKek-1-snakeoil",
    # q35 maps the flash files below 4 GiB at their own size.
    flash_bank=0, removable=("EFI", "BOOT", "BOOTX64.EFI"),
    # An SMM build keeps its variables safe in SMM, behind a flash that only SMM may write.
    smm_machines=r"q35|pc-q35-[0-9.]+", smm_machine=("smm=on",),
    smm_qemu=("-global", "driver=cfi.pflash01,property=secure,value=on"),
    smm_small_flash_qemu=("-global", "ICH9-LPC.disable_s3=1"),
    # QEMU's x86 -kernel loader takes only a Linux kernel's boot protocol.
    kernel_route=False,
    shell_volume=uuid.UUID("7cb8bdc9-f8eb-4f34-aaea-3ee4af6516a1"),
    # No display: OVMF then sets up no graphics console.
    quiet_qemu=("-vga", "none"),
    debug_port=0x402,
    platform="OVMF", code_names="OVMF_CODE*.fd", vars_names="OVMF_VARS*.fd", firmware_machines=(0x8664, 0x014C),
    build_target="hello-x86_64", build_dir="x86_64", leaves_out_acpi=False, gcc_packages=("g++", "binutils"),
    enroll_vars="/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd",
    # With 40 MiB, OVMF finds no boot device; with 32 MiB it takes a general protection fault.
    minimum_memory=48 << 20,
    sweep_shapes=(("i440fx", ("--machine", "pc")), ("max-5g", ("--cpu", "max", "--memory", "5G"))))

# Debian 13 has EDK2 for RISC-V and a QEMU that boots it; Debian 12 has neither: ./dev fetches
# Debian 13's firmware and the backports' QEMU (with its data files and OpenSBI, in one tree so
# that QEMU's own link to OpenSBI resolves) into the build cache.
_CACHE = cache.ROOT
_RISCV_FIRMWARE = "/usr/share/qemu-efi-riscv64"
if not os.path.isdir(_RISCV_FIRMWARE):
    _RISCV_FIRMWARE = debian.generation(13).file("qemu-efi-riscv64", _RISCV_FIRMWARE)

RISCV64 = Architecture(
    name="riscv64", qemu="qemu-system-riscv64", qemu_package="qemu-system-riscv", machine="virt", cpu="rv64",
    firmware_package="qemu-efi-riscv64",
    code=os.path.join(_RISCV_FIRMWARE, "RISCV_VIRT_CODE.fd"), vars=os.path.join(_RISCV_FIRMWARE, "RISCV_VIRT_VARS.fd"),
    # No Secure Boot build, and no snakeoil store.
    secure_code=None, secure_vars=None, snakeoil=None,
    # QEMU's virt machine has two 32 MiB flash banks and takes only files of exactly that size.
    flash_bank=32 << 20, removable=("EFI", "BOOT", "BOOTRISCV64.EFI"),
    # The shell's volume is named by its memory range, which moves with the RAM size: the shell
    # route leaves the boot order to the firmware and presses a key for the startup.nsh countdown.
    shell_volume=None,
    platform="RiscVVirtQemu", code_names="RISCV_VIRT_CODE.fd", vars_names="RISCV_VIRT_VARS.fd",
    firmware_machines=(0x5064,),
    # QEMU 7.2 starts a pflash firmware in M-mode, without OpenSBI.
    qemu_minimum=(8, 0), qemu_fetched="backports/qemu-riscv",
    qemu_fetched_packages=("qemu-system-riscv", "qemu-system-data", "opensbi"), firmware_fetched="trixie",
    console_columns=80, silent_boot_manager=True, minimum_memory=64 << 20,
    build_target="hello-riscv64", build_dir="riscv64",
    gcc_packages=("g++-riscv64-linux-gnu", "binutils-riscv64-linux-gnu"),
    # The firmware needs at least 64 MiB: with 48 MiB it prints nothing after OpenSBI.
    sweep_shapes=(("max-smp4-5g", ("--cpu", "max", "--smp", "4", "--memory", "5G")), ("64m", ("--memory", "64M")),
                  ("devicetree", ("--devicetree", "--expect", "Have device tree"))))

# Debian 12's ovmf-ia32 has the Secure Boot build alone (SMM drivers: q35 with SMM); Debian 13's adds
# a build without SMM or Secure Boot, the machine's default there. Neither ships a snakeoil store:
# the blank-keyed store takes keys through ./dev enroll.
_OVMF32 = "/usr/share/OVMF/OVMF32_CODE_4M.fd"
_OVMF32_SECURE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"

IA32 = Architecture(
    name="ia32", qemu="qemu-system-i386", qemu_package="qemu-system-x86", machine="q35", cpu="qemu32",
    firmware_package="ovmf-ia32",
    code=_OVMF32 if os.path.isfile(_OVMF32) else _OVMF32_SECURE, vars="/usr/share/OVMF/OVMF32_VARS_4M.fd",
    secure_code=_OVMF32_SECURE, secure_vars=None,
    # Debian 12's OVMF32 is its Secure Boot build alone.
    generation_codes=(_OVMF32, _OVMF32_SECURE),
    # OVMF's snakeoil key (the ovmf package's), which no Debian store of this machine holds.
    snakeoil="/usr/share/ovmf/PkKek-1-snakeoil",
    flash_bank=0, removable=("EFI", "BOOT", "BOOTIA32.EFI"),
    smm_machines=X86_64.smm_machines, smm_machine=X86_64.smm_machine, smm_qemu=X86_64.smm_qemu,
    smm_small_flash_qemu=X86_64.smm_small_flash_qemu,
    kernel_route=False, shell_volume=X86_64.shell_volume, quiet_qemu=X86_64.quiet_qemu, debug_port=0x402,
    platform="OVMF", code_names="OVMF_CODE*.fd or OVMF32_CODE*.fd", vars_names="OVMF_VARS*.fd or OVMF32_VARS*.fd",
    firmware_machines=(0x014C,), build_target="hello-ia32", build_dir="ia32", leaves_out_acpi=False,
    gcc_packages=("g++-i686-linux-gnu", "binutils-i686-linux-gnu"),
    # Debian ships no store with keys for it: its blank-keyed store takes them.
    enroll_vars="/usr/share/OVMF/OVMF32_VARS_4M.fd",
    minimum_memory=48 << 20, status_bits=32,
    sweep_shapes=(("i440fx", ("--machine", "pc")), ("max-smp4-3g", ("--cpu", "max", "--smp", "4", "--memory", "3G"))))

ARM = Architecture(
    name="arm", qemu="qemu-system-arm", qemu_package="qemu-system-arm", machine="virt", cpu="cortex-a15",
    firmware_package="qemu-efi-arm",
    code="/usr/share/AAVMF/AAVMF32_CODE.fd", vars="/usr/share/AAVMF/AAVMF32_VARS.fd",
    # ArmVirtQemu lays out its variable volume alike for both Arm machines: AArch64's snakeoil store
    # serves this one too. Debian 12's one build enforces Secure Boot with it; Debian 13's has no
    # Secure Boot.
    secure_code="/usr/share/AAVMF/AAVMF32_CODE.fd", secure_vars=AARCH64.secure_vars, snakeoil=AARCH64.snakeoil,
    flash_bank=64 << 20, removable=("EFI", "BOOT", "BOOTARM.EFI"),
    # Debian 12's AAVMF32_VARS.fd is blank: AArch64's formatted store, less its keys, takes the boot options.
    formatted_vars=AARCH64.formatted_vars, shell_volume=AARCH64.shell_volume,
    enroll_vars="/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd", store_package="qemu-efi-aarch64",
    platform="ArmVirtQemu", code_names=AARCH64.code_names, vars_names=AARCH64.vars_names,
    firmware_machines=(0x01C2,), build_target="hello-arm", build_dir="arm",
    gcc_packages=("g++-arm-linux-gnueabihf", "binutils-arm-linux-gnueabihf"),
    minimum_memory=128 << 20, status_bits=32,
    sweep_shapes=(("cortex-a7-smp2", ("--cpu", "cortex-a7", "--smp", "2")),
                  ("max-1g", ("--cpu", "max", "--memory", "1G")),
                  ("devicetree", ("--devicetree", "--expect", "Have device tree"))))

ARCHITECTURES = {a.name: a for a in (AARCH64, X86_64, RISCV64, IA32, ARM)}
# The firmware packages that every release has, one generation each: ./dev fetches the generation
# not installed of each.
BOTH_GENERATIONS = tuple(a.firmware_package for a in ARCHITECTURES.values() if a.firmware_fetched is None)
DEFAULT = AARCH64  # the machine a command boots or builds without --arch
# The Secure Boot keys of a snakeoil store: without them it is a plain
# formatted store, in setup mode, with Secure Boot off.
SECURE_BOOT_KEYS = ("PK", "KEK", "db", "dbx")


def fetched(target):
    """Whether the machine's default firmware is one ./dev fetched into the build cache (Debian 13's)."""
    return target.code.startswith(_CACHE + os.sep)


def removable_name(arch):
    return "/".join(arch.removable)


# Words of a flash file's name between its stem and ".fd" that tell the builds of one package apart:
# the code's own (one store serves them all) and the keys a store holds.
CODE_FLAVOURS = ("secboot", "no-secboot", "strictnx")
KEY_SETS = ("snakeoil", "ms")


def _store_name(code):
    """(directory, the store's stem, the code's name words) of a *CODE*.fd, or None."""
    directory, base = os.path.split(code)
    if "CODE" not in base or not base.endswith(".fd"):
        return None
    stem, *words = base[:-len(".fd")].split(".")
    return directory, stem.replace("CODE", "VARS"), words


def _beside(directory, stem, words):
    path = os.path.join(directory, ".".join([stem, *words]) + ".fd")
    return path if os.path.isfile(path) else None


def sibling_vars(code):
    """The store of the same build beside a *_CODE*.fd: the *_VARS*.fd of its name, else of its name
    without the code's own flavours (.secboot, .strictnx), or None."""
    named = _store_name(code)
    if named is None:
        return None
    directory, stem, words = named
    return _beside(directory, stem, words) or _beside(directory, stem, [w for w in words if w not in CODE_FLAVOURS])


def snakeoil_vars(code):
    """The store with Debian's snakeoil keys of the same build, beside a *_CODE*.fd of any flavour or
    key set (AAVMF_CODE.snakeoil.fd, .ms.fd, .secboot.strictnx.fd: AAVMF_VARS.snakeoil.fd), or None."""
    named = _store_name(code)
    if named is None:
        return None
    directory, stem, words = named
    return _beside(directory, stem, [w for w in words if w not in CODE_FLAVOURS + KEY_SETS] + ["snakeoil"])


def package_vars(code, store):
    """Where no store lies beside the code, the machine's store (store: where Debian installs it) in
    the tree the code's package lies in: Debian's QEMU_EFI.fd is in usr/share/qemu-efi-aarch64, its
    store in usr/share/AAVMF of the same package. None where a store lies beside the code or the
    tree has none."""
    directory = os.path.dirname(os.path.abspath(code))
    share = os.sep + os.path.join("usr", "share") + os.sep
    if store is None or share not in directory + os.sep or share not in store:
        return None
    if any("VARS" in name for name in os.listdir(directory)):
        return None
    root = (directory + os.sep).rsplit(share, 1)[0]
    path = root + share + store.rsplit(share, 1)[1]
    return path if os.path.isfile(path) else None


def plain_vars(code, target):
    """The store a run of the code without --secure-boot starts from, where none is given: its own
    build's (beside it, or in its package), else the machine's."""
    return sibling_vars(code) or package_vars(code, target.vars) or target.vars


def formatted_sibling(store):
    """The snakeoil store of the same build beside a blank *_VARS*.fd (Debian ships both), or None."""
    directory, base = os.path.split(store)
    stem, dot, suffix = base.rpartition(".")
    candidate = os.path.join(directory, f"{stem}.snakeoil.{suffix}" if dot else base + ".snakeoil")
    return candidate if "VARS" in base and os.path.isfile(candidate) else None

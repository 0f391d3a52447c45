#!/usr/bin/env python3
"""Flash files are told apart by their content: small fixtures of each kind,
and Debian's own files where they are installed."""
import dataclasses
import lzma
import os
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from boot import arch, debian, firmware, machine, pe, volumes  # noqa: E402
from tests import support  # noqa: E402


def volume(guid):
    header = bytearray(64)
    header[16:32] = guid.bytes_le
    header[40:44] = b"_FVH"
    return bytes(header)


FFS2 = uuid.UUID("8c8ce578-8a3d-4f1c-9935-896185c32dd3")
FIXTURES = [
    # name, content, kind
    ("ArmVirtQemu code: reset vector, volume at 4 KiB", b"\x00\x04\x00\x14" + bytes(4092) + volume(FFS2), "code"),
    ("OVMF code: volume at 0", volume(FFS2) + bytes(8192), "code"),
    ("formatted variable store", volume(firmware.NV_DATA_GUID) + bytes(8192), "vars"),
    ("blank store of zeros", bytes(65536), "blank"),
    ("erased flash", b"\xff" * 65536, "blank"),
    ("volume signature off a 4 KiB boundary", bytes(100) + volume(FFS2) + bytes(8192), None),
    ("random bytes", bytes(range(256)) * 64, None),
]


def section(kind, body):
    data = (4 + len(body)).to_bytes(3, "little") + bytes([kind]) + body
    return data + bytes(-len(data) % 4)


def pe_headers(machine):
    """A PE32+ image's headers, as far as the machine field."""
    return b"MZ" + bytes(0x3A) + (0x40).to_bytes(4, "little") + b"PE\0\0" + machine.to_bytes(2, "little") + bytes(40)


def lzma_section(*sections):
    body = uuid.UUID("ee4e5898-3914-4259-9d6e-dc7bd79403cf").bytes_le + (24).to_bytes(2, "little") + \
        (1).to_bytes(2, "little") + lzma.compress(b"".join(sections), lzma.FORMAT_ALONE)
    return section(0x02, body)


def ffs_volume(*files, declared=None, extended=False, large=False):
    """A firmware volume of FFS files, each (file type, its sections); declared: the length its header
    claims, where it is not its own; extended: with an extended header before the files; large: the
    files' sizes in the large-file header."""
    body = b""
    for kind, sections in files:
        data = sections
        name = uuid.uuid4().bytes_le + bytes(2)
        if large:
            header = name + bytes([kind, 0x01]) + b"\xff\xff\xff\xf8" + (32 + len(data)).to_bytes(8, "little")
        else:
            header = name + bytes([kind, 0]) + (24 + len(data)).to_bytes(3, "little") + b"\xf8"
        body += header + data + bytes(-len(data) % 8)
    # An extended header (its volume's name, its size) that the files follow, 8-byte aligned.
    ext = uuid.uuid4().bytes_le + (20).to_bytes(4, "little") + bytes(4) if extended else b""
    header = bytearray(72)
    header[16:32] = FFS2.bytes_le
    header[32:40] = (declared or 72 + len(ext) + len(body)).to_bytes(8, "little")
    header[40:44] = b"_FVH"
    header[48:50] = (72).to_bytes(2, "little")
    header[50:52] = b"\x5a\xa5"  # a checksum, which no reader takes for a length
    header[52:54] = (72 if extended else 0).to_bytes(2, "little")
    return bytes(header) + ext + body


DXE, SEC, SMM = 0x07, 0x03, 0x0A
AA64, X64, IA32, ARM32, RV64, LA64, EBC = 0xAA64, 0x8664, 0x014C, 0x01C2, 0x5064, 0x6264, 0x0EBC
CRC32 = uuid.UUID("fc1bcdb0-7d31-49aa-936a-a4600d9dd083")
# Each form a section can take, holding the one RISC-V image of a volume whose other image is byte code.
SECTION_FORMS = [
    ("a TE image", section(0x12, b"VZ" + RV64.to_bytes(2, "little") + bytes(36))),
    ("stored in a compression section", section(0x01, bytes(4) + b"\0" + section(0x10, pe_headers(RV64)))),
    ("in a CRC32 section", section(0x02, CRC32.bytes_le + (24).to_bytes(2, "little") + (2).to_bytes(2, "little")
                                   + section(0x10, pe_headers(RV64)))),
    ("in a section of extended size", b"\xff\xff\xff\x10" + (8 + len(pe_headers(RV64))).to_bytes(4, "little") + pe_headers(RV64)),
    # A misread extended size would step past the image's section.
    ("after a raw section of extended size", b"\xff\xff\xff\x19" + (16).to_bytes(4, "little") + b"\x01" + bytes(7)
     + section(0x10, pe_headers(RV64))),
]
# The build a refusal asks for instead, as each machine's message names it.
BUILD_NAMED = {"aarch64": "an ArmVirtQemu build (QEMU_EFI.fd or *_CODE.fd)", "x86_64": "an OVMF build (OVMF_CODE*.fd)",
               "riscv64": "a RiscVVirtQemu build (RISCV_VIRT_CODE.fd)",
               "ia32": "an OVMF build (OVMF_CODE*.fd or OVMF32_CODE*.fd)",
               "arm": "an ArmVirtQemu build (QEMU_EFI.fd or *_CODE.fd)"}
CONTENTS = [(f"RISC-V image {form}", ffs_volume((SEC, section(0x10, pe_headers(EBC))), (DXE, data)),
             {"riscv64": None}, False) for form, data in SECTION_FORMS] + [
    # name, volume, what each machine says (None: taken), SMM
    ("AArch64 drivers", ffs_volume((SEC, section(0x19, b"") + section(0x10, pe_headers(AA64)))),
     {"aarch64": None, "x86_64": "is firmware for aarch64, not x86_64"}, False),
    # The volume in erased flash, as a build's flash image lies: no volume follows it.
    ("x86-64 drivers, an extended header, erased flash behind", ffs_volume((DXE, section(0x10, pe_headers(X64))),
                                                                          extended=True) + b"\xff" * 12288,
     {"x86_64": None, "aarch64": "is firmware for x86_64, not aarch64"}, False),
    # A pad file first: a misread large size would skip or end the volume before the driver.
    ("large files, a standalone MM driver", ffs_volume((0xF0, bytes(8)), (0x0E, section(0x10, pe_headers(X64))),
                                                       large=True),
     {"x86_64": None, "riscv64": "is firmware for x86_64, not riscv64: its images are x86_64 code; add --arch x86_64,"
                                 " or pass a RiscVVirtQemu build (RISCV_VIRT_CODE.fd)"}, True),
    # A file of its header alone (an empty pad file) ends nothing: the driver behind it counts.
    ("an empty file first", ffs_volume((0xF0, b""), (DXE, section(0x10, pe_headers(AA64)))),
     {"aarch64": None, "x86_64": "is firmware for aarch64, not x86_64"}, False),
    # The 32-bit machines' firmware is taken for its own machine and refused, named, for each other one.
    ("ARM32 and IA32 drivers", ffs_volume(*[(DXE, section(0x10, pe_headers(ARM32)))] * 2, (DXE, section(0x10, pe_headers(IA32)))),
     {"arm": None, "aarch64": "is firmware for arm, not aarch64: its images are arm code; add --arch arm, or pass an"
                              " ArmVirtQemu build (QEMU_EFI.fd or *_CODE.fd)",
      "ia32": "is firmware for arm, not ia32"}, False),
    ("ARM32 drivers", ffs_volume((SEC, section(0x10, pe_headers(ARM32))), (DXE, section(0x10, pe_headers(ARM32)))),
     {name: None if name == "arm" else f"is firmware for arm, not {name}" for name in arch.ARCHITECTURES}, False),
    ("IA32 drivers alone", ffs_volume((SEC, section(0x10, pe_headers(IA32)))),
     {"ia32": None, "x86_64": "is firmware for ia32, not x86_64: its images are ia32 code; add --arch ia32"}, False),
    ("LoongArch drivers", ffs_volume((SEC, section(0x10, pe_headers(LA64))), (DXE, section(0x10, pe_headers(LA64)))),
     {name: f"is firmware for LoongArch 64, which the runner does not boot: pass {build} for {name}"
      for name, build in BUILD_NAMED.items()}, False),
    ("LoongArch and EFI byte code drivers", ffs_volume(*[(DXE, section(0x10, pe_headers(LA64)))] * 2,
                                                       (DXE, section(0x10, pe_headers(EBC)))),
     {name: "(its images are LoongArch 64, EFI byte code code)" for name in arch.ARCHITECTURES}, False),
    # OVMF: IA32 start-up code, its x86-64 drivers and SMM ones in an LZMA section of a volume inside.
    ("IA32 start, x86-64 drivers in LZMA", ffs_volume(
        (SEC, section(0x10, pe_headers(IA32))),
        (0x0B, lzma_section(section(0x17, ffs_volume((DXE, section(0x10, pe_headers(X64))),
                                                     (SMM, section(0x10, pe_headers(X64))))))),
    ), {"x86_64": None, "aarch64": "is firmware for x86_64, not aarch64", "ia32": "is firmware for x86_64, not ia32"},
     True),
    # Only a GUID-defined section holds sections: a raw one whose bytes look like one holds data.
    ("a raw section shaped as a GUID-defined one", ffs_volume(
        (DXE, section(0x19, uuid.UUID(int=1).bytes_le + (24).to_bytes(2, "little") + bytes(2)
                      + section(0x10, pe_headers(AA64)) * 2)),
        (DXE, section(0x10, pe_headers(RV64)))),
     {"riscv64": None, "aarch64": "is firmware for riscv64, not aarch64"}, False),
    ("cut short", ffs_volume((SEC, section(0x10, pe_headers(AA64))), declared=1 << 20),
     {"aarch64": "is cut short: its firmware volume at 0x0 declares 1048576 bytes"}, False),
]


class Kinds(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)

    def file(self, content, name="f.fd"):
        path = os.path.join(self.work.name, name)
        with open(path, "wb") as out:
            out.write(content)
        return path

    def test_fixtures(self):
        for name, content, kind in FIXTURES:
            with self.subTest(name):
                self.assertEqual(firmware.kind(self.file(content)), kind)

    def test_contents(self):
        # What the drivers in the volumes are, the compressed ones too, decides before QEMU starts.
        for name, content, verdicts, smm in CONTENTS:
            path = self.file(content, name.replace(" ", "-") + ".fd")
            self.assertEqual(volumes.has_smm(path), smm, name)
            for machine, words in verdicts.items():
                with self.subTest(name, machine=machine):
                    target = arch.ARCHITECTURES[machine]
                    if words is None:
                        self.assertEqual(firmware.check_code(path, target, arch.ARCHITECTURES.values()), "code")
                        continue
                    with self.assertRaises(firmware.FirmwareError) as caught:
                        firmware.check_code(path, target, arch.ARCHITECTURES.values())
                    self.assertIn(words, str(caught.exception))

    def test_the_machine_with_most_images(self):
        # OVMF's 32-bit start-up code does not make it a 32-bit build, whatever order the machines are in.
        ia32 = arch.IA32
        ovmf = self.file(ffs_volume((SEC, section(0x10, pe_headers(IA32))), (DXE, section(0x10, pe_headers(X64))),
                                    (DXE, section(0x10, pe_headers(X64)))), "ovmf.fd")
        ovmf32 = self.file(ffs_volume((SEC, section(0x10, pe_headers(IA32)))), "ovmf32.fd")
        for order in ([ia32, arch.X86_64], [arch.X86_64, ia32]):
            self.assertEqual(volumes.code_architecture(ovmf, order), ("x86_64", None))
            self.assertEqual(volumes.code_architecture(ovmf32, order), ("ia32", None))

    def test_refusals_name_the_fix(self):
        code = self.file(FIXTURES[0][1], "code.fd")
        store = self.file(FIXTURES[2][1], "store.fd")
        junk = self.file(FIXTURES[6][1], "junk.fd")
        for check, path, words in [(firmware.check_code, store, "pass it as --vars"),
                                   (firmware.check_vars, code, "pass it as --firmware"),
                                   (firmware.check_code, junk, "no EDK2 firmware volume"),
                                   (firmware.check_vars, junk, "not an EDK2 variable store"),
                                   (firmware.check_code, os.path.join(self.work.name, "missing.fd"), "not found")]:
            with self.subTest(f"{check.__name__} {os.path.basename(path)}"):
                with self.assertRaises(firmware.FirmwareError) as caught:
                    check(path, arch.AARCH64)
                self.assertIn(words, str(caught.exception))
        firmware.check_code(code, arch.AARCH64)
        firmware.check_vars(store, arch.AARCH64)

    def test_store_and_code_in_one_file(self):
        # A store in front of the code, as OVMF.fd lies: q35 maps it as one flash; a machine of two flash
        # banks cannot take it, whose machine the code is of.
        for target, image in ((arch.AARCH64, AA64), (arch.X86_64, X64)):
            store = volume(firmware.NV_DATA_GUID)
            unified = self.file(store + bytes(-len(store) % 4096) + ffs_volume((DXE, section(0x10, pe_headers(image)))),
                                f"unified-{target.name}.fd")
            with self.subTest(target.name):
                if target.flash_bank:
                    with self.assertRaises(firmware.FirmwareError) as caught:
                        firmware.check_code(unified, target, arch.ARCHITECTURES.values())
                    self.assertIn(f"holds a variable store and code in one file, which the {target.name} machine"
                                  " cannot take", str(caught.exception))
                else:
                    self.assertEqual(firmware.check_code(unified, target, arch.ARCHITECTURES.values()), "unified")

    def test_short_code_is_padded_in_a_copy(self):
        code = self.file(FIXTURES[0][1], "code.fd")
        padded = firmware.flash_file(code, self.work.name, "padded.fd", arch.AARCH64.flash_bank)
        self.assertNotEqual(padded, code)
        self.assertEqual(os.path.getsize(padded), 64 << 20)
        # q35 maps its flash files as they are.
        self.assertEqual(firmware.flash_file(code, self.work.name, "as-is.fd", arch.X86_64.flash_bank), code)
        self.assertEqual(os.path.getsize(code), len(FIXTURES[0][1]))
        with open(padded, "rb") as file:
            self.assertEqual(file.read(len(FIXTURES[0][1])), FIXTURES[0][1])

    def test_code_and_store_of_one_build(self):
        # On q35 the two files make up one flash device: 1, 2 or 4 MiB together, nothing else.
        for code_size, store_size, fits in [(3653632, 540672, True), (1966080, 131072, True), (786432, 262144, True),
                                            (3653632, 131072, False), (393216, 131072, False),
                                            (1966080, 540672, False)]:
            with self.subTest(f"{code_size} + {store_size}"):
                code = self.file(bytes(code_size), "code.fd")
                store = self.file(bytes(store_size), "store.fd")
                if fits:
                    firmware.check_pair(code, store)
                else:
                    with self.assertRaises(firmware.FirmwareError):
                        firmware.check_pair(code, store)
        firmware.check_pair(self.file(bytes(10), "a.fd"), self.file(bytes(10), "b.fd"), arch.AARCH64.flash_bank)

    def test_copy_is_the_file(self):
        # The store copy reads as the file, padded with zeros to the bank; data after zeros is kept.
        content = b"\x01" * 5000 + bytes(3000) + b"\x02" + bytes(70000)
        source = self.file(content, "store.fd")
        for bank in (0, 1 << 20):
            with self.subTest(bank=bank):
                copy = firmware.flash_copy(source, os.path.join(self.work.name, f"copy{bank}.fd"), bank)
                with open(copy, "rb") as file:
                    self.assertEqual(file.read(), content + bytes(max(0, bank - len(content))))

    def test_debian_files(self):
        # Both generations where they are here (installed, or fetched by ./dev test). Debian 12's
        # AAVMF_VARS.fd is all zeros, formatted by the firmware on its first boot; Debian 13's comes
        # formatted, and has no 2 MiB OVMF builds.
        files = [  # package, file, its kind in Debian 12's and in Debian 13's
            ("qemu-efi-aarch64", arch.AARCH64.code, "code", "code"),
            ("qemu-efi-aarch64", arch.AARCH64.vars, "blank", "vars"),
            ("qemu-efi-aarch64", arch.AARCH64.secure_vars, "vars", "vars"),
            ("qemu-efi-aarch64", "/usr/share/AAVMF/AAVMF_CODE.secboot.fd", None, "code"),
            ("qemu-efi-aarch64", "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd", "code", "code"),
            ("ovmf", arch.X86_64.code, "code", "code"), ("ovmf", arch.X86_64.vars, "vars", "vars"),
            ("ovmf", arch.X86_64.secure_code, "code", "code"), ("ovmf", arch.X86_64.secure_vars, "vars", "vars"),
            ("ovmf", "/usr/share/OVMF/OVMF_CODE.fd", "code", None), ("ovmf", "/usr/share/OVMF/OVMF_VARS.fd", "vars", None),
            ("ovmf", "/usr/share/ovmf/OVMF.fd", "unified", "unified"),
            ("ovmf-ia32", "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "code", "code"),
            ("ovmf-ia32", "/usr/share/OVMF/OVMF32_CODE_4M.fd", None, "code"),
            ("ovmf-ia32", "/usr/share/OVMF/OVMF32_VARS_4M.fd", "vars", "vars"),
            ("qemu-efi-arm", arch.ARM.code, "code", "code"), ("qemu-efi-arm", arch.ARM.vars, "blank", "vars"),
        ]
        checked = 0
        for release in (12, 13):
            generation = debian.generation(release)
            for package, path, *kinds in files:
                kind = kinds[release - 12]
                if generation.present(package):
                    with self.subTest(generation.label, path=path):
                        located = generation.file(package, path)
                        self.assertEqual(os.path.isfile(located), kind is not None)
                        if kind is not None:
                            self.assertEqual(firmware.kind(located), kind)
                            checked += 1
        self.assertGreater(checked, 0, "neither generation of Debian's firmware is here")
        # OVMF's Secure Boot builds have SMM drivers, its plain one and AAVMF none.
        for path, smm in ((arch.X86_64.secure_code, True), (arch.X86_64.code, False), (arch.AARCH64.code, False)):
            if os.path.isfile(path):
                with self.subTest(path):
                    self.assertEqual(volumes.has_smm(path), smm)
        # OVMF32 is IA32's, AAVMF32 ARM's, whatever --arch asks; OVMF32's Secure Boot build alone has SMM drivers.
        for release in (12, 13):
            generation = debian.generation(release)
            path = generation.file("qemu-efi-arm", arch.ARM.code)
            if generation.present("qemu-efi-arm"):
                with self.subTest(generation.label, path=path):
                    self.assertEqual(volumes.code_architecture(path, arch.ARCHITECTURES.values()), ("arm", None))
                    # Debian 12's one build has Secure Boot, Debian 13's none.
                    self.assertEqual(volumes.can_enforce_secure_boot(path), release == 12)
        for release in (12, 13):
            generation = debian.generation(release)
            for name, smm in (("OVMF32_CODE_4M.secboot.fd", True), ("OVMF32_CODE_4M.fd", False)):
                path = generation.file("ovmf-ia32", "/usr/share/OVMF/" + name)
                if generation.present("ovmf-ia32") and os.path.isfile(path):
                    with self.subTest(generation.label, path=path):
                        self.assertEqual(volumes.has_smm(path), smm)
                        self.assertEqual(volumes.code_architecture(path, arch.ARCHITECTURES.values()), ("ia32", None))
        for path, kind in ((arch.RISCV64.code, "code"), (arch.RISCV64.vars, "vars")):
            if os.path.isfile(path):
                with self.subTest(path):
                    self.assertEqual(firmware.kind(path), kind)


class BrokenCopies(unittest.TestCase):
    """The copies the sweep and the firmware tests boot to be refused, of each machine's built image."""

    def test_each_machine(self):
        import struct
        built = [target for target in arch.ARCHITECTURES.values() if os.path.isfile(target.image)]
        self.assertTrue(built, "no image built")
        for target in built:
            with self.subTest(target.name):
                with open(target.image, "rb") as file:
                    image = file.read()
                self.assertEqual(pe.machine(image), target.firmware_machines[0])
                # x86-64's image becomes AArch64's, every other one x86-64's.
                self.assertEqual(pe.machine(pe.with_other_machine(image)), AA64 if target.name == "x86_64" else X64)
                broken = pe.with_inconsistent_dynamic_array(image)
                dynamic = struct.unpack_from("<Q", image, len(image) - 8)[0]
                changed = [at for at in range(len(image)) if image[at] != broken[at]]
                # The first entry's d_tag names its own format's table: 4 bytes of DT_REL in an ELF32
                # image's array, 8 of DT_RELA in an ELF64 one's; nothing else changes.
                if target.status_bits == 32:
                    self.assertEqual(struct.unpack_from("<i", broken, dynamic)[0], 17)   # DT_REL
                    self.assertEqual(broken[dynamic + 4:], image[dynamic + 4:])
                else:
                    self.assertEqual(struct.unpack_from("<q", broken, dynamic)[0], 7)    # DT_RELA
                    self.assertEqual(broken[dynamic + 8:], image[dynamic + 8:])
                self.assertTrue(changed and min(changed) >= dynamic, target.name)
        self.assertIsNone(pe.machine(b"MZ" + bytes(10)))


class WritableExecutable(unittest.TestCase):
    """The sections whose fate under a W^X image policy a run names: writable and executable both."""

    def test_sections(self):
        image = bytearray(0x200)
        image[0:2], image[0x3C:0x40], image[0x40:0x44] = b"MZ", (0x40).to_bytes(4, "little"), b"PE\0\0"
        image[0x46:0x48], image[0x54:0x56] = (3).to_bytes(2, "little"), (0xF0).to_bytes(2, "little")
        image[0x58:0x5A], image[0x58 + 60:0x58 + 64] = (0x20B).to_bytes(2, "little"), (0x200).to_bytes(4, "little")
        for index, (name, characteristics) in enumerate(((b".text", 0x60000020), (b".data", 0xC0000040),
                                                          (b".wx", 0xE0000020))):
            at = 0x148 + 40 * index
            image[at:at + len(name)], image[at + 36:at + 40] = name, characteristics.to_bytes(4, "little")
        self.assertEqual(pe.writable_executable(bytes(image)), [".wx"])
        self.assertEqual(pe.writable_executable(b"MZ" + bytes(10)), [])
        built = os.path.join(support.ROOT, "build", "hello.efi")
        if os.path.isfile(built):
            with open(built, "rb") as file:
                self.assertEqual(pe.writable_executable(file.read()), [".text"])


class Stores(unittest.TestCase):
    """The store a code file is run with is of its own build: beside it, or in its own package."""

    def test_store_of_the_same_build(self):
        with tempfile.TemporaryDirectory() as root:
            aavmf, ovmf = os.path.join(root, "usr/share/AAVMF"), os.path.join(root, "usr/share/OVMF")
            package = os.path.join(root, "usr/share/qemu-efi-aarch64")
            for directory, names in ((aavmf, ["AAVMF_CODE.secboot.strictnx.fd", "AAVMF_CODE.no-secboot.fd",
                                              "AAVMF_VARS.fd", "AAVMF_VARS.ms.fd", "AAVMF_VARS.snakeoil.fd"]),
                                     (ovmf, ["OVMF_CODE.secboot.fd", "OVMF_VARS.fd", "OVMF_VARS_4M.snakeoil.fd"]),
                                     (package, ["QEMU_EFI.fd"])):
                os.makedirs(directory)
                for name in names:
                    open(os.path.join(directory, name), "wb").close()
            installed = "/usr/share/AAVMF/AAVMF_VARS.fd"
            for code, plain, snakeoil in [
                    # code, the store without Secure Boot, the snakeoil store
                    ("AAVMF/AAVMF_CODE.snakeoil.fd", "AAVMF/AAVMF_VARS.snakeoil.fd", "AAVMF/AAVMF_VARS.snakeoil.fd"),
                    ("AAVMF/AAVMF_CODE.ms.fd", "AAVMF/AAVMF_VARS.ms.fd", "AAVMF/AAVMF_VARS.snakeoil.fd"),
                    ("AAVMF/AAVMF_CODE.fd", "AAVMF/AAVMF_VARS.fd", "AAVMF/AAVMF_VARS.snakeoil.fd"),
                    ("AAVMF/AAVMF_CODE.no-secboot.fd", "AAVMF/AAVMF_VARS.fd", "AAVMF/AAVMF_VARS.snakeoil.fd"),
                    ("AAVMF/AAVMF_CODE.secboot.strictnx.fd", "AAVMF/AAVMF_VARS.fd", "AAVMF/AAVMF_VARS.snakeoil.fd"),
                    # The 2 MiB build has no snakeoil store; the 4 MiB build's is not its.
                    ("OVMF/OVMF_CODE.secboot.fd", "OVMF/OVMF_VARS.fd", None),
                    ("qemu-efi-aarch64/QEMU_EFI.fd", "AAVMF/AAVMF_VARS.fd", "AAVMF/AAVMF_VARS.snakeoil.fd")]:
                with self.subTest(code):
                    path = os.path.join(root, "usr/share", code)
                    found = (arch.sibling_vars(path) or arch.package_vars(path, installed),
                             arch.snakeoil_vars(path) or arch.package_vars(path, arch.AARCH64.secure_vars))
                    self.assertEqual(found, tuple(None if name is None else os.path.join(root, "usr/share", name)
                                                  for name in (plain, snakeoil)))
            # Nothing of the package's own: none, and the runner takes the machine's.
            self.assertIsNone(arch.package_vars(os.path.join(root, "QEMU_EFI.fd"), installed))
            self.assertEqual(arch.plain_vars(os.path.join(root, "QEMU_EFI.fd"), arch.AARCH64), arch.AARCH64.vars)
            self.assertEqual(arch.plain_vars(os.path.join(package, "QEMU_EFI.fd"), arch.AARCH64),
                             arch.package_vars(os.path.join(package, "QEMU_EFI.fd"), arch.AARCH64.vars))


class Emulator(unittest.TestCase):
    """Which QEMU boots RISC-V: the one on the PATH where it is 8 or later, else the fetched build,
    else a refusal naming how to get one."""

    def test_choice(self):
        with tempfile.TemporaryDirectory() as work:
            fetched = os.path.join(work, "fetched")
            binary = os.path.join(fetched, "usr", "bin", "qemu-system-riscv64")
            target = dataclasses.replace(arch.RISCV64, qemu_fetched=fetched)
            path = os.environ["PATH"]
            for name, installed, has_fetched, chosen, words in [
                    ("a new enough QEMU on the PATH", "10.0.2", True, "installed", None),
                    ("QEMU 8.0, the first that boots it", "8.0.0", False, "installed", None),
                    ("QEMU 7.2 on the PATH", "7.2.19", True, "fetched", None),
                    ("QEMU 7.2 and nothing fetched", "7.2.19", False, None, "is older"),
                    ("no QEMU at all", None, False, None, "./dev run, which fetches"),
                    ("a QEMU that names no version", "", True, "fetched", None)]:
                with self.subTest(name):
                    bin_dir = os.path.join(work, name.replace(" ", "-").replace(",", ""))
                    os.makedirs(bin_dir)
                    if installed is not None:
                        support.stand_in_qemu(bin_dir, f"echo 'QEMU emulator version {installed}'" if installed
                                              else "echo 'a stand-in'", names=("qemu-system-riscv64",))
                    if has_fetched:
                        os.makedirs(os.path.dirname(binary), exist_ok=True)
                        open(binary, "w").close()
                    elif os.path.exists(binary):
                        os.remove(binary)
                    # Only the stand-in's folder: the machine's own QEMU must not take part.
                    os.environ["PATH"] = bin_dir
                    try:
                        if words:
                            with self.assertRaises(machine.EmulatorMissing) as refusal:
                                machine.emulator(target)
                            self.assertIn(words, str(refusal.exception))
                            continue
                        qemu, first = machine.emulator(target)
                    finally:
                        os.environ["PATH"] = path
                    if chosen == "installed":
                        self.assertEqual((qemu, first), (os.path.join(bin_dir, "qemu-system-riscv64"), []))
                    else:
                        self.assertEqual(qemu, binary)
                        self.assertEqual(first[:2], ["-L", os.path.join(fetched, "usr", "share", "qemu")])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Boot options written into a copy of Debian's stores, read back with virt-firmware's own parser:
the option, its exact OptionalData, BootOrder, the room check, and a source that stays as it was."""
import contextlib
import hashlib
import os
import shutil
import ssl
import struct
import sys
import tempfile
import unittest
import unittest.mock
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from boot import arch, cache, debian, enroll, media, secure, store  # noqa: E402

STORES = [(name, path) for name, path in (("OVMF 4M, empty", arch.X86_64.vars),
                                          ("AAVMF snakeoil, with options", arch.AARCH64.formatted_vars))
          if os.path.isfile(path)]
LOAD_OPTION_ACTIVE = 1


def digest(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def read_option(path, number):
    """(attributes, description, file path bytes, optional data) of Boot#### as it lies in the file."""
    data = bytes(store.Store(path).variables[f"Boot{number:04X}"].data)
    attributes, path_length = struct.unpack_from("<IH", data)
    end = 6
    while data[end:end + 2] != b"\0\0":
        end += 2
    description = data[6:end].decode("utf-16-le")
    return attributes, description, data[end + 2:end + 2 + path_length], data[end + 2 + path_length:]


def boot_order(path):
    data = bytes(store.Store(path).variables["BootOrder"].data)
    return list(struct.unpack(f"<{len(data) // 2}H", data))


class SecureBootState(unittest.TestCase):
    """Whether a run enforces Secure Boot, from its code and store: Debian's files of each kind."""

    def test_debian_builds(self):
        generation = debian.generation(13)
        aavmf = generation.file("qemu-efi-aarch64", "/usr/share/AAVMF")
        ovmf = "/usr/share/OVMF"
        cases = [  # code, store, left out, enforced, words
            (arch.AARCH64.secure_code, arch.AARCH64.secure_vars, (), True, "PK, KEK, db, dbx (user mode)"),
            (arch.AARCH64.secure_code, arch.AARCH64.secure_vars, arch.SECURE_BOOT_KEYS, False, "setup mode"),
            (arch.AARCH64.secure_code, arch.AARCH64.vars, (), False, "setup mode"),
            (os.path.join(ovmf, "OVMF_CODE_4M.secboot.fd"), os.path.join(ovmf, "OVMF_VARS_4M.fd"), (), False,
             "no PK"),
            (os.path.join(ovmf, "OVMF_CODE_4M.secboot.fd"), os.path.join(ovmf, "OVMF_VARS_4M.snakeoil.fd"), (), True,
             "user mode"),
            (os.path.join(aavmf, "AAVMF_CODE.no-secboot.fd"), os.path.join(aavmf, "AAVMF_VARS.snakeoil.fd"), (), False,
             "the code has no Secure Boot")]
        checked = 0
        for code, vars_file, drop, enforced, words in cases:
            if not (os.path.isfile(code) and os.path.isfile(vars_file)):
                continue
            with self.subTest(code=code, vars=vars_file, drop=drop):
                found = secure.secure_boot(code, vars_file, drop)
                self.assertEqual(found.enforced, enforced, found.why)
                self.assertIn(words, found.why)
                checked += 1
        self.assertGreater(checked, 2, "Debian's firmware is not here")

    def test_secure_boot_enable_off(self):
        # The keys enrolled but the setting off: the firmware boots anything, until the setting is left out.
        code, template = arch.AARCH64.secure_code, arch.AARCH64.secure_vars
        if not (os.path.isfile(code) and os.path.isfile(template)):
            self.skipTest("no AAVMF snakeoil store")
        with tempfile.TemporaryDirectory() as work:
            off = os.path.join(work, "off.fd")
            shutil.copyfile(template, off)
            variables = store.Store(template)
            variables.variables["SecureBootEnable"].set_bool(False)
            variables.write(off)
            found = secure.secure_boot(code, off)
            self.assertEqual((found.enforced, found.why), (False, "the store's SecureBootEnable is 0"))
            self.assertTrue(secure.secure_boot(code, off, ("SecureBootEnable",)).enforced)


class Disks(unittest.TestCase):
    """The FAT disk of a route's files is made once: a run that repeats it takes the kept bytes."""

    def setUp(self):
        if not (shutil.which("mkfs.fat") and shutil.which("mcopy")):
            self.skipTest("mkfs.fat and mcopy are not installed")
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        kept, media.DISKS = media.DISKS, cache.Files(os.path.join(self.work.name, "disks"), 16)
        self.addCleanup(setattr, media, "DISKS", kept)

    def disk(self, files, name):
        directory = os.path.join(self.work.name, name + ".files")
        os.makedirs(directory)
        for file, data in files.items():
            with open(os.path.join(directory, file), "wb") as out:
                out.write(data)
        path = media.fat_image(directory, os.path.join(self.work.name, name + ".img"))
        with open(path, "rb") as disk:
            return disk.read()

    def test_repeated_disk_kept(self):
        files = {"hello.efi": b"MZ" + bytes(1000), "startup.nsh": b"fs0:\r\nhello.efi\r\n"}
        first = self.disk(files, "first")
        with unittest.mock.patch.object(media, "run_tool", side_effect=AssertionError("the disk was made again")):
            self.assertEqual(self.disk(files, "again"), first)
        # Other files are another disk; files of more than LARGEST_KEPT bytes are never kept.
        self.disk(dict(files, **{"startup.nsh": b"other"}), "other")
        self.assertEqual(len(os.listdir(media.DISKS.directory)), 2)
        self.disk({"hello.efi": bytes(media.LARGEST_KEPT + 1)}, "large")
        self.assertEqual(len(os.listdir(media.DISKS.directory)), 2)


class Options(unittest.TestCase):
    def setUp(self):
        if not STORES:
            self.skipTest("Debian's variable stores are not installed")
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        # A private cache of written stores: each test starts with none.
        cache, store.CACHE = store.CACHE, os.path.join(self.work.name, "cache")
        self.addCleanup(setattr, store, "CACHE", cache)

    def test_kept_store_is_the_same(self):
        # A run that repeats an option gets the store a first run wrote, byte for byte, and its number.
        source = STORES[-1][1]
        written = []
        for run in range(2):
            copy = self.copy(source)
            # The repeat reads no store: virt-firmware is not asked again.
            with unittest.mock.patch.object(store.Store, "__init__", side_effect=AssertionError("store read")) \
                    if run else contextlib.nullcontext():
                number = store.write_first(source, copy, arch.SECURE_BOOT_KEYS,
                                           store.BootOption("hello test", "\\hello.efi", b"a\0"))
            written.append((number, digest(copy)))
        self.assertEqual(written[0], written[1])
        self.assertEqual(len(os.listdir(store.CACHE)), 1)
        # Another option is another entry, and only the newest are kept.
        store.write_first(source, self.copy(source), (), store.BootOption("hello test", "\\hello.efi", b"b\0"))
        self.assertEqual(len(os.listdir(store.CACHE)), 2)
        entries, store.CACHE_ENTRIES = store.CACHE_ENTRIES, 2
        self.addCleanup(setattr, store, "CACHE_ENTRIES", entries)
        store.write_first(source, self.copy(source), (), store.BootOption("hello test", "\\hello.efi", b"c\0"))
        self.assertEqual(len(os.listdir(store.CACHE)), 2)

    def test_kept_store_out_of_range(self):
        # A kept entry that would write beyond the store's copy (its header damaged) is passed over:
        # the store is written anew, as the first time, and the copy keeps its size.
        source = STORES[0][1]  # the small one: each entry passed over costs a write with virt-firmware
        option = store.BootOption("hello test", "\\hello.efi", b"a\0")
        first = self.copy(source)
        store.write_first(source, first, (), option)
        expected = digest(first)
        (name,) = os.listdir(store.CACHE)
        with open(os.path.join(store.CACHE, name), "rb") as file:
            key, _, data = file.read().split(b"\n", 2)
        for head in (b"1 107374182400", b"1 -5"):
            with self.subTest(head=head):
                with open(os.path.join(store.CACHE, name), "wb") as file:
                    file.write(key + b"\n" + head + b"\n" + data)
                copy = self.copy(source)
                store.write_first(source, copy, (), store.BootOption("hello test", "\\hello.efi", b"a\0"))
                self.assertEqual(os.path.getsize(copy), os.path.getsize(source))
                self.assertEqual(digest(copy), expected)

    def copy(self, source):
        destination = os.path.join(self.work.name, "vars.fd")
        shutil.copyfile(source, destination)
        return destination

    def test_option_and_order(self):
        cases = [("terminated text", "a b\0".encode("utf-16-le")), ("odd size", b"od\0d\x41"),
                 ("none", b""), ("64 KiB", b"x\0" * 32768)]
        for (store_name, source), (name, data) in [(s, c) for s in STORES for c in cases]:
            with self.subTest(f"{store_name}: {name}"):
                before = digest(source)
                old_order = boot_order(source) if "BootOrder" in store.Store(source).variables else []
                copy = self.copy(source)
                option = store.BootOption("hello test", "\\hello.efi", data)
                number = store.write_first(source, copy, (), option)
                self.assertEqual(digest(source), before, "the source store changed")
                attributes, description, path, optional = read_option(copy, number)
                self.assertEqual(attributes, LOAD_OPTION_ACTIVE)
                self.assertEqual(description, "hello test")
                # One media file path node (type 4, subtype 4), then the end node.
                node = "\\hello.efi\0".encode("utf-16-le")
                self.assertEqual(path, struct.pack("<BBH", 4, 4, 4 + len(node)) + node + bytes([0x7F, 0xFF, 4, 0]))
                self.assertEqual(optional, data)
                self.assertEqual(boot_order(copy), [number] + old_order)
                self.assertNotIn(number, old_order)
                # The room the option does not take stays erased flash, as the firmware finds free room
                # (the variables lie in the first MiB of both stores).
                with open(source, "rb") as before_file, open(copy, "rb") as after_file:
                    erased = before_file.read(1 << 20).count(0xFF) - after_file.read(1 << 20).count(0xFF)
                self.assertLess(erased, len(data) + 4096)

    def test_firmware_order_kept(self):
        # A store the firmware has booted holds its own BootOrder: the option goes in front of every one
        # of its entries, the last one too, in the firmware's order, one naming no option (5) among them.
        # The store's own options are taken as they are (Debian 12's has three, Debian 13's two).
        source = arch.AARCH64.formatted_vars
        if not os.path.isfile(source):
            self.skipTest("no AAVMF snakeoil store")
        taken = sorted(store.Store(source).options())
        self.assertGreaterEqual(len(taken), 2)
        for firmware_order in (taken[::-1], taken[-1:], taken[:1] + [5] + taken[1:]):
            with self.subTest(firmware_order):
                booted = os.path.join(self.work.name, "booted.fd")
                shutil.copyfile(source, booted)
                variables = store.Store(source)
                variables.variables.create("BootOrder").set_boot_order(firmware_order)
                variables.write(booted)
                copy = self.copy(booted)
                number = store.write_first(booted, copy, (), store.BootOption("hello test", "\\hello.efi", b""))
                self.assertEqual(boot_order(copy), [number] + firmware_order)

    def test_number_of_a_free_option(self):
        # The option takes the first number no option of the store's holds, past Boot000F too, and
        # leaves every one of the firmware's as it was.
        source = arch.AARCH64.formatted_vars
        if not os.path.isfile(source):
            self.skipTest("no AAVMF snakeoil store")
        full = os.path.join(self.work.name, "full.fd")
        shutil.copyfile(source, full)
        variables = store.Store(source)
        while len(variables.options()) < 0x11:  # Boot0000 .. Boot0010, as a firmware made them
            variables.add_first(store.BootOption("firmware's", "\\firmware.efi", b""))
        variables.write(full)
        before = store.Store(full).options()
        self.assertEqual(sorted(before), list(range(0x11)))
        copy = self.copy(full)
        number = store.write_first(full, copy, (), store.BootOption("hello test", "\\hello.efi", b""))
        self.assertEqual(number, 0x11)
        after = store.Store(copy).options()
        self.assertEqual({n: o for n, o in after.items() if n != number}, before)

    def test_enrolled_store(self):
        # ./dev enroll's store trusts the certificate and has Secure Boot on, also where its template had
        # it off.
        template, cert = arch.AARCH64.secure_vars, arch.AARCH64.snakeoil + ".pem"
        if not (os.path.isfile(template) and os.path.isfile(cert)):
            self.skipTest("no AAVMF snakeoil store and certificate")
        off = os.path.join(self.work.name, "off.fd")
        shutil.copyfile(template, off)
        variables = store.Store(template)
        variables.variables["SecureBootEnable"].set_bool(False)
        variables.write(off)
        self.assertEqual(bytes(store.Store(off).variables["SecureBootEnable"].data), b"\0")
        enrolled = os.path.join(self.work.name, "enrolled.fd")
        owner = uuid.UUID("a0f7ba4a-8d5a-4d8e-9c4b-0b2a6c8d1e11")
        before = digest(off)
        enroll.enroll(off, enrolled, owner, cert, cert, cert)
        self.assertEqual(digest(off), before, "the template changed")
        left = store.Store(enrolled).variables
        self.assertEqual(bytes(left["SecureBootEnable"].data), b"\1")
        with open(cert) as file:
            der = ssl.PEM_cert_to_DER_cert(file.read())
        for name in ("PK", "KEK", "db"):
            self.assertIn(der, bytes(left[name].data), f"{name} does not hold the certificate")

    def test_dropped_variables(self):
        source = arch.AARCH64.formatted_vars
        if not os.path.isfile(source):
            self.skipTest("no AAVMF snakeoil store")
        copy = self.copy(source)
        store.write_first(source, copy, arch.SECURE_BOOT_KEYS,
                          store.BootOption("x", "\\x.efi", b""))
        left = store.Store(copy).variables
        self.assertEqual([name for name in arch.SECURE_BOOT_KEYS if name in left], [])
        self.assertIn("Boot0000", left)

    def test_room(self):
        # The limit the message names is exact: that many bytes fit, one more does not (both stores,
        # with descriptions of two lengths, so the 4-byte padding falls differently).
        for (store_name, source), description in [(s, d) for s in STORES for d in ("hello test", "hello tests")]:
            with self.subTest(f"{store_name}, {description!r}"):
                option = store.BootOption(description, "\\hello.efi", bytes(1 << 20))
                with self.assertRaises(store.StoreError) as caught:
                    store.write_first(source, self.copy(source), (), option)
                message = str(caught.exception)
                self.assertIn(source, message)
                limit = int(message.split("room for at most ")[1].split()[0])
                self.assertGreater(limit, 65536)
                fits = store.BootOption(description, "\\hello.efi", b"\x01" * limit)
                copy = self.copy(source)
                number = store.write_first(source, copy, (), fits)
                self.assertEqual(read_option(copy, number)[3], fits.optional_data)
                with self.assertRaises(store.StoreError):
                    store.write_first(source, self.copy(source), (), store.BootOption(
                        description, "\\hello.efi", b"\x01" * (limit + 1)))

    def test_unreadable_stores(self):
        for name, content in [("random bytes", bytes(range(256)) * 256), ("blank", bytes(1 << 16))]:
            with self.subTest(name):
                path = os.path.join(self.work.name, "bad.fd")
                with open(path, "wb") as file:
                    file.write(content)
                with self.assertRaises(store.StoreError) as caught:
                    store.Store(path)
                self.assertIn(path, str(caught.exception))

    def test_shell_volume(self):
        # The firmware's own shell option names its volume (Debian 12's snakeoil store, of a build with
        # a shell); a store without one falls back to the platform's (Debian 13's snakeoil store
        # belongs to its Secure Boot build, which has no shell).
        snakeoil = [(debian.generation(release), "qemu-efi-aarch64", arch.AARCH64.formatted_vars, volume)
                    for release, volume in ((12, arch.AARCH64.shell_volume), (13, None))]
        for generation, package, source, expected in snakeoil + [(debian.generation(debian.INSTALLED or 12), "ovmf",
                                                                  arch.X86_64.vars, None)]:
            if generation.present(package):
                with self.subTest(generation.label, source=source):
                    located = generation.file(package, source)
                    self.assertEqual(store.Store(located).firmware_file_volume(store.SHELL_FILE), expected)
        source = STORES[0][1]
        copy = self.copy(source)
        volume = arch.X86_64.shell_volume
        number = store.write_shell_first(source, copy, (), volume)
        _, _, path, optional = read_option(copy, number)
        self.assertEqual(store.Store(copy).firmware_file_volume(store.SHELL_FILE), volume)
        self.assertEqual(optional, "Shell.efi -delay 0\0".encode("utf-16-le"))
        # Where the store's own shell option names a volume, the option takes that one, not the platform's.
        bookworm = debian.generation(12)
        if bookworm.present("qemu-efi-aarch64"):
            source = bookworm.file("qemu-efi-aarch64", arch.AARCH64.formatted_vars)
            copy = self.copy(source)
            number = store.write_shell_first(source, copy, (), uuid.UUID(int=1))
            self.assertIn(arch.AARCH64.shell_volume.bytes_le, read_option(copy, number)[2])


if __name__ == "__main__":
    unittest.main()

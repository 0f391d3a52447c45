#!/usr/bin/env python3
"""Load options and stores the runner must refuse before anything boots: each case through the
runner's real entry (python3 -m boot), with a stand-in QEMU first on the PATH that records whether it
was started. Each must end with exit 2 and one line naming the fault, and leave the user's files as
they were."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, ROOT)

from boot import arch  # noqa: E402
from tests import support  # noqa: E402

IMAGE = os.path.join(ROOT, "build", "hello.efi")


def digest(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


# Root reads and writes every file: what another user meets is seen as another user.
AS_ANOTHER_USER = unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("setpriv"),
                                      "needs root, to run the runner as another user")


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="hello-options-test-")
        cls.started = os.path.join(cls.work, "qemu-started")
        cls.bin = support.stand_in_qemu(os.path.join(cls.work, "bin"), f"touch {cls.started}\nexit 1")
        cls.image = IMAGE
        with open(IMAGE, "rb") as file:
            whole = file.read()
        cls.cut = os.path.join(cls.work, "cut.efi")
        with open(cls.cut, "wb") as file:
            file.write(whole[:len(whole) // 2])
        cls.text = os.path.join(cls.work, "text.efi")
        with open(cls.text, "w") as file:
            file.write("#!/bin/sh\necho not an image\n" * 8)
        # The image with its PE signature gone, and with an optional header of neither PE32 nor PE32+.
        pe = int.from_bytes(whole[0x3C:0x40], "little")
        cls.unsigned_pe = os.path.join(cls.work, "no-signature.efi")
        with open(cls.unsigned_pe, "wb") as file:
            file.write(whole[:pe] + b"NE\0\0" + whole[pe + 4:])
        cls.dos_header_alone = os.path.join(cls.work, "dos-header.efi")
        with open(cls.dos_header_alone, "wb") as file:
            file.write(whole[:0x40])
        # Cut inside its optional header: past the fields the runner reads, short of the section table.
        cls.optional_header_end = pe + 24 + int.from_bytes(whole[pe + 20:pe + 22], "little")
        cls.cut_in_optional_header = os.path.join(cls.work, "cut-in-optional-header.efi")
        with open(cls.cut_in_optional_header, "wb") as file:
            file.write(whole[:cls.optional_header_end - 40])
        cls.other_magic = os.path.join(cls.work, "other-magic.efi")
        with open(cls.other_magic, "wb") as file:
            file.write(whole[:pe + 24] + b"\x07\x01" + whole[pe + 26:])
        cls.empty = os.path.join(cls.work, "empty.efi")
        open(cls.empty, "w").close()
        cls.big = os.path.join(cls.work, "big.bin")
        with open(cls.big, "wb") as file:
            file.write(bytes(300 << 10))
        # A store by its volume header whose variable area virt-firmware cannot read.
        cls.broken_store = support.unreadable_store(os.path.join(cls.work, "broken_VARS.fd"))
        # A Secure Boot build of one's own, with no store beside it.
        cls.own_secure_code = os.path.join(cls.work, "own", "OVMF_CODE.secboot.fd")
        os.makedirs(os.path.dirname(cls.own_secure_code))
        shutil.copyfile(arch.X86_64.secure_code, cls.own_secure_code)
        cls.blank_store = os.path.join(cls.work, "blank_VARS.fd")
        with open(cls.blank_store, "wb") as file:
            file.write(bytes(540672))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def run_runner(self, *arguments):
        if os.path.exists(self.started):
            os.remove(self.started)
        return subprocess.run(support.runner(*arguments, "--log", os.path.join(self.work, "log")),
                              env=support.environment(self.bin), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=60)

    def test_refusals(self):
        ovmf = ["--arch", "x86_64", "--firmware", arch.X86_64.code]
        cases = [
            # name, runner arguments, words of the one-line message
            ("odd number of hex digits", ["--load-options-hex", "410"], "odd number of hex digits (3)"),
            ("a character that is no hex digit", ["--load-options-hex", "41g0"], "'g' at character 3"),
            ("a space inside a byte", ["--load-options-hex", "4 100"], "splits a byte"),
            ("a delete character in the text", ["--options", "a\x7fb"], "without control characters"),
            ("the lowest byte that is not UTF-8", ["--options", os.fsdecode(b"a\x80")], "not UTF-8 text"),
            ("missing options file", ["--load-options-file", os.path.join(self.work, "none")], "not found"),
            ("options file that is a directory", ["--load-options-file", self.work], "is not a file"),
            ("raw options on the shell route", ["--via", "shell", "--load-options-hex", "4100"],
             "use --via boot-option"),
            ("raw options on the kernel route", ["--via", "kernel", "--load-options-file", self.big],
             "use --via boot-option"),
            ("text and bytes at once", ["--options", "a", "--load-options-hex", "4100"], "not allowed with"),
            ("a character outside UCS-2", ["--options", "\U0001F600"], "U+1F600 lies outside UCS-2"),
            ("the first character outside UCS-2", ["--options", "a\U00010000"], "U+10000 lies outside UCS-2"),
            ("options larger than the store", ["--load-options-file", self.big], "room for at most"),
            ("a store virt-firmware cannot read", ["--vars", self.broken_store], self.broken_store),
            ("a blank store on the boot-option route", ovmf + ["--vars", self.blank_store], "is blank"),
            # The shell route refuses what the shell would reparse, cut or cannot hold.
            ("an unbalanced quote on the shell route", ["--via", "shell", "--options", 'a "b'],
             "unbalanced '\"'"),
            ("a pipe on the shell route", ["--via", "shell", "--options", "a | b"], "read '|' as its own syntax"),
            ("a redirection on the shell route", ["--via", "shell", "--options", "a > b"], "read '>'"),
            ("a variable on the shell route", ["--via", "shell", "--options", "%lasterror%"], "read '%'"),
            ("a line the shell would cut", ["--via", "shell", "--options", "x" * 7990], "at 7999"),
            ("a character the shell's script cannot hold", ["--via", "shell", "--shell-parsing", "--options",
                                                            "\U0001F600"], "has no U+1F600"),
            ("the shell's parsing on another route", ["--shell-parsing", "--options", "a > b"], "add --via shell"),
            # Files that are no whole PE image are refused before the boot, another machine's are not.
            ("an empty image", ["--image", self.empty], "is empty"),
            ("an image cut short", ["--image", self.cut],
             f"it is cut short: the file has {os.path.getsize(self.cut)} bytes, and its section '.text' needs"
             f" {os.path.getsize(IMAGE)}"),
            ("an image cut inside its optional header", ["--image", self.cut_in_optional_header],
             f"it is cut short: the file has {self.optional_header_end - 40} bytes, and its optional header needs"
             f" {self.optional_header_end}"),
            ("a file of another format", ["--image", self.text], "not a PE image (no MZ header)"),
            ("an MZ header whose PE header is not there", ["--image", self.unsigned_pe],
             "not a PE image (no PE signature where the MZ header points)"),
            ("an MZ header and nothing behind it", ["--image", self.dos_header_alone],
             "not a PE image (no PE signature where the MZ header points)"),
            ("an optional header of another kind", ["--image", self.other_magic],
             "its optional header has the magic 0x107, neither PE32 nor PE32+"),
            # QEMU arguments that would replace what the runner sets.
            ("a pflash drive of one's own", ["--qemu=-drive", "--qemu=if=pflash,format=raw,file=x.fd"],
             "use --firmware and --vars"),
            ("a machine of one's own", ["--qemu=-machine", "--qemu=virt"], "use --machine"),
            ("a kernel of one's own", ["--qemu=-kernel", "--qemu=x"], "--via kernel"),
            ("Secure Boot on the shell route", ["--secure-boot", "--via", "shell"], "use --via boot-option or removable"),
            ("Secure Boot on a build with no snakeoil store beside it", ovmf[:2] + ["--firmware", self.own_secure_code,
                                                                                 "--secure-boot"],
             f"--secure-boot: no snakeoil store (*_VARS*.snakeoil.fd) beside {self.own_secure_code}; pass the store"
             " with your keys as --vars"),
            # The machine and its medium.
            ("a machine type with its options", ["--machine", "virt,gic-version=3"],
             "--machine: 'virt,gic-version=3' is not a machine type; give its options with --machine-option"),
            ("a memory size of no unit", ["--memory", "8X"], "--memory: expected a size such as 256M or 8G, not '8X'"),
            ("a disk on another route", ["--disk", self.big, "--via", "shell"],
             "--disk boots through the removable route; leave out --via shell"),
            ("a disk and an image", ["--disk", self.big, "--image", self.image],
             "--disk boots what the disk holds; leave out --image"),
            ("a missing disk", ["--disk", os.path.join(self.work, "none.img")],
             f"--disk: {os.path.join(self.work, 'none.img')} not found (./dev image writes build/hello.img)"),
            ("a bus with no disk", ["--bus", "usb"], "--bus says where --disk sits; give --disk FILE too"),
        ]
        before = {path: digest(path) for path in (self.broken_store, self.blank_store, self.big)}
        for name, arguments, words in cases:
            with self.subTest(name):
                given = [] if "--image" in arguments or "--disk" in arguments else ["--image", self.image]
                result = self.run_runner(*given, *arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(words, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertFalse(os.path.exists(self.started), "QEMU was started")
        self.assertEqual({path: digest(path) for path in before}, before, "a user's file was changed")


    def test_shell_syntax(self):
        # Each character the shell reads as its own syntax is refused wherever it stands, quotes in
        # pairs pass; the longest line the shell runs whole passes, one character more does not.
        from boot import media
        for special in "|<>#%^":
            with self.subTest(special):
                self.assertIn(repr(special), media.shell_reparse(f'a "b{special}c" d') or "")
        self.assertIsNone(media.shell_reparse('a "b  c" d'))
        self.assertIsNone(media.shell_reparse("x" * (7999 - len("hello.efi "))))
        self.assertIn("at 7999", media.shell_reparse("x" * (8000 - len("hello.efi "))) or "")

    def test_hex_between_bytes(self):
        # Spaces, tabs and line ends may stand between bytes, as a hex dump has them.
        from boot import load_options
        self.assertEqual(load_options.parse_hex(" 41\t00\n4200 "), b"A\0B\0")

    def test_store_left_as_it_is(self):
        # Where the shell route writes no boot option (the countdowns kept, or a blank store that the
        # firmware formats itself), QEMU gets a copy of the store as it is.
        seen = os.path.join(self.work, "seen-vars")
        bin_dir = support.stand_in_qemu(
            os.path.join(self.work, "copying-bin"),
            f'for a; do case "$a" in *if=pflash*unit=1*) cp "${{a##*file=}}" {seen} ;; esac; done; exit 1')
        ovmf = ["--arch", "x86_64", "--firmware", arch.X86_64.code]
        for name, arguments, store in [
                ("the countdowns kept", ovmf + ["--keep-countdowns"], arch.X86_64.vars),
                ("a blank store", ovmf + ["--vars", self.blank_store], self.blank_store)]:
            with self.subTest(name):
                if os.path.exists(seen):
                    os.remove(seen)
                done = subprocess.run(support.runner("--image", self.image, "--via", "shell", *arguments, "--log",
                                                     os.path.join(self.work, "log")),
                                      env=support.environment(bin_dir), capture_output=True, text=True, timeout=60)
                self.assertTrue(os.path.exists(seen), f"QEMU got no store: {done.stderr}")
                self.assertEqual(digest(seen), digest(store))

    def test_boot_disk_that_cannot_be_made(self):
        # The route's disk cannot be made (its tool fails): a usage error naming the tool, before QEMU.
        image = os.path.join(self.work, "another.efi")  # another image: its disk is none kept
        with open(IMAGE, "rb") as source, open(image, "wb") as copy:
            copy.write(source.read() + os.urandom(16))
        support.stand_in_qemu(self.bin, 'echo "mcopy: stand-in fails" >&2; exit 1', names=("mcopy",))
        self.addCleanup(os.remove, os.path.join(self.bin, "mcopy"))
        result = self.run_runner("--image", image, "--via", "removable")
        self.assertEqual((result.returncode, result.stderr),
                         (2, "./dev run: could not make the boot disk: mcopy failed: mcopy: stand-in fails"
                             " (./dev run installs dosfstools and mtools) (see ./dev run --help)\n"))
        self.assertFalse(os.path.exists(self.started), "QEMU was started")

    def test_files_given_kept(self):
        # The firmware writes its variables into the store QEMU holds: a copy, never the user's file, on
        # each route, the boot-option route's own option written into the copy too: first in BootOrder,
        # its OptionalData the options as UCS-2 with one U+0000. The stand-in writes, as QEMU would let a
        # firmware, into every drive not attached read-only or as a snapshot: the code and a --disk
        # given stay as they were.
        seen = os.path.join(self.work, "seen-vars")
        bin_dir = support.stand_in_qemu(
            os.path.join(self.work, "writing-bin"),
            f'for a; do case "$a" in *if=pflash*unit=1*) cp "${{a##*file=}}" {seen} ;; esac\n'
            '  case "$a" in *readonly=on*|*snapshot=on*) ;; *file=*) f=${a#*file=}; printf written |'
            ' dd of="${f%%,*}" conv=notrunc 2>/dev/null ;; esac\ndone; exit 1')
        given = {name: os.path.join(self.work, "given", name) for name in ("OVMF_CODE_4M.fd", "own_VARS.fd", "disk.img")}
        os.makedirs(os.path.join(self.work, "given"))
        shutil.copyfile(arch.X86_64.code, given["OVMF_CODE_4M.fd"])
        shutil.copyfile(arch.X86_64.vars, given["own_VARS.fd"])
        with open(given["disk.img"], "wb") as file:
            file.write(b"\1" * 65536)
        before = {path: digest(path) for path in given.values()}
        empty = os.path.join(self.work, "empty-options.bin")
        open(empty, "wb").close()
        image = ["--image", self.image]
        for arguments, optional_data in (
                (image + ["--via", "boot-option", "--options", "a b"], "a b\0".encode("utf-16-le")),
                (image + ["--load-options-file", empty], b""),  # an empty file: none, size 0
                (image + ["--via", "shell", "--options", "a b"], None), (image + ["--via", "removable"], None),
                (["--disk", given["disk.img"]], None)):
            with self.subTest(arguments=arguments):
                done = subprocess.run(support.runner("--arch", "x86_64", "--firmware", given["OVMF_CODE_4M.fd"],
                                                     "--vars", given["own_VARS.fd"], *arguments, "--log",
                                                     os.path.join(self.work, "log")),
                                      env=support.environment(bin_dir), capture_output=True, text=True, timeout=60)
                self.assertIn("QEMU", done.stderr)
                self.assertEqual({path: digest(path) for path in given.values()}, before,
                                 f"the run wrote into a file given: {done.stderr}")
                if optional_data is not None:
                    from boot import store
                    variables = store.Store(seen).variables
                    first = int.from_bytes(bytes(variables["BootOrder"].data)[:2], "little")
                    option = bytes(variables[f"Boot{first:04X}"].data)
                    self.assertIn("hello.efi from ./dev run".encode("utf-16-le"), option)
                    # Behind the device path's end node, the OptionalData and nothing else.
                    self.assertTrue(option.endswith(b"\x7f\xff\x04\0" + optional_data), option)

    def as_nobody(self, *arguments, environment=()):
        """A run of the runner as user nobody, from a copy of it that user can read wherever this
        checkout lies, with the environment's NAME=VALUE words added."""
        os.chmod(self.work, 0o755)
        checkout = os.path.join(self.work, "checkout")
        if not os.path.isdir(checkout):
            shutil.copytree(os.path.join(ROOT, "boot"), os.path.join(checkout, "boot"),
                            ignore=shutil.ignore_patterns("__pycache__"))
            for top, directories, names in os.walk(checkout):
                for name in directories + names:
                    os.chmod(os.path.join(top, name), 0o755)
            os.chmod(checkout, 0o755)
        return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env",
                               f"PYTHONPATH={checkout}", *environment, sys.executable, "-m", "boot", *arguments],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)

    def readable_image(self):
        """A copy of the image that user nobody may read, wherever this checkout lies."""
        readable = os.path.join(self.work, "readable.efi")
        shutil.copyfile(IMAGE, readable)
        os.chmod(readable, 0o644)
        return readable

    @AS_ANOTHER_USER
    def test_another_users_work_directory(self):
        # A run killed outright leaves its work directory for a later run to remove. One of another
        # user's, which this user may not remove, is left as it is, and the run goes on to its end.
        tmp = os.path.join(self.work, "shared-tmp")
        os.makedirs(tmp)
        os.chmod(tmp, 0o1777)
        left = os.path.join(tmp, "hello-run-of-another-user")
        os.makedirs(left)
        with open(os.path.join(left, ".hello-run-owner"), "w") as marker:
            marker.write("999999999 0\n")  # a pid above any pid_max: the owner is gone
        open(os.path.join(left, "vars.fd"), "w").close()
        result = self.as_nobody("--image", self.readable_image(), "--via", "removable", "--log",
                                os.path.join(tmp, "console.log"),
                                environment=(f"TMPDIR={tmp}", f"PATH={self.bin}:{os.environ['PATH']}"))
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("QEMU refused its command line", result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertTrue(os.path.isfile(os.path.join(left, "vars.fd")), "another user's directory was touched")
        self.assertEqual([name for name in os.listdir(tmp) if name.startswith("hello-run-")], [os.path.basename(left)],
                         "the run's own work directory was left")

    @AS_ANOTHER_USER
    def test_unreadable_files(self):
        # As a user who may not read them (root reads every file): one line, exit 2, no traceback.
        private = os.path.join(self.work, "private")
        os.makedirs(private)
        os.chmod(private, 0o755)
        files = {}
        for name, source in (("image", IMAGE), ("firmware", arch.AARCH64.code), ("vars", arch.AARCH64.vars)):
            files[name] = os.path.join(private, name)
            shutil.copyfile(source, files[name])
            os.chmod(files[name], 0o600)
        logs = os.path.join(self.work, "logs")
        os.makedirs(logs)
        os.chmod(logs, 0o777)
        for option, words in (("--image", "cannot be read (permission denied)"),
                              ("--firmware", "cannot be read (permission denied)"),
                              ("--vars", "cannot be read (permission denied)")):
            with self.subTest(option):
                given = {"--image": IMAGE, option: files[option[2:]]}
                arguments = [a for pair in given.items() for a in pair]
                result = self.as_nobody(*arguments, "--log", os.path.join(logs, "log"))
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(files[option[2:]], result.stderr)
                self.assertIn(words, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
        # And an output in a directory the user may not write (root writes every directory), with an
        # image the user may read, wherever this checkout lies.
        with self.subTest("--json"):
            result = self.as_nobody("--image", self.readable_image(), "--json", os.path.join(private, "result.json"),
                                    "--log", os.path.join(logs, "log"))
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn(f"cannot be written (the directory {private} is not writable)", result.stderr)
            self.assertNotIn("Traceback", result.stderr)


if __name__ == "__main__":
    unittest.main()

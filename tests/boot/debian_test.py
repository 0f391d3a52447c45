#!/usr/bin/env python3
"""Which generation of Debian's EDK2 is installed, which one ./dev fetches beside it, and where each
one's files are."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, ROOT)

from boot import cache, debian  # noqa: E402


class Generations(unittest.TestCase):
    def test_release_read(self):
        with tempfile.TemporaryDirectory() as work:
            for name, text, expected in [("Debian 12", 'NAME="Debian GNU/Linux"\nVERSION_ID="12"\n', 12),
                                         ("Debian 13, unquoted", "VERSION_ID=13\nVERSION_CODENAME=trixie\n", 13),
                                         ("sid, no VERSION_ID", "PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\n", None),
                                         ("a version that is no number", 'VERSION_ID="24.04"\n', None)]:
                with self.subTest(name):
                    path = os.path.join(work, "os-release")
                    with open(path, "w") as file:
                        file.write(text)
                    self.assertEqual(debian.release(path), expected)
            self.assertIsNone(debian.release(os.path.join(work, "missing")))

    def test_installed_generation(self):
        for release, expected in ((11, 12), (12, 12), (13, 13), (14, 13), (None, None)):
            with self.subTest(release):
                self.assertEqual(debian.installed_generation(release), expected)

    def test_the_other_is_fetched(self):
        other = debian.other()
        self.assertNotEqual(other.release, debian.INSTALLED)
        self.assertTrue(other.fetched)
        self.assertEqual(other.suite, debian.SUITES[other.release])
        self.assertEqual(other.label, f"Debian {other.release} (fetched)")
        if debian.INSTALLED is not None:
            installed = debian.generation(debian.INSTALLED)
            self.assertFalse(installed.fetched)
            self.assertEqual(installed.label, f"Debian {debian.INSTALLED} (installed)")

    def test_files(self):
        path = "/usr/share/AAVMF/AAVMF_CODE.fd"
        self.assertEqual(debian.Generation(13, fetched=False).file("qemu-efi-aarch64", path), path)
        self.assertEqual(debian.Generation(12, fetched=True).file("qemu-efi-aarch64", path),
                         os.path.join(cache.ROOT, "bookworm", "qemu-efi-aarch64", "usr", "share", "AAVMF", "AAVMF_CODE.fd"))

    def test_command(self):
        # ./dev reads the suite to fetch from and the release for its labels.
        def run(*arguments):
            return subprocess.run([sys.executable, "-m", "boot.debian", *arguments], cwd=ROOT, capture_output=True,
                                  text=True, env=dict(os.environ, PYTHONPATH=ROOT))
        done = run("other")
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, f"{debian.other().suite} {debian.other().release}\n", ""))
        done = run("--help")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertIn("python3 -m boot.debian other", done.stdout)
        done = run("others")
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertIn("python3 -m boot.debian other", done.stderr)
        self.assertNotIn("Traceback", done.stderr)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Nothing a user passes damages their machine or hangs ./dev: each case of the table runs through
the real ./dev entry (the sweep through its module, which ./dev starts only after a build) in a
directory of its own with a FIFO, a device node made there, a directory and an older file, and must
end with its exit code and one line naming the fault, no traceback, and every one of those files as
it was, with nothing half-written left beside them."""
import concurrent.futures
import dataclasses
import errno
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, ROOT)

from boot import arch  # noqa: E402
from tests import support  # noqa: E402

DEV = os.path.join(ROOT, "dev")
IMAGE = support.IMAGES["aarch64"]
# A case that hangs fails here instead of holding the suite; no case comes near it.
HANG = 120
OLD = b"an older output, to be left as it was\n"


# A stand-in QEMU's body: the console of Debian 12's AAVMF booting the removable route, then the
# wait of its setup page (the runner ends it).
REMOVABLE_BOOT = (r"printf 'UEFI firmware (version  built at 13:10:49 on Nov  5 2024)\r\n"
                  r"\033[2J\033[01;01HBdsDxe: loading Boot0001 \042UEFI Non-Block Boot Device\042 from"
                  r" PciRoot(0x0)/Pci(0x1,0x0)\r\nBdsDxe: starting Boot0001 \042UEFI Non-Block Boot Device\042 from"
                  r" PciRoot(0x0)/Pci(0x1,0x0)\r\nHello, world!\nRunning on UEFI 2.7\nHave ACPI 2.0 table\n"
                  r"Load options: <none>\nBdsDxe: loading Boot0000 \042UiApp\042 from"
                  r" Fv(64074AFE-340A-4BE6-94BA-91B5B4D0F71E)/FvFile(462CAA21-7614-4503-836E-8AB6F4662331)\r\n'"
                  "\nexec sleep 60")


def qemu_given(words):
    """A stand-in QEMU's body, new enough for every machine: it ends at once where its command line
    holds words, else with a status the runner takes for a refusal of its command line (exit 2)."""
    return (f'[ "$1" = --version ] && echo "QEMU emulator version 99.0" && exit 0\n'
            f'case " $* " in *" {words} "*) exit 0;; esac; exit 9')


# Each machine's QEMU as the runner starts it without --machine, --cpu, --memory or --firmware: the
# machine type, CPU, RAM, and Debian's code on a read-only flash. Debian 12's OVMF32 is its SMM build
# alone; Debian 13's adds one without SMM, the default there.
_OVMF32 = "/usr/share/OVMF/OVMF32_CODE_4M.fd"
MACHINE_DEFAULTS = [
    ("aarch64", (), "virt", "cortex-a57", "/usr/share/AAVMF/AAVMF_CODE.fd"),
    ("x86_64", (), "q35", "qemu64", "/usr/share/OVMF/OVMF_CODE_4M.fd"),
    ("x86_64", ("--secure-boot",), "q35,smm=on", "qemu64", "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"),
    ("riscv64", (), "virt", "rv64", arch.RISCV64.code),
    ("ia32", (), "q35" if os.path.isfile(_OVMF32) else "q35,smm=on", "qemu32",
     _OVMF32 if os.path.isfile(_OVMF32) else "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"),
    ("arm", (), "virt", "cortex-a15", "/usr/share/AAVMF/AAVMF32_CODE.fd"),
]


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    command: tuple      # ./dev's arguments; {fifo} {socket} {device} {zero} {dir} {old} {big} {work} {image} filled in
    code: int
    words: str          # in the last line of stderr (of a usage error: its one line)
    module: str = None  # run as python3 -m MODULE instead of ./dev
    device: bool = False  # needs a device node of its own (root only)
    stdout: str = "pipe"  # or "closed", or "full": a node of its own that is always full (root only), or
    # "gone": a pipe whose reader has closed it
    stderr: str = "pipe"
    qemu: str = None      # the body of a stand-in QEMU first on the PATH
    marker: str = None    # a run's work directory of another owner in TMPDIR, its marker holding this
    # ({owner}: this test's own pid and start time, a live owner's)
    reclaimed: bool = False  # the marker names an owner that is gone: the run removes that directory
    link: bool = False    # ./dev started through a symlink to it in the case's directory
    tmpdir: str = None    # TMPDIR, where not the case's own


CASES = (
    # Outputs: never a FIFO, a device or a directory, and never half-written over an older file.
    Case("run --json FIFO", ("run", "--image", "{image}", "--json", "{fifo}"), 2, "FIFO, not a regular file"),
    Case("run --log FIFO", ("run", "--image", "{image}", "--log", "{fifo}"), 2, "FIFO, not a regular file"),
    Case("run --json socket", ("run", "--image", "{image}", "--json", "{socket}"), 2,
         "is a socket, not a regular file"),
    Case("run --log device", ("run", "--image", "{image}", "--log", "{device}"), 2, "device, not a regular file",
         device=True),
    Case("run --json directory", ("run", "--image", "{image}", "--json", "{dir}"), 2, "is a directory"),
    Case("run --json '' ", ("run", "--image", "{image}", "--json", ""), 2, "empty value"),
    Case("image --output FIFO", ("image", "--image", "{image}", "--output", "{fifo}"), 2, "FIFO, not a regular file"),
    Case("image --output device", ("image", "--image", "{image}", "--output", "{device}"), 2,
         "device, not a regular file", device=True),
    Case("image --output directory", ("image", "--image", "{image}", "--output", "{dir}"), 2, "is a directory"),
    Case("sign --output FIFO", ("sign", "--key", "{work}/k.key", "--cert", "{work}/c.crt", "--image", "{image}",
                                "--output", "{fifo}"), 2, "FIFO, not a regular file"),
    Case("sign --output device", ("sign", "--key", "{work}/k.key", "--cert", "{work}/c.crt", "--image", "{image}",
                                  "--output", "{device}"), 2, "device or FIFO, not a regular file", device=True),
    Case("sign --output directory", ("sign", "--key", "{work}/k.key", "--cert", "{work}/c.crt", "--image",
                                     "{image}", "--output", "{dir}"), 2, "is a directory"),
    Case("sign, a missing key, over an older file", ("sign", "--key", "{work}/none.key", "--cert", "{work}/c.crt",
                                                     "--image", "{image}", "--output", "{old}"), 2, "not found"),
    Case("enroll --output FIFO", ("enroll", "--cert", "{work}/c.crt", "--output", "{fifo}"), 2,
         "device or FIFO, not a regular file"),
    Case("enroll --output device", ("enroll", "--cert", "{work}/c.crt", "--output", "{device}"), 2,
         "device or FIFO, not a regular file", device=True),
    Case("enroll, a garbage template, over an older file", ("enroll", "--cert", "{work}/c.crt", "--template",
                                                             "{work}/garbage.fd", "--output", "{old}"), 1,
         "left as it was"),
    Case("matrix --markdown FIFO", ("--images", "aarch64={image}", "--markdown", "{fifo}"), 2,
         "FIFO, not a regular file", module="boot.matrix"),
    Case("matrix --junit device", ("--images", "aarch64={image}", "--junit", "{device}"), 2,
         "device, not a regular file", module="boot.matrix", device=True),
    # Inputs: a regular file that can be read, within what its use can hold, before any work.
    Case("run --image FIFO", ("run", "--image", "{fifo}"), 2, "is not a file but a FIFO"),
    Case("run --image socket", ("run", "--image", "{socket}"), 2, "is not a file but a socket"),
    Case("run --image device", ("run", "--image", "{zero}"), 2, "is not a file but a device", device=True),
    Case("run --image larger than RAM", ("run", "--image", "{big}"), 2, "more than the 268435456 bytes"),
    Case("run --load-options-file larger than the store", ("run", "--image", "{image}", "--load-options-file",
                                                           "{big}"), 2, "bytes it can hold"),
    Case("run --load-options-file FIFO", ("run", "--image", "{image}", "--load-options-file", "{fifo}"), 2,
         "is not a file but a FIFO"),
    Case("image --image FIFO", ("image", "--image", "{fifo}"), 2, "is not a file but a FIFO"),
    Case("image --image larger than the partition", ("image", "--image", "{big}"), 2, "bytes it can hold"),
    Case("sign --key FIFO", ("sign", "--key", "{fifo}", "--cert", "{work}/c.crt", "--image", "{image}",
                             "--output", "{work}/out.efi"), 2, "is not a file"),
    Case("sign --key directory", ("sign", "--key", "{dir}", "--cert", "{work}/c.crt", "--image", "{image}",
                                  "--output", "{work}/out.efi"), 2, "is not a file"),
    Case("sign --cert device", ("sign", "--key", "{work}/k.key", "--cert", "{zero}", "--image", "{image}",
                                "--output", "{work}/out.efi"), 2, "is not a file", device=True),
    Case("sign --image FIFO", ("sign", "--key", "{work}/k.key", "--cert", "{work}/c.crt", "--image", "{fifo}",
                               "--output", "{work}/out.efi"), 2, "is not a file"),
    Case("sign --image larger than RAM", ("sign", "--key", "{work}/k.key", "--cert", "{work}/c.crt", "--image",
                                          "{big}", "--output", "{work}/out.efi"), 2, "more than the 268435456 bytes"),
    # The size is the file's that a symlink names, not the link's own.
    Case("sign --key a symlink to a file larger than a key", ("sign", "--key", "{work}/link", "--cert",
                                                               "{work}/c.crt", "--image", "{image}", "--output",
                                                               "{work}/out.efi"), 2, "more than the 1048576 bytes"),
    Case("enroll --template larger than a flash bank", ("enroll", "--cert", "{work}/c.crt", "--template", "{big}",
                                                        "--output", "{work}/out.fd"), 2, "more than the 67108864 bytes"),
    Case("sign --cert empty", ("sign", "--key", "{work}/k.key", "--cert", "{work}/empty", "--image", "{image}",
                               "--output", "{work}/out.efi"), 2, "--cert {work}/empty is empty"),
    Case("enroll --template empty", ("enroll", "--cert", "{work}/c.crt", "--template", "{work}/empty", "--output",
                                     "{work}/out.fd"), 2, "--template {work}/empty is empty"),
    Case("enroll --cert FIFO", ("enroll", "--cert", "{fifo}", "--output", "{work}/out.fd"), 2, "is not a file"),
    Case("enroll --cert device", ("enroll", "--cert", "{zero}", "--output", "{work}/out.fd"), 2, "is not a file",
         device=True),
    Case("enroll --template FIFO", ("enroll", "--cert", "{work}/c.crt", "--template", "{fifo}", "--output",
                                    "{work}/out.fd"), 2, "is not a file"),
    Case("enroll, a missing certificate", ("enroll", "--cert", "{work}/none.crt", "--output", "{work}/out.fd"), 2,
         "not found"),
    # Streams that are closed, full or gone: a run that passed still exits 0 when only its words are
    # lost; a report that cannot be written is one line and the exit code of no verdict. (The console
    # of a real boot of the route, from a stand-in: the streams are the runner's, not QEMU's.)
    Case("run, stdout closed", ("run", "--image", "{image}", "--via", "removable"), 0, "", stdout="closed",
         qemu=REMOVABLE_BOOT),
    Case("run, stderr closed", ("run", "--image", "{image}", "--via", "removable"), 0, "", stderr="closed",
         qemu=REMOVABLE_BOOT),
    # The runner's own entry (as the matrix starts it), with no ./dev before it to mend the stream.
    Case("runner, stdout closed", ("--image", "{image}", "--via", "removable"), 0, "", stdout="closed",
         module="boot", qemu=REMOVABLE_BOOT),
    Case("runner, stderr closed", ("--image", "{image}", "--via", "removable"), 0, "", stderr="closed",
         module="boot", qemu=REMOVABLE_BOOT),
    Case("run, stderr full", ("run", "--image", "{image}", "--via", "removable"), 0, "", stderr="full",
         device=True, qemu=REMOVABLE_BOOT),
    Case("run, stdout full", ("run", "--image", "{image}", "--via", "removable"), 4, "could not write stdout",
         stdout="full", device=True, qemu=REMOVABLE_BOOT),
    # A report whose reader went away (a pager quit) was not delivered: never a pass.
    Case("runner, stdout's reader gone", ("--image", "{image}", "--via", "removable"), 1, "", stdout="gone",
         stderr="closed", module="boot", qemu=REMOVABLE_BOOT),
    Case("run --json - , stdout full", ("run", "--image", "{image}", "--via", "removable", "--json", "-"), 4,
         "could not write stdout", stdout="full", device=True, qemu=REMOVABLE_BOOT),
    Case("dev, a usage error with stderr full", ("frobnicate",), 2, "", stderr="full", device=True),
    Case("dev, a usage error with stderr closed", ("sign", "--key"), 2, "", stderr="closed"),
    # QEMU killed before its first byte refused nothing: no verdict, naming the signal.
    Case("run, QEMU killed by SIGKILL", ("run", "--image", "{image}", "--via", "removable"), 4, "killed by SIGKILL",
         qemu="kill -KILL $$"),
    Case("run, QEMU killed by SIGSEGV", ("run", "--image", "{image}", "--via", "removable"), 4, "killed by SIGSEGV",
         qemu="kill -SEGV $$"),
    # A work directory whose owner marker is damaged is passed over, not trusted and not removed.
    Case("run beside a damaged marker", ("run", "--image", "{image}", "--via", "removable"), 4, "before the verdict",
         qemu="exit 0", marker="not-a-pid 5"),
    Case("run beside a marker of no PID", ("run", "--image", "{image}", "--via", "removable"), 4,
         "before the verdict", qemu="exit 0", marker="-1 x y\n\xff"),
    # A live owner's directory is left alone; one whose pid now names another process (pid 1, started
    # at another time) is a gone owner's, removed.
    Case("runner beside a live owner's directory", ("--image", "{image}", "--via", "removable"), 4,
         "before the verdict", module="boot", qemu="exit 0", marker="{owner}"),
    Case("runner beside a marker of a reused pid", ("--image", "{image}", "--via", "removable"), 4,
         "before the verdict", module="boot", qemu="exit 0", marker="1 999999999999", reclaimed=True),
    # The environment: ./dev through a symlink is the checkout's; a TMPDIR that cannot be used is said.
    Case("dev through a symlink", ("run", "--image", "{image}", "--via", "removable"), 4, "before the verdict",
         qemu="exit 0", link=True),
    # Only the virt machines boot without ACPI, the devicetree their one table.
    *[Case(f"run --arch {machine} --devicetree", ("run", "--arch", machine, "--image", "{image}", "--devicetree"), 2,
           f"only the aarch64, riscv64 and arm virt machines can leave out ACPI, not {machine}")
      for machine in ("x86_64", "ia32")],
    Case("run, TMPDIR missing", ("run", "--image", "{image}"), 2, "TMPDIR={work}/none is not a directory",
         tmpdir="{work}/none"),
    Case("run, TMPDIR a file", ("run", "--image", "{image}"), 2, "is not a directory you can write",
         tmpdir="{old}"),
    Case("dev, TMPDIR an executable file", ("help",), 2, "TMPDIR={image} is not a directory you can write",
         tmpdir="{image}"),
    Case("matrix, TMPDIR missing", ("--images", "aarch64={image}", "--list"), 2, "is not a directory you can write",
         module="boot.matrix", tmpdir="{work}/none"),
    # Values that are empty, given twice, or sizes no machine can have: refused before any fetch or build.
    Case("run --machine ''", ("run", "--image", "{image}", "--machine", ""), 2, "empty value"),
    Case("run --cpu ''", ("run", "--image", "{image}", "--cpu", ""), 2, "empty value"),
    Case("run --qemu '', an option given as often as wanted", ("run", "--image", "{image}", "--qemu", ""), 2,
         "empty value"),
    Case("run --image twice", ("run", "--image", "{image}", "--image", "{image}"), 2, "given twice"),
    Case("run --arch twice", ("run", "--image", "{image}", "--arch", "x86_64", "--arch", "aarch64"), 2,
         "given twice"),
    Case("run --memory 0", ("run", "--image", "{image}", "--memory", "0"), 2, "needs at least 128 MiB"),
    Case("run --memory 1K on x86_64", ("run", "--arch", "x86_64", "--image", "{image}", "--memory", "1K"), 2,
         "needs at least 48 MiB"),
    # The least of a size is taken: one CPU reaches QEMU as -smp 1 (a stand-in that ends at once).
    Case("run --smp 1, the least", ("run", "--image", "{image}", "--via", "removable", "--smp", "1"), 4,
         "before the verdict", qemu='case " $* " in *" -smp 1 "*) exit 0;; esac; exit 9'),
    *[Case(f"runner --arch {machine} {' '.join(given)}, its defaults",
           ("--arch", machine, "--image", "{image}", "--via", "removable", *given), 4, "before the verdict",
           module="boot", qemu=qemu_given(f"-M {machine_type} -cpu {cpu} -m 256M -nographic -nic none -drive"
                                          f" if=pflash,format=raw,unit=0,readonly=on,file={code}"))
      for machine, given, machine_type, cpu, code in MACHINE_DEFAULTS],
    # The least RAM Debian's AAVMF boots with is taken; a versioned q35 has SMM for OVMF's SMM build.
    Case("runner --memory 128M, the least on aarch64", ("--image", "{image}", "--via", "removable", "--memory",
                                                        "128M"), 4, "before the verdict", module="boot",
         qemu=qemu_given("-m 128M")),
    Case("runner --machine pc-q35-7.2 with the SMM build", ("--arch", "x86_64", "--image", "{image}", "--via",
                                                            "removable", "--secure-boot", "--machine", "pc-q35-7.2"),
         4, "before the verdict", module="boot", qemu=qemu_given("-M pc-q35-7.2,smm=on")),
    Case("run --secure-boot on riscv64", ("run", "--arch", "riscv64", "--secure-boot", "--image", "{image}"), 2,
         "no Secure Boot build"),
    Case("image --output ''", ("image", "--image", "{image}", "--output", ""), 2, "empty value"),
    Case("sign --key twice", ("sign", "--key", "{work}/k.key", "--key", "{work}/k.key", "--cert", "{work}/c.crt"), 2,
         "given twice"),
    Case("matrix --images bogus", ("--images", "bogus", "--list"), 2, "expected ARCH=FILE", module="boot.matrix"),
    Case("dev matrix --foo", ("matrix", "--foo"), 2, "unrecognized arguments: --foo"),
    Case("matrix --shard ''", ("--images", "aarch64={image}", "--shard", ""), 2, "empty value", module="boot.matrix"),
    Case("matrix --jobs twice", ("--images", "aarch64={image}", "--jobs", "2", "--jobs", "3"), 2, "given twice",
         module="boot.matrix"),
    # Secure Boot that cannot be confirmed, from a store virt-firmware cannot read: a run that ran
    # proves nothing, and fails.
    Case("run --secure-boot, a store it cannot read", ("run", "--image", "{image}", "--via", "removable",
                                                        "--secure-boot", "--vars", "{work}/unreadable_VARS.fd"), 1,
         "did not enforce Secure Boot (virt-firmware cannot read the variable store", qemu=REMOVABLE_BOOT),
    # A terminal that is not there.
    Case("run --interactive without a terminal", ("run", "--image", "{image}", "--interactive"), 2,
         "no terminal"),
)


def identity(path):
    """What must not change about a file the case was given: its type, its device, its bytes."""
    status = os.lstat(path)
    content = None
    if stat.S_ISREG(status.st_mode) and status.st_size < (1 << 20):
        with open(path, "rb") as file:
            content = file.read()
    return stat.S_IFMT(status.st_mode), status.st_rdev, status.st_size, content


class Misuse(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="hello-misuse-keys-")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        os.path.join(cls.keys, "k.key"), "-out", os.path.join(cls.keys, "c.crt"), "-days", "1",
                        "-subj", "/CN=hello misuse test"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def fixtures(self, work, device):
        paths = {"work": work, "image": IMAGE, "fifo": os.path.join(work, "fifo"), "dir": os.path.join(work, "dir"),
                 "old": os.path.join(work, "old"), "big": os.path.join(work, "big"),
                 "device": os.path.join(work, "device"), "zero": os.path.join(work, "zero"),
                 "full": os.path.join(work, "full"), "socket": os.path.join(work, "socket")}
        os.mkfifo(paths["fifo"])
        with socket.socket(socket.AF_UNIX) as bound:  # its node stays when it closes
            bound.bind(paths["socket"])
        os.mkdir(paths["dir"])
        with open(paths["old"], "wb") as file:
            file.write(OLD)
        with open(paths["big"], "wb") as file:  # sparse: 2 GiB named, nothing written
            file.truncate(2 << 30)
        os.symlink("big", os.path.join(work, "link"))
        support.unreadable_store(os.path.join(work, "unreadable_VARS.fd"))
        with open(os.path.join(work, "garbage.fd"), "wb") as file:
            file.write(b"no store " * 100)
        open(os.path.join(work, "empty"), "wb").close()
        for name in ("k.key", "c.crt"):
            shutil.copy(os.path.join(self.keys, name), os.path.join(work, name))
        if device:
            # Nodes of our own, in the case's directory: the machine's own are never named.
            os.mknod(paths["device"], 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            os.mknod(paths["zero"], 0o600 | stat.S_IFCHR, os.makedev(1, 5))
            os.mknod(paths["full"], 0o600 | stat.S_IFCHR, os.makedev(1, 7))
        return paths

    def test_cases(self):
        can_mknod = os.geteuid() == 0
        cases = [case for case in CASES if not case.device or can_mknod]
        # Each case in a directory of its own, so they run side by side, and are judged in turn; those
        # with a stream closed close it between fork and exec, which is no place for threads.
        closing = [case for case in cases if "closed" in (case.stdout, case.stderr)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
            ran = dict(zip([c for c in cases if c not in closing],
                           pool.map(self.run_case, [c for c in cases if c not in closing])))
        ran.update((case, self.run_case(case)) for case in closing)
        for case in cases:
            with self.subTest(case.name):
                self.judge(case, *ran[case])

    def run_case(self, case):
        """Runs one case in a directory of its own: (its paths, its temporary directory, what that held
        before, the files it was given, and how the command ended, None where it still ran at HANG)."""
        work = tempfile.mkdtemp(prefix="hello-misuse-")
        self.addCleanup(shutil.rmtree, work, True)
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp)
        kept = []
        if case.marker is not None:
            os.mkdir(os.path.join(tmp, "hello-run-other"))
            with open("/proc/self/stat") as stat_file:
                started = stat_file.read().rsplit(")", 1)[1].split()[19]
            with open(os.path.join(tmp, "hello-run-other", ".hello-run-owner"), "w") as file:
                file.write(case.marker.replace("{owner}", f"{os.getpid()} {started}\n"))
            kept = [] if case.reclaimed else ["hello-run-other"]
        first = None
        if case.qemu is not None:
            first = support.stand_in_qemu(os.path.join(work, "qemu"), case.qemu,
                                          names=[target.qemu for target in arch.ARCHITECTURES.values()])
        paths = self.fixtures(work, case.device)
        given = {name: identity(os.path.join(work, name)) for name in os.listdir(work)
                 if name not in ("tmp", "qemu")}
        arguments = [argument.format(**paths) for argument in case.command]
        dev = DEV
        if case.link:
            dev = os.path.join(work, "qemu", "dev")
            os.makedirs(os.path.dirname(dev), exist_ok=True)
            os.symlink(DEV, dev)
        command = support.runner(*arguments, module=case.module) if case.module else [dev, *arguments]
        tmpdir = case.tmpdir.format(**paths) if case.tmpdir else tmp
        streams = {}
        for name in ("stdout", "stderr"):
            kind = getattr(case, name)
            streams[name] = open(paths["full"], "w") if kind == "full" else subprocess.PIPE
            if kind == "gone":
                reader, writer = os.pipe()
                os.close(reader)
                streams[name] = open(writer, "w")
        closed = [number for number, kind in ((1, case.stdout), (2, case.stderr)) if kind == "closed"]
        try:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, **streams, text=True, timeout=HANG,
                                  cwd=work, env=support.environment(first, TMPDIR=tmpdir),
                                  preexec_fn=(lambda: [os.close(n) for n in closed]) if closed else None)
        except subprocess.TimeoutExpired:
            done = None
        finally:
            for stream in streams.values():
                if stream is not subprocess.PIPE:
                    stream.close()
        return paths, tmp, kept, given, done

    def judge(self, case, paths, tmp, kept, given, done):
        if done is None:
            self.fail(f"{case.name}: still running after {HANG} s")
        work = paths["work"]
        words = case.words.format(**paths)
        said = done.stderr or ""
        # ./dev's word that it waits for another in the checkout (a test run beside) is no failure's.
        lines = [line for line in said.strip().splitlines() if not line.endswith("; waiting for it")]
        self.assertEqual(done.returncode, case.code, said)
        self.assertNotIn("Traceback", said)
        self.assertNotIn("Traceback", done.stdout or "")
        if case.stderr == "pipe" and case.code != 0:
            # A usage error is its one line; a run's verdict comes before its firmware lines.
            self.assertTrue(lines and words in (lines[-1] if case.code == 2 else said), said)
        if case.code == 2 and case.stderr == "pipe":
            self.assertEqual(len(lines), 1, done.stderr)
        after = {name: identity(os.path.join(work, name)) for name in os.listdir(work)
                 if name not in ("tmp", "qemu")}
        self.assertEqual(given, after, "the files the case was given changed, or others were left")
        self.assertEqual(os.listdir(tmp), kept, "the temporary directory holds other than it was given")


def private_mounts():
    """None where this test may make a mount namespace of its own, else why not: it needs root and
    unshare, and a root that is a mount point (a chroot's need not be, and unshare then cannot make its
    mounts private)."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return "a private mount namespace needs root and unshare"
    probe = subprocess.run(["unshare", "-m", "true"], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    return None if probe.returncode == 0 else f"no private mount namespace here: {probe.stderr.strip()}"


class FullDisk(unittest.TestCase):
    """A TMPDIR or an output on a full file system: one line and the exit code of no verdict (of a
    failure, for ./dev image's disk). The file system is a small tmpfs in a mount namespace of the
    test's own, which nothing else sees."""

    def test_full(self):
        why_not = private_mounts()
        if why_not:
            self.skipTest(why_not)
        work = tempfile.mkdtemp(prefix="hello-misuse-full-")
        self.addCleanup(shutil.rmtree, work, True)
        small = os.path.join(work, "small")
        os.mkdir(small)
        # The console of a real boot: the file system is the runner's, not QEMU's.
        stand_in = support.stand_in_qemu(os.path.join(work, "qemu"), REMOVABLE_BOOT, names=("qemu-system-aarch64",))
        run, full = ["run", "--image", IMAGE, "--via", "removable"], "No space left on device"
        # sfdisk, the disk's first tool, ends with exit status 1 and not a word when it cannot write.
        # name: TMPDIR, ./dev's arguments, the exit code, the words of its one line
        cases = {"TMPDIR full": (f"TMPDIR={small} ", run, 4, [full]),
                 "--log on a full disk": ("", run + ["--log", os.path.join(small, "console.log")], 4, [full]),
                 "--json on a full disk": ("", run + ["--json", os.path.join(small, "result.json")], 4, [full]),
                 "./dev image on a full disk": ("", ["image", "--image", IMAGE, "--output",
                                                     os.path.join(small, "disk.img")], 1,
                                                [f"; the file system of {small} has 0 KiB free: free some room on it"]),
                 # Its copy of the image in TMPDIR, the file named being the copy and not the image.
                 "./dev image, TMPDIR full": (f"TMPDIR={small} ", ["image", "--image", IMAGE, "--output",
                                                                   os.path.join(work, "disk.img")], 1,
                                              [f"could not write or read {small}/hello-disk-", full])}
        for name, (env, arguments, code, words) in cases.items():
            with self.subTest(name):
                command = " ".join([DEV, *arguments])
                script = (f"mount -t tmpfs -o size=8k tmpfs {small} && (yes >{small}/fill 2>/dev/null;"
                          f" {env}{command})")
                done = subprocess.run(["unshare", "-m", "sh", "-c", script], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=HANG,
                                      env=support.environment(stand_in))
                lines = [line for line in done.stderr.strip().splitlines() if not line.endswith("waiting for it")]
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertEqual(len(lines), 1, done.stderr)
                for phrase in words:
                    self.assertIn(phrase, lines[0])
                self.assertNotIn("stdout", lines[-1], "a full disk blamed on stdout")
        self.assertEqual(os.listdir(small), [], "the full file system showed outside its namespace")


    def test_file_named(self):
        # The file a line names: a copy that fills its file system names its source first and the
        # file it was writing second (Python's shutil), which is the full one; any other error, and a
        # write that names one file, name the file the error names.
        from boot import entry
        for error, named in [(OSError(errno.ENOSPC, "No space left on device", "image.efi", None, "copy.efi"),
                              "copy.efi"),
                             (OSError(errno.ENOSPC, "No space left on device", "log"), "log"),
                             (OSError(errno.EACCES, "Permission denied", "partial", None, "output"), "partial")]:
            with self.subTest(error=error):
                self.assertTrue(entry.os_error_line(error).startswith(f"could not write or read {named}: "),
                                entry.os_error_line(error))


class DiskTools(unittest.TestCase):
    def test_tool_that_fails(self):
        # ./dev image with one of its tools failing: its words in one line, exit 1, the disk written
        # earlier left as it was, and no part of the new one left beside it.
        with tempfile.TemporaryDirectory() as work:
            # Its account of what it did on stdout, its error on stderr in two lines, as mtools writes them.
            stand_in = support.stand_in_qemu(os.path.join(work, "bin"),
                                             'echo copying; echo "mcopy: stand-in" >&2; echo fails >&2; exit 1',
                                             names=("mcopy",))
            output = os.path.join(work, "out", "hello.img")
            os.makedirs(os.path.dirname(output))
            with open(output, "wb") as file:
                file.write(OLD)
            done = subprocess.run([DEV, "image", "--image", IMAGE, "--output", output], capture_output=True, text=True,
                                  env=support.environment(stand_in), timeout=HANG)
            self.assertEqual((done.returncode, done.stderr.strip().splitlines()[-1:]),
                             (1, ["./dev image: mcopy failed: mcopy: stand-in fails"]), done.stderr)
            self.assertNotIn("copying", done.stderr, "the tool's account of what it did, as its error")
            with open(output, "rb") as file:
                self.assertEqual(file.read(), OLD)
            self.assertEqual(os.listdir(os.path.dirname(output)), ["hello.img"])


    def test_image_at_the_limit(self):
        # The partition holds the image twice (the removable-media boot file and hello.efi): one of 16
        # MiB is written, one byte more is refused before any tool runs.
        with tempfile.TemporaryDirectory() as work:
            for size, code, words in ((16 << 20, 0, "dev: wrote"), ((16 << 20) + 1, 2, "more than the 16777216 bytes")):
                with self.subTest(size=size):
                    image = os.path.join(work, f"{size}.efi")
                    with open(image, "wb") as file:
                        file.truncate(size)
                    done = subprocess.run([DEV, "image", "--image", image, "--output", os.path.join(work, "disk.img")],
                                          capture_output=True, text=True, timeout=HANG)
                    self.assertEqual(done.returncode, code, done.stderr)
                    self.assertIn(words, done.stdout + done.stderr)


class Enroll(unittest.TestCase):
    def test_certificate_too_large_for_the_store(self):
        # Certificates of more bytes than the store holds: named as such, and the output left as it was.
        with tempfile.TemporaryDirectory() as work:
            config = os.path.join(work, "large.cnf")
            with open(config, "w") as file:
                file.write("[req]\ndistinguished_name=dn\nx509_extensions=v3\nprompt=no\n[dn]\nCN=large\n[v3]\n"
                           "subjectAltName=" + ",".join(f"DNS:host{i:05d}.example.org" for i in range(12000)) + "\n")
            cert = os.path.join(work, "large.crt")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            os.path.join(work, "large.key"), "-config", config, "-days", "1", "-out", cert], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            output = os.path.join(work, "out", "vars.fd")
            os.makedirs(os.path.dirname(output))
            with open(output, "wb") as file:
                file.write(OLD)
            done = subprocess.run([DEV, "enroll", "--cert", cert, "--output", output], capture_output=True, text=True,
                                  timeout=HANG)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertRegex(done.stderr, r"the variables take [0-9]+ bytes, more than the [0-9]+ bytes of the"
                                          r" variable store ")
            self.assertIn(f"{output} is left as it was", done.stderr)
            with open(output, "rb") as file:
                self.assertEqual(file.read(), OLD)
            self.assertEqual(os.listdir(os.path.dirname(output)), ["vars.fd"])


class Checkouts(unittest.TestCase):
    """A checkout ./dev cannot build in says so in one line: one moved since CMake configured it, one
    whose path CMake cannot quote, one it cannot write (read-only in a mount namespace of the test's
    own). Each is a copy of ./dev and the runner, which is all ./dev needs to get that far."""

    def copy(self, parent):
        checkout = os.path.join(parent, "checkout")
        os.makedirs(checkout)
        shutil.copy(DEV, checkout)
        shutil.copytree(os.path.join(ROOT, "boot"), os.path.join(checkout, "boot"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        return checkout

    def test_checkouts(self):
        work = tempfile.mkdtemp(prefix="hello-misuse-checkout-")
        self.addCleanup(shutil.rmtree, work, True)
        moved = self.copy(os.path.join(work, "moved"))
        os.makedirs(os.path.join(moved, "build"))
        with open(os.path.join(moved, "build", "CMakeCache.txt"), "w") as file:
            file.write("CMAKE_HOME_DIRECTORY:INTERNAL=/where/it/was\n")
        cases = [("moved", [os.path.join(moved, "dev"), "image"], "made for the checkout at /where/it/was")]
        cases += [(f"a {char} in its path", [os.path.join(self.copy(os.path.join(work, f"a{char}b")), "dev"), "image"],
                   "CMake cannot build in a checkout whose path holds") for char in '"\\;$']
        if private_mounts() is None:
            read_only = self.copy(os.path.join(work, "read-only"))
            cases.append(("read-only", ["unshare", "-m", "sh", "-c", f"mount --bind -o ro {read_only} {read_only}"
                                        f" && exec {read_only}/dev image"], "cannot write"))
        for name, command, words in cases:
            with self.subTest(name):
                env = support.environment()
                env.pop("HELLO_DEV_LOCK", None)  # the copy's own lock, as a user's first command takes it
                done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, timeout=HANG, env=env)
                self.assertEqual(done.returncode, 1, done.stderr)
                lines = done.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertIn(words, lines[0])

    def test_started_directly(self):
        # The runner started directly (python3 -m boot, as the sweep starts it), not through ./dev,
        # which fetches what a run lacks, in a checkout whose build cache holds nothing fetched: what
        # is missing is named with where ./dev run puts it, in one line, exit 2, before any boot.
        # name, the interpreter's options, the runner's arguments, a stand-in QEMU for RISC-V 64, words
        cases = [("a RISC-V QEMU older than 8", [], ["--arch", "riscv64", "--image", support.IMAGES["riscv64"]],
                  "echo 'QEMU emulator version 7.2.19'",
                  "qemu-system-riscv64 8.0 or later is needed for riscv64 (the one on the PATH, {bin}/"
                  "qemu-system-riscv64, is older): run through ./dev run, which fetches Debian's build into"
                  " {checkout}/build/cache/backports/qemu-riscv"),
                 # Without the site's modules, virt-firmware's among them: the route that writes the store.
                 ("virt-firmware missing", ["-S"], ["--image", IMAGE, "--via", "boot-option"], None,
                  "virt-firmware's Python modules, which are missing: run it through ./dev run, which fetches"
                  " python3-virt-firmware into build/cache, or install python3-virt-firmware and"
                  " python3-cryptography")]
        for name, interpreter, arguments, qemu, words in cases:
            with self.subTest(name):
                work = tempfile.mkdtemp(prefix="hello-misuse-direct-")
                self.addCleanup(shutil.rmtree, work, True)
                checkout, bin_dir = self.copy(work), os.path.join(work, "bin")
                if qemu is not None:
                    support.stand_in_qemu(bin_dir, qemu, names=("qemu-system-riscv64",))
                done = subprocess.run([sys.executable, *interpreter, "-m", "boot", *arguments],
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=HANG, cwd=work,
                                      env=dict(support.environment(bin_dir), PYTHONPATH=checkout))
                self.assertEqual(done.returncode, 2, done.stderr)
                lines = done.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertIn(words.format(bin=bin_dir, checkout=checkout), lines[0])


def fact_key(path):
    """The key the flash facts keep a file's facts by: its real path, identity, size and time."""
    status = os.stat(path)
    return f"{os.path.realpath(path)}:{status.st_dev}:{status.st_ino}:{status.st_size}:{status.st_mtime_ns}"


class KeptEntries(unittest.TestCase):
    """The caches read back whatever a damaged or hand-edited file holds: every entry that is not of
    its type and range, or not consistent with its file, is dropped and found again, never trusted."""

    def setUp(self):
        from boot import arch, cache, firmware, store, volumes
        self.arch, self.firmware, self.store, self.volumes = arch, firmware, store, volumes
        if not (os.path.isfile(arch.AARCH64.code) and os.path.isfile(arch.AARCH64.vars)):
            self.skipTest("Debian's AAVMF is not installed")
        work = tempfile.mkdtemp(prefix="hello-misuse-cache-")
        self.addCleanup(shutil.rmtree, work, True)
        self.facts_file, self.paths_file = os.path.join(work, "flash-facts.json"), os.path.join(work, "paths.json")
        for module, name, file in ((cache, "FACTS", self.facts_file), (store, "SHELL_PATHS", self.paths_file)):
            kept = getattr(module, name)
            setattr(module, name, cache.JsonMap(file, kept.entries, valid=kept.valid))
            self.addCleanup(setattr, module, name, kept)
        # A store of our own with data in it, so that where its data ends is not 0.
        self.vars = os.path.join(work, "vars.fd")
        with open(self.vars, "wb") as file:
            file.write(b"\x55" * 5000 + bytes(60000))
        self.truth = (firmware.sha256(arch.AARCH64.code), volumes.contents(arch.AARCH64.code),
                      self.copy_digest(work))
        self.work = work

    def copy_digest(self, work):
        copy = self.firmware.flash_copy(self.vars, os.path.join(work, "copy.fd"), 0)
        with open(copy, "rb") as file:
            return file.read()

    def test_facts_of_each_file_kept(self):
        # Facts of several files are kept side by side; those of a file that changed since go, also
        # where it was written over in place with as many bytes (an EDK2 build copied over its last).
        from boot import cache
        found = []
        one, other = os.path.join(self.work, "one"), os.path.join(self.work, "other")
        for path in (one, other):
            with open(path, "w") as file:
                file.write(path)
        find = lambda path: found.append(path) or len(found)  # noqa: E731
        for path in (one, other, one, other):
            cache.fact(path, "count", find)
        self.assertEqual(found, [one, other])
        with open(one, "a") as file:
            file.write("changed")
        with open(other, "r+") as file:
            file.write("X")
        os.utime(other, (1000, 1000))  # another time, whatever the file system's clock
        for path in (one, other):
            cache.fact(path, "count", find)
        self.assertEqual(found, [one, other, one, other])
        with open(self.facts_file) as file:
            kept = sorted(key.rsplit(":", 4)[0] for key in json.load(file))
        self.assertEqual([path for path in kept if path in (one, other)], [one, other])

    def test_flash_facts(self):
        code, vars_key = fact_key(self.arch.AARCH64.code), fact_key(self.vars)
        x86 = str(0x8664)
        cases = {
            "a list": [], "null": None, "a string": "facts", "an entry 5": {code: 5},
            "a hash of the wrong form": {code: {"sha256": "5"}},
            "a hash of the wrong type": {code: {"sha256": 5}},
            "contents of another machine's firmware": {code: {"volumes": {
                "machines": {x86: 9}, "file_types": [], "cut_short": None, "secure_boot": False,
                "size": os.path.getsize(self.arch.AARCH64.code)}}},
            "contents cut short": {code: {"volumes": {
                "machines": {x86: 9}, "file_types": [], "cut_short": [0, 1 << 40], "secure_boot": False,
                "size": os.path.getsize(self.arch.AARCH64.code)}}},
            "contents of another size": {code: {"volumes": {
                "machines": {x86: 9}, "file_types": [], "cut_short": None, "secure_boot": False, "size": 5}}},
            "contents of the wrong type": {code: {"volumes": [1, 2]}},
            # Its own machine, so that no refusal has the contents found again.
            "contents counted in fractions": {code: {"volumes": dict(self.truth[1], file_types=[], machines={
                machine: count + 0.5 for machine, count in self.truth[1]["machines"].items()})}},
            "a QEMU version of the wrong type": {code: {"qemu_version": "9.0"}},
            "an end beyond the file": {vars_key: {"data_end": 10 ** 11}},
            "an end short of the data": {vars_key: {"data_end": 100}},
            "an end of the wrong type": {vars_key: {"data_end": "5000"}},
            "an unknown fact": {vars_key: {"colour": "blue"}},
        }
        for name, content in cases.items():
            with self.subTest(name):
                with open(self.facts_file, "w") as file:
                    json.dump(content, file)
                self.firmware.check_code(self.arch.AARCH64.code, self.arch.AARCH64, self.arch.ARCHITECTURES.values())
                found = (self.firmware.sha256(self.arch.AARCH64.code), self.volumes.contents(self.arch.AARCH64.code),
                         self.copy_digest(self.work))
                self.assertEqual(found, self.truth)

    def test_files_keep_the_newest(self):
        # A directory of entries keeps the newest: the one just written among them, the oldest gone.
        from boot import cache
        kept = cache.Files(os.path.join(self.work, "entries"), 2)
        for number, key in enumerate(("first", "second", "third")):
            kept.put(key, key.encode())
            path = kept._entry(key)[0]
            if number < 2:  # older by far than the next, whatever the file system's clock
                os.utime(path, (1000 * (number + 1),) * 2)
        self.assertEqual([kept.get(key) for key in ("first", "second", "third")], [None, b"second", b"third"])

    def test_contents_kept(self):
        # What a firmware file holds is found once: the next run takes the kept contents, not the file.
        self.assertEqual(self.volumes.contents(self.arch.AARCH64.code), self.truth[1])
        kept, self.volumes._contents = self.volumes._contents, None
        self.addCleanup(setattr, self.volumes, "_contents", kept)
        self.assertEqual(self.volumes.contents(self.arch.AARCH64.code), self.truth[1])

    def test_shell_paths(self):
        good = "7fff0400"
        cases = {"a list": ([], None), "a number": ({"shape": 5}, None), "no hex": ({"shape": "zz"}, None),
                 "a node of length 0": ({"shape": "04060000" + good}, None),
                 "a node longer than the path": ({"shape": "0406ff00" + good}, None),
                 "no end node": ({"shape": "04060400"}, None),
                 "bytes behind the end node": ({"shape": "04060400" + good + "0406"}, None),
                 "a whole path": ({"shape": "04060400" + good}, bytes.fromhex("04060400" + good))}
        for name, (content, expected) in cases.items():
            with self.subTest(name):
                with open(self.paths_file, "w") as file:
                    json.dump(content, file)
                self.assertEqual(self.store.known_shell_path("shape"), expected)


if __name__ == "__main__":
    unittest.main()

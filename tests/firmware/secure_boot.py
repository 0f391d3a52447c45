#!/usr/bin/env python3
"""Secure Boot end to end, through ./dev sign, ./dev enroll and the runner.

  secure_boot.py snakeoil IMAGE [ARCH]    signed with Debian's snakeoil test key: runs on Debian's
                                          snakeoil store (AAVMF, OVMF for x86_64; for arm AAVMF's on
                                          Debian 12's AAVMF32)
  secure_boot.py own-keys IMAGE [ARCH]    a key pair made here, enrolled as PK, KEK and db: the image
                                          signed with it runs; unsigned, or signed with another key,
                                          it is refused

Every signature goes to a fresh temporary path, and its Authenticode digest
must be the digest of IMAGE as just built: a stale signed file cannot pass.
"""
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEV = os.path.join(ROOT, "dev")
sys.path.insert(0, ROOT)
from boot.arch import ARCHITECTURES  # noqa: E402
from tests import support  # noqa: E402

# The report of the removable route on each machine's Debian firmware; OVMF
# also publishes the 32-bit SMBIOS entry point.
REPORTS = {"aarch64": ["Hello, world!", "Running on UEFI 2.7", "Have ACPI 2.0 table", "Load options: <none>"],
           "x86_64": ["Hello, world!", "Running on UEFI 2.7", "Have SMBIOS table", "Have ACPI 2.0 table",
                      "Load options: <none>"]}
REPORTS["ia32"] = REPORTS["x86_64"]
REPORTS["arm"] = ["Hello, world!", "Running on UEFI 2.7", "Have SMBIOS table", "Have device tree", "Load options: <none>"]


def secure_firmware(arch):
    """The runner's --firmware for a machine whose Secure Boot build is one generation's alone: ARM's,
    Debian 12's AAVMF32 (installed, or fetched by ./dev test on Debian 13), which enforces it with
    AArch64's snakeoil store."""
    if arch != "arm":
        return []
    from boot import debian
    return ["--firmware", debian.generation(12).file("qemu-efi-arm", "/usr/share/AAVMF/AAVMF32_CODE.fd")]


def signed_routes(arch):
    """The routes a signed image boots on: both on AArch64; the boot option elsewhere, as the runner
    lays out removable media alike under Secure Boot on every machine (each machine's removable media
    boot without it) and the firmware verifies the image wherever it loads it from."""
    return ("boot-option", "removable") if arch == "aarch64" else ("boot-option",)


def snakeoil_boot(arch, target):
    """(the runner's --firmware and --cpu, the snakeoil store, the snakeoil key and certificate without
    .key/.pem) for the machine: on x86-64 the quicker generation's Secure Boot OVMF, Debian 13's, where it
    is here, with its package's own store and key (signing is no trait of one generation's firmware;
    secure_boot_unsigned_refused_x86_64 boots the installed one); ARM's build as secure_firmware says."""
    if arch != "x86_64":
        return secure_firmware(arch), target.secure_vars, target.snakeoil
    quick, firmware = support.quick_ovmf(secure_boot=True, machine=arch)
    package = support.QUICK_OVMF[arch][0]
    return (firmware + support.quick_cpu(arch), quick.file(package, target.secure_vars),
            quick.file(package, target.snakeoil))


def certificate_entry(data):
    """Where the certificate table's data directory entry (the fifth) lies in a PE file: the data
    directories follow the optional header's 96 bytes of PE32 fields, or 112 of PE32+."""
    optional = struct.unpack_from("<I", data, 0x3C)[0] + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    return optional + (112 if magic == 0x20B else 96) + 8 * 4


def authenticode_sha256(data):
    """The Authenticode digest of a PE file, from the PE/COFF rules: everything but
    the CheckSum field, the certificate table entry and the certificate table itself."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    checksum, certificate_entry_at = optional + 64, certificate_entry(data)
    size_of_headers = struct.unpack_from("<I", data, optional + 60)[0]
    certificate_offset, certificate_size = struct.unpack_from("<II", data, certificate_entry_at)
    digest = hashlib.sha256(data[:checksum] + data[checksum + 4:certificate_entry_at]
                            + data[certificate_entry_at + 8:size_of_headers])
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    table = optional + struct.unpack_from("<H", data, pe + 20)[0]
    raw = sorted(struct.unpack_from("<II", data, table + 40 * i + 16)[::-1] for i in range(sections))
    hashed = size_of_headers
    for pointer, size in raw:
        if size:
            digest.update(data[pointer:pointer + size])
            hashed = max(hashed, pointer + size)
    end = certificate_offset if certificate_size else len(data)
    digest.update(data[hashed:end])
    return digest.hexdigest().upper()


def quicker_secure_ovmf(arch, target):
    """(the runner's --firmware and --cpu, ./dev enroll's --template) of the quicker generation's
    Secure Boot OVMF, Debian 13's, where it is here (nothing for the installed one), on the quicker
    CPU; nothing on the other machines."""
    if arch not in support.QUICK_OVMF:
        return [], []
    quick, firmware = support.quick_ovmf(secure_boot=True, machine=arch)
    package = support.QUICK_OVMF[arch][0]
    return firmware + support.quick_cpu(arch), ["--template", quick.file(package, target.enroll_vars)] if firmware else []


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


class Failed(Exception):
    pass


def signed_digest(data):
    """The image digest that the Authenticode signature in a signed PE file carries: the first
    32-byte OCTET STRING of its SignedData, which is the DigestInfo of SpcIndirectDataContent
    (the content comes before the certificates and the signer's attributes)."""
    offset, size = struct.unpack_from("<II", data, certificate_entry(data))
    if not size:
        return None
    length, _revision, _kind = struct.unpack_from("<IHH", data, offset)
    der = data[offset + 8:offset + length]
    listing = subprocess.run(["openssl", "asn1parse", "-inform", "DER"], input=der, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, check=False).stdout.decode()
    found = re.search(r"l=\s*32 prim: OCTET STRING\s*\[HEX DUMP\]:([0-9A-F]{64})", listing)
    return found.group(1) if found else None


def sign(image, key, cert, output):
    result = run([DEV, "sign", "--key", key, "--cert", cert, "--image", image, "--output", output])
    if result.returncode != 0 or not os.path.isfile(output):
        raise Failed(f"./dev sign failed:\n{result.stdout}")
    # sbverify computes the signed file's digest itself and checks the signature against the
    # certificate; the digest the signature carries must then be the image's as just built.
    verified = run(["sbverify", "--cert", cert, output])
    if verified.returncode != 0:
        raise Failed(f"sbverify does not accept {output} signed with {cert}:\n{verified.stdout}")
    expected = authenticode_sha256(open(image, "rb").read())
    carried = signed_digest(open(output, "rb").read())
    if carried is None:
        raise Failed(f"no image digest found in the signature of {output}")
    if carried != expected:
        raise Failed(f"the signature's digest {carried} is not the image's {expected}: a stale signature")
    return output


def boot(image, vars_path, expected_exit, name, work, arch="aarch64", via="boot-option", firmware=()):
    name = f"{name}_{via}"
    result = run([sys.executable, os.path.join(ROOT, "tests", "firmware", "check.py"), name,
                  "--exit", str(expected_exit)]
                 + (["--report"] + REPORTS[arch] if expected_exit == 0
                    else ["--report", "--firmware-says", "Access Denied"])
                 + ["--", "--arch", arch, "--image", image, "--secure-boot", *firmware, "--vars", vars_path, "--via", via],
                 cwd=work)
    print(result.stdout.strip())
    if result.returncode != 0:
        raise Failed(f"{name} gave another verdict")


def enrolled(work, arch, store, expected):
    """Each Secure Boot variable of the store holds its certificate, and none of the others'."""
    from boot import store as stores
    variables = stores.Store(store).variables
    ders = {cert: subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], stdout=subprocess.PIPE,
                                 check=True).stdout for cert in set(expected.values())}
    for name, cert in expected.items():
        data = bytes(variables[name].data) if name in variables else b""
        held = [other for other, der in ders.items() if der in data]
        if held != [cert]:
            raise Failed(f"{arch} {os.path.basename(store)}: {name} holds {[os.path.basename(h) for h in held]},"
                         f" expected {os.path.basename(cert)}")
    print(f"{arch} {os.path.basename(store)}: " + ", ".join(f"{n} {os.path.basename(c)}" for n, c in expected.items()))


def keypair(work, name):
    key, cert = os.path.join(work, name + ".key"), os.path.join(work, name + ".crt")
    result = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                  "-days", "1", "-subj", f"/CN=hello test {name}"])
    if result.returncode != 0:
        raise Failed(f"openssl could not make a key pair:\n{result.stdout}")
    return key, cert


def main():
    mode, image = sys.argv[1], os.path.abspath(sys.argv[2])
    arch = sys.argv[3] if len(sys.argv) > 3 else "aarch64"
    target = ARCHITECTURES[arch]
    with tempfile.TemporaryDirectory(prefix="hello-secure-") as work:
        try:
            if mode == "snakeoil":
                # snakeoil: the key (.key, passphrase "snakeoil", Debian's README) and certificate (.pem)
                firmware, secure_vars, snakeoil = snakeoil_boot(arch, target)
                key = os.path.join(work, "db.key")
                result = run(["openssl", "rsa", "-in", snakeoil + ".key", "-passin", "pass:snakeoil", "-out", key])
                if result.returncode != 0:
                    raise Failed(f"cannot read the snakeoil key:\n{result.stdout}")
                signed = sign(image, key, snakeoil + ".pem", os.path.join(work, "signed.efi"))
                listing = run(["sbverify", "--cert", snakeoil + ".pem", signed])
                if listing.returncode != 0 or re.search(r"warning|gap|trailing|data after", listing.stdout, re.I):
                    raise Failed(f"sbverify does not accept the signed image cleanly:\n{listing.stdout}")
                for via in signed_routes(arch):
                    boot(signed, secure_vars, 0, f"secure_boot_snakeoil_signed_{arch}", work, arch, via, firmware)
            elif mode == "own-keys":
                # Enrolling is no trait of one generation: on x86-64 and IA32, into the quicker OVMF's store.
                firmware, template = quicker_secure_ovmf(arch, target)
                own_key, own_cert = keypair(work, "own")
                other_key, other_cert = keypair(work, "other")
                store = os.path.join(work, "vars.secure.fd")
                result = run([DEV, "enroll", "--arch", arch, *template, "--cert", own_cert, "--output", store])
                if result.returncode != 0 or not os.path.isfile(store):
                    raise Failed(f"./dev enroll failed:\n{result.stdout}")
                enrolled(work, arch, store, {"PK": own_cert, "KEK": own_cert, "db": own_cert})
                # Each key where it was named: PK, KEK and db of three certificates; a KEK not named is
                # db's, not PK's (the same for every machine: once).
                _, pk_cert = keypair(work, "pk")
                _, kek_cert = keypair(work, "kek")
                cases = [(["--pk", pk_cert, "--kek", kek_cert], {"PK": pk_cert, "KEK": kek_cert, "db": own_cert})]
                if arch == "aarch64":
                    cases.append((["--pk", pk_cert], {"PK": pk_cert, "KEK": own_cert, "db": own_cert}))
                for keys, expected in cases:
                    three = os.path.join(work, "vars.three.fd")
                    result = run([DEV, "enroll", "--arch", arch, *template, "--cert", own_cert, *keys, "--output", three])
                    if result.returncode != 0:
                        raise Failed(f"./dev enroll {' '.join(keys[::2])} failed:\n{result.stdout}")
                    enrolled(work, arch, three, expected)
                own_signed = sign(image, own_key, own_cert, os.path.join(work, "own.efi"))
                for via in signed_routes(arch):
                    boot(own_signed, store, 0, f"own_key_signed_{arch}", work, arch, via, firmware)
                boot(image, store, 3, f"own_key_unsigned_refused_{arch}", work, arch, firmware=firmware)
                boot(sign(image, other_key, other_cert, os.path.join(work, "other.efi")), store, 3,
                     f"own_key_other_key_refused_{arch}", work, arch, firmware=firmware)
            else:
                raise Failed(f"unknown mode {mode}")
        except Failed as failure:
            print(f"secure boot {mode}: {failure}", file=sys.stderr)
            return 1
    print(f"secure boot {mode}: as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())

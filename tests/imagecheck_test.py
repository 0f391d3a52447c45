#!/usr/bin/env python3
"""The post-link check must fail the build for every broken rule: each case
corrupts a copy of a good image and expects imagecheck to refuse it, naming
what is wrong.

  imagecheck_test.py IMAGECHECK IMAGE.efi IMAGE.elf POINTERS.efi POINTERS.elf
"""
import os
import struct
import subprocess
import sys
import tempfile


def patch(offset, data):
    return lambda image: image[:offset] + data + image[offset + len(data):]


def main():
    imagecheck, image_path, elf, pointers, pointers_elf = sys.argv[1:6]
    image = open(image_path, "rb").read()
    dynamic = struct.unpack_from("<Q", image, len(image) - 8)[0]
    u16, u32 = (lambda v: struct.pack("<H", v)), (lambda v: struct.pack("<I", v))
    cases = [
        ("SizeOfImage", patch(0x90, u32(len(image) + 0x20))),
        ("TimeDateStamp", patch(0x48, u32(0x5F000000))),
        ("Machine", patch(0x44, u16(0x8664))),
        ("AddressOfEntryPoint", patch(0x68, u32(0x160))),
        ("section 2 Characteristics", patch(0x144, u32(0x60000020))),
        ("NumberOfRvaAndSizes", patch(0xC4, u32(16))),
        ("DOS header byte", patch(0x20, b"\x01")),
        ("differs from section .text", patch(0x150, b"\xff")),
        ("dynamic array's offset", patch(len(image) - 8, struct.pack("<Q", dynamic + 16))),
        ("relocation tag 7", patch(dynamic, struct.pack("<q", 7))),
        ("SizeOfImage", lambda image: image + bytes(0x20)),  # trailing bytes
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for expected, corrupt in cases + [(None, lambda image: image)]:
            broken = os.path.join(work, "broken.efi")
            with open(broken, "wb") as out:
                out.write(corrupt(image))
            result = subprocess.run([imagecheck, broken, elf], capture_output=True, text=True)
            refused = result.returncode != 0
            if expected is None and refused:
                print(f"the good image was refused:\n{result.stderr}")
                failures += 1
            elif expected is not None and (not refused or expected not in result.stderr):
                print(f"corruption of {expected!r} not reported as such:\n{result.stderr or result.stdout}")
                failures += 1
        # An image with relocation entries passes only when they are allowed.
        for extra, should_pass in (([], False), (["--allow-relocations"], True)):
            result = subprocess.run([imagecheck, pointers, pointers_elf] + extra, capture_output=True, text=True)
            if (result.returncode == 0) != should_pass or (not should_pass and "relocation" not in result.stderr):
                print(f"relocation entries with {extra or 'no options'}: unexpected result\n{result.stderr}")
                failures += 1
    print(f"imagecheck: {len(cases) + 3} cases, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes a copy of an image that breaks one thing the firmware or the image must act on.

  broken_image.py KIND IN.efi OUT.efi

  foreign-machine  another PE Machine value: the firmware must refuse to load it
  dynamic-array    the dynamic array's first entry made DT_RELA with no DT_RELAENT: the image
                   must return EFI_LOAD_ERROR at once, showing nothing
  random           bytes of no format, as long as the image: the firmware must refuse them
"""
import random
import struct
import sys

IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_ARM64 = 0x8664, 0xAA64
DT_RELA = 7

kind, source, destination = sys.argv[1:4]
with open(source, "rb") as file:
    image = bytearray(file.read())
if kind == "foreign-machine":
    e_lfanew = struct.unpack_from("<I", image, 0x3C)[0]
    machine = struct.unpack_from("<H", image, e_lfanew + 4)[0]  # behind the "PE\0\0" signature
    struct.pack_into("<H", image, e_lfanew + 4,
                     IMAGE_FILE_MACHINE_ARM64 if machine == IMAGE_FILE_MACHINE_AMD64 else IMAGE_FILE_MACHINE_AMD64)
elif kind == "dynamic-array":
    dynamic = struct.unpack_from("<Q", image, len(image) - 8)[0]  # the image's last word names the array
    struct.pack_into("<q", image, dynamic, DT_RELA)
elif kind == "random":
    image = bytearray(random.Random(1).randbytes(len(image)))
else:
    sys.exit(f"broken_image.py: unknown kind {kind!r}")
with open(destination, "wb") as file:
    file.write(image)

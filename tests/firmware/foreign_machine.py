#!/usr/bin/env python3
"""Writes a copy of an image with another PE Machine value, which firmware must refuse.

  foreign_machine.py IN.efi OUT.efi
"""
import struct
import sys

IMAGE_FILE_MACHINE_AMD64 = 0x8664

with open(sys.argv[1], "rb") as file:
    image = bytearray(file.read())
e_lfanew = struct.unpack_from("<I", image, 0x3C)[0]
struct.pack_into("<H", image, e_lfanew + 4,  # Machine: behind the "PE\0\0" signature
                 IMAGE_FILE_MACHINE_AMD64)
with open(sys.argv[2], "wb") as file:
    file.write(image)

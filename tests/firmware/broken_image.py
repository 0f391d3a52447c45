#!/usr/bin/env python3
"""Writes a copy of an image that breaks one thing the firmware or the image must act on.

  broken_image.py KIND IN.efi OUT.efi

  foreign-machine  another PE Machine value: the firmware must refuse to load it
  dynamic-array    an inconsistent dynamic array: the image must return EFI_LOAD_ERROR at once
  random           bytes of no format, as long as the image: the firmware must refuse them
"""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from boot import pe  # noqa: E402

kind, source, destination = sys.argv[1:4]
with open(source, "rb") as file:
    image = file.read()
breaking = {"foreign-machine": pe.with_other_machine, "dynamic-array": pe.with_inconsistent_dynamic_array,
            "random": lambda data: random.Random(1).randbytes(len(data))}
if kind not in breaking:
    sys.exit(f"broken_image.py: unknown kind {kind!r}")
with open(destination, "wb") as file:
    file.write(breaking[kind](image))

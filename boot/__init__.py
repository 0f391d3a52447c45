"""Boots an EFI image on QEMU's AArch64 EDK2 firmware and judges, from the serial
console alone, whether the firmware loaded and started it correctly.

  firmware.py  which flash files to use, recognised by their content
  media.py     the boot medium of each route (UEFI shell, removable media, -kernel)
  machine.py   the QEMU command line
  console.py   reading the serial console: escape codes, lines, prompts
  verdict.py   what the console lines mean: ran, failed, refused or no verdict
  session.py   one bounded QEMU run, from start to verdict
  cli.py       the command line behind ./dev run
  bench.py     the timing benchmark behind ./dev bench
"""

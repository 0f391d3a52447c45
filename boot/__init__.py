"""Boots an EFI image on QEMU's EDK2 firmware (AArch64 or x86-64) and judges, from the serial
console alone, whether the firmware loaded and started it correctly.

  firmware.py  which flash files to use, recognised by their content
  store.py     boot options written into the private copy of the variable store
  media.py     the boot medium of each route (boot option, UEFI shell, removable media, -kernel)
  machine.py   the QEMU command line
  console.py   reading the serial console: escape codes, lines, prompts
  verdict.py   what the console lines mean: ran, failed, refused or no verdict
  session.py   one bounded QEMU run, from start to verdict
  cli.py       the command line behind ./dev run
  bench.py     the timing benchmark behind ./dev bench
"""

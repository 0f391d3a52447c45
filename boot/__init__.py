"""Boots an EFI image on QEMU's EDK2 firmware (AArch64, x86-64 or RISC-V 64) and judges, from the
serial console alone, whether the firmware loaded and started it correctly.

  arch.py      the machines: what differs between AArch64, x86-64 and RISC-V 64
  machines.py  the records' fields as ./dev reads them, from the records themselves
  firmware.py  which flash files to use, recognised by their content
  store.py     boot options written into the private copy of the variable store
  media.py     the boot medium of each route (boot option, UEFI shell, removable media, -kernel)
  disk.py      the FAT and GPT disks: boot media and the board disk behind ./dev image
  pe.py        whether a file is a whole PE image, judged before a boot
  machine.py   the QEMU command line
  console.py   reading the serial console: escape codes, lines, prompts
  verdict.py   what the console lines mean: ran, failed, refused or no verdict
  status.py    EFI_STATUS values as the firmware prints them
  session.py   one bounded QEMU run, from start to verdict
  lifetime.py  what a run leaves behind: nothing, however it ends
  cli.py       the command line behind ./dev run
  bench.py     the timing benchmark behind ./dev bench
  matrix.py    the sweep of one firmware build behind ./dev matrix
  enroll.py    the Secure Boot store behind ./dev enroll
  files.py     input files checked before a boot
  project.py   the checkout the runner lives in, and its default image
"""

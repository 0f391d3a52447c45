"""The routes by which the firmware starts the image, one object each: its medium, its load-option
rules, its store writes, the judge's rules for it and the machines it is available on.

  boot-option  a Boot#### written into the store copy, first in BootOrder (the default)
  shell        the firmware's built-in UEFI shell, by a startup.nsh
  removable    the boot manager's default boot of removable media
  kernel       QEMU's -kernel

A new route is one more module here with its object in ROUTES, and its rows in the sweep.
"""
from boot.routes.boot_option import BOOT_OPTION
from boot.routes.kernel import KERNEL
from boot.routes.removable import REMOVABLE
from boot.routes.shell import SHELL

ROUTES = {route.name: route for route in (BOOT_OPTION, SHELL, REMOVABLE, KERNEL)}
NAMES = tuple(ROUTES)
DEFAULT = BOOT_OPTION  # the one route that passes any load options exactly and shows every status
DISK = REMOVABLE       # the route a whole --disk is booted through


def get(name):
    return ROUTES[name]


def available(target):
    """The routes the machine's QEMU and firmware can take."""
    return [route for route in ROUTES.values() if route.available(target)]


def names(chosen):
    """'a, b or c': route names as a message lists them."""
    chosen = [route.name for route in chosen]
    return ", ".join(chosen[:-1]) + " or " + chosen[-1] if len(chosen) > 1 else chosen[0]

"""Whether a run's firmware enforces Secure Boot, told from its code and its store before the boot."""
import dataclasses

from boot import firmware, volumes
from boot import store as stores


@dataclasses.dataclass(frozen=True)
class SecureBoot:
    """Whether the firmware enforces Secure Boot with a store, and what says so."""
    enforced: bool
    why: str


def secure_boot(code, store, drop=()):
    """What a run of code with (a copy of) store, less the variables drop, does about Secure Boot: the
    firmware enforces it where its build has the Secure Boot setting, the store holds a PK (user
    mode, not setup mode) and SecureBootEnable, where the store has it, is not 0."""
    if not volumes.can_enforce_secure_boot(code):
        return SecureBoot(False, "the code has no Secure Boot (its volumes have no SecureBootConfigDxe)")
    if firmware.kind(store) == "blank":
        return SecureBoot(False, "the store is blank: the firmware starts in setup mode, without a PK")
    variables = stores.Store(store).variables

    def holds(name):
        return name not in drop and name in variables and len(bytes(variables[name].data)) > 0

    if not holds("PK"):
        return SecureBoot(False, "the store holds no PK: the firmware is in setup mode")
    enable = variables.get("SecureBootEnable")
    if enable is not None and "SecureBootEnable" not in drop and bytes(enable.data)[:1] == b"\0":
        return SecureBoot(False, "the store's SecureBootEnable is 0")
    keys = [name for name in ("PK", "KEK", "db", "dbx") if holds(name)]
    return SecureBoot(True, f"the store holds {', '.join(keys)} (user mode)")

"""EFI_STATUS values as the firmware prints them.

EDK2 prints a status with %r as a short text ("Load Error"); the UEFI shell's
%lasterror% shows the number with the error bit cleared. Both are mapped back
to the UEFI name and value here.

EFI_STATUS is a UINTN: 64 bits on the 64-bit machines, 32 on IA32 and ARM, and its error bit is the
highest bit of that width. The functions take the machine's width (bits); those that read or name a
status take 64 where none is given.
"""


def error_bit(bits=64):
    return 1 << (bits - 1)


def load_error(bits):
    """What an image returns when its own start-up refuses it."""
    return error_bit(bits) | 1


def security_violation(bits):
    """What Secure Boot makes of an image no key of the store signed."""
    return error_bit(bits) | 26


ERROR_BIT = error_bit(64)

# (low bits, UEFI name, EDK2's %r text) of the error codes.
ERRORS = [
    (1, "EFI_LOAD_ERROR", "Load Error"),
    (2, "EFI_INVALID_PARAMETER", "Invalid Parameter"),
    (3, "EFI_UNSUPPORTED", "Unsupported"),
    (4, "EFI_BAD_BUFFER_SIZE", "Bad Buffer Size"),
    (5, "EFI_BUFFER_TOO_SMALL", "Buffer Too Small"),
    (6, "EFI_NOT_READY", "Not Ready"),
    (7, "EFI_DEVICE_ERROR", "Device Error"),
    (8, "EFI_WRITE_PROTECTED", "Write Protected"),
    (9, "EFI_OUT_OF_RESOURCES", "Out of Resources"),
    (10, "EFI_VOLUME_CORRUPTED", "Volume Corrupt"),
    (11, "EFI_VOLUME_FULL", "Volume Full"),
    (12, "EFI_NO_MEDIA", "No Media"),
    (13, "EFI_MEDIA_CHANGED", "Media changed"),
    (14, "EFI_NOT_FOUND", "Not Found"),
    (15, "EFI_ACCESS_DENIED", "Access Denied"),
    (16, "EFI_NO_RESPONSE", "No Response"),
    (17, "EFI_NO_MAPPING", "No mapping"),
    (18, "EFI_TIMEOUT", "Time out"),
    (19, "EFI_NOT_STARTED", "Not started"),
    (20, "EFI_ALREADY_STARTED", "Already started"),
    (21, "EFI_ABORTED", "Aborted"),
    (22, "EFI_ICMP_ERROR", "ICMP Error"),
    (23, "EFI_TFTP_ERROR", "TFTP Error"),
    (24, "EFI_PROTOCOL_ERROR", "Protocol Error"),
    (25, "EFI_INCOMPATIBLE_VERSION", "Incompatible Version"),
    (26, "EFI_SECURITY_VIOLATION", "Security Violation"),
    (27, "EFI_CRC_ERROR", "CRC Error"),
    (28, "EFI_END_OF_MEDIA", "End of Media"),
    (31, "EFI_END_OF_FILE", "End of File"),
    (32, "EFI_INVALID_LANGUAGE", "Invalid Language"),
    (33, "EFI_COMPROMISED_DATA", "Compromised Data"),
    (34, "EFI_IP_ADDRESS_CONFLICT", "IP Address Conflict"),
    (35, "EFI_HTTP_ERROR", "HTTP Error"),
]
WARNINGS = {1: "EFI_WARN_UNKNOWN_GLYPH", 2: "EFI_WARN_DELETE_FAILURE", 3: "EFI_WARN_WRITE_FAILURE",
            4: "EFI_WARN_BUFFER_TOO_SMALL", 5: "EFI_WARN_STALE_DATA", 6: "EFI_WARN_FILE_SYSTEM",
            7: "EFI_WARN_RESET_REQUIRED"}

_NAMES = {low: name for low, name, _ in ERRORS}
_BY_TEXT = {text.lower(): low for low, _, text in ERRORS}


def name(value, bits=64):
    """The UEFI name of a status value, or None (also for a value wider than the machine's EFI_STATUS)."""
    if value == 0:
        return "EFI_SUCCESS"
    if value >> bits:
        return None
    if value & error_bit(bits):
        return _NAMES.get(value & ~error_bit(bits))
    return WARNINGS.get(value)


def from_text(text, bits=64):
    """The value of a status as EDK2 prints it with %r, or None."""
    if text.strip().lower() == "success":
        return 0
    low = _BY_TEXT.get(text.strip().lower())
    return None if low is None else error_bit(bits) | low


def from_shell(value, bits=64):
    """The status behind the shell's %lasterror%, which clears the error bit.

    A non-zero value is taken as the error it came from: an image ends with an
    error far more often than with a warning, and the two look the same here.
    """
    return value if value == 0 or value & error_bit(bits) else error_bit(bits) | value


def describe(value, bits=64):
    label = name(value, bits)
    return f"0x{value:x} ({label})" if label else f"0x{value:x}"

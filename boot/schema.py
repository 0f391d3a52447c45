"""The JSON document of one run (./dev run --json), written from its RunConfig and RunResult, and read
back by the sweep."""
import json
import os

from boot import firmware
from boot import status as efi_status


def document(config, result):
    outcome, report, bits = result.outcome, result.report, config.target.status_bits
    return {
        "verdict": outcome.verdict,
        "exit_code": outcome.exit_code,
        "reason": outcome.reason,
        "exit_status": outcome.status,
        "exit_status_name": None if outcome.status is None else efi_status.name(outcome.status, bits),
        "firmware_line": outcome.firmware_line,
        "cause": outcome.cause,
        "report": report.lines,
        "revision": report.revision,
        "tables": report.tables,
        "load_options": report.load_options,
        "route": config.route,
        "arch": config.arch,
        "image": None if config.image is None else os.path.abspath(config.image),
        "disk": None if config.disk is None else os.path.abspath(config.disk),
        "bus": config.bus if config.disk is not None else None,
        "firmware": os.path.abspath(config.firmware),
        "firmware_sha256": firmware.sha256(config.firmware),
        "firmware_banner": result.banner,
        "vars": os.path.abspath(config.vars),
        "vars_sha256": firmware.sha256(config.vars),
        "vars_left_out": list(config.vars_drop),
        "writable_executable": None if result.memory is None else {"sections": list(result.memory.sections),
                                                                   "started": result.memory.started},
        "secure_boot": None if result.secure_boot is None else {"enforced": result.secure_boot.enforced,
                                                                "why": result.secure_boot.why},
        "qemu": result.command,
        "seconds": round(result.seconds, 3),
        "console_log": os.path.abspath(result.log),
    }


def text(config, result):
    return json.dumps(document(config, result), indent=2) + "\n"


def read(path):
    """The document a run wrote to path, or None where it wrote none (it ended before its verdict)."""
    try:
        with open(path) as file:
            return json.load(file)
    except (OSError, ValueError):
        return None

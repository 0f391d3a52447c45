"""What the sweep writes: the table on stdout, and the formats a user names, one row each in FORMATS."""
import dataclasses
import json
import os
import xml.etree.ElementTree as ElementTree

from boot import files, firmware


def identity(cells, fw):
    """The firmware that ran, from the cells' own results: banner, code and store with their hashes."""
    results = [c.result for c in cells if c.result and c.arch == fw.arch]
    banner = next((r["firmware_banner"] for r in results if r.get("firmware_banner")), None)
    plain = next((r for r in results if r.get("firmware") == os.path.abspath(fw.code)), None)
    return {"arch": fw.arch, "label": fw.label, "banner": banner, "code": os.path.abspath(fw.code),
            "code_sha256": plain["firmware_sha256"] if plain else firmware.sha256(fw.code),
            "vars": plain["vars"] if plain else fw.vars, "vars_sha256": plain["vars_sha256"] if plain else None,
            "enforcing_store": fw.enforcing_store}


def rows(cells):
    return [{"cell": c.name, "expected": c.expected, "verdict": c.verdict, "outcome": c.outcome,
             "seconds": round(c.seconds, 2), "firmware_line": c.firmware_line, "reason": c.reason} for c in cells]


def table(cells, identities, markdown=False):
    lines = []
    for ident in identities:
        lines.append(f"{'**' if markdown else ''}{ident['arch']}{'**' if markdown else ''}: {ident['label']},"
                     f" {ident['banner'] or 'no banner on the console'}; code {ident['code']}"
                     f" (sha256 {ident['code_sha256'][:12]}), store {ident['vars'] or '-'}"
                     f" (sha256 {(ident['vars_sha256'] or '-')[:12]})")
        if ident.get("enforcing_store"):
            lines.append(f"The plain cells' store enforces Secure Boot ({ident['enforcing_store']}): they boot the"
                         " unsigned image and owe the firmware's refusal")
    lines += ["", "| cell | expected | verdict | outcome | seconds | firmware's line |", "|---|---|---|---|---|---|"]
    for c in cells:
        words = c.reason if c.outcome == "skipped" else c.firmware_line or (c.reason if c.outcome != "passed" else "")
        lines.append(f"| {c.name} | {c.expected} | {c.verdict or '-'} | {c.outcome} | {c.seconds:.1f} |"
                     f" {words.replace('|', '/')} |")
    passed = sum(c.outcome == "passed" for c in cells)
    lines.append("")
    lines.append(f"{passed} passed, {sum(c.outcome == 'failed' for c in cells)} failed,"
                 f" {sum(c.outcome == 'skipped' for c in cells)} skipped, {sum(c.outcome == 'not run' for c in cells)}"
                 f" not run, of {len(cells)} cells")
    return "\n".join(lines) + "\n"


def junit(cells, identities):
    """JUnit XML: one test suite per machine and firmware, one test case per cell."""
    suites = ElementTree.Element("testsuites", name="hello.efi firmware matrix")
    for ident in identities:
        mine = [c for c in cells if c.arch == ident["arch"]]
        suite = ElementTree.SubElement(
            suites, "testsuite", name=f"{ident['arch']} {ident['label']} {ident['code_sha256'][:12]}",
            tests=str(len(mine)), failures=str(sum(c.outcome == "failed" for c in mine)),
            skipped=str(sum(c.outcome in ("skipped", "not run") for c in mine)), errors="0",
            time=f"{sum(c.seconds for c in mine):.2f}")
        properties = ElementTree.SubElement(suite, "properties")
        for key in ("banner", "code", "code_sha256", "vars", "vars_sha256"):
            ElementTree.SubElement(properties, "property", name=key, value=str(ident[key] or ""))
        for c in mine:
            case = ElementTree.SubElement(suite, "testcase", classname=ident["arch"], name=c.name.split("/", 1)[1],
                                          time=f"{c.seconds:.2f}")
            if c.outcome == "failed":
                message = c.firmware_line or c.reason
                failure = ElementTree.SubElement(case, "failure", message=message,
                                                 type=f"expected {c.expected}, got {c.verdict}")
                failure.text = c.reason
            elif c.outcome in ("skipped", "not run"):
                ElementTree.SubElement(case, "skipped", message=c.reason)
            if c.console_tail:
                ElementTree.SubElement(case, "system-out").text = _printable(c.console_tail)
    ElementTree.indent(suites)
    return ElementTree.tostring(suites, encoding="unicode", xml_declaration=True) + "\n"


def _printable(text):
    """XML 1.0 holds no control characters but tab and line ends; escape codes go as well."""
    return "".join(c if c in "\t\n" or (" " <= c and c != "\x7f") else "" for c in text.replace("\r", ""))


def as_json(cells, identities, wall):
    data = {"firmware": identities, "seconds": round(wall, 2), "cells": rows(cells)}
    return json.dumps(data, indent=2) + "\n"


@dataclasses.dataclass(frozen=True)
class Format:
    option: str     # the option that names its file
    help: str
    render: object  # render(cells, identities, wall): the file's text
    stdout: bool = False  # '-' writes it to stdout, in place of the table

    @property
    def dest(self):
        return self.option.lstrip("-").replace("-", "_")


FORMATS = (
    Format("--junit", "write JUnit XML", lambda cells, identities, wall: junit(cells, identities)),
    Format("--json", "write the table as JSON ('-' for stdout, in place of the table)", as_json, stdout=True),
    Format("--markdown", "write the table as Markdown, for a pull request comment",
           lambda cells, identities, wall: table(cells, identities, markdown=True)),
)


def outputs(args):
    """(format, path) of each format the command line names, with '-' left out."""
    return [(f, getattr(args, f.dest)) for f in FORMATS if getattr(args, f.dest) not in (None, "-")]


def write(args, cells, identities, wall):
    on_stdout = next((f for f in FORMATS if f.stdout and getattr(args, f.dest) == "-"), None)
    if on_stdout is not None:
        print(on_stdout.render(cells, identities, wall), end="")
    else:
        print(table(cells, identities), end="")
    for form, path in outputs(args):
        files.write(path, form.render(cells, identities, wall))

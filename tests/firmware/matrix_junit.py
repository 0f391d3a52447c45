#!/usr/bin/env python3
"""./dev matrix on real firmware, its JUnit XML read back by a real consumer (Debian's
python3-junitparser): every case, its result and its message. One sweep must pass; one with another
machine's image must fail each cell with the firmware's own words and the console's tail.

  matrix_junit.py IMAGE FOREIGN_IMAGE WORK_DIRECTORY
"""
import json
import os
import subprocess
import sys

import junitparser

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

from boot import arch  # noqa: E402
from tests import support  # noqa: E402
CELLS = ["aarch64/route/boot-option", "aarch64/route/removable", "aarch64/refusal/*",
         "aarch64/secure/snakeoil-unsigned", "aarch64/secure/snakeoil-signed", "aarch64/options/odd-size",
         "aarch64/disk/virtio"]


def sweep(work, name, image, only, json_to_stdout=False, extra=()):
    """A sweep through the matrix's own entry; with image None, through ./dev matrix, which builds and
    passes the images itself."""
    paths = {kind: os.path.join(work, f"{name}.{kind}") for kind in ("xml", "json", "md")}
    arguments = ["--junit", paths["xml"], "--json", "-" if json_to_stdout else paths["json"], "--markdown", paths["md"],
                 "--timeout", support.LIMIT, *[a for pattern in only for a in ("--only", pattern)], *extra]
    command = ([os.path.join(ROOT, "dev"), "matrix", *arguments] if image is None else
               support.runner("--image", image, *arguments, module="boot.matrix"))
    done = subprocess.run(command, env=support.environment(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=300)
    return done, paths


def cases(path):
    suites = junitparser.JUnitXml.fromfile(path)
    suites = [suites] if isinstance(suites, junitparser.TestSuite) else list(suites)
    return suites, [case for suite in suites for case in suite]


def main():
    image, foreign, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    problems = []

    # The build's own image: that of ./dev matrix, which is IMAGE.
    done, paths = sweep(work, "good", None, CELLS)
    suites, found = cases(paths["xml"])
    names = sorted(case.name for case in found)
    expected = sorted(["route/boot-option", "route/removable", "refusal/other-machine", "refusal/dynamic-array",
                       "secure/snakeoil-unsigned", "secure/snakeoil-signed", "options/odd-size", "disk/virtio"])
    if done.returncode != 0:
        problems.append(f"the good sweep exited {done.returncode}:\n{done.stdout}{done.stderr}")
    if len(suites) != 1 or not suites[0].name.startswith("aarch64 "):
        problems.append(f"test suites {[s.name for s in suites]}, expected one of aarch64")
    elif not {p.name: p.value for p in suites[0].properties()}.get("code_sha256"):
        problems.append("the suite's properties do not name the firmware's hash")
    if names != expected:
        problems.append(f"test cases {names}, expected {expected}")
    if any(case.result for case in found):
        problems.append(f"cases that did not pass: {[(c.name, [r.message for r in c.result]) for c in found if c.result]}")
    with open(paths["json"]) as file:
        data = json.load(file)
    if sorted(row["cell"] for row in data["cells"]) != sorted("aarch64/" + n for n in expected):
        problems.append("the JSON does not hold the same cells")
    with open(paths["md"]) as file:
        markdown = file.read()
    if not data["firmware"][0]["code_sha256"] or "| aarch64/route/boot-option | ran | ran | passed |" not in markdown:
        problems.append("the JSON names no firmware hash, or the Markdown table lacks a row")
    # The machine in bold; the count after the table, which a blank line ends.
    if not markdown.startswith("**aarch64**") or f"|\n\n{len(expected)} passed, 0 failed" not in markdown:
        problems.append(f"the Markdown is not as a pull request shows it:\n{markdown}")

    done, paths = sweep(work, "foreign", foreign, ["aarch64/route/boot-option", "aarch64/route/removable"],
                        json_to_stdout=True)
    suites, found = cases(paths["xml"])
    if [(suite.tests, suite.failures, suite.skipped) for suite in suites] != [(2, 2, 0)]:
        problems.append(f"the suite counts {[(s.tests, s.failures, s.skipped) for s in suites]}, expected 2 tests"
                        " that failed")
    try:
        outcomes = sorted((row["cell"], row["outcome"]) for row in json.loads(done.stdout)["cells"])
    except (ValueError, KeyError) as error:
        outcomes = f"no JSON on stdout ({error})"
    if outcomes != [("aarch64/route/boot-option", "failed"), ("aarch64/route/removable", "failed")]:
        problems.append(f"--json - gave {outcomes!r}")
    if done.returncode != 1:
        problems.append(f"the sweep of another machine's image exited {done.returncode}, not 1")
    for case in found:
        failures = [r for r in case.result if isinstance(r, junitparser.Failure)]
        # The message is the firmware's own line, which the console's tail holds as it came.
        message = (failures[0].message or "") if failures else ""
        if not message.startswith("BdsDxe: failed to load") or not message.endswith("Unsupported"):
            problems.append(f"{case.name}: no failure with the firmware's words: {[r.message for r in case.result]}")
        if not message or message not in (case.system_out or ""):
            problems.append(f"{case.name}: its system-out is not the console's tail")
    if len(found) != 2:
        problems.append(f"{len(found)} cases in the failing sweep, expected 2")

    # A plain store that enforces Secure Boot: the sweep sees it, says so, and its plain cells owe the
    # firmware's refusal of the unsigned image; the shell's cell is skipped for the firmware's words.
    # The code is Debian's Secure Boot build (Debian 12 has one build; Debian 13's default has no
    # Secure Boot, and a store's keys mean nothing to it).
    done, paths = sweep(work, "enforcing", image, ["aarch64/route/boot-option", "aarch64/options/empty"],
                        extra=["--firmware", arch.AARCH64.secure_code, "--vars", arch.AARCH64.secure_vars])
    _, found = cases(paths["xml"])
    if done.returncode != 0 or [case.result for case in found] != [[], []]:
        problems.append(f"the sweep with an enforcing store exited {done.returncode}:\n{done.stdout}{done.stderr}")
    if "The plain cells' store enforces Secure Boot (the store holds PK" not in open(paths["md"]).read():
        problems.append("the sweep with an enforcing store does not say so")
    if "| aarch64/route/boot-option | refused | refused | passed |" not in open(paths["md"]).read():
        problems.append("the boot option's cell with an enforcing store does not owe the refusal")

    for problem in problems:
        print(f"matrix junit: {problem}", file=sys.stderr)
    if not problems:
        print("matrix junit: junitparser reads every case, its result and its message")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

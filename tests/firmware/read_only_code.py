#!/usr/bin/env python3
"""The code flash goes in read-only: a firmware code file that its user may not write (Debian's own
for anyone but root, a build kept read-only) boots, and is left as it was. As root the file's mode
alone would not keep QEMU from writing it, so the run goes without the capability that overrides it.

  read_only_code.py IMAGE CODE WORK_DIRECTORY
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from tests import support  # noqa: E402


def digest(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def main():
    image, code, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    kept = os.path.join(work, "CODE.read-only.fd")
    if os.path.exists(kept):
        os.chmod(kept, 0o644)
    shutil.copyfile(code, kept)
    os.chmod(kept, 0o444)
    before = digest(kept)
    result = os.path.join(work, "result.json")
    if os.path.exists(result):
        os.remove(result)
    # Root without CAP_DAC_OVERRIDE is held to the file's mode, as every other user is.
    as_user = ["setpriv", "--inh-caps=-dac_override", "--bounding-set=-dac_override"] if os.geteuid() == 0 else []
    done = subprocess.run(as_user + support.runner("--image", image, "--via", "removable", "--firmware", kept,
                                                   "--json", result, "--log", os.path.join(work, "console.log")),
                          env=support.environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    problems = []
    if done.returncode != 0:
        problems.append(f"exit code {done.returncode}, expected 0: {done.stderr.strip()}")
    else:
        with open(result) as file:
            verdict = json.load(file)["verdict"]
        if verdict != "ran":
            problems.append(f"verdict {verdict!r}, expected 'ran'")
    if digest(kept) != before:
        problems.append("the run changed the code file")
    for problem in problems:
        print(f"read-only code: {problem}", file=sys.stderr)
    if not problems:
        print("read-only code: booted, the file unchanged")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

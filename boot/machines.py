"""The machines' records as ./dev reads them: one "MACHINE FIELD VALUE" line for each field of each
record that holds something (a tuple as its items, separated by spaces).

  python3 -m boot.machines FIELD...

./dev reads the records' fields itself, with awk, because it reads them before it has installed
python3 on a new machine and on every command; this prints the records' own values, which the
package test holds ./dev's reading to.
"""
import sys

from boot import arch


def value(field):
    if field is None:
        return ""
    if isinstance(field, tuple):
        return " ".join(map(str, field))
    return str(field)


def lines(fields, records=arch.ARCHITECTURES.values()):
    for record in records:
        for name in fields:
            shown = value(getattr(record, name))
            if shown:
                yield f"{record.name} {name} {shown}"


def main(argv):
    unknown = [name for name in argv if name not in arch.Architecture.__dataclass_fields__]
    if not argv or unknown or argv[0] in ("-h", "--help"):
        usage = argv[:1] in (["-h"], ["--help"])
        print(__doc__.strip() if usage else f"boot.machines: no such field of a record: {' '.join(unknown) or '(none)'}"
              " (see python3 -m boot.machines --help)", file=sys.stdout if usage else sys.stderr)
        return 0 if usage else 2
    for line in lines(argv):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The store behind ./dev enroll, which checks its arguments first:

  python3 -m boot.enroll TEMPLATE OUTPUT OWNER PK KEK DB

Exit status 0, or 1 with virt-firmware's words on stderr.
"""
import sys

from boot import store


def main(argv=None):
    template, output, owner, pk, kek, db = argv if argv is not None else sys.argv[1:]
    try:
        store.enroll(template, output, owner, pk, kek, db)
    except (store.StoreError, ValueError, OSError) as error:
        print(f"{error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The store behind ./dev enroll, which checks its arguments first:

  python3 -m boot.enroll TEMPLATE OUTPUT OWNER PK KEK DB

Exit status 0, or 1 with virt-firmware's words on stderr.
"""
import shutil
import sys

from boot import store


def enroll(source, destination, owner, pk, kek, db):
    """Writes the store source into destination (a new file) with PK, KEK and db replaced by the
    certificates (PEM files) and Secure Boot on: what virt-fw-vars --set-pk, --add-kek, --add-db and
    --secure-boot do, through the same modules, with only the store's range written (store.Store.write)."""
    variables = store.Store(source)
    variables.delete("PK", "KEK", "db")
    for name, cert in (("PK", pk), ("KEK", kek), ("db", db)):
        variables.quietly(lambda: variables.variables.add_cert(name, owner, cert, replace=True))
    variables.variables.enable_secureboot()
    shutil.copyfile(source, destination)
    variables.write(destination)


def main(argv=None):
    template, output, owner, pk, kek, db = argv if argv is not None else sys.argv[1:]
    try:
        enroll(template, output, owner, pk, kek, db)
    except (store.StoreError, ValueError, OSError) as error:
        print(f"{error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The build cache: what a run keeps for the next one, to spare it time.

Every entry is written whole or not at all (a temporary file beside it, then renamed), so runs that
share the cache never read half an entry, and an entry that cannot be written or read costs time,
nothing else.

  JsonMap(path, entries)   one JSON object of keyed values (flash facts, learnt shell paths)
  fact(file, name, find)   a fact about a file, kept by the file's identity
  Files(directory, entries) one file per key (written stores, boot disks), the newest kept
"""
import json
import os
import tempfile
import zlib

from boot import project

ROOT = os.path.join(project.BUILD, "cache")


def path(*names):
    return os.path.join(ROOT, *names)


def write_atomically(destination, data):
    """Writes data (bytes) as the whole of destination, making its directory; False where it cannot."""
    directory = os.path.dirname(destination)
    try:
        os.makedirs(directory, exist_ok=True)
        with tempfile.NamedTemporaryFile("wb", dir=directory, delete=False) as file:
            file.write(data)
        os.replace(file.name, destination)
    except OSError:
        return False
    return True


def _trusted(valid, key, value):
    """Whether valid(key, value) holds; a check that a value of the wrong shape breaks does not."""
    if valid is None:
        return True
    try:
        return bool(valid(key, value))
    except (TypeError, ValueError, KeyError, IndexError, AttributeError, OSError):
        return False


class JsonMap:
    """A JSON object kept in one file; entries: how many keys it keeps, the newest (None: all);
    valid(key, value): whether an entry read back may be trusted (one that may not is dropped, as
    if never kept, and written anew by the next put)."""

    def __init__(self, file, entries=None, valid=None):
        self.file, self.entries, self.valid = file, entries, valid

    def load(self):
        try:
            with open(self.file) as source:
                found = json.load(source)
        except (OSError, ValueError, RecursionError):
            return {}
        if not isinstance(found, dict):
            return {}
        return {key: value for key, value in found.items() if self._trusted(key, value)}

    def _trusted(self, key, value):
        return _trusted(self.valid, key, value)

    def get(self, key, default=None):
        return self.load().get(key, default)

    def put(self, key, value, keep=None):
        """Sets key to value; keep(key), where given, says which other keys stay."""
        known = self.load()
        if keep is not None:
            known = {k: v for k, v in known.items() if keep(k)}
        known[key] = value
        items = list(known.items())
        if self.entries is not None:
            items = items[-self.entries:]
        write_atomically(self.file, json.dumps(dict(items)).encode())


class Files:
    """One file per key in a directory; entries: how many it keeps, the newest by time. A key is any
    text (a repr of what the entry depends on): the file is named by its checksum and begins with the
    key itself, so two keys of one checksum never take each other's entry."""

    def __init__(self, directory, entries):
        self.directory, self.entries = directory, entries

    def _entry(self, key):
        key = key.encode("unicode_escape")  # one line, and two keys never the same bytes
        return os.path.join(self.directory, f"{zlib.crc32(key):08x}-{len(key)}"), key + b"\n"

    def get(self, key):
        path, head = self._entry(key)
        try:
            with open(path, "rb") as file:
                data = file.read()
        except OSError:
            return None
        return data[len(head):] if data.startswith(head) else None

    def put(self, key, data):
        path, head = self._entry(key)
        if not write_atomically(path, head + data):
            return
        try:
            entries = sorted((os.path.join(self.directory, name) for name in os.listdir(self.directory)),
                             key=os.path.getmtime)
            for old in entries[:-self.entries]:
                os.remove(old)
        except OSError:
            pass


# Facts about files (a flash file's hash, what its volumes hold, where its data ends; a QEMU's
# version), each found once and kept by the file's identity and time: a 64 MiB file takes tens of
# milliseconds to read, on every run otherwise.
FACTS = JsonMap(path("flash-facts.json"), valid=lambda key, facts: isinstance(facts, dict))


def fact(file, name, find, valid=None, again=False):
    """find(file), kept under name among the file's facts; valid(file, value): whether a kept value
    may be trusted (one that may not is found again, as is every one with again)."""
    status = os.stat(file)
    real = os.path.realpath(file)
    key = f"{real}:{status.st_dev}:{status.st_ino}:{status.st_size}:{status.st_mtime_ns}"
    known = FACTS.get(key, {})
    if again or name not in known or not _trusted(valid, file, known[name]):
        known[name] = find(file)
        # Facts of files that changed or are gone (a run's temporary copies) go.
        FACTS.put(key, known, keep=lambda k: k.rsplit(":", 4)[0] != real and os.path.exists(k.rsplit(":", 4)[0]))
    return known[name]

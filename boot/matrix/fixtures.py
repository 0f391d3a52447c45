"""The files the sweep's cells need, made once per machine in its work directory."""
import os
import subprocess
import threading

from boot import disk, pe, project

SNAKEOIL_PASSPHRASE = "snakeoil"   # Debian's, for its snakeoil test key (its README.Debian)


class Fixtures:
    """The files cells need, made once per machine in the sweep's work directory: the board disk,
    broken copies of the image, signed copies, and a store with an own key enrolled."""

    def __init__(self, work, image, target, fw):
        self.work, self.image, self.target, self.fw = work, image, target, fw
        self.dir = os.path.join(work, "fixtures", target.name)
        os.makedirs(self.dir, exist_ok=True)
        self.made = {}                 # {placeholder: path} of what was made
        self.done = set()              # the fixtures made
        self.lock = threading.Lock()   # one maker at a time; cells that need nothing do not wait

    def make(self, names):
        if not names:
            return self.made
        with self.lock:
            for name in names:
                if name not in self.done:
                    self.made.update(getattr(self, "_" + name.replace("-", "_"))())
                    self.done.add(name)
            return dict(self.made)

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _disk(self):
        path = self._path("hello.img")
        disk.write(self.image, path, disk.source_epoch(project.ROOT), self.target)
        return {"disk": path}

    def _broken(self, kind, name, breaking):
        with open(self.image, "rb") as file:
            image = breaking(file.read())
        path = self._path(name)
        with open(path, "wb") as file:
            file.write(image)
        return {kind: path}

    def _foreign(self):
        return self._broken("foreign", "other-machine.efi", pe.with_other_machine)

    def _dynamic_array(self):
        return self._broken("dynamic-array", "dynamic-array.efi", pe.with_inconsistent_dynamic_array)

    def _run(self, command):
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise FixtureError(f"{' '.join(command[:2])} failed: {done.stdout.strip()[-400:]}")

    def _sign(self, key, cert, name):
        path = self._path(name)
        self._run(["sbsign", "--key", key, "--cert", cert, "--output", path, self.image])
        return path

    def _keypair(self, name):
        key, cert = self._path(name + ".key"), self._path(name + ".crt")
        self._run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                   "-days", "2", "-subj", f"/CN=hello matrix {name}"])
        return key, cert

    def _snakeoil(self):
        key = self._path("snakeoil.key")
        self._run(["openssl", "rsa", "-in", self.fw.snakeoil + ".key", "-passin", f"pass:{SNAKEOIL_PASSPHRASE}",
                   "-out", key])
        return {"snakeoil-signed": self._sign(key, self.fw.snakeoil + ".pem", "snakeoil-signed.efi")}

    def _enroll(self, cert, name):
        store = self._path(name)
        self._run([os.path.join(project.ROOT, "dev"), "enroll", "--arch", self.target.name, "--cert", cert,
                   "--template", self.fw.secure_vars or self.fw.key_template, "--output", store])
        return store

    def _snakeoil_store(self):
        """Debian's snakeoil certificate enrolled as PK, KEK and db, where no store with it came."""
        return {"snakeoil-store": self._enroll(self.fw.snakeoil + ".pem", "vars.snakeoil.fd")}

    def _own_key(self):
        own_key, own_cert = self._keypair("own")
        other_key, other_cert = self._keypair("other")
        store = self._enroll(own_cert, "vars.own-key.fd")
        return {"own-key-signed": self._sign(own_key, own_cert, "own-key-signed.efi"),
                "other-signed": self._sign(other_key, other_cert, "other-signed.efi"), "own-store": store}


class FixtureError(Exception):
    pass

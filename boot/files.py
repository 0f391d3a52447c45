"""The files a user names, checked before anything runs: each fault in one phrase, for the message
that names the option.

An input is a regular file, readable, within the size its use can hold: a FIFO or a device would
block a read or never end it. An output is written beside its target and renamed over it only when
complete, and only onto a regular file or a new path, so that a failure leaves what was there and a
device node, FIFO or directory named as output is never replaced.
"""
import contextlib
import os
import stat
import tempfile

# The mode a new output gets, as open() would give it.
_UMASK = os.umask(0o022)
os.umask(_UMASK)


class OutputError(Exception):
    """An output that cannot be written where it is named; the message is the phrase of output_problem."""


def _kind(mode):
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "no regular file"


def input_problem(path, allow_empty=False, limit=None):
    """Why the file cannot be read as input, or None; limit: the most bytes its use can hold."""
    if path == "":
        return "is no file name (an empty value)"
    try:
        status = os.stat(path)
    except FileNotFoundError:
        return "not found"
    except OSError as error:
        return f"cannot be read ({error.strerror.lower()})"
    if not stat.S_ISREG(status.st_mode):
        return f"is not a file but {_kind(status.st_mode)}"
    try:
        os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
    except OSError as error:
        return f"cannot be read ({error.strerror.lower()})"
    if status.st_size == 0 and not allow_empty:
        return "is empty"
    if limit is not None and status.st_size > limit:
        return f"is {status.st_size} bytes, more than the {limit} bytes it can hold"
    return None


def output_problem(path, makes_directory=False):
    """Why the file cannot be written as output, or None; makes_directory: the command makes a
    directory that is not there (else none is made for it)."""
    if path == "":
        return "is no file name (an empty value)"
    real = os.path.realpath(path)
    try:
        status = os.stat(real)
    except FileNotFoundError:
        status = None
    except OSError as error:
        return f"cannot be written ({error.strerror.lower()})"
    if status is not None and stat.S_ISDIR(status.st_mode):
        return "is a directory; name a file"
    if status is not None and not stat.S_ISREG(status.st_mode):
        return f"is {_kind(status.st_mode)}, not a regular file: name a file to write"
    directory = os.path.dirname(real)
    if makes_directory:
        while not os.path.isdir(directory) and os.path.dirname(directory) != directory:
            directory = os.path.dirname(directory)
    if not os.path.isdir(directory):
        return f"cannot be written: the directory {directory} does not exist"
    # The new content goes into a file beside the target first.
    if not os.access(directory, os.W_OK):
        return f"cannot be written (the directory {directory} is not writable)"
    return None


def partial_beside(path):
    """(the target path, a new empty file beside it for the new content); OutputError where the
    target is no regular file or new path."""
    problem = output_problem(path)
    if problem:
        raise OutputError(problem)
    real = os.path.realpath(path)
    try:
        handle, partial = tempfile.mkstemp(dir=os.path.dirname(real), prefix=f".{os.path.basename(real)}.",
                                           suffix=".partial")
    except OSError as error:
        raise OutputError(f"cannot be written ({error.strerror.lower()})") from None
    os.close(handle)
    return real, partial


def commit(partial, real):
    """Renames the complete partial over real, with the mode real had (or a new file's)."""
    try:
        mode = stat.S_IMODE(os.stat(real).st_mode)
    except FileNotFoundError:
        mode = 0o666 & ~_UMASK
    os.chmod(partial, mode)
    problem = output_problem(real)  # a FIFO or device put there meanwhile stays
    if problem:
        raise OutputError(problem)
    os.replace(partial, real)


@contextlib.contextmanager
def replacing(path, mode="wb", keep_partial=False):
    """A file to write path's new content to; it takes path's place when the block ends. An OSError
    leaves path as it was; with keep_partial, any other end (Ctrl-C, a signal) still puts what was
    written in place, as a console log of how far a run got."""
    real, partial = partial_beside(path)
    done = False
    try:
        try:
            with open(partial, mode) as file:
                yield file
        except OSError:
            raise
        except BaseException:
            if keep_partial:
                commit(partial, real)
                done = True
            raise
        commit(partial, real)
        done = True
    finally:
        if not done:
            with contextlib.suppress(OSError):
                os.remove(partial)


def write(path, data):
    """Writes data (bytes or text) as the whole new content of path."""
    with replacing(path, "wb" if isinstance(data, bytes) else "w") as file:
        file.write(data)

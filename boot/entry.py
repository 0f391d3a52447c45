"""What every command of the runner shares: one-line usage errors, the numbers its options take, the
files they name, and the signals that end it, each with its own exit code and line."""
import argparse
import contextlib
import errno
import os
import re
import signal
import sys
import tempfile

from boot import files, lifetime

USAGE_EXIT = 2
INTERRUPTED_EXIT = 130


class UsageError(Exception):
    pass


class _Once(argparse.Action):
    """An option of one value: given twice, or given empty, it is a usage error, never the last one
    silently taken or an empty name silently meaning nothing."""

    def __call__(self, parser, namespace, values, option_string=None):
        given = namespace.__dict__.setdefault("given_options", set())
        if self.dest in given:
            raise UsageError(f"argument {option_string}: given twice; give it once")
        given.add(self.dest)
        _check_empty(parser, self, values, option_string)
        setattr(namespace, self.dest, values)


class _Append(argparse._AppendAction):
    """A repeatable option: each of its values must be one."""

    def __call__(self, parser, namespace, values, option_string=None):
        _check_empty(parser, self, values, option_string)
        super().__call__(parser, namespace, values, option_string)


def _check_empty(parser, action, values, option_string):
    if values == "" and action.dest not in parser.may_be_empty:
        raise UsageError(f"argument {option_string}: an empty value names nothing; give one")


class Parser(argparse.ArgumentParser):
    """may_be_empty: the destinations of options for which an empty value means something."""

    def __init__(self, *arguments, may_be_empty=(), **keywords):
        super().__init__(*arguments, **keywords)
        self.may_be_empty = set(may_be_empty)
        self.register("action", None, _Once)
        self.register("action", "store", _Once)
        self.register("action", "append", _Append)

    def error(self, message):
        raise UsageError(message)


def positive_int(text):
    if not re.fullmatch(r"[0-9]+", text) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, not {text!r}")
    return int(text)


def positive_float(text):
    try:
        value = float(text)
    except ValueError:
        value = 0
    if not value > 0 or value != value or value == float("inf"):
        raise argparse.ArgumentTypeError(f"expected a number of seconds above 0, not {text!r}")
    return value


def check_input(path, what, allow_empty=False, limit=None):
    problem = files.input_problem(path, allow_empty, limit)
    if problem:
        raise UsageError(f"{what}: {path} {problem}")


def check_output(path, what):
    """An output file is checked before QEMU starts, so no verdict is lost for want of a place to write it."""
    problem = files.output_problem(path)
    if problem:
        raise UsageError(f"{what}: {path} {problem}")


class Ended(Exception):
    """A signal that ends the run: raised where the run is, so every cleanup on the way out runs."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


def _end(number, _frame):
    raise Ended(number)


def catch_signals():
    """Ctrl-C raises KeyboardInterrupt, also where the caller ignored it; the ending signals raise Ended.
    ./dev starts Python with them blocked, so one that came while Python started waits for take_signals."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for number in lifetime.ENDING_SIGNALS:
        signal.signal(number, _end)


def take_signals():
    """Unblocks what catch_signals catches; call it where KeyboardInterrupt and Ended are handled."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, *lifetime.ENDING_SIGNALS})


def exit(code):
    """Ends the process with code. After Ctrl-C, not through sys.exit: one that came inside code Python
    ran through exec (a dataclass's methods being made, in a module imported late) has the interpreter
    end itself by SIGINT at its very end, whatever the code."""
    if code != INTERRUPTED_EXIT:
        sys.exit(code)
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except OSError:
            pass
    os._exit(code)


class _Unheard:
    """stderr that goes quiet when it can no longer be written (its reader left, its disk is full):
    what the command does and its exit code do not depend on whether anyone reads its words."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text):
        try:
            return self._stream.write(text)
        except OSError:
            self._silence()
            return len(text)

    def flush(self):
        try:
            self._stream.flush()
        except OSError:
            self._silence()

    def _silence(self):
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), self._stream.fileno())
        self._stream = open(os.devnull, "w")

    def __getattr__(self, name):
        return getattr(self._stream, name)


class StdoutError(OSError):
    """stdout could not be written (its disk is full); its reader going away stays a BrokenPipeError."""


class _Stdout:
    def __init__(self, stream):
        self._stream = stream

    def _call(self, name, *arguments):
        try:
            return getattr(self._stream, name)(*arguments)
        except BrokenPipeError:
            raise
        except OSError as error:
            raise StdoutError(error.errno, error.strerror) from None

    def write(self, text):
        return self._call("write", text)

    def flush(self):
        return self._call("flush")

    def __getattr__(self, name):
        return getattr(self._stream, name)


def _standard_streams():
    """A closed stdout or stderr becomes the null device, so that no file the command opens takes
    its number and gets its words; stderr is made _Unheard."""
    for number, name in ((1, "stdout"), (2, "stderr")):
        try:
            os.fstat(number)
        except OSError:
            os.dup2(os.open(os.devnull, os.O_WRONLY), number)
            setattr(sys, name, open(number, "w", closefd=False))
    if not isinstance(sys.stderr, _Unheard):
        sys.stderr = _Unheard(sys.stderr)
    if not isinstance(sys.stdout, _Stdout):
        sys.stdout = _Stdout(sys.stdout)


def _temporary_directory():
    """TMPDIR as given, never another place the tempfile module would fall back to unasked."""
    given = os.environ.get("TMPDIR")
    if given:
        if not (os.path.isdir(given) and os.access(given, os.W_OK | os.X_OK)):
            raise UsageError(f"TMPDIR={given} is not a directory you can write: make it, or unset TMPDIR")
        tempfile.tempdir = given


def os_error_line(error):
    """One line on a file the command could not read or write, with what to do."""
    # A write names no file: the work files (TMPDIR) or the outputs' are the ones it can be. A copy
    # that fills its file system names its source first and the file it was writing second.
    named = error.filename2 if error.errno in (errno.ENOSPC, errno.EDQUOT) and error.filename2 else error.filename
    where = f" {named}" if named else f" the work files in {tempfile.gettempdir()} or an output"
    hint = {errno.ENOSPC: ": free some room on its file system", errno.EDQUOT: ": free some of your quota",
            errno.EROFS: ": it is on a read-only file system", errno.EACCES: ": permission denied"}
    return f"could not write or read{where}: {error.strerror}{hint.get(error.errno, '')}"


def guarded(prog, main, argv, stopped="", failure_exit=1):
    """main(argv)'s exit code, or the code and one line for a usage error, Ctrl-C, an ending signal,
    a reader of stdout that went away or a file that could not be written (failure_exit);
    stopped: what the line adds on what was stopped."""
    _standard_streams()
    catch_signals()
    try:
        take_signals()
        _temporary_directory()
        code = main(argv)
        sys.stdout.flush()
        return code
    except UsageError as error:
        print(f"{prog}: {error} (see {prog} --help)", file=sys.stderr)
        return USAGE_EXIT
    except KeyboardInterrupt:
        print(f"{prog}: interrupted{stopped}", file=sys.stderr)
        return INTERRUPTED_EXIT
    except Ended as ended:
        print(f"{prog}: ended by {signal.Signals(ended.number).name}{stopped}", file=sys.stderr)
        return lifetime.ENDING_SIGNALS[ended.number]
    except BrokenPipeError:
        # The reader of stdout went away (a pager quit); nothing more can be said there.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except StdoutError as error:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        print(f"{prog}: could not write stdout: {error.strerror}", file=sys.stderr)
        return failure_exit
    except OSError as error:
        print(f"{prog}: {os_error_line(error)}", file=sys.stderr)
        return failure_exit

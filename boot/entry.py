"""What every command of the runner shares: one-line usage errors, the numbers its options take, the
files they name, and the signals that end it, each with its own exit code and line."""
import argparse
import os
import re
import signal
import sys

from boot import files, lifetime

USAGE_EXIT = 2
INTERRUPTED_EXIT = 130


class UsageError(Exception):
    pass


class Parser(argparse.ArgumentParser):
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


def guarded(prog, main, argv, stopped=""):
    """main(argv)'s exit code, or the code and one line for a usage error, Ctrl-C, an ending signal or
    a reader of stdout that went away; stopped: what the line adds on what was stopped."""
    catch_signals()
    try:
        take_signals()
        return main(argv)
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

"""The files a user names, checked before anything runs: each fault in one phrase, for the message
that names the option."""
import os


def input_problem(path, allow_empty=False):
    """Why the file cannot be read as input, or None."""
    if not os.path.exists(path):
        return "not found"
    if not os.path.isfile(path):
        return "is not a file"
    if not os.access(path, os.R_OK):
        return "cannot be read (permission denied)"
    if os.path.getsize(path) == 0 and not allow_empty:
        return "is empty"
    return None


def output_problem(path):
    """Why the file cannot be written as output, or None; no directory is made for it."""
    directory = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        return "is a directory; name a file"
    if not os.path.isdir(directory):
        return f"cannot be written: the directory {directory} does not exist"
    if not os.access(path if os.path.exists(path) else directory, os.W_OK):
        return "cannot be written (permission denied)"
    return None

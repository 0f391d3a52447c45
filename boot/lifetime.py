"""What a run leaves behind: nothing, however it ends.

  work_directory()   the run's private directory, with a marker naming its owner; removed on every
                     end the runner sees, with signals held back so a second Ctrl-C cannot cut the
                     removal short, and reclaimed by a later run when its owner was killed outright
  start()            starts a process that must die with the runner: the kernel sends it SIGKILL
                     when the runner's thread ends, even by SIGKILL; in a process group of its own
  ENDING_SIGNALS     the signals that end a run in order, each with its exit code
"""
import contextlib
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile

MARKER = ".hello-run-owner"
PR_SET_PDEATHSIG = 1
ENDING_SIGNALS = {signal.SIGTERM: 143, signal.SIGHUP: 129, signal.SIGQUIT: 131}


def _start_time(pid):
    """The process's start time in clock ticks since boot (field 22 of /proc/PID/stat), or None."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            stat = file.read()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2:].split()[19]


def _owner_alive(directory):
    try:
        with open(os.path.join(directory, MARKER)) as file:
            pid, started = file.read().split()
        pid = int(pid)
    except (OSError, ValueError, UnicodeDecodeError):
        # No marker yet (a run still making its directory), or one that is not ours to judge.
        return True
    return _start_time(pid) == started


def reclaim(prefix):
    """Removes the work directories whose owner is gone; a live run's directory is left alone."""
    parent = tempfile.gettempdir()
    try:
        names = os.listdir(parent)
    except OSError:
        return
    for name in names:
        path = os.path.join(parent, name)
        if name.startswith(prefix) and os.path.isdir(path) and not _owner_alive(path):
            shutil.rmtree(path, ignore_errors=True)


HELD = frozenset({signal.SIGINT, *ENDING_SIGNALS})


@contextlib.contextmanager
def held_signals():
    """Holds back Ctrl-C and the ending signals (they arrive afterwards) while cleaning up."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, HELD)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


@contextlib.contextmanager
def work_directory(prefix):
    reclaim(prefix)
    with held_signals():
        path = tempfile.mkdtemp(prefix=prefix)
        with open(os.path.join(path, MARKER), "w") as file:
            file.write(f"{os.getpid()} {_start_time(os.getpid())}\n")
    try:
        yield path
    finally:
        with held_signals():
            shutil.rmtree(path, ignore_errors=True)


def _die_with_parent(parent):
    def arrange():
        # The child runs Python until it execs, with the signals held since before the fork (see
        # start). One that came meanwhile, while it was still in the runner's process group, came to
        # the runner too, which ends the run: here it ends the child quietly, before the exec, and
        # not as an exception of the child's Python. The program starts with none held.
        for number in HELD:
            signal.signal(number, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, HELD)
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:  # the runner was gone before the request took hold
            os._exit(1)
    return arrange


def start(command, work=None, own_group=True, **popen):
    """A Popen of a process that dies with the runner, in its own process group where own_group is
    true (so the runner can end the group, and a terminal's Ctrl-C reaches the runner alone), with
    its temporary files (QEMU's snapshot overlays) in the work directory.

    Ctrl-C and the ending signals are held from before the fork until Popen has returned: between
    fork and exec the child runs Python (its after-fork handlers, the death signal's request) in the
    runner's process group, where a Ctrl-C would print a traceback from the child; and a signal that
    cut Popen short would leave a child that nothing ends. One that came meanwhile arrives when Popen
    has returned, and then ends the child's group."""
    if work is not None:
        popen["env"] = dict(popen.get("env") or os.environ, TMPDIR=work)
    process = None
    try:
        with held_signals():
            process = subprocess.Popen(command, preexec_fn=_die_with_parent(os.getpid()),
                                       start_new_session=own_group, **popen)
    except BaseException:
        if process is not None and own_group:
            end_group(process)
        elif process is not None:
            process.kill()
            process.wait()
        raise
    return process


def end_group(process, grace=0):
    """Ends the process and every process of its group, and reaps it: with SIGTERM first and grace
    seconds to finish where grace is given (a build, which then removes its partial outputs), else
    with SIGKILL at once."""
    for number in ((signal.SIGTERM,) if grace else ()) + (signal.SIGKILL,):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(process.pid, number)
        try:
            process.wait(timeout=grace or None)
            return
        except subprocess.TimeoutExpired:
            continue

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A tracer in which any thread may drive a tracee: each request is handed,
through a queue, to the one thread that traces it, since Linux traces by
thread. Every trial starts a child, has four threads read its registers
through its tracer, hands the child over to a second tracer thread, reads
them again through that one, and ends the child.

    tracer.py [TRIALS]

Prints the requests made and how many failed; exit status 0 when none did,
1 when some did, 2 when the tracer could not be set up."""
import argparse
import ctypes
import errno
import os
import queue
import signal
import subprocess
import sys
import threading

PTRACE_TRACEME = 0
PTRACE_DETACH = 17
PTRACE_SYSCALL = 24
PTRACE_SETOPTIONS = 0x4200
PTRACE_GETREGSET = 0x4204
PTRACE_SEIZE = 0x4206
PTRACE_GET_SYSCALL_INFO = 0x420e
PTRACE_O_TRACESYSGOOD = 0x1
PTRACE_O_TRACESECCOMP = 0x80
SYSCALL_INFO_ENTRY = 1
# Without PTRACE_O_TRACESYSGOOD a syscall stop reads as a plain SIGTRAP and
# PTRACE_GET_SYSCALL_INFO reports no call; without PTRACE_O_TRACESECCOMP a
# call that a seccomp filter hands to the tracer fails with ENOSYS.
TRACER_OPTIONS = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACESECCOMP
PR_SET_PDEATHSIG = 1
NT_PRSTATUS = 1
WALL = 0x40000000
WNOTHREAD = 0x20000000  # only this thread's own children and tracees
REQUESTERS = 4

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]


class IoVec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]


def ptrace(request, pid, addr=None, data=None):
    ctypes.set_errno(0)
    result = libc.ptrace(request, pid, addr, data)
    if result == -1 and ctypes.get_errno() != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    return result


def read_registers(pid):
    regs = ctypes.create_string_buffer(1024)
    iov = IoVec(ctypes.cast(regs, ctypes.c_void_p), len(regs))
    ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, ctypes.addressof(iov))
    return regs.raw[:iov.len]


# The child's first program, in a fresh interpreter with one thread: it asks
# to end with the thread that forked it and to be traced, and executes
# /bin/true, writing its errno to the descriptor it is given if a step
# fails. A preexec_fn would run these steps in the forked copy of this
# process, whose other threads may have held any lock at the fork: Python's
# documentation calls that unsafe while threads run.
CHILD = """
import ctypes, os, signal, sys
report = int(sys.argv[1])
os.set_inheritable(report, False)
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
try:
    if libc.prctl(1, signal.SIGKILL, 0, 0, 0) == -1 or libc.ptrace(0, 0, None, None) == -1:
        raise OSError(ctypes.get_errno(), "")
    os.execv("/bin/true", ["/bin/true"])
except OSError as error:
    os.write(report, str(error.errno).encode())
    os._exit(127)
"""


class Tracer:
    """A thread that runs the functions it is handed, one at a time."""

    def __init__(self):
        self.jobs = queue.Queue()
        # Every Popen is kept until its child is reaped: a Popen dropped
        # while its child lives waits for it with waitpid(WNOHANG) in its
        # __del__, from whichever thread drops it, and takes its stops.
        self.children = {}
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while (job := self.jobs.get()) is not None:
            function, args, done = job
            try:
                done.put((function(*args), None))
            except Exception as error:  # handed back to the caller
                done.put((None, error))

    def call(self, function, *args):
        done = queue.SimpleQueue()
        self.jobs.put((function, args, done))
        result, error = done.get()
        if error is not None:
            raise error
        return result

    def stop(self):
        self.jobs.put(None)
        self.thread.join()

    def keep(self, child):
        self.children[child.pid] = child
        return child.pid

    def start_child(self):
        """On the tracer's thread: the child is traced by it, and stops at its exec."""
        report, writer = os.pipe()
        try:
            pid = self.keep(subprocess.Popen([sys.executable, "-I", "-S", "-c", CHILD, str(writer)],
                                             pass_fds=(writer,)))
        except OSError:
            os.close(report)
            raise
        finally:
            os.close(writer)
        # Empty once the exec has closed the child's end of the pipe.
        with os.fdopen(report, "rb") as stream:
            failed = stream.read()
        try:
            _, status = os.waitpid(pid, WALL | WNOTHREAD)
            if failed:
                raise OSError(int(failed), os.strerror(int(failed)))
            if not os.WIFSTOPPED(status):
                raise OSError(f"child not stopped: status {status:#x}")
            ptrace(PTRACE_SETOPTIONS, pid, None, TRACER_OPTIONS)
        except OSError:
            self.end_child(pid)
            raise
        return pid

    def end_child(self, pid):
        child = self.children.pop(pid)
        child.kill()
        child.wait()


def wait_stopped(pid):
    _, status = os.waitpid(pid, WALL | WNOTHREAD)
    if not os.WIFSTOPPED(status):
        raise OSError(f"child not stopped: status {status:#x}")


def attach(pid):
    """On the new tracer's thread: the child, detached with SIGSTOP, stays
    stopped until it is attached and reports a stop. Options are the
    tracer's and end with it, so the new one sets them again, and proves it:
    its next syscall stop must read as one."""
    ptrace(PTRACE_SEIZE, pid, None, TRACER_OPTIONS)
    wait_stopped(pid)
    ptrace(PTRACE_SYSCALL, pid)
    wait_stopped(pid)
    info = ctypes.create_string_buffer(88)  # struct ptrace_syscall_info, its op first
    ptrace(PTRACE_GET_SYSCALL_INFO, pid, len(info), ctypes.addressof(info))
    if info.raw[0] != SYSCALL_INFO_ENTRY:
        raise OSError(errno.EPROTO, os.strerror(errno.EPROTO))


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.made = self.failed = self.esrch = 0

    def add(self, error):
        with self.lock:
            self.made += 1
            if error is not None:
                self.failed += 1
                self.esrch += error.errno == errno.ESRCH


def read_from_threads(tracer, pid, counts):
    def request():
        try:
            tracer.call(read_registers, pid)
            counts.add(None)
        except OSError as error:
            counts.add(error)

    threads = [threading.Thread(target=request) for _ in range(REQUESTERS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def trial(first, second, counts):
    pid = first.call(first.start_child)
    try:
        read_from_threads(first, pid, counts)
        try:
            first.call(ptrace, PTRACE_DETACH, pid, None, signal.SIGSTOP)
            second.call(attach, pid)
        except OSError as error:
            counts.add(error)
            return
        counts.add(None)
        read_from_threads(second, pid, counts)
    finally:
        first.end_child(pid)


def whole_above_zero(text):
    try:
        number = int(text)
    except ValueError:
        number = 0
    if number < 1:
        raise argparse.ArgumentTypeError(f"not a whole number above 0: {text!r}")
    return number


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("trials", metavar="TRIALS", nargs="?", type=whole_above_zero, default=1,
                        help="how many trials (1 without it)")
    trials = parser.parse_args().trials
    first, second = Tracer(), Tracer()
    counts = Counts()
    status = 0
    try:
        for _ in range(trials):
            trial(first, second, counts)
    except OSError as error:
        print(f"starting the child: {error}", file=sys.stderr)
        status = 2
    finally:
        second.stop()
        first.stop()
    print(f"requests {counts.made}, failed {counts.failed}, ESRCH {counts.esrch}")
    return status or (1 if counts.failed else 0)


if __name__ == "__main__":
    sys.exit(main())

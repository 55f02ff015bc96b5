#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The example tracers, run as users run them, under load: every request,
from every thread, succeeds, and each child is ended. A mutated copy of each,
made here (the lock dropped, a request made directly from the wrong thread,
the Popen dropped), is shown to fail, so that the thing each mutation removes
is what makes the example work.

    examples_test.py cpp --example BIN --source DIR --cxx CXX --work DIR
    examples_test.py go --example BIN --go GO --source DIR --work DIR
    examples_test.py python --python PYTHON --example FILE --work DIR"""
import argparse
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

SKIPPED = 77
TRIALS = 200
PER_TRIAL = 9  # four reads, the hand-over, four reads
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
WALL = 0x40000000
LOAD_PROCESSES = 4
LOAD_LIMIT_S = 300

libc = ctypes.CDLL(None, use_errno=True)
failures = []


def log(line):
    print(line, flush=True)


def check(condition, what):
    log(f"{'ok' if condition else 'FAILED'}: {what}")
    if not condition:
        failures.append(what)


def die_with_parent():
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def start_load():
    """Busy processes beside the example, each ending after a bounded time or with this test."""
    return [subprocess.Popen([sys.executable, "-c", f"import time\nend = time.monotonic() + {LOAD_LIMIT_S}\n"
                              "while time.monotonic() < end: pass"], preexec_fn=die_with_parent)
            for _ in range(LOAD_PROCESSES)]


def stop_load(load):
    for process in load:
        process.kill()
        process.wait()


def children_of_mine(excluded):
    mine = str(os.getpid())
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in excluded:
            continue
        try:
            with open(f"/proc/{entry}/status") as stream:
                fields = dict(line.split(":\t", 1) for line in stream if ":\t" in line)
        except OSError:
            continue
        if fields.get("PPid", "").strip() == mine:
            found.append(int(entry))
    return found


def reap_orphans(excluded, grace_s=5):
    """The example's children that outlived it come to this subreaper: each
    must be gone, or dying with the example (PR_SET_PDEATHSIG), within the
    grace. Returns how many were still alive after it; they are killed."""
    deadline = time.monotonic() + grace_s
    while True:
        left = children_of_mine(excluded)
        for pid in left:
            try:
                os.waitpid(pid, os.WNOHANG | WALL)
            except ChildProcessError:
                pass
        left = children_of_mine(excluded)
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, WALL)
    return len(left)


def run(command, load, env=None, timeout=240):
    """Runs the example in its own process group; returns (status, stdout, stderr, timed_out, left)."""
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                               start_new_session=True)
    timed_out = False
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
    left = reap_orphans({p.pid for p in load} | {process.pid})
    log(f"ran {' '.join(command)}: status {process.returncode}{' (killed at the time limit)' if timed_out else ''}, "
        f"{time.monotonic() - started:.1f} s, stdout {out!r}, stderr {err!r}")
    return process.returncode, out, err, timed_out, left


def counts(out):
    found = re.fullmatch(r"requests (\d+), failed (\d+), ESRCH (\d+)\n", out)
    return tuple(int(n) for n in found.groups()) if found else None


def check_clean(result, what):
    status, out, err, timed_out, left = result
    check(not timed_out and status == 0 and out == f"requests {TRIALS * PER_TRIAL}, failed 0, ESRCH 0\n" and err == ""
          and left == 0, f"{what}: {TRIALS * PER_TRIAL} requests in {TRIALS} trials under load, 0 failed, "
          "stderr empty, no child left")


def mutate(source, destination, old, new):
    """A copy of source with old, found exactly once, replaced by new."""
    with open(source) as stream:
        text = stream.read()
    check(text.count(old) == 1, f"the mutation's text {old!r} is in {os.path.basename(source)} once")
    with open(destination, "w") as stream:
        stream.write(text.replace(old, new))


def test_cpp(options, load):
    check_clean(run([options.example, str(TRIALS)], load), "C++ example")
    # The register reads made by the requesting threads themselves.
    work = os.path.join(options.work, "cpp-mutated")
    os.makedirs(work, exist_ok=True)
    mutated = os.path.join(work, "tracer_example.cpp")
    mutate(os.path.join(options.source, "tracer_example.cpp"), mutated,
           "tracer_ptrace(r->trial->tracer, PTRACE_GETREGSET,", "ptrace(PTRACE_GETREGSET,")
    binary = os.path.join(work, "tracer-example")
    built = subprocess.run([options.cxx, "-std=c++17", "-O2", "-pthread", "-I", options.source, mutated,
                            os.path.join(options.source, "handover.cpp"), "-o", binary], capture_output=True, text=True)
    check(built.returncode == 0, f"mutated C++ example built{': ' + built.stderr if built.returncode else ''}")
    if built.returncode == 0:
        trials = 20
        status, out, _, timed_out, left = run([binary, str(trials)], load)
        check(not timed_out and status == 1 and counts(out) == (trials * PER_TRIAL, trials * 8, trials * 8)
              and left == 0, "C++ example with the reads made directly from the requesting threads: "
              "every read fails with ESRCH, status 1, no child left")


def test_go(options, load):
    if not options.go or not shutil.which(options.go):
        ci = os.environ.get("CI", "") not in ("", "0", "false")
        log(f"{'FAILED: ' if ci else ''}not run: no go command, for want of Debian's golang-go")
        return 1 if ci else SKIPPED
    env = dict(os.environ, GOCACHE=os.path.join(options.work, "go", "cache"),
               GOPATH=os.path.join(options.work, "go", "path"), GOPROXY="off", GOFLAGS="", GOTOOLCHAIN="local",
               CGO_ENABLED="0")
    # The tracer goroutine's lock dropped.
    work = os.path.join(options.work, "go-unlocked")
    os.makedirs(work, exist_ok=True)
    shutil.copy(os.path.join(options.source, "go.mod"), work)
    mutate(os.path.join(options.source, "main.go"), os.path.join(work, "main.go"), "runtime.LockOSThread()",
           "runtime.Gosched()")
    unlocked = os.path.join(work, "example")
    result = subprocess.run([options.go, "build", "-o", unlocked, "."], cwd=work, env=env, capture_output=True,
                            text=True)
    check(result.returncode == 0, f"Go example without its lock built{': ' + result.stderr if result.returncode else ''}")
    # More processors than cores, so that the runtime has threads to move
    # an unlocked goroutine between, on any machine.
    env["GOMAXPROCS"] = "8"
    check_clean(run([options.example, str(TRIALS)], load, env), "Go example")
    if result.returncode == 0:
        # Rounds until some request fails, bounded by time: on a loaded
        # 2-core machine the goroutine may stay put for a while.
        made = failed = esrch = 0
        deadline = time.monotonic() + 90
        clean = True
        while esrch == 0 and time.monotonic() < deadline:
            status, out, _, timed_out, left = run([unlocked, str(TRIALS)], load, env)
            found = counts(out)
            clean &= not timed_out and left == 0 and found is not None and status == (1 if found[1] else 0)
            if found:
                made, failed, esrch = made + found[0], failed + found[1], esrch + found[2]
        log(f"Go example without runtime.LockOSThread: {failed} of {made} requests failed, {esrch} with ESRCH"
            f" ({100 * esrch / max(made, 1):.1f}%)")
        check(clean and esrch > 0 and esrch == failed, "Go example without runtime.LockOSThread: some requests "
              "fail, all with ESRCH, its status says so, no child left")
    return 0


TRAP = """
import ctypes, os, signal, subprocess, sys, threading, time
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
def trace_me():
    libc.prctl(1, signal.SIGKILL, 0, 0, 0)
    libc.ptrace(0, 0, None, None)
def state(pid):
    with open(f"/proc/{pid}/stat") as stream:
        return stream.read().rsplit(")", 1)[1].split()[0]
outcomes = []
def tracer():
    for _ in range(int(sys.argv[1])):
        child = subprocess.Popen(["/bin/true"], preexec_fn=trace_me)
        pid = child.pid
        deadline = time.monotonic() + 5
        while state(pid) != "t" and time.monotonic() < deadline:
            time.sleep(0.001)
        before = state(pid)
        del child
        taken, _ = os.waitpid(pid, os.WNOHANG | 0x40000000)
        outcomes.append(f"{before}{state(pid)} {'left' if taken else 'taken'}")
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0x40000000)
thread = threading.Thread(target=tracer)
thread.start()
thread.join()
print("\\n".join(outcomes))
"""


def test_python(options, load):
    check_clean(run([options.python, options.example, str(TRIALS)], load), "Python example")
    # The trap itself, on a tracer thread: the child stopped, traced, its
    # Popen dropped, and nothing left for the tracer to wait for.
    trials = 200
    trap = subprocess.run([options.python, "-c", TRAP, str(trials)], capture_output=True, text=True, timeout=120)
    outcomes = trap.stdout.splitlines()
    taken = outcomes.count("tt taken")
    log(f"a Popen dropped while its traced child was stopped took the stop in {taken} of {len(outcomes)} trials")
    check(trap.returncode == 0 and trap.stderr == "" and taken == trials,
          f"a dropped Popen's __del__ takes every stop from the tracer's wait, the child still stopped "
          f"(status {trap.returncode}, {trap.stderr.strip()[-200:]!r}, {sorted(set(outcomes))})")
    # The example with its Popen dropped: its tracer's wait has nothing left
    # to report, and hangs, until the time limit kills it.
    work = os.path.join(options.work, "python-mutated")
    os.makedirs(work, exist_ok=True)
    mutated = os.path.join(work, "tracer.py")
    mutate(options.example, mutated, 'pid = self.keep(subprocess.Popen(["/bin/true"], preexec_fn=trace_me))',
           'pid = subprocess.Popen(["/bin/true"], preexec_fn=trace_me).pid')
    status, _, err, timed_out, left = run([options.python, mutated, "20"], load, timeout=10)
    last = err.strip().splitlines()[-1] if err.strip() else ""
    log(f"Python example with its Popen dropped: {'hung in its wait' if timed_out else f'status {status}, {last}'}")
    check((timed_out or status != 0) and left == 0, "Python example with its Popen dropped fails, or hangs in its "
          "wait until killed, and its child ends with it")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("language", choices=["cpp", "go", "python"])
    parser.add_argument("--example")
    parser.add_argument("--source")
    parser.add_argument("--cxx")
    parser.add_argument("--go", default="")
    parser.add_argument("--python")
    parser.add_argument("--work", required=True)
    options = parser.parse_args()
    os.makedirs(options.work, exist_ok=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        log(f"FAILED: PR_SET_CHILD_SUBREAPER: {os.strerror(ctypes.get_errno())}")
        return 1
    load = start_load()
    try:
        status = {"cpp": test_cpp, "go": test_go, "python": test_python}[options.language](options, load) or 0
    finally:
        stop_load(load)
    if status == SKIPPED:
        return status
    if failures:
        log(f"{len(failures)} failed")
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())

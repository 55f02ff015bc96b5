#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The scale bench, judged by how its waits grow, never by their time: the
ratios of one small run, with limits far from where noise can take them, and
a mutated copy of the bench whose wait for its own tracees drops __WNOTHREAD,
which must fail them. Then the bench as a terminal or a supervisor runs it,
under the job-control test's signals to its group: it gives its whole output
or ends by the signal, and leaves nothing behind, tracees and the strace it
runs included. And both benches' arguments: an extra or malformed one is a
usage error, with nothing run.

    scale_test.py growth --bench BIN --source FILE --cxx CXX --work DIR
    scale_test.py signals --bench BIN [--runs N]
    scale_test.py arguments --bench BIN --handover-bench BIN"""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402  the CI rule, the skip status, the subreaper, ptrace_restriction
import job_control_test as job_control  # noqa: E402

# 100 tracees on each of 15 tracer threads: the first thread's wait for any
# child meets all 1,500.
RATIOS = ["ratios", "15", "100", "200"]
# Measured on an idle and a busy machine: own-over-any 0.06, own-over-alone
# 1.0, any-growth some 400; without __WNOTHREAD the first two are 1 and 15.
LIMITS = [
    ("own-over-any", "<", 0.2, "with 100 tracees of its own among 1,500, a wait for any child with __WNOTHREAD "
     "costs less than a fifth of one without"),
    ("own-over-alone", "<", 3.0, "with __WNOTHREAD it costs less than three times the same wait with those 100 "
     "alone in the process"),
    ("any-growth", ">", 20.0, "a wait for any child with 1,500 tracees in the process costs more than 20 times "
     "one with 1"),
]
MUTATION = ('{"own", true, __WNOTHREAD}', '{"own", true, 0}')
# Small runs of each kind, quick enough for a case's few runs.
SMALL = [["ratios", "4", "10", "50"], ["events", "2", "5", "1"], ["stops", "2", "200"]]
EVENT_RUNS = ["untraced", "untraced-pinned", "events-1", "events-N", "events-N-pinned", "events-N-poll",
              "events-N-processes", "seccomp-1", "seccomp-N", "seccomp-N-pinned", "seccomp-N-processes",
              "strace-process", "openat-1", "openat-N", "openat-N-pinned", "openat-N-processes", "strace-openat",
              "syscalls-1", "syscalls-N", "syscalls-N-pinned", "syscalls-N-poll", "syscalls-N-processes",
              "strace-all"]
STOP_ROWS = [(design, stopped) for stopped in ("getppid", "all") for design in ("sleeps", "pinned", "polls", "processes")]
SCALE_USAGE = """usage: {0} waits [MAX [THREADS [CALLS]]]
       {0} ratios [THREADS [EACH [CALLS]]]
       {0} events [WORKERS [RUNS [ROUNDS]]]
       {0} stops [WORKERS [CALLS]]
       {0} load WORKERS RUNS PARENT
"""
HANDOVER_USAGE = "usage: {0} [CALLS]\n"
# Each wrong command line, and what getopt_long says before the usage.
WRONG_ARGUMENTS = [
    ("scale", [], ""),
    ("scale", ["wait"], ""),
    ("scale", ["stops", "1", "2", "3"], ""),
    ("scale", ["waits", "10x"], ""),
    ("scale", ["ratios", "0"], ""),
    ("scale", ["load", "1", "2"], ""),
    ("scale", ["events", "-2"], "{0}: invalid option -- '2'\n"),
    ("scale", ["--help"], "{0}: unrecognized option '--help'\n"),
    ("handover", ["5", "6"], ""),
    ("handover", ["10x"], ""),
    ("handover", [""], ""),
    ("handover", ["3"], ""),
    ("handover", ["-v"], "{0}: invalid option -- 'v'\n"),
    ("handover", ["--calls=5"], "{0}: unrecognized option '--calls=5'\n"),
]
# The smallest run with strace's rows, SIGTERM'd as its strace starts.
STRACE_START = ["events", "1", "1", "1"]
STRACE_START_RUNS = 20

failures = []


def check(condition, what):
    print(f"{'ok' if condition else 'FAILED'}: {what}", flush=True)
    if not condition:
        failures.append(what)


def run_ratios(bench):
    """The ratios by name, or None with what went wrong."""
    result = subprocess.run([bench, *RATIOS], capture_output=True, text=True, timeout=120)
    print(result.stdout, end="", flush=True)
    found = dict(re.findall(r"^ratio (\S+) (\d+\.\d+) ", result.stdout, re.MULTILINE))
    if result.returncode != 0 or result.stderr or sorted(found) != sorted(
            ["pid-growth", "any-growth", "own-over-any", "own-over-alone"]):
        return None, f"status {result.returncode}, stderr {result.stderr!r}, ratios {sorted(found)}"
    return {name: float(value) for name, value in found.items()}, ""


def within(ratios):
    """Each limit, and whether the ratios keep it."""
    return [(name, sign, limit, what, ratios[name] < limit if sign == "<" else ratios[name] > limit)
            for name, sign, limit, what in LIMITS]


def test_growth(options):
    ratios, wrong = run_ratios(options.bench)
    check(ratios is not None, f"the bench's ratios, status 0, nothing on stderr{': ' + wrong if wrong else ''}")
    if ratios is not None:
        for name, sign, limit, what, kept in within(ratios):
            check(kept, f"{what} ({name} {ratios[name]:.3f} {sign} {limit})")
        # What a wait for one pid does depends on the kernel: said, not judged.
        print(f"waitpid(pid) with 1,500 tracees over 1 on {os.uname().release}: {ratios['pid-growth']:.3f}")

    os.makedirs(options.work, exist_ok=True)
    with open(options.source) as stream:
        text = stream.read()
    check(text.count(MUTATION[0]) == 1, f"the mutation's text {MUTATION[0]!r} is in the bench once")
    mutated = os.path.join(options.work, "scale_bench_without_wnothread.cpp")
    with open(mutated, "w") as stream:
        stream.write(text.replace(MUTATION[0], MUTATION[1]))
    binary = os.path.join(options.work, "scale-bench-without-wnothread")
    built = subprocess.run([options.cxx, "-std=c++17", "-O2", "-pthread", mutated, "-o", binary],
                           capture_output=True, text=True)
    check(built.returncode == 0, f"the bench without __WNOTHREAD built{': ' + built.stderr if built.returncode else ''}")
    if built.returncode == 0:
        ratios, wrong = run_ratios(binary)
        broken = [name for name, _, _, _, kept in within(ratios) if not kept] if ratios else []
        check(ratios is not None and "own-over-any" in broken and "own-over-alone" in broken,
              f"the bench without __WNOTHREAD fails the limits of a wait for its own ({wrong or broken})")


def whole(command, out):
    """Whether out is a small run's whole output."""
    if command[0] == "ratios":
        return len(re.findall(r"^ratio \S+ \d+\.\d+ ", out, re.MULTILINE)) == 4
    if command[0] == "stops":
        rows = re.findall(r"^(\d+)\t(\S+)\t(\S+)\t[12]\t-?\d+\.\d+\t", out, re.MULTILINE)
        return rows == [(command[1], design, stopped) for design, stopped in STOP_ROWS]
    runs = [run for run in EVENT_RUNS if shutil.which("strace") or not run.startswith("strace")]
    rows = re.findall(r"^(\d+)\t(\S+)\t\d+\.\d+\t", out, re.MULTILINE)
    most = int(command[1])
    counts = [1 << k for k in range(most.bit_length()) if 1 << k < most] + [most]
    return rows == [(str(workers), run) for workers in counts for run in runs]


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as stream:
            return [int(child) for child in stream.read().split()]
    except OSError:
        return []


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as stream:
            return stream.read().strip()
    except OSError:
        return ""


def test_term_as_strace_starts(bench):
    """SIGTERM to the bench the moment its strace has a child: what strace
    forks before it execs does not die with strace, so a bench whose strace
    merely dies with it leaves that behind here (in 12 of 30 runs on a
    15-core machine), and leaves it in a few of 100 runs at random moments."""
    if not shutil.which("strace"):
        print("strace is missing: SIGTERM as strace starts not run")
        return
    faults = []
    signalled = 0
    for i in range(STRACE_START_RUNS):
        run = job_control.Run(bench, args=STRACE_START)
        sent = False
        while not sent and run.running():
            if any(command_name(child) == "strace" and children(child) for child in children(run.proc.pid)):
                run.proc.send_signal(signal.SIGTERM)
                sent = True
        status, out, err, left = run.finish()
        signalled += sent
        # A run may end between the look and the signal: then it is whole.
        good = status == "killed by SIGTERM" and err == "" and sent or status == "exited 0" and whole(STRACE_START, out)
        if not good or left:
            faults.append(f"run {i + 1}: {'signalled' if sent else 'not signalled'}, {status}, stderr {err[-300:]!r}, "
                          f"left behind {left}")
    check(signalled > 0 and not faults, f"{' '.join(STRACE_START)}, SIGTERM to the program as its strace has a child: "
          f"{signalled} of {STRACE_START_RUNS} runs signalled then, each ended by it, nothing left behind {faults}")


def test_signals(options):
    job_control.Run.deadline_s = 60
    moments = random.randrange(1 << 30)
    rng = random.Random(moments)
    for command in SMALL:
        started = time.monotonic()
        status, out, err, left = job_control.Run(options.bench, args=command).finish()
        duration = time.monotonic() - started
        # strace, when it is missing, is named once on stderr.
        quiet = err in ("", "strace: No such file or directory\nstrace could not be run: its rows are left out\n")
        check(status == "exited 0" and quiet and whole(command, out) and not left,
              f"{' '.join(command)} undisturbed: {status}, stderr {err!r}, left behind {left}")
        for name, disturb, own_session, pause_s, keeps_answers in job_control.CASES:
            faults = []
            for i in range(options.runs):
                run = job_control.Run(options.bench, own_session, args=command)
                disturb(run, run.started + rng.uniform(i, i + 1) / options.runs * duration, pause_s)
                status, out, err, left = run.finish()
                if keeps_answers:
                    good = status == "exited 0" and quiet and whole(command, out)
                else:
                    # The signal may come after the end: then the run is whole.
                    ended = status == "killed by " + job_control.KILLERS[name]
                    good = ended or (status == "exited 0" and whole(command, out))
                if not good or left:
                    faults.append(f"run {i + 1}: {status}, stderr {err[-300:]!r}, left behind {left}")
            check(not faults, f"{' '.join(command)}, {name}: {options.runs} runs "
                  f"{'whole' if keeps_answers else 'ended by it or whole'}, nothing left behind {faults}")
    test_term_as_strace_starts(options.bench)
    print(f"moments {moments}")


def test_arguments(options):
    for bench, args, complaint in WRONG_ARGUMENTS:
        binary = options.bench if bench == "scale" else options.handover_bench
        usage = SCALE_USAGE if bench == "scale" else HANDOVER_USAGE
        result = subprocess.run([binary, *args], capture_output=True, text=True, timeout=10)
        expected = (complaint + usage).format(binary)
        check(result.returncode == 2 and result.stdout == "" and result.stderr == expected,
              f"{bench} bench {args}: status 2, nothing on stdout, the usage on stderr (status {result.returncode}, "
              f"stdout {result.stdout!r}, stderr {result.stderr!r})")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("part", choices=["growth", "signals", "arguments"])
    parser.add_argument("--bench", required=True)
    parser.add_argument("--handover-bench")
    parser.add_argument("--source")
    parser.add_argument("--cxx")
    parser.add_argument("--work")
    parser.add_argument("--runs", type=int, default=2, help="runs per signal case and kind")
    options = parser.parse_args()
    if options.part == "arguments":
        test_arguments(options)
        print(f"{len(failures)} failed")
        return 1 if failures else 0
    restriction = harness.ptrace_restriction()
    if restriction:
        return harness.not_run(restriction)
    if options.part == "growth":
        test_growth(options)
    else:
        harness.become_subreaper()
        test_signals(options)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

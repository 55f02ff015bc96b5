#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The programs as a terminal or a supervisor runs them: signals to the
process group that the program leads, at random moments, must not change a
line, hang it, or leave anything of its behind; a failing standard output is
a failure, but for a reader that has gone. Each run is judged against an
undisturbed run of the same binary on this machine. The harness is the subreaper of all it starts, so whatever
the program leaves behind comes back here, and is named, killed and reaped."""
import argparse
import os
import random
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402  the subreaper and its reaping

DEADLINE_S = 60  # a run that takes longer hangs; an undisturbed one takes well under a second here
LEFTOVER_GRACE_S = 5  # a released child may take a moment to end on its own
ENOSPC_LINE = "writing to standard output: No space left on device\n"


def describe(returncode):
    if returncode is None:
        return "running"
    if returncode < 0:
        return "killed by " + signal.Signals(-returncode).name
    return f"exited {returncode}"


def proc_text(pid, name):
    try:
        with open(f"/proc/{pid}/{name}") as stream:
            return stream.read()
    except OSError:
        return ""


def reap_leftovers():
    """Waits for what came back to the harness to end on its own; returns
    what did not (pid and state), once killed and reaped."""
    # Named while they live: what a process was started as, and where it sleeps.
    left = [(pid, state, proc_text(pid, "cmdline").replace("\0", " ").strip(), proc_text(pid, "wchan"))
            for pid, state, _ in harness.reap_children(LEFTOVER_GRACE_S)]
    harness.kill_children()
    return [f"pid {pid} in state {state}, started as {command!r}, waiting in {wchan or '-'}"
            for pid, state, command, wchan in left]


class Run:
    """One run of a program; own_session starts it as a supervisor does, in a
    session of its own, where its group is orphaned; otherwise as a shell
    starts a job, leading a group of its own in the harness's session. With
    reaps, the program is one that reaps every child it made, even as a
    signal ends it, so any process that is the harness's child once the
    program has ended, a zombie too, is left behind by it."""

    deadline_s = DEADLINE_S

    def __init__(self, path, own_session=False, stdout=subprocess.PIPE, args=(), reaps=False):
        self.reaps = reaps
        kwargs = {"start_new_session": True} if own_session else {"process_group": 0}
        self.proc = subprocess.Popen([path, *args], stdout=stdout, stderr=subprocess.PIPE, **kwargs)
        self.pgid = self.proc.pid
        self.streams = {}
        self.readers = []
        for name, stream in (("out", self.proc.stdout), ("err", self.proc.stderr)):
            if stream is not None:
                reader = threading.Thread(target=self._read, args=(name, stream))
                reader.start()
                self.readers.append(reader)
        self.started = time.monotonic()
        self.seen_stopped = False

    def _read(self, name, stream):
        self.streams[name] = stream.read().decode(errors="replace")

    def running(self):
        return self.proc.poll() is None

    def group_signal(self, signo):
        """To the group the program leads, as a terminal sends it; once the
        program has ended, to no one."""
        if self.running():
            try:
                os.killpg(self.pgid, signo)
            except ProcessLookupError:
                pass

    def finish(self):
        """The outcome: status, both streams, and what was left behind."""
        try:
            self.proc.wait(timeout=max(0.0, self.started + self.deadline_s - time.monotonic()))
            hung = False
        except subprocess.TimeoutExpired:
            hung = True
            self.proc.kill()
            self.proc.wait()
        came_back = harness.children() if self.reaps else []
        # Before the streams' ends: a process left behind may hold them open.
        left = [f"pid {pid} in state {state} ({name}), come back here" for pid, state, name in came_back]
        left += reap_leftovers()
        for reader in self.readers:
            reader.join()
        status = "hung" if hung else describe(self.proc.returncode)
        return status, self.streams.get("out", ""), self.streams.get("err", ""), left


def undisturbed(path, rules, args=()):
    """Status, both streams, and how long it took. The probe's verdict is
    its status and both streams."""
    start = time.monotonic()
    status, out, err, left = Run(path, args=args, reaps=rules).finish()
    if status not in ("exited 0", "exited 1") or left:
        sys.exit(f"{path}: the undisturbed run itself failed: {status}, {err!r}, left behind {left}")
    return (status, out, err), time.monotonic() - start


def sleep_until(moment):
    time.sleep(max(0.0, moment - time.monotonic()))


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as stream:
            return stream.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "gone"


def stop_then_continue(run, moment, pause_s):
    """SIGTSTP at the moment, SIGCONT pause_s later (Ctrl-Z, then fg); notes
    whether the program was seen stopped."""
    sleep_until(moment)
    run.group_signal(signal.SIGTSTP)
    end = time.monotonic() + pause_s
    while time.monotonic() < end:
        run.seen_stopped = run.seen_stopped or state(run.proc.pid) == "T"
        time.sleep(0.001)
    run.group_signal(signal.SIGCONT)


def storm(signo):
    """The signal every half millisecond for the whole run."""
    def send(run, _moment, _pause_s):
        while run.running():
            run.group_signal(signo)
            time.sleep(0.0005)
    return send


def to_group(signo):
    def send(run, moment, _pause_s):
        sleep_until(moment)
        run.group_signal(signo)
    return send


def to_program(signo):
    def send(run, moment, _pause_s):
        sleep_until(moment)
        if run.running():
            run.proc.send_signal(signo)
    return send


# Name, disturbance, started in a session of its own, pause, and whether the
# run must still give the undisturbed answers (else it must end by the signal).
CASES = [
    ("SIGTSTP then SIGCONT", stop_then_continue, False, 0.05, True),
    ("SIGWINCH storm", storm(signal.SIGWINCH), False, 0, True),
    ("SIGTSTP to an orphaned group, SIGCONT later", stop_then_continue, True, 0.5, True),
    # The kernel stops no one in an orphaned group, so every moment is hit,
    # the moments when a child has only just been forked among them.
    ("SIGTSTP storm to an orphaned group", storm(signal.SIGTSTP), True, 0, True),
    ("SIGINT to the group", to_group(signal.SIGINT), False, 0, False),
    ("SIGHUP to the group", to_group(signal.SIGHUP), False, 0, False),
    ("SIGTERM to the program", to_program(signal.SIGTERM), False, 0, False),
]

KILLERS = {"SIGINT to the group": "SIGINT", "SIGHUP to the group": "SIGHUP", "SIGTERM to the program": "SIGTERM"}


def judge_case(path, case, runs, want, duration, rng, rules, args=()):
    """The runs that went wrong, how many were seen stopped, and (for the
    probe, whose verdict alone is asked about) the runs that left a process
    behind, which the harness has killed and reaped."""
    name, disturb, own_session, pause_s, keeps_answers = case
    faults = []
    notes = []
    stopped = 0
    for i in range(runs):
        run = Run(path, own_session, args=args, reaps=rules)
        # A random moment in the run's own share of the undisturbed run's
        # time, so that a few runs still cover it from start to end.
        moment = run.started + rng.uniform(i, i + 1) / runs * duration
        disturb(run, moment, pause_s)
        stopped += run.seen_stopped
        status, out, err, left = run.finish()
        whole = (status, out, err) == want
        if not rules:
            good = whole
            if left:
                notes.append(f"run {i + 1} left behind {left}")
        elif keeps_answers:
            good = whole and not left
        else:
            # The signal may come after the last line: then the run is whole.
            ended_by_it = status == "killed by " + KILLERS[name] and want[1].startswith(out) and err == ""
            good = not left and (ended_by_it or whole)
        if not good:
            lines = [line for line in out.splitlines(keepends=True) if line not in want[1].splitlines(keepends=True)]
            faults.append(f"run {i + 1}: {status}; stderr {err!r}; left behind {left}; lines not in the undisturbed "
                          f"run: {lines[:3]}; {len(out.splitlines())} of {len(want[1].splitlines())} lines")
    return faults, stopped, notes


def judge_output(path, rules):
    """> /dev/full: a failure, named, for the rules program; a reader that has
    gone, from the start or after a few lines as `| head -3` goes: the end
    a pipeline expects, by SIGPIPE, with nothing said and nothing left. The
    probe keeps its own way (it does not look)."""
    if not rules:
        return []
    faults = []
    with open("/dev/full", "wb") as full:
        outcome = Run(path, stdout=full, reaps=True).finish()
    if outcome[0] != "exited 1" or outcome[2] != ENOSPC_LINE or outcome[3]:
        faults.append(f"> /dev/full: {outcome[0]}; stderr {outcome[2]!r}; left behind {outcome[3]}")
    for lines in (0, 3):
        read_end, write_end = os.pipe()
        run = Run(path, stdout=write_end, reaps=True)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as reader:
            got = [reader.readline() for _ in range(lines)]
        outcome = run.finish()
        if outcome[0] != "killed by SIGPIPE" or outcome[2] or outcome[3] or not all(got):
            faults.append(f"a reader gone after {lines} lines: {outcome[0]}; stderr {outcome[2]!r}; "
                          f"left behind {outcome[3]}")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rules", action="append", default=[], help="a rules program to run")
    parser.add_argument("--probe", action="append", default=[], help="a probe to run")
    parser.add_argument("--runs", type=int, default=4, help="runs per case and program")
    parser.add_argument("--case", action="append", help="only these cases, by name")
    parser.add_argument("--moments", type=int, default=None, help="the number that drew the random moments, to draw them again")
    parser.add_argument("--deadline", type=float, default=DEADLINE_S, help="seconds before a run is taken as hung")
    parser.add_argument("--only", help="ids of a rules program's lines or scripts: each rules program is run again "
                        "asking only these, so that the moments fall among them")
    args = parser.parse_args()
    Run.deadline_s = args.deadline
    moments = args.moments if args.moments is not None else random.randrange(1 << 30)
    rng = random.Random(moments)
    harness.become_subreaper()
    # SIGPIPE as a shell leaves it for its jobs.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    cases = [case for case in CASES if not args.case or case[0] in args.case]
    if args.case and len(cases) != len(args.case):
        sys.exit(f"unknown case among {args.case}")
    failed = 0
    programs = [(path, True, ()) for path in args.rules] + [(path, False, ()) for path in args.probe]
    if args.only:
        programs += [(path, True, (f"--only={args.only}",)) for path in args.rules]
    for path, rules, program_args in programs:
        name = " ".join([os.path.basename(path), *program_args])
        want, duration = undisturbed(path, rules, program_args)
        # The probe is asked only whether its verdict holds.
        for case in (case for case in cases if rules or case[4]):
            faults, stopped, notes = judge_case(path, case, args.runs, want, duration, rng, rules, program_args)
            print(f"{name}: {case[0]}: {args.runs - len(faults)} of {args.runs} runs as undisturbed"
                  f" ({stopped} seen stopped)"
                  if case[4] else f"{name}: {case[0]}: {args.runs - len(faults)} of {args.runs} "
                  "runs ended by it, whole so far, nothing left behind")
            for fault in faults:
                print("  " + fault)
            for note in notes:
                print("  note: " + note)
            failed += len(faults)
        if not args.case and not program_args:
            faults = judge_output(path, rules)
            if rules and not faults:
                print(f"{os.path.basename(path)}: > /dev/full: status 1 and the one line; a reader gone: SIGPIPE, quietly")
            for fault in faults:
                print(f"{os.path.basename(path)}: {fault}")
            failed += len(faults)
    print(f"moments {moments}; {failed} faults")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

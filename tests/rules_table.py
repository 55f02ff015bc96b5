# SPDX-License-Identifier: MIT
"""The rules program's whole output as Linux's rules give it, from the tests'
one table of them (rules_expected.tsv): the one computation of it that every
test reads, the Python tests by importing it, the C++ tests by running it:

  rules_table.py TABLE ERROR_TEXT [--arch A] [--release R] [--refused E] [--peek-beyond]
                 [--no-pidfds] [--change NAME] [--stop-before ID] [--ids]
                 [--sanitized] [--program RULES]

ERROR_TEXT prints the C library's words for each error number it is given;
RULES, the rules program, lists the steps that each of its lines is asked by
(for the changes that refuse a request of a child's making)."""
import argparse
import collections
import errno
import os
import re
import subprocess
import sys


Row = collections.namedtuple("Row", "id child source question answer clauses")
# A clause: the architectures it names (empty for every one), its bounds on
# the kernel's version as (operator, version) and its answer.
Clause = collections.namedtuple("Clause", "architectures bounds answer")
BOUND = re.compile(r"kernel(<|>=)([0-9]+(?:\.[0-9]+){0,2})")


def version_of(release):
    """The version that a kernel's release names, as three numbers:
    "6.12.43+deb13-amd64" is (6, 12, 43)."""
    numbers = re.match(r"[0-9]+(?:\.[0-9]+){0,2}", release or "")
    parts = [int(part) for part in numbers.group(0).split(".")] if numbers else []
    return tuple(parts + [0] * (3 - len(parts)))


def read_clauses(field, line):
    clauses = []
    for text in field.split("; "):
        where, colon, answer = text.partition(": ")
        if not colon or not where.strip():
            raise ValueError(f"{line}: a clause that is no WHERE: ANSWER: {text!r}")
        architectures, bounds = [], []
        for word in where.split(" "):
            bound = BOUND.fullmatch(word)
            if word.startswith("kernel") and not bound:
                raise ValueError(f"{line}: a bound that is no version: {word!r}")
            if bound:
                bounds.append((bound.group(1), version_of(bound.group(2))))
            else:
                architectures.append(word)
        clauses.append(Clause(frozenset(architectures), tuple(bounds), answer))
    return tuple(clauses)


def read_table(path):
    """Rows of ID, CHILD, FROM, QUESTION, ANSWER and the clauses of another
    architecture's or kernel's answer ("absent": no such line there)."""
    rows = []
    with open(path) as stream:
        for number, line in enumerate(stream, 1):
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            clauses = read_clauses(fields.pop(), f"{path}:{number}") if len(fields) == 6 else ()
            rows.append(Row(*fields, clauses))
    return rows


def answer_on(row, arch, release=None):
    """The row's answer on that architecture and kernel release (the
    running kernel's if None): the first clause that holds, or its own."""
    version = version_of(os.uname().release if release is None else release)
    for clause in row.clauses:
        if clause.architectures and arch not in clause.architectures:
            continue
        if all(version < bound if op == "<" else version >= bound for op, bound in clause.bounds):
            return clause.answer
    return row.answer


def named_for(row, arch):
    """Whether a clause of the row names that architecture."""
    return any(arch in clause.architectures for clause in row.clauses)


def read_reasons(path):
    """Each row's reason, by id: the comment just above its group of rows,
    its lines joined, up to a line of "#" alone (as the table's head says)."""
    reasons = {}
    paragraph, fresh = [], True
    with open(path) as stream:
        for line in stream:
            line = line.rstrip("\n")
            if line.startswith("#"):
                text = line.lstrip("#").strip()
                if text and fresh:
                    paragraph = []
                if text:
                    paragraph.append(text)
                fresh = not text
            elif line.strip():
                reasons[line.split("\t", 1)[0]] = " ".join(paragraph)
                fresh = True
    return reasons


SWEEP = "every-request.main"

# Rows are named by id: a script's id, a dot, its step's. The scripts that
# are copied for each thread (and for each kind of child) name their copies.
THREADS = ("tracer", "main", "other")
KINDS = ("traced", "seized")


def script_of(row):
    return row.id.split(".", 1)[0]


def step_of(row):
    return row.id.split(".", 1)[1]


def request_lines(request):
    """The ids of the lines that ask REQUEST from each thread, on each kind."""
    return {f"{kind}-requests-{thread}.{request}" for kind in KINDS for thread in THREADS}


def in_copies(script, *steps):
    """The ids of those steps in the copies of a script for main and other."""
    return {f"{script}-{thread}.{step}" for thread in ("main", "other") for step in steps}


# The lines asked at a word of the child's memory, which a 32-bit program
# cannot name in a child loaded above 4 GiB.
AT_AN_ADDRESS = request_lines("PTRACE_PEEKDATA") | in_copies(
    "memory", "vm-readv", "vm-writev", "vm-writev-read-only", "mem-pread", "mem-pwrite")

# The scripts whose answers no check of the caller's rights decides: requests
# and waits on a tracee that is the caller's, or not, already; TracerPid and
# PPid, which anyone may read; auto-attached grandchildren; a detach; the
# tracer thread's execve and end; the sweep of every request number from the
# main thread, whose only requests that a check of rights looks at (the
# attaches) its own lines ask in every case. Nothing of a caller's user,
# Yama's scope or a security module's policy changes them, so a boot asks
# them once for each ABI. Every other line (a TRACEME, an attach, a read of /proc/PID/maps,
# memory, pidfd_getfd, a signal) is asked in every case.
ONCE_PER_BOOT = {"waits-main", "waits-other", "traced-tracer-pid", "seized-tracer-pid", "listening",
                 "stolen-by-waitpid", "stolen-by-pidfd", "traced-grandchild", "seized-grandchild", "sigchld-main",
                 "sigchld-other", "detach-syscall-stop", "detach-exec-event", "execve-tracer", "execve-main",
                 "execve-other", "tracer-exit", "tracer-exit-exitkill", "tracer-threads", "own-waits",
                 "untraced-end-taken", "child-thread", "thread-exec", "every-request", "vfork-followed", "pidfd-unwaited", "pidfd-waited", "pidfd-detach", "seccomp-stop-main",
                 "seccomp-stop-other", "seccomp-stop-taken", "seccomp-tracer-exit", "vfork-tracer-exit",
                 "vfork-tracer-exit-exitkill", "pidfd-tracer-exit", "pidfd-tracer-exit-at-exec",
                 "skip-at-entry", "skip-at-seccomp", "set-at-exit", "set-without-sysgood", "pidfd-thread"} | {
    f"exit-{wait}-{thread}" for thread in ("main", "other") for wait in (
        "waitid-wnohang", "waitid-wnowait", "waitid-blocking", "waitid-blocking-wnowait", "waitpid-wnohang", "wait4")}
ATTACHING = ("PTRACE_ATTACH", "PTRACE_SEIZE")


def asked_in_every_case(table):
    """The ids of the lines whose answers a check of the caller's rights
    may decide, in the table's order."""
    def every_case(row):
        if script_of(row) in ONCE_PER_BOOT:
            return False
        if "-requests-" in script_of(row):
            return step_of(row) in ATTACHING or row.id in AT_AN_ADDRESS
        return True
    return [row.id for row in table if every_case(row)]


# The lines that open a pidfd of their child, once each, and the scripts
# whose later lines need it.
PIDFD_SCRIPTS = {"pidfd-unwaited", "pidfd-waited", "pidfd-end", "pidfd-detach", "pidfd-tracer-exit",
                 "pidfd-tracer-exit-at-exec"}
OPENS_A_PIDFD = {"stolen-by-pidfd.wait", "pidfd-thread.plain-open", "pidfd-thread.thread-open"} | in_copies("memory", "pidfd-getfd") | in_copies("pidfd-signal", "signal") | {
    f"{script}.poll" for script in PIDFD_SCRIPTS}
NEED_A_PIDFD = {"stolen-by-pidfd", "pidfd-signal-main", "pidfd-signal-other", "pidfd-thread"} | PIDFD_SCRIPTS


def pidfd_openings(table, arch="amd64", release=None):
    """How many times a run opens a pidfd."""
    return sum(1 for row in table if row.id in OPENS_A_PIDFD and answer_on(row, arch, release) != "absent")


def without_pidfds(row, answer, error="ENOSYS"):
    """pidfd_open unknown (ENOSYS), or refused with ERROR: each line that
    opens a pidfd says so, and nothing after it on that child is asked."""
    if row.id in OPENS_A_PIDFD:
        return error
    if script_of(row) in NEED_A_PIDFD:
        return "not asked"
    return answer


# The request numbers that the sweep's line names, for a refused one's place
# in it.
NUMBERS = {"PTRACE_PEEKDATA": 2, "PTRACE_CONT": 7, "PTRACE_GETREGS": 12, "PTRACE_ATTACH": 16, "PTRACE_SYSCALL": 24,
           "PTRACE_SETOPTIONS": 0x4200, "PTRACE_GETEVENTMSG": 0x4201, "PTRACE_SEIZE": 0x4206,
           "PTRACE_INTERRUPT": 0x4207, "PTRACE_LISTEN": 0x4208}


# The scripts that follow a vfork past its event, with no line before: each
# needs the parent let go, and the event's message, which names the new child.
VFORKED = {"vfork-child-hand-over", "vfork-parent-hand-over", "vfork-parent-killed", "vfork-tracer-exit",
           "vfork-tracer-exit-exitkill"}


def sweep_with_eperm(answer, request):
    """The sweep's line when REQUEST is refused with EPERM: it joins the
    attaches, which find the child traced, in the order of their numbers."""
    head, refused = answer.split(" but ")
    names = refused.removesuffix(": EPERM").split(", ") + [request]
    return f"{head} but {', '.join(sorted(names, key=NUMBERS.get))}: EPERM"


def refusal(request, sent_by=(), needing=(), unmade=(), needed_by=()):
    """REQUEST refused with EPERM wherever it is sent: on the lines that ask
    it, on SENT_BY (lines that send it under another question), in the
    sweep; the lines NEEDING it are not asked, nor any line of the scripts
    UNMADE (or those that it gives, called once), whose child is made with
    it, nor any of the scripts NEEDED_BY, whose lines all come after a step
    that sends it."""
    asking = request_lines(request) | set(sent_by)
    made = {}

    def change(row, answer):
        if "scripts" not in made:
            made["scripts"] = unmade() if callable(unmade) else set(unmade)
        unmade_scripts = made["scripts"]
        if row.id == SWEEP:
            return sweep_with_eperm(answer, request)
        if answer == "not asked":
            return answer
        if (script_of(row) in unmade_scripts and row.id not in sent_by) or script_of(row) in needed_by:
            return "not asked"
        if row.id in asking:
            return "EPERM"
        if row.id in needing:
            return "not asked"
        return answer
    return change


# The rules program, whose listing of each line's steps (--steps) tells
# which scripts' children are made with a request; set by --program.
PROGRAM = {"path": None, "listing": None}


def made_where(making_says):
    """The scripts whose child's making has a step of which MAKING_SAYS
    holds (given the step's words), as the program lists them."""
    def scripts():
        if PROGRAM["listing"] is None:
            PROGRAM["listing"] = subprocess.run([PROGRAM["path"], "--steps"], check=True, text=True,
                                                capture_output=True).stdout.splitlines()
        made = set()
        for line in PROGRAM["listing"]:
            line_id, *steps = line.split("\t")
            if any(step.split(" ")[0] == "making" and making_says(step.split(" ")) for step in steps):
                made.add(line_id.split(".", 1)[0])
        return made
    return scripts


def made_with(request):
    """The scripts whose child's making sends REQUEST: a refusal of it
    leaves each such script's child unmade."""
    return made_where(lambda words: words[2] == request)


def made_running(program):
    """The scripts whose child's making forks (or clones) one that runs
    PROGRAM."""
    return made_where(lambda words: words[-1] == program)


def unmade(scripts):
    """Every line of SCRIPTS (a function that gives them, called once) not
    asked: their child's making was refused where no line says so."""
    made = {}

    def change(row, answer):
        if "scripts" not in made:
            made["scripts"] = scripts()
        return "not asked" if script_of(row) in made["scripts"] else answer
    return change


# Each line that waits for any child (-1), and what its script's other lines
# answer once such waits fail: the stops they would have taken are left for
# each tracee's own tracer, and nothing reaps what they would have reaped.
WAITS_FOR_ANY = {f"tracer-threads.any-{n}" for n in ("first", "second", "third", "fourth")} | {
    "tracer-threads.woken", "untraced-end-taken.tracer-wait", "untraced-end-taken.main-wait",
    "thread-exec.exec-stop", "thread-exec.next-wait", "pid-namespace.new-child-stop"} | {
    f"own-waits.{step}" for step in ("own-first", "own-second", "second-tracer", "none-left", "main")}
WITHOUT_WAITS_FOR_ANY = {
    "tracer-threads.own-wait": "stopped by SIGTRAP",
    # Only after the exec's stop has been waited for.
    "thread-exec.message": "not asked", "thread-exec.next-wait": "not asked", "thread-exec.tracer-pid": "not asked",
    "thread-exec.peekuser": "not asked",
    # Its new child's stop not taken, nothing after it is asked.
    **{f"pid-namespace.{step}": "not asked" for step in ("new-child-tracer-pid", "new-child-end", "end")},
}


def without_waits_for_any(row, answer):
    if answer == "not asked":
        return answer
    if row.id in WITHOUT_WAITS_FOR_ANY:
        return WITHOUT_WAITS_FOR_ANY[row.id]
    return "EPERM" if row.id in WAITS_FOR_ANY else answer


# A PTRACE_SEIZE without options refused (EPERM): the seized child cannot
# be made, each line that seizes says so, and what needed the seize is not
# asked. A grandchild's parent, and a grandchild handed over, are seized
# with options.
SEIZED_SCRIPTS = {"seized", "seized-requests-tracer", "seized-requests-main", "seized-requests-other",
                  "seized-tracer-pid", "listening", "detach-interrupt-stop", "recipe-interrupt-stop", "helper-child",
                  "helper-child-thread-named", "helper-child-leader-named"}
SEIZING = {"hand-over-by-seize.take", "hand-over-at-once.seize", "child-thread-hand-over.seize",
           "own-thread.main-seize", "own-thread.tracer-seize", "options-not-set-again.seize", "helper.seize",
           "options-fork-not-set-again.seize", "helper.not-named-seize", "helper-thread-named.thread-seize",
           "helper-thread-named.leader-seize", "seccomp-not-set-again.seize", "sysgood-not-set-again.seize"}
AFTER_SEIZING = {f"hand-over-by-seize.{step}" for step in ("new-tracer-wait", "tracer-pid", "new-tracer-peekuser",
                                                            "old-tracer-peekuser", "main-peekuser")} | {
    "hand-over-at-once.new-tracer-wait", "child-thread-hand-over.new-tracer-wait", "child-thread-hand-over.tracer-pid",
    "options-not-set-again.tracer-pid", "options-not-set-again.end-seen", "options-set-again.exitkill-again",
    "options-set-again.end-seen", "helper.tracer-pid", "options-fork-not-set-again.fork-wait",
    "seccomp-not-set-again.result", "sysgood-not-set-again.syscall-stop", "sysgood-not-set-again.syscall-info"}


def without_plain_seizes(row, answer):
    if answer == "not asked":
        return answer
    if script_of(row) in SEIZED_SCRIPTS:
        return "EPERM" if row.id == "seized.seize" else "not asked"
    if row.id in SEIZING or row.id in request_lines("PTRACE_SEIZE"):
        return "EPERM"
    return "not asked" if row.id in AFTER_SEIZING else answer


# The waits meant for a child's end that do not leave it (no WNOWAIT), and
# the tracer's wait after each, which then finds the stop.
TAKING_EXIT_WAITS = {f"exit-{form}-{thread}" for form in ("waitid-wnohang", "waitid-blocking", "waitpid-wnohang",
                                                           "wait4") for thread in ("main", "other")}


def without_exit_waits(row, answer):
    if answer == "not asked" or script_of(row) not in TAKING_EXIT_WAITS:
        return answer
    return "ECHILD" if step_of(row) == "wait" else "stopped by SIGTRAP"

# The helper's attaches to the program's third thread, which find it traced
# where something traces every thread of the program.
HELPER_SEIZES = {"helper.seize", "helper.not-named-seize", "helper-thread-named.thread-seize",
                 "helper-thread-named.leader-seize"}

def refused_call(asking, needing=()):
    """A system call that only questions make, refused (EPERM): the lines
    ASKING it say so, the lines NEEDING it are not asked."""
    def change(row, answer):
        if answer == "not asked":
            return answer
        return "EPERM" if row.id in asking else "not asked" if row.id in needing else answer
    return change


# A child in a user namespace and a PID namespace of its own, and its
# answer once its making is refused with ERROR (so Landlock refuses the
# writes of its user namespace's maps): its first line says so, and nothing
# after it is asked.
PID_NAMESPACE = "pid-namespace"


def namespaced_child_refused(error):
    def change(row, answer):
        if answer == "not asked" or script_of(row) != PID_NAMESPACE:
            return answer
        return error if row.id == f"{PID_NAMESPACE}.made" else "not asked"
    return change


def inside_read_fails(error):
    """The child's own read of its TracerPid in its namespace, its /proc's
    mount (or the mount namespace first) refused with ERROR."""
    return lambda row, answer: (
        f"the child, TracerPid inside: {error}" if row.id == f"{PID_NAMESPACE}.end" and answer != "not asked"
        else answer)


# Answers as a filter changes them, which the tests make real with a
# seccomp filter: each gives a row's answer from the row and the answer the
# rules give.
CHANGES = {
    # One request fails for every thread alike, and the counting line names it.
    "GetsiginfoFails": lambda row, answer: (
        answer + "; PTRACE_GETSIGINFO: EIO" if row.id == SWEEP
        else "EIO" if row.id in request_lines("PTRACE_GETSIGINFO") else answer),
    # A kernel without pidfds.
    "NoPidfds": without_pidfds,
    # A request number that returns 0 instead of failing is named in the
    # counting line.
    "UnknownRequestSucceeds": lambda row, answer: (
        answer + "; request 0x4242: ok" if row.id == SWEEP else answer),
    # The memory route refused, as a security module could refuse it: each
    # process_vm_readv says so.
    "VmReadvRefused": lambda row, answer: (
        "EPERM" if row.id in in_copies("memory", "vm-readv") and answer != "not asked" else answer),
    # /proc/PID/mem cannot be opened: its reads and writes are not asked.
    "MemOpenRefused": lambda row, answer: (
        "EACCES" if row.id in in_copies("memory", "mem-open") and answer != "not asked"
        else "not asked" if row.id in in_copies("memory", "mem-pread", "mem-pwrite") else answer),
    # pidfd_getfd refused: its line says so, nothing else changes.
    # (So systemd-nspawn answers.)
    "PidfdGetfdRefused": lambda row, answer: (
        "EPERM" if row.id in in_copies("memory", "pidfd-getfd") and answer != "not asked" else answer),
    # process_vm_writev and pidfd_getfd refused (so firejail answers under
    # --allow-debuggers).
    "WritevAndGetfdRefused": lambda row, answer: (
        "EPERM" if row.id in in_copies("memory", "vm-writev", "vm-writev-read-only", "pidfd-getfd")
        and answer != "not asked" else answer),
    # A call skipped by its tracer (its number set to -1) refused by the
    # environment's own filter, which the number reaches.
    "SkipRefused": lambda row, answer: (
        "getppid: EPERM" if row.id == "skip-at-entry.result" and answer == "getppid: ENOSYS" else answer),
    # Each other system call that only questions make, refused alone.
    "SignalfdRefused": refused_call(in_copies("sigchld", "signalfd")),
    "PidfdOpenRefused": lambda row, answer: without_pidfds(row, answer, "EPERM"),
    "PidfdSignalRefused": refused_call(in_copies("pidfd-signal", "signal"),
                                       needing=in_copies("pidfd-signal", "cont", "wait")),
    "VmWritevRefused": refused_call(in_copies("memory", "vm-writev", "vm-writev-read-only")),
    "MemPreadRefused": refused_call(in_copies("memory", "mem-pread")),
    "MemPwriteRefused": refused_call(in_copies("memory", "mem-pwrite")),
    "SyscallReadRefused": refused_call(in_copies("memory", "syscall")),
    # kill refused for SIGUSR1: what was to follow the signal is not asked.
    "SigusrRefused": lambda row, answer: (
        "EPERM" if row.id in in_copies("kill", "kill") and answer != "not asked"
        else "not asked" if row.id in in_copies("kill", "cont", "wait") else answer),
    # Every thread's PTRACE_PEEKUSER fails as a non-tracer's would: the
    # tracer's own, after a stolen wait, a hand-over or its execve too.
    "PeekuserFails": lambda row, answer: (
        "ESRCH" if (step_of(row) == "PTRACE_PEEKUSER" or step_of(row).endswith("peekuser"))
        and answer != "not asked" else answer),
    # The read of /proc/PID/maps refused: no word of the child's is known,
    # so nothing at one is asked.
    "MapsRefused": lambda row, answer: "not asked" if row.id in AT_AN_ADDRESS else answer,
    # Each request that a step prepares with, or continues with, refused
    # (EPERM) as a sandbox could: the refusal where the request is the
    # question, "not asked" where a later step needed it.
    "PeekdataRefused": refusal("PTRACE_PEEKDATA", needing=in_copies("memory", "vm-writev", "vm-writev-read-only",
                                                                    "mem-pwrite")),
    "GetregsRefused": refusal("PTRACE_GETREGS", needing=request_lines("PTRACE_SETREGS")),
    "ContRefused": refusal(
        "PTRACE_CONT",
        sent_by={f"{s}.cont" for s in ("stolen-by-waitpid", "stolen-by-pidfd", "recipe-syscall-stop",
                                       "recipe-interrupt-stop", "seized-grandchild-recipe")}
        | in_copies("kill", "cont") | in_copies("pidfd-signal", "cont")
        | {"tracer-threads.cont-others", "tracer-threads.own-cont", "pid-namespace.made"},
        needing={f"{s}.{t}" for s in ("stolen-by-waitpid", "stolen-by-pidfd") for t in ("wait-end", "tracer-wait-end")}
        | {f"recipe-syscall-stop.{t}" for t in ("wait", "detach", "parent-wait")}
        | {f"{s}.{t}" for s in ("recipe-interrupt-stop", "seized-grandchild-recipe")
           for t in ("wait", "detach", "seize", "new-tracer-wait")}
        | in_copies("kill", "wait") | in_copies("pidfd-signal", "wait") | {"tracer-threads.woken"}
        | {f"options-fork-set-again.{t}" for t in ("fork-wait", "message", "new-child-tracer-pid")}
        | {"options-fork-not-set-again.fork-wait"}
        | {f"vfork-followed.{t}" for t in ("vfork-stop", "message", "first-stop", "new-child-tracer-pid", "exec-stop",
                                           "vfork-done", "done-message")},
        unmade=made_with("PTRACE_CONT"), needed_by=VFORKED | {"pidfd-tracer-exit"}),
    "SetoptionsRefused": refusal("PTRACE_SETOPTIONS", sent_by={"pid-namespace.made"},
                                 needing={"tracer-exit-exitkill.end-seen"}
                                 | {"options-not-set-again." + step for step in ("seize", "tracer-pid", "end-seen")}
                                 | {"options-set-again." + step for step in ("exitkill-again", "end-seen")},
                                 unmade=made_with("PTRACE_SETOPTIONS")),
    "GeteventmsgRefused": refusal("PTRACE_GETEVENTMSG", sent_by={"thread-exec.message", "options-fork-set-again.message"}
                                  | in_copies("seccomp-stop", "message", "sibling-message") | {"vfork-followed.message"}
                                  | {f"pid-namespace.{t}" for t in ("exec-message", "other-message", "fork-message")},
                                  needing={"options-fork-set-again.new-child-tracer-pid"} | {
                                      f"pid-namespace.{t}" for t in ("new-child-stop", "new-child-tracer-pid",
                                                                     "new-child-end", "end")} | {
                                      f"vfork-followed.{t}" for t in ("first-stop", "new-child-tracer-pid", "exec-stop",
                                                                      "vfork-done", "done-message")},
                                  needed_by=VFORKED),
    "SyscallRefused": refusal(
        "PTRACE_SYSCALL", sent_by={"skip-at-entry.entry-stop"}, needing=in_copies("sigchld", "signalfd")
        | {f"detach-syscall-stop.{t}" for t in ("syscall-stop", "detach", "parent-wait")}
        | {f"sysgood-{s}.{t}" for s in ("not-set-again", "set-again") for t in ("syscall-stop", "syscall-info")}
        | {f"skip-at-entry.{t}" for t in ("main-set", "other-set", "tracer-set", "result")}
        | {f"set-at-exit.{t}" for t in ("exit-stop", "tracer-set", "result")}
        | {f"set-without-sysgood.{t}" for t in ("syscall-stop", "tracer-set")},
        unmade={"recipe-syscall-stop"}),
    "ListenRefused": refusal("PTRACE_LISTEN", needing={"listening.peekuser"}),
    # waitpid -1 refused (EPERM): each wait for any child says so, and what
    # it would have taken is left to the others.
    "AnyWaitRefused": without_waits_for_any,
    "SeizeRefused": without_plain_seizes,
    # The waits meant for a child's end, refused (ECHILD) where they would
    # take its stop: the tracer's own wait then finds the stop.
    "ExitWaitsRefused": without_exit_waits,
    # A thread's execve that never completes while its leader is stopped
    # (so memcheck runs it): nothing to wait for, and nothing after it asked.
    "ThreadExecHeld": lambda row, answer: (
        answer if answer == "not asked" or script_of(row) != "thread-exec" or step_of(row) == "cont"
        else "nothing in 5 s" if step_of(row) == "exec-stop" else "not asked"),
    # The program's own threads traced already (so gdb traces its
    # inferior's): the helper's attach to one finds it traced.
    "ThreadsTracedAlready": lambda row, answer: (
        answer if answer == "not asked" else "EPERM" if row.id in HELPER_SEIZES
        else "not asked" if row.id == "helper.tracer-pid" else answer),
    # Yama's scope 1 for a caller without CAP_SYS_PTRACE: an attach by a
    # tracer that is not the tracee's ancestor, and not named by it with
    # PR_SET_PTRACER, is refused.
    "YamaRelational": lambda row, answer: (
        "EPERM" if row.id in ("helper.not-named-seize", "helper-child.not-named-seize") and answer != "not asked"
        else answer),
    # A seized child is made with PTRACE_SEIZE and PTRACE_INTERRUPT: its
    # tracing is refused, as a refused PTRACE_SEIZE would be.
    # Namespaces refused at the clone (EPERM), as a sandbox's filter or a
    # machine's setting refuses them; or the writes of the child's maps
    # (EACCES), as a Landlock domain that allows no writing does.
    "NamespacesRefused": namespaced_child_refused("EPERM"),
    "IdMapsRefused": namespaced_child_refused("EACCES"),
    # The mount of the child's /proc refused: EPERM as a filter refuses it,
    # EACCES as an AppArmor profile without a mount rule does.
    "InsideMountRefused": inside_read_fails("EPERM"),
    "InsideUnshareRefused": inside_read_fails("EPERM"),
    "InsideMountDenied": inside_read_fails("EACCES"),
    # The filtered child's filter refused, with PR_SET_NO_NEW_PRIVS before it
    # or at PR_SET_SECCOMP: its children are not made.
    "NoNewPrivsRefused": unmade(made_running("traced-filtered-stops-then-calls")),
    "SeccompRefused": unmade(made_running("traced-filtered-stops-then-calls")),
    # The poll of a pidfd refused (EPERM): the lines after it on that child
    # are not asked.
    "PidfdPollRefused": lambda row, answer: (
        answer if answer == "not asked" or script_of(row) not in PIDFD_SCRIPTS | {"pidfd-thread"}
        else "EPERM" if step_of(row) == "poll" else "not asked" if step_of(row) in ("wait", "tracer-wait")
        else answer),
    "InterruptRefused": refusal(
        "PTRACE_INTERRUPT", sent_by={"seized.seize", "vfork-parent-hand-over.interrupt"},
        needing={"seized-grandchild-hand-over.new-tracer-wait"}
        | {f"vfork-parent-hand-over.{t}" for t in ("new-tracer-wait", "exec-stop", "first-stop", "next-stop")},
        unmade=made_with("PTRACE_INTERRUPT")),
}


# The lines that answer whether a child could be traced at all.
MAKING_ANSWERS = ("traced.traceme", "seized.seize", "pid-namespace.made")


# The scripts that need a helper process, which a sanitized program does not
# make.
NEED_A_HELPER = {"helper", "helper-thread-named", "helper-child", "helper-child-thread-named", "helper-child-leader-named"}


def expected_output(table, describe, refused=None, peek_beyond=False, arch="amd64", no_pidfds=False, change=None,
                    stop_before=None, ids=False, sanitized=False, only=None, spares_own_user_namespace=False,
                    release=None):
    """describe gives the C library's words for an error number. With refused
    (an error's name) the tracing itself fails with it and nothing that
    depends on it is asked; with peek_beyond, a 32-bit program's child runs a
    64-bit position-independent /bin/true, loaded above 4 GiB, which no
    thread of its can name: the lines at an address there are not asked.
    arch is the program's Debian architecture. With no_pidfds, pidfd_open is
    unknown (ENOSYS), as to an emulator that lacks it. change names one of
    CHANGES; stop_before (a row's id) ends the output before that line. With
    ids, each line begins with its id, as the program's --ids prints it.
    With sanitized, the program is built with a sanitizer, which follows no
    helper process: nothing that needs one is asked. only (ids of lines or
    scripts) keeps those lines alone, as the program's --only does. With
    spares_own_user_namespace, the refusal is a check of a capability in
    the child's user namespace (Yama's scope 2), which a parent holds over a
    child in a user namespace of the parent's own: that child is traced.
    change may join several of CHANGES with "+". release is the kernel's
    (uname -r), the running one's if None."""
    out = []
    only = None if only is None else set(only)
    for row in table:
        if stop_before == row.id:
            break
        if only is not None and row.id not in only and script_of(row) not in only:
            continue
        answer = answer_on(row, arch, release)
        if answer == "absent":
            continue
        if refused and not (spares_own_user_namespace and script_of(row) == PID_NAMESPACE):
            answer = refused if row.id in MAKING_ANSWERS else "not asked"
        elif peek_beyond and row.child == "traced" and row.id in AT_AN_ADDRESS:
            answer = "not asked"
        elif no_pidfds:
            answer = without_pidfds(row, answer)
        if sanitized and script_of(row) in NEED_A_HELPER:
            answer = "not asked"
        for name in change.split("+") if change else ():
            answer = CHANGES[name](row, answer)
        if answer.startswith("E") and hasattr(errno, answer):
            answer = f"{answer} ({describe(getattr(errno, answer))})"
        out.append(("{}\t".format(row.id) if ids else "") + f"{row.child}\t{row.source}\t{row.question}\t{answer}\n")
    return "".join(out)


def main():
    parser = argparse.ArgumentParser(description="Prints the rules program's expected output.")
    parser.add_argument("table")
    parser.add_argument("error_text")
    parser.add_argument("--arch", default="amd64")
    parser.add_argument("--release", help="the kernel's release, if not the running one's")
    parser.add_argument("--refused")
    parser.add_argument("--peek-beyond", action="store_true")
    parser.add_argument("--no-pidfds", action="store_true")
    parser.add_argument("--change", choices=sorted(CHANGES))
    parser.add_argument("--stop-before")
    parser.add_argument("--ids", action="store_true")
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("--only", help="ids of lines or scripts, comma separated")
    parser.add_argument("--program", help="the rules program, which lists each line's steps")
    options = parser.parse_args()
    PROGRAM["path"] = options.program
    words = {}

    def describe(number):
        if number not in words:
            words[number] = subprocess.run([options.error_text, str(number)], check=True, text=True,
                                           capture_output=True).stdout.rstrip("\n")
        return words[number]

    sys.stdout.write(expected_output(read_table(options.table), describe, options.refused, options.peek_beyond,
                                     options.arch, options.no_pidfds, options.change, options.stop_before,
                                     options.ids, options.sanitized, options.only and set(options.only.split(",")),
                                     options.release))


if __name__ == "__main__":
    main()

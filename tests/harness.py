# SPDX-License-Identifier: MIT
"""What the Python tests share, in agreement with the C++ tests' harness
(launch.h and binaries.h): when a run is CI, how a test says that it was
skipped, the subreaper that sees whatever a test's programs leave behind,
whether ptrace is free enough here, and where temporary files go."""
import ctypes
import os
import signal
import tempfile
import time

SKIPPED = 77  # each Python test's SKIP_RETURN_CODE
PR_SET_CHILD_SUBREAPER = 36
WALL = 0x40000000
CAP_SYS_PTRACE = 19

libc = ctypes.CDLL(None, use_errno=True)


def in_ci():
    """CI=true, as the CI job runs the suite: there nothing may be skipped."""
    return os.environ.get("CI") == "true"


def not_run(why):
    """A part that cannot run here: one line, and the test's status, a skip
    or, in CI, a failure."""
    print(f"{'FAILED: ' if in_ci() else ''}not run: {why}", flush=True)
    return 1 if in_ci() else SKIPPED


def become_subreaper():
    """What the test's programs leave behind comes back to the test, to be
    seen rather than assumed."""
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def processes():
    """(pid, parent, group, session, state, name) of every process."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stream:
                    stat = stream.read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            found.append((int(entry), int(fields[1]), int(fields[2]), int(fields[3]), fields[0],
                          stat[stat.index("(") + 1:stat.rindex(")")]))
    return found


def children(excluded=()):
    """(pid, state, name) of each process whose parent is this test."""
    mine = os.getpid()
    return sorted((pid, state, name) for pid, parent, _, _, state, name in processes()
                  if parent == mine and pid not in excluded)


def reap_children(grace_s, excluded=()):
    """Reaps the test's children that end within the grace; returns those
    that still run after it, (pid, state, name) each."""
    deadline = time.monotonic() + grace_s
    while True:
        found = children(excluded)
        for pid, state, _ in found:
            if state == "Z":
                os.waitpid(pid, WALL)
        live = [child for child in found if child[1] != "Z"]
        if not live or time.monotonic() > deadline:
            return live
        time.sleep(0.02)


def kill_children(excluded=()):
    """Kills and reaps the test's children until none is left: a dying
    child's own children come back here as it dies."""
    while True:
        found = children(excluded)
        if not found:
            return
        for pid, _, _ in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid, _, _ in found:
            try:
                os.waitpid(pid, WALL)
            except ChildProcessError:
                pass


def ptrace_restriction():
    """Why ptrace is restricted for the test's own processes (Yama's scope
    and the test's privilege, or a tracer of the test itself), or ""; in the
    C++ harness's words."""
    with open("/proc/self/status") as stream:
        fields = dict(line.split(":", 1) for line in stream if ":" in line)
    tracer = int(fields["TracerPid"])
    if tracer > 0:
        return (f"the test suite itself is traced (TracerPid {tracer}), so its programs' children cannot ask to be"
                " traced; run it untraced")
    try:
        with open("/proc/sys/kernel/yama/ptrace_scope") as stream:
            scope = int(stream.read())
    except OSError:
        return ""
    if scope >= 3:
        return "Yama's ptrace_scope is 3: nobody may trace until the next boot"
    if scope == 2 and not int(fields["CapEff"], 16) >> CAP_SYS_PTRACE & 1:
        return "Yama's ptrace_scope is 2 and the suite lacks CAP_SYS_PTRACE: run it as root"
    return ""


def write_ktap(path, results):
    """One result per case, in the kernel's KTAP form: (name, verdict,
    note) each, verdict "ok", "not ok" (note, if any, on a diagnostic line
    after it) or "skip" (note its reason)."""
    lines = ["KTAP version 1", f"1..{len(results)}"]
    for number, (name, verdict, note) in enumerate(results, start=1):
        name = name.replace("#", "")
        if verdict == "skip":
            lines.append(f"ok {number} {name} # SKIP {note}")
        else:
            lines.append(f"{verdict} {number} {name}")
            lines += [f"# {note}"] if verdict == "not ok" and note else []
    with open(path, "w") as stream:
        stream.write("\n".join(lines) + "\n")


def temporary_directory():
    """$TMPDIR, or /tmp."""
    return os.environ.get("TMPDIR") or "/tmp"


def work_directory(prefix=None):
    """A folder of the test's own under temporary_directory(), removed with
    everything in it when the with-block ends."""
    return tempfile.TemporaryDirectory(prefix=prefix, dir=temporary_directory())

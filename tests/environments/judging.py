# SPDX-License-Identifier: MIT
"""How the environments test runs a row and judges only what the row did: the
processes of its own session, and the few places on the host where its tools
keep state. The machine is shared: what strangers start, mount or write in
/run elsewhere is not the rows' doing and is never judged."""
import collections
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402  the processes, the subreaper's reaping

# A tool's helper can still be ending when the tool has returned (bubblewrap's
# PID 1 of the sandbox, a probe's released child): that long for it to end by
# itself before it counts as left running. The same bound serves the last
# look at the test's own children.
GRACE_S = 5

# The places where the rows could leave something on the host, and why each
# is watched. Mounts are judged at these mount points (the first two exactly,
# the others with everything below them); state folders by whether they exist
# and what they hold. A stranger who runs the same tool at the same time shares
# its folder: that alone could still be taken for a row's.
MOUNT_POINTS = [
    ("/run", "each row mounts a tmpfs here in its own namespace: on the host it escaped"),
    ("/srv", "each row binds its work folder here in its own namespace"),
]
STATE_FOLDERS = [
    ("/run/firejail", "firejail's sandboxes, their mounts, names and profiles"),
    ("/run/systemd/nspawn", "systemd-nspawn's image locks and propagation folders"),
    ("/run/systemd/machines", "the machine registry, should nspawn register a row"),
    ("/run/runsc", "runsc's container state (its default root)"),
    ("/run/crun", "crun's container state as root"),
    ("/run/uml", "User-Mode Linux's state, should it not use the row's uml_dir"),
]


def in_private_mounts(work, command):
    """The command as a row runs it: /run a fresh tmpfs and the work folder at
    /srv, both gone with the namespace."""
    script = 'mount -t tmpfs -o mode=0755 tmpfs /run && mount --bind "$1" /srv && shift && exec "$@"'
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script, "sh", work, *command]


def session_members(session):
    """The live processes of a session, as (pid, name); its process groups
    lie within it."""
    return {(pid, name) for pid, _, _, sid, state, name in harness.processes() if sid == session and state != "Z"}


def pipe_holders(pipe):
    """The processes that hold an end of this pipe, as (pid, name)."""
    link = f"pipe:[{os.fstat(pipe.fileno()).st_ino}]"
    holders = []
    for pid, _, _, _, _, name in harness.processes():
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") == link for fd in fds):
                holders.append((pid, name))
        except OSError:
            continue
    return holders


def still_running(session, grace):
    """What of the session still runs once it has had up to grace seconds to
    end by itself."""
    deadline = time.monotonic() + grace
    while True:
        live = session_members(session)
        if not live or time.monotonic() >= deadline:
            return live
        time.sleep(0.05)


def run_row(command, limit, grace=GRACE_S):
    """(returncode or None at the limit, stdout, stderr, what it left
    running): the row in a session of its own. What of that session still
    runs after the row's end and the grace, or at the limit, and whatever
    still holds its pipes at the limit, is reported and killed."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    session = process.pid
    try:
        out, err = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        out = err = None
    returncode = process.poll()
    if out is None:
        left = session_members(session)
        left |= {holder for pipe in (process.stdout, process.stderr) for holder in pipe_holders(pipe)
                 if holder[0] != os.getpid()}
    else:
        left = still_running(session, grace)
    # Only what was seen: once the session is empty its number may be anyone's.
    for pid, _ in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if out is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        out, err = process.communicate()
        # Ended, but something it started held its streams to the limit.
        returncode = None if returncode is None or left else returncode
    return returncode, out.decode(errors="replace"), err.decode(errors="replace"), \
        [f"{pid} {name}" for pid, name in sorted(left)]


def leftovers(grace=GRACE_S):
    """Reaps what ended and returns what still runs among this test's
    children, once every row has ended: whatever a row left behind, which
    came back to the test as subreaper. The probes' released children end
    by themselves, a moment later."""
    return [f"{pid} {name}" for pid, _, name in harness.reap_children(grace)]


def host_state(work):
    """What the rows could have left on the host: the mounts at the rows' own
    mount points, at or below the tools' state folders and the work folder,
    and what those state folders hold."""
    below = [path for path, _ in STATE_FOLDERS] + [work]
    with open("/proc/self/mountinfo") as stream:
        points = [line.split()[4] for line in stream]
    mounts = sorted(point for point in points if point in (path for path, _ in MOUNT_POINTS) or
                    any(point == folder or point.startswith(folder + "/") for folder in below))
    state = []
    for folder, _ in STATE_FOLDERS:
        if os.path.isdir(folder):
            state.append(folder)
        for top, folders, files in os.walk(folder):
            state += [os.path.join(top, name) for name in folders + files]
    return mounts, sorted(state)


def host_changes(before, after):
    """What differs between two host states, one line per mount or entry."""
    # Mounts stack: one more at the same point is a change too.
    mounts = collections.Counter(after[0])
    mounts.subtract(before[0])
    entries = sorted(set(after[1]) ^ set(before[1]))
    return [f"mount {m} {'added' if n > 0 else 'gone'}" for m, n in sorted(mounts.items()) if n] + \
        [f"{e} {'added' if e in after[1] else 'gone'}" for e in entries]

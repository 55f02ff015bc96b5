#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the probes inside the sandboxes, containers and tracers that users run
them in, and checks each run's exit status (as the tool reports it), both
streams, and that nothing is left running, against a small table of rules.

Every row runs in a private mount namespace where /run is a fresh tmpfs, so
that no tool's state (firejail's, nspawn's, a runtime's) reaches the host, and
where /srv holds this run's probes and a minimal root: firejail's default
profile will not start a program from /tmp or /var/tmp, where builds live.
The test is the subreaper of everything the rows start, so whatever a row
leaves behind comes back to it and is reported. It judges only what its rows
did (judging.py): the machine is shared, and strangers' processes, mounts and
entries in /run are theirs. The rules program is run with --compare too,
wherever it runs to its end: the lines that differ from Linux's must be
exactly those that differences.tsv documents for that environment.
"""
import argparse
import concurrent.futures
import errno
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(TESTS, "kernels"))
sys.path.insert(0, TESTS)
import boot_test  # noqa: E402  the machines, their initramfs and their console
import expectations  # noqa: E402  Yama's rules, its scopes and users
import fetching  # noqa: E402  the kernel cache's manifest
import security_modules  # noqa: E402  the kernels test's AppArmor profiles
from judging import host_changes, host_state, in_private_mounts, leftovers, run_row  # noqa: E402
import harness  # noqa: E402  the CI rule, the skip status, the subreaper, temporary folders
import rules_table  # noqa: E402  the rules program's expected output
import pace  # noqa: E402  deadlines that scale with the machine

# Each limit is at least its floor, and at least so many runs of the
# reference work (pace.py), measured here as many at once as the rows run.
ROW_LIMIT_S, ROW_LIMIT_CALIBRATIONS = 60, 200  # one row
# A row that is known to hang (H): its answers come in the first second.
HANG_LIMIT_S, HANG_LIMIT_CALIBRATIONS = 20, 60
# gVisor's answer after which the rules program hangs (H), and how far it gets.
GVISOR_HANGS_AFTER = "traced\ttracer\tPTRACE_LISTEN\t"
GUEST_LIMIT_S, GUEST_LIMIT_CALIBRATIONS = 150, 500  # a row that boots a machine under software emulation
AS_NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
SECCOMP_PROFILE = "/usr/share/containers/seccomp.json"
ENGINE_DEFAULTS = "/usr/share/containers/containers.conf"
OCI_KERNEL = "linux-image-amd64:amd64 from bookworm"
SID_RUNSC = "runsc:amd64 from sid"


def log(text):
    print(text, flush=True)


def expected(letter, texts, status=None, message=None):
    """(status, stdout, stderr) that a rule gives:
    R  Linux's answer: the main thread is refused (ESRCH);
    T  the child's PTRACE_TRACEME is refused (Yama, or an outer tracer that
       already traces it), so the question is never asked;
    S  a seccomp policy refuses ptrace itself, to the child and the thread;
    M  a security module refuses the child's PTRACE_TRACEME with its error
       (an errno name), so the question is never asked;
    Z  Linux's answer, but the supervisor reports the status of the last
       process to end inside it, the probe's released child: 0;
    C  the tool cannot start the probe: its own status and message;
    K  the sandbox's own kernel may panic part-way: its status 2 and the
       answers given until then, or the whole run, or it hangs as H (see
       matches);
    H  the sandbox's kernel refuses a traced child's PTRACE_LISTEN (EIO) but
       leaves the child frozen in its trace stop, where SIGKILL no longer
       ends it: the rules program's reaping never returns, and the row is
       killed at its limit after the answers up to that line, each right."""
    if letter == "M":
        return texts.traceme_refused(getattr(errno, status))
    if letter == "S":
        return ("exited-1", texts.progress(), texts.perror_line(texts.texts["TRACEME_FAILED"], errno.EPERM) +
                texts.perror_line(texts.texts["TRACER_REFUSED"], errno.EPERM))
    return {
        "R": texts.refused,
        "Z": ("exited-0", *texts.refused[1:]),
        "T": texts.traceme_denied,
        "C": (f"exited-{status}", "", message),
    }[letter]


# Memcheck 3.19 does not know pidfd_open (system call 434 on x86-64): it
# answers ENOSYS and says so on standard error, its own pid in each line,
# once for each question that opens a pidfd.
VALGRIND_NO_PIDFD = ("--PID-- WARNING: unhandled amd64-linux syscall: 434\n"
                     "--PID-- You may be able to write your own handler.\n"
                     "--PID-- Read the file README_MISSING_SYSCALL_OR_IOCTL.\n"
                     "--PID-- Nevertheless we consider this a bug.  Please report\n"
                     "--PID-- it at http://valgrind.org/support/bug_reports.html.\n")


def expected_of(program, rule, texts, peek_beyond=False, arch="amd64", release=None):
    """What a rule gives for a program: the probe's run as above; the rules
    program's every answer on a kernel of that architecture, or, where ptrace
    itself is refused (T, S; M with the module's error, for PTRACE_SEIZE too),
    that refusal alone, with status 0; a tool that cannot start either says
    so. release is the kernel's, where it is not the host's."""
    letter, *tool = rule
    # How the environment changes the rules program's other answers, one of
    # rules_table.CHANGES.
    change = tool.pop()["change"] if tool and isinstance(tool[-1], dict) else None
    if program.kind == "probe" and letter == "K":
        return ("K", *expected("R", texts)[1:])
    if program.kind == "probe" or letter == "C":
        return expected(letter, texts, *tool)
    if letter in ("K", "H"):
        return (letter, rules_table.expected_output(texts.rules, texts.describe_error, arch=arch, change=change,
                                                                release=release), "")
    if letter == "P":
        return ("P", rules_table.expected_output(texts.rules, texts.describe_error, no_pidfds=True, change=change,
                                                           release=release),
                VALGRIND_NO_PIDFD * rules_table.pidfd_openings(texts.rules, release=release))
    refused = "EPERM" if letter in ("T", "S") else tool[0] if letter == "M" else None
    return ("exited-0", rules_table.expected_output(texts.rules, texts.describe_error, refused, peek_beyond, arch,
                                                    change=change, release=release), "")


class Program:
    """A probe, or the rules program, of one ABI."""

    def __init__(self, kind, abi, path):
        self.kind = kind
        self.abi = abi
        self.path = path
        self.name = os.path.basename(path)
        self.srv = f"/srv/{self.name}"  # where the rows see it


def is_pie_64(path):
    """Whether the ELF file is a 64-bit position-independent executable,
    which the kernel loads above 4 GiB."""
    with open(os.path.realpath(path), "rb") as stream:
        header = stream.read(18)
    return header[4] == 2 and int.from_bytes(header[16:18], "little") == 3


# The environments, in the order docs/environments.md lists them. Each: its name, the
# Debian package of its tool, the users it runs as, the command for a probe,
# and the rule (letter, and for C the tool's status and message) per probe.
# "machine" rows boot a kernel that runs every probe and reports each case.
def environments(options):
    def by_abi(x86_64, i386):
        return lambda probe: x86_64(probe) if probe.abi == "x86_64" else i386(probe)

    def linux(_probe):
        return ("R",)

    def gvisor_refuses_i386(probe):
        return ("C", 128, "starting container: starting root container: starting sandbox: creating process:"
                          f" failed to load {probe.srv}: exec format error\n")

    sid_runsc = options.manifest.get(SID_RUNSC)
    firejail = ["firejail", "--quiet"]
    rows = [
        # Its rules program hangs after a refused PTRACE_LISTEN (H).
        ("gVisor, ptrace platform", "runsc", ["root"],
         lambda p: ["runsc", "--network=none", "--platform=ptrace", "do", p.srv],
         by_abi(lambda p: ("R",) if p.kind == "probe" else ("H",), gvisor_refuses_i386)),
        # Its sentry panics in most runs of the rules program, or it hangs,
        # and in some of the probe's (K).
        ("gVisor, default platform", "runsc/sid", ["root"],
         (lambda p: [sid_runsc[2], "--network=none", "do", p.srv]) if sid_runsc else None,
         by_abi(lambda p: ("K",), gvisor_refuses_i386)),
        ("rootless container", "util-linux", ["root", "nobody"],
         lambda p: ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc", p.srv], linux),
        ("bubblewrap", "bubblewrap", ["root", "nobody"],
         lambda p: ["bwrap", "--unshare-all", "--ro-bind", f"/srv/root-{p.name}", "/", "--proc", "/proc", "--dev", "/dev",
                    f"/probes/{p.name}"], linux),
        ("systemd-nspawn", "systemd-container", ["root"],
         lambda p: ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--pipe", "-D", f"/srv/root-{p.name}",
                    f"/probes/{p.name}"], linux),
        ("firejail, default profile", "firejail", ["root"], lambda p: [*firejail, p.srv], lambda p: ("S",)),
        ("firejail, default profile, --deterministic-exit-code", "firejail", ["root"],
         lambda p: [*firejail, "--deterministic-exit-code", p.srv], lambda p: ("S",)),
        ("firejail --noprofile", "firejail", ["root"], lambda p: [*firejail, "--noprofile", p.srv],
         lambda p: ("Z",)),
        ("firejail --noprofile --deterministic-exit-code", "firejail", ["root"],
         lambda p: [*firejail, "--noprofile", "--deterministic-exit-code", p.srv], linux),
        # The default profile still applies: its filter for the i386 ABI keeps
        # refusing ptrace.
        # What else it refuses: differences.tsv.
        ("firejail --allow-debuggers", "firejail", ["root"], lambda p: [*firejail, "--allow-debuggers", p.srv],
         by_abi(lambda p: ("Z",), lambda p: ("S",))),
        ("firejail --allow-debuggers --deterministic-exit-code", "firejail", ["root"],
         lambda p: [*firejail, "--allow-debuggers", "--deterministic-exit-code", p.srv],
         by_abi(linux, lambda p: ("S",))),
        ("strace", "strace", ["root"], lambda p: ["strace", "-o", "/dev/null", p.srv], linux),
        ("strace -f", "strace", ["root"], lambda p: ["strace", "-f", "-o", "/dev/null", p.srv], lambda p: ("T",)),
        # The inferior's streams go to files, so that gdb's own lines stay apart.
        # gdb traces every thread of the rules program (differences.tsv).
        ("gdb, batch mode", "gdb", ["root"],
         lambda p: ["gdb", "-nx", "-q", "-batch", "-ex", f"run >/srv/{p.name}.gdb-out 2>/srv/{p.name}.gdb-err",
                    "-ex", "quit $_exitcode", "--args", p.srv],
         linux),
        ("User-Mode Linux", "user-mode-linux", ["machine"], run_uml, None),
        ("OCI container (crun, default seccomp profile), in a guest",
         "crun+golang-github-containers-common+qemu-system-x86", ["machine"], run_oci_guest, None),
        # The guest's kernel has AppArmor, which the host's has not: the
        # container runs under one of the kernels test's profiles.
        ("OCI container, default seccomp profile and an engine's AppArmor profile (probe-engine), in a guest",
         "crun+golang-github-containers-common+qemu-system-x86+apparmor", ["machine"],
         lambda options, texts: run_oci_guest(options, texts, "probe-engine", ("R", {"change": "InsideMountDenied"})),
         None),
        ("OCI container, default seccomp profile and a strict AppArmor profile (probe-strict), in a guest",
         "crun+golang-github-containers-common+qemu-system-x86+apparmor", ["machine"],
         lambda options, texts: run_oci_guest(options, texts, "probe-strict", ("M", "EACCES")), None),
        # The rules program's pidfd wait gets ENOSYS under it (P), and a
        # traced child's thread's execve never completes while its leader
        # is stopped: memcheck signals the other threads itself first.
        ("valgrind memcheck", "valgrind", ["root"],
         lambda p: ["valgrind", "-q", "--error-exitcode=99", p.srv],
         lambda p: ("R",) if p.kind == "probe" else ("P",)),
    ]
    # Memcheck needs the C library's own allocator to replace: the dynamic
    # x86-64 probe alone runs under it, and it runs nothing else.
    if options.linkage == "dynamic":
        return [row for row in rows if row[1] == "valgrind"]
    return [row for row in rows if row[1] != "valgrind"]


def hung_as_gvisor_does(got, want):
    """H: killed at the limit, nothing on standard error, and the answers up
    to and including the traced child's PTRACE_LISTEN, each one right."""
    end = want[1].find("\n", want[1].index(GVISOR_HANGS_AFTER)) + 1
    return got == ("limit", want[1][:end], "")


def matches(got, want):
    """Whether a run is what its rule gives. K: the whole run, or status 2
    with no message and the answers up to some line, each one right, or as
    H. P: the whole run, with any pid in memcheck's lines."""
    if want[0] == "P":
        return got[:2] == ("exited-0", want[1]) and re.sub(r"^--[0-9]+--", "--PID--", got[2], flags=re.M) == want[2]
    if want[0] == "H":
        return hung_as_gvisor_does(got, want)
    if want[0] != "K":
        return got == want
    # A whole run: the probe's verdict on standard error with status 1, the
    # rules program's answers alone with status 0.
    whole = ("exited-1" if want[2] else "exited-0", want[1], want[2])
    cut_short = got[0] == "exited-2" and got[2] == "" and want[1].startswith(got[1]) and \
        (got[1] == "" or got[1].endswith("\n"))
    return got == whole or cut_short or (want[2] == "" and hung_as_gvisor_does(got, want))


def verdict(returncode):
    if returncode is None:
        return "limit"
    return f"exited-{returncode}" if returncode >= 0 else f"signal-{-returncode}"


def describe(got):
    status, out, err = got
    return f"{status}, stdout {out!r}, stderr {err!r}"


# gdb's own lines beside the inferior's: its notes on the thread library,
# threads, the fork it lets go and the process, then the inferior's end.
GDB_NOTES = [re.compile(r"\[Thread debugging using libthread_db enabled\]"),
             re.compile(r'Using host libthread_db library ".*"\.'),
             # A thread as the thread library names it, or (musl) the kernel's id alone.
             re.compile(r"\[New (Thread 0x[0-9a-f]+ \(LWP \d+\)|LWP \d+)\]"),
             re.compile(r"\[Detaching after fork from child process \d+\]"),
             re.compile(r"\[(Thread 0x[0-9a-f]+ \(LWP \d+\)|LWP \d+) exited\]"),
             re.compile(r"\[New process \d+\]")]
GDB_END = {"exited-1": re.compile(r"\[Inferior 1 \(process \d+\) exited with code 01\]"),
           "exited-0": re.compile(r"\[Inferior 1 \(process \d+\) exited normally\]")}


def check_streams(environment, probe, work, got):
    """What the probe itself printed, and what is wrong with the tool's own
    lines: only gdb prints beside the probe."""
    if not environment.startswith("gdb"):
        return got, []
    status, out, err = got
    with open(os.path.join(work, f"{probe.name}.gdb-out")) as stream:
        probe_out = stream.read()
    with open(os.path.join(work, f"{probe.name}.gdb-err")) as stream:
        probe_err = stream.read()
    lines = out.splitlines()
    wrong = []
    end = GDB_END.get(status)
    if not lines or not end or not end.fullmatch(lines[-1]) or \
            not all(any(p.fullmatch(line) for p in GDB_NOTES) for line in lines[:-1]) or err:
        wrong.append(f"    gdb's own output differs: stdout {out!r}, stderr {err!r}")
    return (status, probe_out, probe_err), wrong


# The rules program's known differences, by environment and ABI: the change
# that gives its output there, and the lines that --compare says differ.
DIFFERENCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "differences.tsv")


def read_differences(path=DIFFERENCES):
    """{(environment, ABI): (change or None, [line ids], why)}; ABI "any" for
    both. An environment named "NAME as USER" differs so for that user alone."""
    found = {}
    with open(path) as stream:
        for line in stream:
            if line.startswith("#") or not line.strip():
                continue
            environment, abi, change, lines, why = line.rstrip("\n").split("\t")
            for each in ("x86_64", "i386") if abi == "any" else (abi,):
                found[(environment, each)] = (None if change == "-" else change, lines.split(), why)
    return found


def differences_of(options, environment, user, abi):
    """The environment's known differences for the user and the ABI."""
    return options.differences.get((f"{environment} as {user}", abi),
                                   options.differences.get((environment, abi), (None, [], "")))


def compare_run(environment, user, argv, probe, in_minimal_root, options):
    """The rules program's --compare there: the report's lines where the
    lines that differ are not those that differences.tsv gives."""
    table = "/probes/rules_expected.tsv" if in_minimal_root else "/srv/rules_expected.tsv"
    # gdb's run command gives the inferior its arguments, in place of --args'.
    argv = [f"run --compare {table} {arg[4:]}" if arg.startswith("run ") else arg for arg in argv] \
        if environment.startswith("gdb") else [*argv, "--compare", table]
    returncode, out, err, left = run_row(in_private_mounts(options.work, argv), options.limits["row"])
    (status, out, err), wrong = check_streams(environment, probe, options.work, (verdict(returncode), out, err))
    lines = out.splitlines()
    differing = [line.split("\t", 1)[0] for line in lines[:-1]]
    want = differences_of(options, environment, user, probe.abi)[1]
    report = list(wrong)
    if not lines or not lines[-1].startswith("agreed ") or differing != want:
        report.append(f"    --compare: {status}, lines that differ {differing}, last line {lines[-1:]}, "
                      f"stderr {err[:200]!r}; documented: {want}")
    if left:
        report.append(f"    --compare left running in its session: {', '.join(left)}")
    return report


def run_tool_row(environment, user, command, probe, rule, texts, options):
    argv = command(probe)
    # In a minimal root the child runs the static /bin/true; elsewhere the host's.
    in_minimal_root = any(arg.startswith("/srv/root-") for arg in argv)
    change = differences_of(options, environment, user, probe.abi)[0] if probe.kind == "rules" else None
    if change:
        rule = (*rule, {"change": change})
    want = expected_of(probe, rule, texts,
                       peek_beyond=probe.abi == "i386" and not in_minimal_root and options.host_true_pie_64)
    if user == "nobody":
        argv = AS_NOBODY + argv
    # A row known to hang is killed sooner; what it left was killed with it.
    hangs = rule[0] in ("H", "K") and probe.kind == "rules"
    returncode, out, err, left = run_row(in_private_mounts(options.work, argv),
                                         options.limits["hang" if hangs else "row"])
    if hangs and returncode is None:
        left = []
    got, wrong = check_streams(environment, probe, options.work, (verdict(returncode), out, err))
    report = list(wrong)
    if not matches(got, want):
        report += [f"    gave:       {describe(got)}", f"    rules give: {describe(want)}"]
    if left:
        report.append(f"    left running in its session: {', '.join(left)}")
    # Where its sandbox hangs or panics (H, K) or it cannot start (C), there
    # is no end to compare.
    if probe.kind == "rules" and rule[0] not in ("H", "K", "C"):
        report += compare_run(environment, user, AS_NOBODY + command(probe) if user == "nobody" else command(probe),
                              probe, in_minimal_root, options)
    return " ".join(argv), report


def minimal_root(folder, true, probes, init=None, table=None):
    """A root with nothing but the probes, a static /bin/true, the folders a
    sandbox mounts on, and a machine's init."""
    for name in ("bin", "probes", "usr", "proc", "dev", "sys", "tmp", "run", "etc"):
        os.makedirs(os.path.join(folder, name), mode=0o755)
    shutil.copy(true, os.path.join(folder, "bin", "true"))
    for probe in probes:
        shutil.copy(probe.path, os.path.join(folder, "probes", probe.name))
    if table:
        shutil.copy(table, os.path.join(folder, "probes", "rules_expected.tsv"))
    if init:
        shutil.copy(init, os.path.join(folder, "init"))


def machine_cases(lines, probes, texts, due, runs_i386, arch="amd64", rule=None):
    """(a head line, report lines): each case a machine reported, against the
    rules for its kernel's architecture; due gives the (scope, user) pairs for
    the machine's Yama state. rule, where given, is every case's instead of
    Yama's."""
    release, yama_state, scope_errors, cases = boot_test.parse(lines)
    report = [f"    could not set {error}" for error in scope_errors]
    if "@@done" not in lines:
        report += ["    the machine did not report to the end; last lines:"] + [f"      {l}" for l in lines[-15:]]
    pairs = due(yama_state)
    runs = []
    for scope, user in pairs:
        for probe in probes:
            if probe.abi == "i386" and not runs_i386:
                # The kernel cannot load it; the init's perror says so.
                want = expected("C", texts, 127, f"/probes/{probe.name}: {texts.describe_error(errno.ENOEXEC)}\n")
            elif rule:
                want = expected_of(probe, rule, texts, arch=arch, release=release)
            elif probe.kind == "probe":
                want = texts.expected_verdict(scope, user)
            else:
                # The machines' /bin/true is static, below 4 GiB.
                want = texts.expected_rules(scope, user, False, arch, release=release)
            runs.append(((scope, user, probe.name), f"{probe.name} as {user}, ptrace_scope {scope}", want, None))
    judged, passed, _, _, results = boot_test.judge(runs, cases)
    report += ["  " + line for line in judged]
    yama_note = f", Yama {yama_state}" if yama_state else ""
    return f"uname -r {release}{yama_note}, {passed}/{len(runs)} cases", report, results


def run_uml(options, texts):
    """User-Mode Linux on a hostfs root of the probes, run by the kernels
    test's init under every scope, as root and as uid 65534."""
    root = os.path.join(options.work, "uml")
    minimal_root(root, options.true, options.probes, options.init)
    state = os.path.join(options.work, "uml-state")
    os.mkdir(state)
    argv = ["linux.uml", "mem=256M", "root=/dev/root", "rootfstype=hostfs", "hostfs=/srv/uml", "rw", "init=/init",
            "con0=null,fd:1", "con=null", "quiet", "uml_dir=/srv/uml-state"]
    returncode, out, err, left = run_row(in_private_mounts(options.work, argv), options.limits["guest"])

    def due(yama_state):
        scopes = expectations.SCOPES if yama_state == "present" else ["-"]
        return [(scope, user) for scope in scopes for user in expectations.USERS]

    # User-Mode Linux has no IA32 emulation, and its own answers.
    lines, broken = boot_test.read_lines(out.splitlines())
    head, report, results = machine_cases(lines, options.probes, texts, due, runs_i386=False, arch="um")
    report += [f"    the machine's report did not arrive whole: {line}" for line in broken]
    if returncode is None:
        report.append(f"    linux.uml did not end within {options.limits['guest']:.0f} s")
    if left:
        report.append(f"    left running in its session: {', '.join(left)}")
    return " ".join(argv), head, report, results


def engine_seccomp(capabilities):
    """The default profile turned into the runtime's form as a container engine
    does for x86-64: its architecture with the sub-architectures its map names
    (x86 and x32), and the rules kept by the architecture and the container's
    capabilities."""
    with open(SECCOMP_PROFILE) as stream:
        profile = json.load(stream)
    architectures = []
    for entry in profile["archMap"]:
        if entry["architecture"] == "SCMP_ARCH_X86_64":
            architectures = [entry["architecture"], *entry["subArchitectures"]]
    syscalls = []
    for rule in profile["syscalls"]:
        includes, excludes = rule.get("includes") or {}, rule.get("excludes") or {}
        if includes.get("arches") and "amd64" not in includes["arches"]:
            continue
        if includes.get("caps") and not set(includes["caps"]) <= capabilities:
            continue
        if excludes.get("arches") and "amd64" in excludes["arches"]:
            continue
        if excludes.get("caps") and set(excludes["caps"]) & capabilities:
            continue
        kept = {"names": rule["names"], "action": rule["action"]}
        for key in ("args", "errnoRet"):
            if rule.get(key):
                kept[key] = rule[key]
        syscalls.append(kept)
    result = {"defaultAction": profile["defaultAction"], "architectures": architectures, "syscalls": syscalls}
    if "defaultErrnoRet" in profile:
        result["defaultErrnoRet"] = profile["defaultErrnoRet"]
    return result


def engine_capabilities():
    """The capabilities an engine gives a container by default, from the
    engine's own defaults file."""
    with open(ENGINE_DEFAULTS) as stream:
        text = stream.read()
    block = re.search(r"^default_capabilities\s*=\s*\[(.*?)\]", text, re.S | re.M)
    return {f"CAP_{name}" for name in re.findall(r'"([A-Z_]+)"', block.group(1))}


def oci_config(probe, capabilities, seccomp, apparmor_profile=None):
    caps = sorted(capabilities)
    config = {
        "ociVersion": "1.0.2",
        "process": {"terminal": False, "user": {"uid": 0, "gid": 0}, "args": [f"/probes/{probe.name}"],
                    "env": ["PATH=/bin"], "cwd": "/",
                    "capabilities": {"bounding": caps, "effective": caps, "permitted": caps}},
        "root": {"path": "rootfs", "readonly": True},
        "hostname": "probe",
        "mounts": [{"destination": "/proc", "type": "proc", "source": "proc"},
                   {"destination": "/dev", "type": "tmpfs", "source": "tmpfs", "options": ["nosuid", "mode=755"]}],
        "linux": {"namespaces": [{"type": t} for t in ("pid", "mount", "ipc", "uts", "network")],
                  "seccomp": seccomp},
    }
    if apparmor_profile:
        config["process"]["apparmorProfile"] = apparmor_profile
    return config


def shared_libraries(program):
    """The program's shared libraries and loader, as the host resolves them."""
    text = subprocess.run(["ldd", program], check=True, capture_output=True, text=True).stdout
    paths = re.findall(r"=> (/\S+)", text) + re.findall(r"^\s*(/\S+) \(", text, re.M)
    return sorted(set(paths))


def run_oci_guest(options, texts, apparmor_profile=None, rule=None):
    """crun, from the host's package with its shared libraries, in a guest of
    bookworm's kernel: each probe its own container, started as an engine
    starts one, with the default seccomp profile, and where named, under one
    of the kernels test's AppArmor profiles, which the guest's init loads."""
    if OCI_KERNEL not in options.manifest:
        return "", "", [f"    {OCI_KERNEL} is not in the kernel cache: the fetch step did not fetch it"], []
    _, version, vmlinuz, _ = options.manifest[OCI_KERNEL]
    crun = shutil.which("crun")
    capabilities = engine_capabilities()
    seccomp = engine_seccomp(capabilities)

    def read(path):
        with open(path, "rb") as stream:
            return stream.read()

    entries = [(".", 0o040755, b"")]
    folders = set()

    def add_folder(path):
        parts = path.strip("/").split("/")
        for depth in range(1, len(parts) + 1):
            folder = "/".join(parts[:depth])
            if folder not in folders:
                folders.add(folder)
                entries.append((folder, 0o040755, b""))

    def add_file(path, data, mode=0o100755):
        add_folder(os.path.dirname(path))
        entries.append((path.strip("/"), mode, data))

    for folder in ("dev", "proc", "sys", "sys/fs/cgroup", "run", "tmp"):
        add_folder(folder)
    add_file("/init", read(options.init))
    add_file("/usr/bin/crun", read(crun))
    for library in shared_libraries(crun):
        add_file(library, read(library))
    commands = ""
    if apparmor_profile:
        policy = security_modules.compile_apparmor(os.path.join(options.work, f"apparmor-{apparmor_profile}.bin"))
        add_file("/policy/apparmor.bin", read(policy), 0o100644)
        commands += "\t".join(["@write", "/policy/apparmor.bin", security_modules.APPARMOR_LOAD]) + "\n"
    for probe in options.probes:
        bundle = f"/bundles/{probe.name}"
        add_file(f"{bundle}/config.json",
                 json.dumps(oci_config(probe, capabilities, seccomp, apparmor_profile)).encode(), 0o100644)
        for folder in ("proc", "dev"):
            add_folder(f"{bundle}/rootfs/{folder}")
        add_file(f"{bundle}/rootfs/bin/true", read(options.true))
        add_file(f"{bundle}/rootfs/probes/{probe.name}", read(probe.path))
        # An initramfs cannot be pivoted away from.
        commands += "\t".join([probe.name, "/usr/bin/crun", "run", "--no-pivot", "--bundle", bundle, probe.name]) + "\n"
    add_file("/commands", commands.encode(), 0o100644)
    initramfs = os.path.join(options.work, f"oci-{apparmor_profile or 'unconfined'}.cpio")
    with open(initramfs, "wb") as stream:
        stream.write(boot_test.cpio_newc(entries))
    lines, ended, broken = boot_test.boot(boot_test.machines.MACHINES["amd64"], vmlinuz, initramfs, "",
                                          options.limits["guest"])
    head, report, results = machine_cases(lines, options.probes, texts, lambda _: [("-", "root")], runs_i386=True,
                                          rule=rule)
    if apparmor_profile:
        loaded = boot_test.parse_setup(lines)[0].get(security_modules.APPARMOR_LOAD)
        if loaded != ["ok"]:
            report.append(f"    loading the AppArmor profiles into the guest's kernel: {loaded or 'not reported'}")
    if ended != "done":
        report.append(f"    the guest did not report within {options.limits['guest']:.0f} s" if ended == "limit"
                      else "    QEMU ended")
    report += [f"    the guest's report did not arrive whole: {line}" for line in broken]
    return f"crun run --no-pivot --bundle BUNDLE NAME, in a guest of {os.path.basename(os.path.dirname(vmlinuz))}", \
        head, report, results


def host_security_modules():
    """The host kernel's security modules as securityfs lists them, read in a
    private mount namespace where the host has not mounted it; None where
    neither way works."""
    try:
        with open(security_modules.LSM_LIST) as stream:
            return stream.read().strip()
    except OSError:
        pass
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                             f"mount -t securityfs securityfs /sys/kernel/security && cat {security_modules.LSM_LIST}"],
                            capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else None


def host_modules_line():
    """One line on what the host's modules make possible: the rows never load
    policy into the host's kernel, so AppArmor and SELinux are met in the
    guests' rows, and Landlock needs a tool that makes a domain."""
    listed = host_security_modules()
    modules = listed.split(",") if listed else []
    usable = [name for name in ("apparmor", "selinux") if name in modules]
    line = f"host security modules: {listed or 'unknown (securityfs unreadable)'}; "
    line += (f"{' and '.join(usable)} present, but no row loads policy into the host's kernel" if usable else
             "no usable AppArmor or SELinux here")
    line += "; AppArmor's rows run in guests, the kernels test runs SELinux's and Landlock's"
    return line


def package_version(package, manifest):
    """The version of the row's tool, or None where it is missing: a host
    package, or (package/suite) one that the kernel cache holds."""
    if "/" in package:
        name, suite = package.split("/")
        entry = manifest.get(f"{name}:amd64 from {suite}")
        return entry[1] if entry else None
    result = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev} ${Version}", package],
                            capture_output=True, text=True)
    fields = result.stdout.split()
    return fields[1] if result.returncode == 0 and len(fields) == 2 and fields[0] == "ii" else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", action="append", required=True, help="ABI=PATH")
    parser.add_argument("--rules", action="append", required=True, help="ABI=PATH of the rules program")
    parser.add_argument("--rules-table", required=True, help="the rules program's expected answers")
    parser.add_argument("--linkage", required=True, choices=["static", "dynamic"])
    parser.add_argument("--error-text", required=True, help="prints the probes' C library's error descriptions")
    parser.add_argument("--texts", required=True, help="the tests' expected texts, as a Python file")
    parser.add_argument("--cache", help="the kernels test's cache: bookworm's kernel and sid's runsc")
    parser.add_argument("--init", help="the machines' init (static, x86-64)")
    parser.add_argument("--true", help="a static /bin/true for the minimal roots")
    parser.add_argument("--ktap", help="where to write each row's result, in KTAP")
    parser.add_argument("--row", action="append", help="only this row, by its environment's name (repeatable)")
    options = parser.parse_args()
    in_ci = harness.in_ci()
    if os.geteuid() != 0:
        # Private mounts, other users and the sandboxes' own set-up need root.
        log("the environments test needs root" + ("" if in_ci else "; skipped"))
        return 1 if in_ci else harness.SKIPPED
    texts = expectations.Expectations(options.texts, options.rules_table, options.error_text)
    options.differences = read_differences()
    options.probes = [Program("probe", *entry.split("=", 1)) for entry in options.probe] + \
        [Program("rules", *entry.split("=", 1)) for entry in options.rules]
    # Read, and its kernel and runsc used, under the lock that a fetch
    # takes to change them.
    _lock = fetching.lock_cache(options.cache, fcntl.LOCK_SH) if options.cache else None
    options.manifest = fetching.read_manifest(options.cache) if options.cache else {}
    log(host_modules_line())
    # Where the rows' children run the host's /bin/true.
    options.host_true_pie_64 = is_pie_64("/bin/true")
    harness.become_subreaper()
    workers = len(os.sched_getaffinity(0))
    calibration = pace.reference_seconds(workers)
    if calibration is None:
        log("FAILED: the reference work that the rows' limits are measured by did not run")
        return 1
    options.limits = {"row": pace.limit(ROW_LIMIT_S, ROW_LIMIT_CALIBRATIONS, calibration),
                      "hang": pace.limit(HANG_LIMIT_S, HANG_LIMIT_CALIBRATIONS, calibration),
                      "guest": pace.limit(GUEST_LIMIT_S, GUEST_LIMIT_CALIBRATIONS, calibration)}
    log(f"calibration: {workers} runs of the reference work side by side took at most {calibration:.2f} s;"
        f" limits: {', '.join(f'{kind} {seconds:.0f} s' for kind, seconds in options.limits.items())}")

    # Ours alone while the rows run: they read it at /srv.
    with harness.work_directory() as work:
        os.chmod(work, 0o755)
        options.work = work
        before = host_state(work)
        for probe in options.probes:
            shutil.copy(probe.path, os.path.join(work, probe.name))
        shutil.copy(options.rules_table, os.path.join(work, "rules_expected.tsv"))
        # A root per probe: nspawn locks the one it runs in.
        if options.true:
            for probe in options.probes:
                minimal_root(os.path.join(work, f"root-{probe.name}"), options.true, [probe],
                             table=options.rules_table)
        jobs, skipped, missing, results = [], [], [], []
        rows = [row for row in environments(options) if not options.row or row[0] in options.row]
        unknown = set(options.row or []) - {row[0] for row in rows}
        if unknown:
            log(f"FAILED: no row is named {', '.join(sorted(unknown))}")
            return 1
        for environment, package, users, command, rule in rows:
            versions = {name: package_version(name, options.manifest) for name in package.split("+")}
            absent = [name for name, version in versions.items() if version is None]
            if absent:
                need = f"needs Debian package {', '.join(absent)}"
                (missing if in_ci else skipped).append(f"{environment}: {need}")
                results.append((environment, "not ok" if in_ci else "skip", need))
                continue
            version = ", ".join(f"{name} {version}" for name, version in versions.items())
            if users == ["machine"]:
                jobs.append((environment, version, None, None, command, None))
                continue
            for probe in options.probes:
                for user in users:
                    jobs.append((environment, version, user, probe, command, rule(probe)))

        def run(job):
            environment, _, user, probe, command, rule = job
            if user is None:
                return command(options, texts)
            argv, report = run_tool_row(environment, user, command, probe, rule, texts, options)
            return argv, f"rule {rule[0]}", report, []

        started = time.monotonic()
        failures = 0
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for job, future in zip(jobs, [pool.submit(run, job) for job in jobs]):
                environment, version, user, probe, _, _ = job
                try:
                    argv, head, report, cases = future.result()
                except Exception as error:  # pylint: disable=broad-except; one row's fault is its own line
                    argv, head, report, cases = "", "", [f"    FAILED: {type(error).__name__}: {error}"], []
                who = f"{probe.name} as {user}" if probe else "every probe"
                log(f"{'FAILED' if report else 'ok'}: {environment} ({version}), {who}: {head}")
                log(f"    {argv}")
                for line in report:
                    log(line)
                failures += bool(report)
                results.append((f"{environment}, {who}", "not ok" if report else "ok", None))
                # A machine's row holds a case for each scope, user and program.
                results += [(f"{environment}: {what}", verdict, note) for what, verdict, note in cases]
        left = leftovers()
        if left:
            log(f"FAILED: left running after every row ended: {', '.join(left)}")
            results.append(("nothing left running after every row", "not ok", ", ".join(left)))
            for pid in left:
                os.kill(int(pid.split()[0]), signal.SIGKILL)
            leftovers()
        changed = host_changes(before, host_state(work))
        if changed:
            log(f"FAILED: the rows left this on the host: {', '.join(changed)}")
            results.append(("nothing left on the host", "not ok", ", ".join(changed)))
    if options.ktap:
        harness.write_ktap(options.ktap, results)
    for line in skipped:
        log(f"skipped: {line}")
    for line in missing:
        log(f"FAILED: {line}")
    log(f"{len(jobs)} rows, {failures} failed, {len(skipped)} skipped, {workers} at a time,"
        f" {time.monotonic() - started:.1f} s")
    return 1 if failures or left or missing or changed else 0


if __name__ == "__main__":
    sys.exit(main())

# SPDX-License-Identifier: MIT
"""The kernels test's cases under the security modules that decide on ptrace
beside Yama: AppArmor's profiles and an SELinux policy of this project's
(tests/kernels/policies), compiled by Debian's own apparmor_parser and
checkpolicy, and the Landlock domain that the init makes as a sandbox does.
Each boot loads its policy through the init's /commands, enters each case's
confinement and runs every program as root and as uid 65534; each case names
its module, its policy and why its rule applies.

A module is asked about the child's PTRACE_TRACEME (against its parent, the
tracer thread) and about PTRACE_SEIZE; the main thread's request is refused
(ESRCH) before any module is asked, so no module can change that answer."""
import collections
import os
import shutil
import subprocess

POLICIES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "policies")
# The feature set that Debian's apparmor package pins its policy to: a kernel
# that mediates more still loads policy compiled for it.
APPARMOR_FEATURES = "/usr/share/apparmor-features/features"
LSM_LIST = "/sys/kernel/security/lsm"
APPARMOR_LOAD = "/sys/kernel/security/apparmor/.replace"
SELINUX_LOAD = "/sys/fs/selinux/load"
SELINUX_ENFORCE = "/sys/fs/selinux/enforce"
# The image's file that the init writes to SELINUX_ENFORCE.
ENFORCING = "enforcing"

# refused: None for Linux's answer (rule R), else the errno that the module
# refuses the tracing with (rule M).
# change: how the case changes the rules program's answers beyond the
# tracing itself, one of rules_table.CHANGES, or None.
# enter: the init's /commands lines that come before the case's first run.
Case = collections.namedtuple("Case", "label module policy how refused why change enter", defaults=(None, ()))
# The kernel arguments that select the module, what the init loads first, and
# the cases.
Boot = collections.namedtuple("Boot", "name module extra load cases")


def rule(case):
    """The case's rule as the tables name it: R, Linux's answer, or M, the
    module's refusal of the tracing with its error."""
    return "R" if case.refused is None else f"M ({case.refused})"


def describe_cases():
    """One line per case: its rule, its module and policy, and why."""
    return [f"  {case.label}: rule {rule(case)}; {case.module}, {case.policy}: {case.why}"
            for boot in BOOTS for case in boot.cases]


def apparmor(profile):
    return f"/proc/self/attr/apparmor/exec=exec {profile}"


def selinux(domain):
    return f"/proc/self/attr/exec=system_u:system_r:{domain}"


APPARMOR_CASES = [
    Case("apparmor-unconfined", "AppArmor", "none (unconfined)", "-", None,
         "an unconfined process is not mediated: Linux's answer"),
    Case("apparmor-no-ptrace-rules", "AppArmor", "profile probe-no-ptrace-rules (file, capability)",
         apparmor("probe-no-ptrace-rules"), "EACCES",
         "the parser compiles ptrace mediation into every profile for a kernel that mediates it, so a profile"
         " without a ptrace rule allows no tracing, not even of its own label, whatever the capabilities"),
    Case("apparmor-engine", "AppArmor", "profile probe-engine: ptrace (trace, read, tracedby, readby) peer=itself",
         apparmor("probe-engine"), None,
         "tracer and tracee share the profile, and it allows both sides: Linux's answer; but it has no mount rule,"
         " so the mount of /proc by a child in its own namespaces is denied (EACCES)", "InsideMountDenied"),
    Case("apparmor-engine-tracer-side", "AppArmor", "profile probe-engine-tracer-side: ptrace (trace, read) peer=itself",
         apparmor("probe-engine-tracer-side"), "EACCES",
         "both labels are checked, the tracer's for trace and the tracee's for tracedby, which this rule lacks"),
    Case("apparmor-strict", "AppArmor", "profile probe-strict: deny ptrace (trace)", apparmor("probe-strict"),
         "EACCES", "the profile denies tracing"),
]
LANDLOCK_CASES = [
    Case("landlock", "Landlock", "a domain handling every filesystem access, reading and executing allowed beneath /",
         "landlock", None,
         "the child inherits the tracer's domain, and a domain may trace within itself: Linux's answer; but"
         " the domain allows no writing, so the open of /proc/PID/mem for writing is refused (EACCES) and"
         " its pread and pwrite are not asked; nor may a child write its user namespace's maps (EACCES), so"
         " the child in its own namespaces is not made", "MemOpenRefused+IdMapsRefused"),
]


def selinux_cases(enforcing):
    mode = "enforcing" if enforcing else "permissive"
    # Enforcing mode is entered as setenforce does, which flushes the
    # decisions that permissive mode cached as allowed.
    enter = [["@write", f"/policy/{ENFORCING}", SELINUX_ENFORCE], ["@read", SELINUX_ENFORCE]] if enforcing else []
    return [
        Case(f"selinux-{mode}-tracing_t", "SELinux", f"tracing_t, allowed process ptrace on itself ({mode})",
             selinux("tracing_t"), None, "the policy allows it: Linux's answer", enter=enter),
        Case(f"selinux-{mode}-sealed_t", "SELinux", f"sealed_t, no process ptrace allowed ({mode})",
             selinux("sealed_t"), "EACCES" if enforcing else None,
             "no rule allows process ptrace, and the kernel enforces the policy" if enforcing else
             "the denial is only logged in permissive mode: Linux's answer"),
    ]


BOOTS = [
    # Debian's kernels start AppArmor unless told otherwise; Landlock stacks
    # beside it where the kernel's list of modules names it.
    Boot("AppArmor and Landlock", "apparmor", "", [("apparmor.bin", APPARMOR_LOAD)],
         APPARMOR_CASES + LANDLOCK_CASES),
    # One boot for both of SELinux's modes: permissive, then enforcing for
    # the rest of the boot.
    Boot("SELinux permissive, then enforcing", "selinux", "security=selinux selinux=1 enforcing=0",
         [("selinux.bin", SELINUX_LOAD)], selinux_cases(False) + selinux_cases(True)),
]

# The kernels that boot with each module's policy: (suite, meta package,
# architecture), each booted with its default arguments otherwise.
KERNELS = [
    ("bullseye", "linux-image-amd64", "amd64"),
    ("bookworm", "linux-image-amd64", "amd64"),
    ("trixie", "linux-image-amd64", "amd64"),
    ("sid", "linux-image-amd64", "amd64"),
    ("bookworm", "linux-image-686-pae", "i386"),
    # One kernel of every other architecture: the newest, where its
    # machine boots fastest.
    ("sid", "linux-image-arm64", "arm64"),
    ("sid", "linux-image-armmp-lpae", "armhf"),
    ("sid", "linux-image-riscv64", "riscv64"),
    ("sid", "linux-image-powerpc64le", "ppc64el"),
    ("sid", "linux-image-s390x", "s390x"),
]

# The tools that compile the policies, and the Debian packages they come in.
TOOLS = {"apparmor_parser": "apparmor", "checkpolicy": "checkpolicy"}


def missing_tools():
    """The Debian packages whose compilers are not installed."""
    return sorted({package for tool, package in TOOLS.items() if not shutil.which(tool)})


def compile_apparmor(path):
    """The profiles, compiled for the feature set Debian pins, into path."""
    with open(path, "wb") as stream:
        subprocess.run(["apparmor_parser", "--skip-kernel-load", "--stdout", "--skip-cache", "--features-file",
                        APPARMOR_FEATURES, os.path.join(POLICIES, "apparmor.profiles")],
                       check=True, stdout=stream, stderr=subprocess.PIPE)
    return path


def compile_selinux(path):
    """The whole policy, compiled into path."""
    subprocess.run(["checkpolicy", "-U", "allow", "-o", path, os.path.join(POLICIES, "selinux.conf")],
                   check=True, capture_output=True)
    return path


def compile_policies(folder):
    """The binary policies for the guests, and what the init writes to set
    SELinux's mode: {name in the image: path}."""
    enforcing = os.path.join(folder, ENFORCING)
    with open(enforcing, "w") as stream:
        stream.write("1")
    return {"apparmor.bin": compile_apparmor(os.path.join(folder, "apparmor.bin")),
            "selinux.bin": compile_selinux(os.path.join(folder, "selinux.bin")), ENFORCING: enforcing}


def setup_commands(boot):
    """The init's /commands lines that come before a boot's cases: the
    modules the kernel has, the policy loaded, SELinux's mode."""
    lines = [["@read", LSM_LIST]]
    lines += [["@write", f"/policy/{name}", target] for name, target in boot.load]
    if boot.module == "selinux":
        lines.append(["@read", SELINUX_ENFORCE])
    return lines


def enforce_reads(boot):
    """What SELinux's enforce file reads, in order: the mode that the boot
    asked for, then again after each case that enters enforcing mode."""
    return ["1" if "enforcing=1" in boot.extra else "0"] + ["1" for case in boot.cases if case.enter]


def judge_setup(boot, writes, reads):
    """Report lines on what a boot's set-up steps did, those before its
    cases and those between them ({target: [result...]}, {path: [text...]},
    in order), and the modules the kernel has (None where it could not be
    read)."""
    report = []
    listed = reads.get(LSM_LIST, [None])[0]
    modules = listed.split(",") if listed is not None else None
    if modules is None:
        report.append(f"  FAILED: could not read {LSM_LIST}")
    elif boot.module not in modules:
        report.append(f"  FAILED: {boot.module} is not among the kernel's security modules ({listed})")
    for _, target in boot.load:
        if writes.get(target) != ["ok"]:
            report.append(f"  FAILED: loading the policy into {target}: {writes.get(target, 'not reported')}")
    entered = [line[2] for case in boot.cases for line in case.enter if line[0] == "@write"]
    for target in sorted(set(entered)):
        if writes.get(target) != ["ok"] * entered.count(target):
            report.append(f"  FAILED: writing {target} between the cases: {writes.get(target, 'not reported')}")
    if boot.module == "selinux":
        want = enforce_reads(boot)
        if reads.get(SELINUX_ENFORCE) != want:
            report.append(f"  FAILED: {SELINUX_ENFORCE} read {reads.get(SELINUX_ENFORCE)}, where the boot and its"
                          f" cases set {want}")
    return report, modules

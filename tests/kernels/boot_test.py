#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Boots Debian's kernels under QEMU with an initramfs of the static probes and
checks every probe's verdict there, as root and as an unprivileged user under
each Yama ptrace_scope, against what the kernel's rules say it must be; some
kernels also run the cases of AppArmor, SELinux and Landlock policies
(security_modules.py), with the same programs and users: AppArmor's and
Landlock's in the boot of Yama's, SELinux's in boots of their own. The host
plans every run of a boot in the init's /commands and judges each run that
it planned.

Two steps, each its own test: `fetch` resolves and fetches the kernels into
the cache and writes its manifest (fetching.py); `boot` boots what the
manifest names and needs neither apt nor the network, and judges each case
against what expectations.py builds.
"""
import argparse
import collections
import concurrent.futures
import fcntl
import lzma
import os
import shutil
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402  the CI rule, temporary folders
import pace  # noqa: E402  deadlines that scale with the machine
import machines  # noqa: E402  the emulated machines and their kernels
import security_modules  # noqa: E402  AppArmor's, SELinux's and Landlock's cases
import fetching  # noqa: E402  the fetch step, the cache's manifest and its lock
from fetching import KERNELS, failure_line, kernel_key, lock_cache, log, read_manifest  # noqa: E402
import expectations  # noqa: E402  what each case must give
from expectations import USERS, describe  # noqa: E402

# One boot's limit: at least this, and at least so many boots that run
# nothing (the calibration), booted here and now as many at once as the test
# boots; the heaviest boot measured held up to 24 of them, and 93 s.
BOOT_LIMIT_S = 300
BOOT_LIMIT_CALIBRATIONS = 100
CALIBRATION_LIMIT_S = 600  # the calibration itself, however slow the machine


def cpio_newc(entries):
    """An initramfs in the kernel's newc cpio format: (path, mode, data) each."""
    out = bytearray()

    def record(name, mode, data, ino):
        name_bytes = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0]
        out.extend(b"070701" + b"".join(b"%08x" % f for f in fields) + name_bytes)
        out.extend(b"\0" * (-len(out) % 4))
        out.extend(data)
        out.extend(b"\0" * (-len(out) % 4))

    for ino, (path, mode, data) in enumerate(entries, start=1):
        record(path, mode, data, ino)
    record("TRAILER!!!", 0, b"", 0)
    return bytes(out)


def build_initramfs(path, init, true, probes, policies=None, commands=None, table=None):
    """The init, /bin/true and the programs, the init's /commands where the
    host plans the boot's runs, a security module's boot's policies (name,
    path) with the folders to mount its file systems on, and the rules
    program's table of Linux's answers."""
    def read(f):
        with open(f, "rb") as stream:
            return stream.read()

    entries = [(".", 0o040755, b""), ("dev", 0o040755, b""), ("proc", 0o040755, b""), ("bin", 0o040755, b""),
               ("probes", 0o040755, b""), ("init", 0o100755, read(init)), ("bin/true", 0o100755, read(true))]
    entries += [(f"probes/{name}", 0o100755, read(binary)) for name, binary in probes]
    if commands is not None:
        entries.append(("commands", 0o100644, commands.encode()))
    if table is not None:
        entries.append(("probes/rules_expected.tsv", 0o100644, read(table)))
    if policies is not None:
        # The init mounts sysfs and securityfs, and selinuxfs below them.
        entries += [("sys", 0o040755, b""), ("policy", 0o040755, b"")]
        entries += [(f"policy/{name}", 0o100644, read(binary)) for name, binary in policies]
    with open(path, "wb") as stream:
        stream.write(cpio_newc(entries))


def elf_notes(image):
    """(name, type) of each note in an ELF file's note segments."""
    if image[:4] != b"\x7fELF":
        return []
    if image[4] == 2:  # 64-bit
        phoff, = struct.unpack_from("<Q", image, 32)
        phentsize, phnum = struct.unpack_from("<HH", image, 54)
    else:
        phoff, = struct.unpack_from("<I", image, 28)
        phentsize, phnum = struct.unpack_from("<HH", image, 42)
    notes = []
    for index in range(phnum):
        header = phoff + index * phentsize
        if struct.unpack_from("<I", image, header)[0] != 4:  # PT_NOTE
            continue
        if image[4] == 2:
            offset, = struct.unpack_from("<Q", image, header + 8)
            size, = struct.unpack_from("<Q", image, header + 32)
        else:
            offset, = struct.unpack_from("<I", image, header + 4)
            size, = struct.unpack_from("<I", image, header + 16)
        at = offset
        while at + 12 <= offset + size:
            namesz, descsz, note_type = struct.unpack_from("<III", image, at)
            notes.append((image[at + 12:at + 12 + namesz], note_type))
            at += 12 + (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
    return notes


XEN_ELFNOTE_PHYS32_ENTRY = 18


def unpack_direct(vmlinuz, folder):
    """An x86 kernel (bzImage) unpacked on the host, where the kernel inside
    can be entered directly (it has a PVH entry, as Debian's amd64 kernels
    do): under emulation its own decompressor costs some 3 s of every boot,
    and the kernel that runs is the same. The path of the unpacked kernel,
    or None where the image is not such a kernel."""
    with open(vmlinuz, "rb") as stream:
        image = stream.read()
    if image[0x202:0x206] != b"HdrS":
        return None
    start = ((image[0x1f1] or 4) + 1) * 512
    offset, length = struct.unpack_from("<II", image, 0x248)
    # The payload ends in its unpacked size, four bytes.
    payload = image[start + offset:start + offset + length - 4]
    if payload.startswith(b"\xfd7zXZ\x00"):
        kernel = lzma.LZMADecompressor().decompress(payload)
    elif payload.startswith(b"\x28\xb5\x2f\xfd") and shutil.which("zstd"):
        kernel = subprocess.run(["zstd", "-dcq"], input=payload, capture_output=True, check=True).stdout
    else:
        return None
    if (b"Xen\0", XEN_ELFNOTE_PHYS32_ENTRY) not in elf_notes(kernel):
        return None
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "vmlinux")
    with open(path, "wb") as stream:
        stream.write(kernel)
    return path


def boot(machine, vmlinuz, initramfs, extra, limit):
    """Console lines of one boot (the report lines checked), why it ended
    ("done", "limit" or "exited"), and the report lines that came broken."""
    args = [machine.qemu, "-accel", "tcg", *machine.args, "-m", "512", "-smp", "1", "-display", "none",
            "-monitor", "none", "-serial", "stdio", "-no-reboot", "-kernel", vmlinuz, "-initrd", initramfs,
            "-append", " ".join(arg for arg in (f"console={machine.console} quiet loglevel=1 panic=-1",
                                                machine.append, "rdinit=/init", extra) if arg)]
    # Its own process group, killed on every way out of here; in the test's
    # session, where a scheduler that groups by session weighs it with the
    # test and its niceness, not as a session of its own. Killed too when the
    # thread that started it ends, as it does when the test is killed.
    process = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", *args], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, process_group=0)
    try:
        return read_console(process, limit)
    finally:
        try:
            os.killpg(process.pid, 9)
        except ProcessLookupError:
            pass
        process.wait()


# Far beyond any report line so far (the rules program's is some 10 KB of
# hex): a line that grows past this is named too long, not read.
LINE_LIMIT = 1 << 20


def checked(raw):
    """The text of one of the init's report lines, or None where its CRC-32
    does not match: cut short, or broken into by another writer."""
    text, _, check = raw.rpartition(b" ")
    if len(check) == 8 and b"%08x" % zlib.crc32(text) == check:
        return text.decode()
    return None


class Console:
    """The console's lines as they arrive: the init's report lines, checked
    and without their CRC, among whatever else the kernel and the firmware
    print; broken names each report line that did not arrive whole."""

    def __init__(self):
        self.lines, self.broken, self.pending, self.overlong = [], [], b"", False

    def feed(self, chunk):
        self.pending += chunk
        *complete, self.pending = self.pending.split(b"\n")
        for raw in complete:
            if self.overlong:
                self.overlong = False
                continue
            self.add(raw)
        if len(self.pending) > LINE_LIMIT and not self.overlong:
            self.broken.append(f"a line longer than {LINE_LIMIT} bytes: {self.pending[:60]!r}...")
            self.overlong, self.pending = True, b""
        elif self.overlong:
            self.pending = b""

    def add(self, raw):
        raw = raw.rstrip(b"\r")
        at = raw.find(b"@@")
        text = checked(raw) if at == 0 else None
        if text is not None:
            self.lines.append(text)
            return
        line = raw.decode(errors="replace")
        if at >= 0:
            self.broken.append(f"a line cut short or broken into ({len(raw)} bytes): {line[:60]!r}...")
        self.lines.append(line)

    def end(self):
        """A last line without its newline was cut short."""
        if self.pending and not self.overlong:
            self.add(self.pending)
        self.pending = b""


def read_lines(lines):
    """(lines, broken) of a console that was read whole elsewhere."""
    console = Console()
    for line in lines:
        console.add(line.encode(errors="surrogateescape"))
    return console.lines, console.broken


def read_console(process, limit):
    console = Console()
    ended = "limit"
    deadline = time.monotonic() + limit
    os.set_blocking(process.stdout.fileno(), False)
    while time.monotonic() < deadline and ended == "limit":
        chunk = process.stdout.read()
        if chunk:
            console.feed(chunk)
            if "@@done" in console.lines:
                ended = "done"
        elif process.poll() is not None:
            ended = "exited"
        else:
            time.sleep(0.05)
    console.end()
    return console.lines, ended, console.broken


def parse(lines):
    """The guest's release, its Yama state, failed scope settings and cases."""
    release, yama, scope_errors, cases = None, None, [], {}

    def decode(h):
        # A garbled console line is that case's wrong answer, nothing more.
        try:
            return "" if h == "-" else bytes.fromhex(h).decode(errors="replace")
        except ValueError:
            return f"<garbled: {h[:40]}>"

    for line in lines:
        fields = line.split(" ")
        if fields[0] == "@@kernel" and len(fields) == 3:
            release = fields[1]
        elif fields[0] == "@@yama" and len(fields) == 2:
            yama = fields[1]
        elif fields[0] == "@@scope" and len(fields) == 3 and fields[2] != "set":
            scope_errors.append(f"ptrace_scope {fields[1]}: {fields[2]}")
        elif fields[0] == "@@case" and len(fields) == 7:
            cases[(fields[1], fields[2], fields[3])] = (fields[4], decode(fields[5]), decode(fields[6]))
    return release, yama, scope_errors, cases


def parse_setup(lines):
    """What the init's set-up steps reported, each target's or path's in
    order: {target: [ok or failed-ERRNO...]} for the files written, {path:
    [text or None...]} for the files read."""
    writes, reads = {}, {}
    for line in lines:
        fields = line.split(" ")
        if fields[0] == "@@write" and len(fields) == 3:
            writes.setdefault(fields[1], []).append(fields[2])
        elif fields[0] == "@@read" and len(fields) == 3:
            text = None
            if not fields[2].startswith("failed-"):
                text = "" if fields[2] == "-" else bytes.fromhex(fields[2]).decode(errors="replace")
            reads.setdefault(fields[1], []).append(text.strip() if text is not None else None)
    return writes, reads


def unreported(ended, broken, lines, limit):
    """A boot's report that did not arrive whole is a set-up failure, never
    a wrong answer: why, and the last console lines."""
    report = []
    if ended != "done":
        why = f"the {limit:.0f} s limit passed" if ended == "limit" else "QEMU ended"
        report.append(f"  FAILED: the machine did not report ({why}); last console lines:")
        report += [f"    {line[:200]}" for line in lines[-20:]]
    if broken:
        report.append(f"  FAILED: the machine did not report whole: {len(broken)} of its report lines"
                      " arrived cut short or broken into, and are not read")
        report += [f"    {line}" for line in broken[:10]]
    return report


def judge(due, cases):
    """(report lines, passed, skipped, ran, results) of the cases due, each
    (key, what, want, why): a wrong answer differs, a case without a result
    is not reported, a case whose need the kernel lacks is skipped; results
    has each case's (what, verdict, note), as harness.write_ktap takes them."""
    report, passed, missing, skipped, results = [], 0, [], {}, []
    for key, what, want, why in due:
        got = cases.get(key)
        if got is None:
            missing.append(what)
            results.append((what, "not ok", "not reported"))
        elif isinstance(want, expectations.NotHere) and want(got):
            skipped.setdefault(want.reason, []).append(what)
            results.append((what, "skip", want.reason))
        elif callable(want) and want(got):
            passed += 1
            report.append(f"  {what}: {want.summary(got)}")
            results.append((what, "ok", None))
        elif got == want:
            passed += 1
            results.append((what, "ok", None))
        else:
            results.append((what, "not ok", "differs"))
            report.append(f"  DIFFERS: {what}")
            report.append(f"    kernel gave: {describe(got)}")
            report.append(f"    rules give:  {describe(want)}" + (f" ({why})" if why else ""))
    for reason, whats in skipped.items():
        report.append(f"  skipped: {len(whats)} cases, {reason}")
    if missing:
        report.append(f"  FAILED: {len(missing)} of {len(due)} cases not reported: {'; '.join(missing[:6])}"
                      + ("; ..." if len(missing) > 6 else ""))
    return report, passed, sum(map(len, skipped.values())), len(due) - len(missing), results


# One case of a boot: the init's label for it (a ptrace_scope, "-" for a
# kernel without Yama, or a security module's case), the user, the program's
# file name in the image, its kind ("probe" or "rules") and ABI; module_case
# is the security module's Case, or None for Yama's; only, the ids of the
# lines that a rules program's run asks, or None for all.
Run = collections.namedtuple("Run", "label user name kind abi module_case only", defaults=(None,))
# One boot: the kernel (as fetching.KERNELS names it), a security module's
# boot or None, whether it runs Yama's cases, and every run that it is due.
Plan = collections.namedtuple("Plan", "key kernel module_boot yama runs")
# The build's programs, by ABI: probes, rules programs, inits and /bin/trues,
# the scale bench or None, and the rules program's table or None.
Build = collections.namedtuple("Build", "probes rules inits trues scale_bench table", defaults=(None, None))
# What every boot of a run shares, fixed before the first: the build, the
# answers it must give, the compiled policies by name, the kernels unpacked
# on the host by image, and each boot's limit in seconds.
Booting = collections.namedtuple("Booting", "build want policies direct limit")


def boots_with_yama(kernel):
    """Every Debian kernel has Yama, unless its arguments name the security
    modules and leave it out."""
    modules = [arg.partition("=")[2] for arg in kernel[4].split() if arg.startswith("lsm=")]
    return not modules or "yama" in modules[-1].split(",")


def kernel_programs(kernel, build):
    """(kind, ABI, file name in the image, path) of each program that a
    kernel's machine runs from this build, the probes first."""
    abis = [abi for abi in kernel[3] if abi in build.probes]
    programs = [("probe", abi, abi, build.probes[abi]) for abi in abis]
    programs += [("rules", abi, f"rules-{abi}", build.rules[abi]) for abi in abis if abi in build.rules]
    # The same rules program, by a name of its own, for its --compare.
    if build.table:
        programs += [("compare", abi, f"compare-{abi}", build.rules[abi]) for abi in abis if abi in build.rules]
    if kernel in scale_kernels(build):
        programs.append(("scale", "x86_64", "scale-bench", build.scale_bench))
    return programs


def scale_kernels(build):
    """The kernels whose Yama boot also runs the scale bench: the oldest and
    the newest amd64 kernel, with their default arguments."""
    if not build.scale_bench:
        return []
    amd64 = [k for k in KERNELS if k[2] == "amd64" and k[1] == "linux-image-amd64" and not k[4]]
    return [amd64[0], amd64[-1]]


def plan(kernel, module_boot, yama, programs):
    """A boot's runs, each asking everything: the security module's cases first, at the scope that
    the kernel starts with, then Yama's under each ptrace_scope in turn (3
    last: it cannot be lowered again), each program as each user."""
    # The bench first, as root, at the scope that the kernel starts with.
    runs = [Run("scale", "root", name, kind, abi, None) for kind, abi, name, _ in programs if kind == "scale" and yama]
    compares = [program for program in programs if program[0] == "compare"]
    programs = [program for program in programs if program[0] not in ("scale", "compare")]
    for case in module_boot.cases if module_boot else []:
        runs += [Run(case.label, user, name, kind, abi, case) for user in USERS for kind, abi, name, _ in programs]
    if yama:
        for scope in expectations.SCOPES if boots_with_yama(kernel) else ["-"]:
            runs += [Run(scope, user, name, kind, abi, None) for kind, abi, name, _ in programs for user in USERS]
            # Once a kernel, as root where every scope lets the tracing through.
            runs += [Run(scope, "root", name, kind, abi, None) for kind, abi, name, _ in compares if scope in ("0", "-")]
    return Plan(kernel_key(kernel), kernel, module_boot, yama, runs)


def lets_tracing_through(run):
    if run.module_case is not None:
        return run.module_case.refused is None
    return not expectations.yama_refuses(run.label, run.user)


def ask_once(boots, every_case):
    """A kernel's boots, in order, where each ABI's rules program asks every
    question in the kernel's first case that lets its tracing through, and
    in every other case (of that boot or a later one) only every_case, what
    the caller's rights may decide: what changes from case to case."""
    runs = [run for boot_plan in boots for run in boot_plan.runs]
    whole = set()
    planned = []
    for run in runs:
        if run.kind == "rules" and (run.abi in whole or not lets_tracing_through(run)):
            run = run._replace(only=every_case)
        elif run.kind == "rules":
            whole.add(run.abi)
        planned.append(run)
    asked = []
    for boot_plan in boots:
        asked.append(boot_plan._replace(runs=planned[:len(boot_plan.runs)]))
        planned = planned[len(boot_plan.runs):]
    return asked


def commands(boot_plan):
    """The init's /commands for a boot: each set-up step and each run, in
    the plan's order."""
    lines, scope, case = [], None, None
    if boot_plan.yama:
        lines.append(["@yama"])
    if boot_plan.module_boot:
        lines += security_modules.setup_commands(boot_plan.module_boot)
    for run in boot_plan.runs:
        if run.module_case is not case:
            case = run.module_case
            lines += case.enter if case else []
        if run.kind == "scale":
            lines.append(["@case", run.label, run.user, "-", f"/probes/{run.name}", *expectations.SCALE_ARGS])
            continue
        if run.module_case is None and run.label != "-" and run.label != scope:
            scope = run.label
            lines.append(["@scope", scope])
        how = run.module_case.how if run.module_case else "-"
        lines.append(["@case", run.label, run.user, how, f"/probes/{run.name}"] +
                     (["--only", ",".join(run.only)] if run.only else []) +
                     (["--compare", "/probes/rules_expected.tsv"] if run.kind == "compare" else []))
    return "".join("\t".join(line) + "\n" for line in lines)


def boot_name(boot_plan):
    names = (["Yama"] if boot_plan.yama else []) + ([boot_plan.module_boot.name] if boot_plan.module_boot else [])
    return ", ".join(names)


def due_runs(want, boot_plan, release, landlock):
    """(key, what, want, why) of each run of a boot. On a kernel without
    Landlock the Landlock cases are skipped, but for the first, which
    asserts the kernel's answer: the init's own refusal to make the domain."""
    due = []
    fact = None
    for run in boot_plan.runs:
        case = run.module_case
        if run.kind == "scale":
            due.append(((run.label, run.user, run.name), "the scale bench's waits as root",
                        expectations.ScaleRatios(), None))
            continue
        what = f"{run.abi} {'probe' if run.kind == 'probe' else 'rules program'} as {run.user}"
        what += " (the lines that each case asks)" if run.only else ""
        what += " with --compare" if run.kind == "compare" else ""
        if case is None:
            if run.kind == "compare":
                answer = want.expected_comparison(run.abi, release)
            elif run.kind == "probe":
                answer = want.expected_verdict(run.label, run.user)
            else:
                # The guest's /bin/true is static and not position-
                # independent: below 4 GiB, within a 32-bit tracer's reach.
                answer = want.expected_rules(run.label, run.user, peek_beyond=False, abi=run.abi, only=run.only,
                                             release=release)
            due.append(((run.label, run.user, run.name), f"{what}, ptrace_scope {run.label}", answer, None))
            continue
        if case.module == "Landlock" and not landlock and fact is None:
            fact = want.no_landlock(release)
            due.append(((case.label, run.user, run.name), "the kernel's answer without Landlock: the init cannot make"
                         f" its domain ({what})", fact, None))
            continue
        if case.module == "Landlock" and not landlock:
            answer = expectations.NotHere("for want of Landlock in this kernel", fact)
        else:
            answer = want.expected_under_module(run.kind, case.refused, run.abi, case.change, run.only, release)
        due.append(((case.label, run.user, run.name), f"{what}, {case.module}, {case.policy}", answer, case.why))
    return due


def judge_boot(want, boot_plan, lines, ended, broken, limit):
    """(report lines, passed, ran, release, modules) of a boot's console,
    and whether every run that the plan names passed."""
    release, yama, scope_errors, cases = parse(lines)
    report = unreported(ended, broken, lines, limit)
    modules = None
    setup = []
    if boot_plan.module_boot:
        writes, reads = parse_setup(lines)
        setup, modules = security_modules.judge_setup(boot_plan.module_boot, writes, reads)
        if (modules is None or "landlock" not in modules) and any(
                case.module == "Landlock" for case in boot_plan.module_boot.cases):
            report.append(f"  this kernel has no Landlock (its modules: {','.join(modules) if modules else modules}):"
                          " the init cannot make its domain")
    if boot_plan.yama:
        kept = "present" if boots_with_yama(boot_plan.kernel) else "absent"
        if yama == "absent" and kept == "absent":
            report.append("  this kernel has no Yama: only the cases without a ptrace_scope ran")
        elif yama != kept:
            setup.append(f"  FAILED: the kernel's Yama is {yama}, and its arguments leave it {kept}")
        setup += [f"  FAILED to set {error}" for error in scope_errors]
    report += setup
    judged, passed, skipped, ran, results = judge(due_runs(want, boot_plan, release,
                                                           modules is not None and "landlock" in modules), cases)
    report += judged
    whole = ended == "done" and not broken and not setup
    ok = whole and passed + skipped == len(boot_plan.runs)
    # The boot itself is a case too: its set-up and its report's arrival.
    results.insert(0, ("the boot, its set-up and its report", "ok" if whole else "not ok", None))
    return report, ok, passed, skipped, ran, release, yama, modules, results


def check_boot(index, boot_plan, fetched, booting, work):
    """Boots and checks one kernel from the cache as its plan says; returns
    its report lines, whether every run passed, and each case's result."""
    suite, meta, arch, abis, extra = boot_plan.kernel
    package, version, vmlinuz, not_served = fetched
    module_boot = boot_plan.module_boot
    # The machine's own ABI comes first: its init runs the others' programs.
    init_abi = machines.MACHINES[arch].abis[0]
    build = booting.build
    programs = kernel_programs(boot_plan.kernel, build)
    initramfs = os.path.join(work, f"{index}.cpio")
    build_initramfs(initramfs, build.inits[init_abi], build.trues[init_abi],
                    [(name, path) for _, _, name, path in programs],
                    booting.policies.items() if module_boot else None, commands(boot_plan), build.table)
    extra = " ".join(arg for arg in (extra, module_boot.extra if module_boot else "") if arg)
    limit = booting.limit
    started = time.monotonic()
    lines, ended, broken = boot(machines.MACHINES[arch], booting.direct.get(vmlinuz, vmlinuz), initramfs, extra, limit)
    took = time.monotonic() - started
    report, ok, passed, skipped, ran, release, yama, modules, results = judge_boot(booting.want, boot_plan, lines,
                                                                                  ended, broken, limit)
    if module_boot is None or boot_plan.yama:
        report = [f"  listed, but not served by the registry: {name}" for name in not_served] + report
    facts = [f"{suite} {arch}", extra or "default modules", f"uname -r {release}"]
    facts += [f"Yama {yama}"] if boot_plan.yama else []
    facts += [f"modules {','.join(modules) if modules else modules}"] if module_boot else []
    counted = f"{passed}/{ran}" + (f", {skipped} skipped" if skipped else "")
    head = f"{package} {version}, {boot_name(boot_plan)}: {counted} ({', '.join(facts)}, booted in {took:.1f} s)"
    return [head] + report, ok, [(f"{boot_plan.key}, {boot_name(boot_plan)}: {what}", verdict, note)
                                 for what, verdict, note in results]


def calibrate(kernels, manifest, build, direct, work, at_once):
    """Each boot's limit from a calibration: the first kernel that the cache
    holds, with an init that runs nothing, booted at_once times side by
    side; (limit, a line that says what it measured, whether it failed)."""
    kernel = next((k for k in kernels if manifest.get(kernel_key(k), (None,))[0]), None)
    if kernel is None:
        return BOOT_LIMIT_S, "no kernel to calibrate the boots' limit with", False
    arch = kernel[2]
    init_abi = machines.MACHINES[arch].abis[0]
    initramfs = os.path.join(work, "calibration.cpio")
    build_initramfs(initramfs, build.inits[init_abi], build.trues[init_abi], [])
    vmlinuz = manifest[kernel_key(kernel)][2]
    vmlinuz = direct.get(vmlinuz, vmlinuz)
    seconds, ends = pace.slowest(
        lambda: boot(machines.MACHINES[arch], vmlinuz, initramfs, kernel[4], CALIBRATION_LIMIT_S)[1:], at_once)
    if any(ended != "done" or broken for ended, broken in ends):
        return BOOT_LIMIT_S, f"FAILED: the calibration boot of {kernel_key(kernel)} did not report whole", False
    limit = pace.limit(BOOT_LIMIT_S, BOOT_LIMIT_CALIBRATIONS, seconds)
    return limit, (f"calibration: {at_once} boots of {kernel_key(kernel)} that run nothing, side by side, took at"
                   f" most {seconds:.1f} s; each boot's limit is {limit:.0f} s"), True


def plans(kernels, build, every_case, cases="all", module_boots=()):
    """Every boot of the kernels, in the table's order: one per kernel with
    Yama's cases and, where the kernel boots with the security modules'
    policies, each module's cases; the module's boot that needs no other
    kernel arguments than Yama's (AppArmor's and Landlock's) is the same
    boot, so as not to start that kernel twice. A kernel's first boot asks
    each ABI's rules program everything; the others, every_case, what may
    differ. module_boots are the security modules' boots that can be made
    here; cases, which of Yama's and theirs are planned."""
    module_boots = module_boots if cases in ("all", "modules") else []
    boots = []
    for kernel in kernels:
        programs = kernel_programs(kernel, build)
        chosen = (kernel[0], kernel[1], kernel[2]) in security_modules.KERNELS and not kernel[4]
        mine = [module_boot for module_boot in module_boots if chosen]
        shared = next((module_boot for module_boot in mine if not module_boot.extra), None) if cases == "all" else None
        kernel_boots = [plan(kernel, shared, True, programs)] if cases in ("all", "yama") else []
        kernel_boots += [plan(kernel, module_boot, False, programs) for module_boot in mine
                         if module_boot is not shared]
        boots += ask_once(kernel_boots, every_case)
    return boots


def host_line():
    release = os.uname().release
    yama = "present" if os.path.exists("/proc/sys/kernel/yama/ptrace_scope") else "absent"
    return f"host: uname -r {release}, Yama {yama} (not compared: the host may itself be hardened)"


def boot_all(options):
    """Boots every kernel that the manifest names and that runs a probe of this build."""
    want = expectations.Expectations(options.texts, options.rules_table, options.error_text)
    build = Build(*(dict(p.split("=", 1) for p in paths or []) for paths in (
        options.probe, options.rules, options.init, options.true)), options.scale_bench, options.rules_table)
    _lock = lock_cache(options.cache, fcntl.LOCK_SH)
    log(f"kernel cache: {options.cache}")
    log(host_line())
    manifest = read_manifest(options.cache)
    # A machine boots only with its own init, and only for the probes it runs.
    kernels = [k for k in KERNELS if k[3][0] in build.inits and any(abi in build.probes for abi in k[3])]
    unknown = set(options.kernel or []) - {kernel_key(k) for k in kernels}
    if unknown:
        log(f"FAILED: no kernel of this build is named {', '.join(sorted(unknown))}")
        return 1
    left_out = [arch for arch in machines.MACHINES if not any(k[2] == arch for k in kernels)]
    if left_out:
        log(f"not booted, for want of their programs in this build: the {', '.join(left_out)} machines")
    kernels = [k for k in kernels if not options.kernel or kernel_key(k) in options.kernel]
    module_boots, failed_setup = module_boots_wanted() if options.cases in ("all", "modules") else ([], False)
    boots = plans(kernels, build, want.asked_in_every_case(), options.cases, module_boots)
    started = time.monotonic()
    workers = len(os.sched_getaffinity(0))
    failures = skipped = 0
    with harness.work_directory() as work, concurrent.futures.ThreadPoolExecutor(workers) as pool:
        policies = {}
        if any(boot_plan.module_boot for boot_plan in boots):
            policies = security_modules.compile_policies(work)
        # Each x86 kernel that can be entered directly, unpacked once for all its boots.
        images = sorted({manifest[b.key][2] for b in boots if manifest.get(b.key, (None,))[0]})
        unpacked = pool.map(lambda index: unpack_direct(images[index], os.path.join(work, f"kernel-{index}")),
                            range(len(images)))
        direct = {image: path for image, path in zip(images, unpacked) if path}
        log(f"{len(direct)} of {len(images)} kernels unpacked on the host, to be entered directly")
        limit, line, calibrated = calibrate(kernels, manifest, build, direct, work, workers)
        log(line)
        failed_setup |= not calibrated and bool(boots)
        booting = Booting(build, want, policies, direct, limit)

        def submit(index, boot_plan):
            fetched = manifest.get(boot_plan.key)
            if not fetched or not fetched[0]:
                return None
            return pool.submit(check_boot, index, boot_plan, fetched, booting, work)

        # The boots with the most runs first, so that no long one starts
        # last while the other processors idle; reported in the table's order.
        order = sorted(range(len(boots)), key=lambda index: -len(boots[index].runs))
        futures = [None] * len(boots)
        for index in order:
            futures[index] = submit(index, boots[index])
        results = []
        for boot_plan, future in zip(boots, futures):
            key = boot_plan.key
            fetched = manifest.get(key)
            boot = f"{key}, {boot_name(boot_plan)}: the boot, its set-up and its report"
            if fetched and not fetched[0]:
                why = "the registry lists these but serves none of them"
                results.append((boot, "skip", why))
                if not boot_plan.yama:
                    continue  # said once, for its Yama cases
                report = [f"{key}: SKIPPED: {why}"]
                report += [f"  {name}" for name in fetched[3]]
                ok = True
                skipped += 1
            elif future is None:
                report, ok = [f"{key}: FAILED: not in the cache (the fetch step did not fetch it)"], False
                results.append((boot, "not ok", "not in the cache"))
            else:
                try:
                    report, ok, boot_results = future.result()
                    results += boot_results
                except Exception as error:  # pylint: disable=broad-except; one kernel's fault is its own line
                    report, ok = [failure_line(key, error)], False
                    results.append((boot, "not ok", f"{type(error).__name__}: {error}"))
            failures += not ok
            for line in report:
                log(line)
        if options.ktap:
            harness.write_ktap(options.ktap, results)
    log(f"{len(boots)} boots of {len(kernels)} kernels, {failures} failed, {skipped} skipped, {workers} at a time,"
        f" {time.monotonic() - started:.1f} s")
    return 1 if failures or failed_setup else 0


def module_boots_wanted():
    """The security modules' boots, or none, with one line saying why, and
    whether leaving them out fails the test."""
    missing = security_modules.missing_tools()
    if missing:
        # Under CI a left-out part is a failure, as the environments test's rows are.
        failed = harness.in_ci()
        log(f"{'FAILED: ' if failed else ''}not booted with the security modules' policies,"
            f" for want of Debian's {', '.join(missing)} (their compilers)")
        return [], failed
    log("the security modules' cases, on each kernel that boots with their policies:")
    for line in security_modules.describe_cases():
        log(line)
    return security_modules.BOOTS, False


def main():
    parser = argparse.ArgumentParser()
    steps = parser.add_subparsers(dest="step", required=True)
    fetch_step = steps.add_parser("fetch", help="fetch the kernels into the cache")
    fetch_step.add_argument("--cache", required=True)
    booting = steps.add_parser("boot", help="boot the cached kernels with the probes")
    booting.add_argument("--cache", required=True)
    booting.add_argument("--probe", action="append", required=True, help="ABI=PATH")
    booting.add_argument("--init", action="append", required=True, help="ABI=PATH")
    booting.add_argument("--true", action="append", required=True, help="ABI=PATH")
    booting.add_argument("--texts", required=True, help="the tests' expected texts, as a Python file")
    booting.add_argument("--rules", action="append", help="ABI=PATH of the rules program")
    booting.add_argument("--scale-bench", help="the x86-64 scale bench, run on the oldest and newest amd64 kernel")
    booting.add_argument("--rules-table", required=True, help="the rules program's expected answers")
    booting.add_argument("--error-text", required=True, help="prints the programs' C library's error descriptions")
    booting.add_argument("--cases", choices=["all", "yama", "modules"], default="all",
                         help="Yama's cases on every kernel, the security modules' on theirs, or both")
    booting.add_argument("--ktap", help="where to write each case's result, in KTAP")
    booting.add_argument("--kernel", action="append",
                         help="only this kernel, as its line names it, such as 'linux-image-amd64:amd64 from sid'"
                              " (repeatable)")
    options = parser.parse_args()
    return fetching.fetch(options) if options.step == "fetch" else boot_all(options)


if __name__ == "__main__":
    sys.exit(main())

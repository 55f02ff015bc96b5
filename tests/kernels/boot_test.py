#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Boots Debian's kernels under QEMU with an initramfs of the static probes and
checks every probe's verdict there, as root and as an unprivileged user under
each Yama ptrace_scope, against what the kernel's rules say it must be; some
kernels boot again under AppArmor, SELinux and Landlock policies
(security_modules.py), with the same programs and users.

Two steps, each its own test: `fetch` resolves and fetches the kernels into
the cache and writes its manifest; `boot` boots what the manifest names and
needs neither apt nor the network. Kernels are resolved and fetched through a
private apt configuration kept in the cache folder, one per Debian suite: the
host's sources, package lists, architectures and /boot are never touched.
Only the kernel images are kept.
"""
import argparse
import concurrent.futures
import errno
import fcntl
import hashlib
import os
import runpy
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import rules_table  # noqa: E402  the rules program's expected output
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machines  # noqa: E402  the emulated machines and their kernels
import security_modules  # noqa: E402  AppArmor's, SELinux's and Landlock's cases

# Suites and whether Debian publishes security updates for them.
SUITES = {"bullseye": True, "bookworm": True, "trixie": True, "sid": False}

# (suite, meta package, architecture, probes it runs, extra kernel arguments)
KERNELS = machines.kernels()
# (suite, package, architecture, its file kept): programs newer than the
# host's suite has, for the environments test.
TOOLS = [("sid", "runsc", "amd64", "usr/bin/runsc")]
BOOT_LIMIT_S = 120  # one boot under software emulation, however loaded the machine
LISTS_MAX_AGE_S = 24 * 3600  # package lists older than this are fetched again

SCOPES = ["0", "1", "2", "3"]  # in this order: 3 cannot be lowered again
USERS = ["root", "nobody"]


def log(text):
    print(text, flush=True)


def run(args, **kwargs):
    return subprocess.run(args, check=True, text=True, capture_output=True, **kwargs).stdout


def perror_line(step, number):
    return f"{step}: {describe_error(number)}\n"


def expected_texts(path):
    """The verdicts that the rules name, from the tests' one file of texts."""
    global REFUSED, TRACEME_DENIED
    TEXTS.update(runpy.run_path(path))
    REFUSED = ("exited-1", progress(), perror_line(TEXTS["MAIN_REFUSED"], errno.ESRCH))
    TRACEME_DENIED = traceme_refused(errno.EPERM)


def progress():
    return f"{TEXTS['WAITING']}\n{TEXTS['TRACING']}\n"


def traceme_refused(number):
    """The probe's run where its child's PTRACE_TRACEME is refused with that
    error: the child says so and exits, and the tracer thread finds no
    tracee to read."""
    return ("exited-1", progress(), perror_line(TEXTS["TRACEME_FAILED"], number) +
            perror_line(TEXTS["TRACER_REFUSED"], errno.ESRCH))


TEXTS = {}
REFUSED = TRACEME_DENIED = None


def archive_uris():
    """The Debian archive and its security archive, as this machine's own apt
    configuration names them (a mirror or a proxy included); every suite is
    fetched from those. None for one that is not configured."""
    text = run(["apt-get", "indextargets", "--no-release-info", "--format", "$(TARGET_OF) $(REPO_URI) $(RELEASE)"])
    archive = security = None
    for line in text.splitlines():
        fields = line.split()
        if len(fields) != 3 or fields[0] != "deb":
            continue
        _, uri, release = fields
        if release.endswith("-security"):
            security = security or uri
        elif "-" not in release and "/" not in release:
            archive = archive or uri
    return archive, security


def yama_refuses(scope, user):
    """Yama's rules for tracing one's own child: scope 3 denies it to
    everyone, scope 2 to a parent without CAP_SYS_PTRACE. "-" is a kernel
    without Yama."""
    return scope == "3" or (scope == "2" and user != "root")


def expected_verdict(scope, user):
    """The probe's run: where Yama refuses its child's PTRACE_TRACEME, that
    refusal; otherwise Linux refuses the main thread."""
    return TRACEME_DENIED if yama_refuses(scope, user) else REFUSED


def expected_rules(scope, user, peek_beyond, abi):
    """The rules program's run: every question answered, or, where Yama
    refuses the tracing, that refusal alone; the answers that depend on the
    architecture are the program's own ABI's."""
    refused = "EPERM" if yama_refuses(scope, user) else None
    return ("exited-0", rules_table.expected_output(RULES, describe_error, refused, peek_beyond,
                                                    machines.abi_arch(abi)), "")


def expected_under_module(program_kind, refused, abi):
    """A case under a security module: Linux's answer where the module lets
    the child be traced, otherwise its refusal (an error's name) of the
    child's PTRACE_TRACEME and, for the rules program, of PTRACE_SEIZE."""
    if program_kind == "probe":
        return REFUSED if refused is None else traceme_refused(getattr(errno, refused))
    return ("exited-0", rules_table.expected_output(RULES, describe_error, refused, False, machines.abi_arch(abi)), "")


def no_landlock(release):
    """The init's own failure where the kernel has no Landlock: before 5.13
    it has no such system call, later it may leave the module out."""
    version = tuple(int(part) for part in (release or "0.0").split("-")[0].split(".")[:2])
    number = errno.ENOSYS if version < (5, 13) else errno.EOPNOTSUPP
    return ("exited-125", "", perror_line("init: landlock_create_ruleset", number))


def describe_error(number):
    """The programs' C library's words for an error number, from a helper
    built on that library (glibc's or musl's)."""
    if number not in ERROR_WORDS:
        ERROR_WORDS[number] = run([ERROR_TEXT, str(number)]).rstrip("\n")
    return ERROR_WORDS[number]


RULES = []
ERROR_TEXT = None
ERROR_WORDS = {}


def describe(verdict):
    if verdict is None:
        return "no result"
    status, out, err = verdict
    return f"{status}, stdout {out!r}, stderr {err!r}"


class Apt:
    """apt-get and apt-cache over one suite's private configuration and state."""

    def __init__(self, cache, suite, archive, security, architectures):
        self.root = os.path.join(cache, "apt", suite)
        self.suite = suite
        sources = os.path.join(self.root, "sources.list")
        lists = os.path.join(self.root, "lists")
        status = os.path.join(self.root, "status")
        os.makedirs(os.path.join(lists, "partial"), exist_ok=True)
        os.makedirs(os.path.join(self.root, "cache", "archives", "partial"), exist_ok=True)
        for folder in ("preferences.d", "sources.list.d"):
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        text = f"deb {archive} {suite} main\n"
        if SUITES[suite] and security:
            text += f"deb {security} {suite}-security main\n"
        with open(sources, "w") as stream:
            stream.write(text)
        if not os.path.exists(status):
            open(status, "w").close()
        self.options = [
            "-o", f"Dir::Etc::sourcelist={sources}", "-o", f"Dir::Etc::sourceparts={os.path.join(self.root, 'sources.list.d')}",
            "-o", f"Dir::Etc::preferences={os.path.join(self.root, 'preferences')}",
            "-o", f"Dir::Etc::preferencesparts={os.path.join(self.root, 'preferences.d')}",
            "-o", f"Dir::State::lists={lists}", "-o", f"Dir::State::status={status}",
            "-o", f"Dir::State::extended_states={os.path.join(self.root, 'extended_states')}",
            "-o", f"Dir::Cache={os.path.join(self.root, 'cache')}",
            *[option for arch in architectures for option in ("-o", f"APT::Architectures::={arch}")],
            "-o", "Acquire::Languages=none", "-o", "APT::Cache::AllVersions=1",
        ]
        self.stamp = os.path.join(self.root, "updated")
        # Lists fetched for other architectures are no lists for these.
        self.architectures = " ".join(architectures)
        self.remembering = threading.Lock()
        self.known = {}

    def update(self):
        """Fetches the suite's lists unless a recent fetch completed; a note
        when the fetch failed but earlier lists remain."""
        if self.stamped() and time.time() - os.path.getmtime(self.stamp) < LISTS_MAX_AGE_S:
            return None
        # A list that could not be fetched fails the update, so stale lists
        # are never stamped fresh; with lists from an earlier fetch the run
        # goes on from them, and says so.
        try:
            run(["apt-get", *self.options, "-qq", "--error-on=any", "update"])
        except subprocess.CalledProcessError as error:
            lists = os.path.join(self.root, "lists")
            if not self.stamped() or not any("_Packages" in name for name in os.listdir(lists)):
                raise
            return f"{self.suite}: lists not refreshed ({error.stderr.strip().splitlines()[-1:]}); using the cached ones"
        with open(self.stamp, "w") as stream:
            stream.write(self.architectures + "\n")
        return None

    def stamped(self):
        """Whether a fetch of these architectures' lists has completed."""
        try:
            with open(self.stamp) as stream:
                return stream.read().strip() == self.architectures
        except FileNotFoundError:
            return False

    def generation(self):
        """Names the lists as fetched: the archive's signed Release files
        change whenever what it serves may have changed."""
        digest = hashlib.sha256()
        lists = os.path.join(self.root, "lists")
        for name in sorted(os.listdir(lists)):
            if name.endswith("Release"):
                with open(os.path.join(lists, name), "rb") as stream:
                    digest.update(name.encode() + b"\0" + stream.read())
        return digest.hexdigest()

    def not_served(self):
        """What the registry refused for this generation of the lists, so that
        a warm cache never asks again; a new generation forgets it."""
        path = os.path.join(self.root, "not-served")
        try:
            with open(path) as stream:
                lines = stream.read().splitlines()
        except FileNotFoundError:
            return set()
        if not lines or lines[0] != f"generation {self.generation()}":
            return set()
        return set(lines[1:])

    def remember_not_served(self, names):
        path = os.path.join(self.root, "not-served")
        with open(path + ".part", "w") as stream:
            stream.write("".join(f"{line}\n" for line in [f"generation {self.generation()}", *sorted(names)]))
        os.rename(path + ".part", path)

    def learn(self, names):
        """Reads the stanzas of these (package, architecture) pairs at once: a
        query parses all of the suite's lists (apt's binary cache may be off,
        as in Docker images), the same for one package as for many. One
        that apt does not know is asked alone later, and fails alone."""
        try:
            text = run(["apt-cache", *self.options, "show", *[f"{package}:{arch}" for package, arch in names]])
        except subprocess.CalledProcessError:
            return
        learned = {}
        for stanza in parse_stanzas(text):
            learned.setdefault((stanza.get("Package"), stanza.get("Architecture")), []).append(stanza)
        self.known.update(learned)

    def stanzas(self, package, arch):
        """The control fields of every version apt knows, newest first."""
        if (package, arch) in self.known:
            return self.known[(package, arch)]
        return parse_stanzas(run(["apt-cache", *self.options, "show", f"{package}:{arch}"]))

    def download(self, package, arch, version, folder):
        """The fetched .deb; apt checks it against the lists' hashes."""
        run(["apt-get", *self.options, "-qq", "download", f"{package}:{arch}={version}"], cwd=folder)
        return next(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".deb"))


def parse_stanzas(text):
    """apt-cache show's stanzas, as dicts of their fields."""
    stanzas, key = [{}], None
    for line in text.splitlines():
        if line[:1] in (" ", "\t") and key:
            stanzas[-1][key] += " " + line.strip()
        elif ":" in line:
            key, value = line.split(":", 1)
            stanzas[-1][key] = value.strip()
        elif not line.strip() and stanzas[-1]:
            stanzas.append({})
    return [stanza for stanza in stanzas if stanza]


class NotServed(Exception):
    pass


def dependency(fields, prefix):
    """(name, version) of the first dependency whose name starts with prefix;
    the kernel's meta and image packages pin theirs exactly."""
    for alternative in fields.get("Depends", "").split(","):
        first = alternative.split("|")[0].strip()
        name = first.split("(")[0].strip().split(":")[0]
        if name.startswith(prefix):
            pinned = first.split("(", 1)[1].rstrip(")").split() if "(" in first else []
            return name, pinned[1] if len(pinned) == 2 and pinned[0] == "=" else fields["Version"]
    return None


def find_vmlinuz(unpacked):
    """/boot/vmlinuz-*, or, in the newest packages, /usr/lib/modules/VERSION/vmlinuz;
    vmlinux for the architectures whose kernel is an uncompressed ELF file (ppc64el)."""
    for image in ("vmlinuz", "vmlinux"):
        boot = os.path.join(unpacked, "boot")
        if os.path.isdir(boot):
            for name in sorted(os.listdir(boot)):
                if name.startswith(image + "-"):
                    return os.path.join(boot, name)
        modules = os.path.join(unpacked, "usr", "lib", "modules")
        if os.path.isdir(modules):
            for name in sorted(os.listdir(modules)):
                path = os.path.join(modules, name, image)
                if os.path.isfile(path):
                    return path
    return None


def fetch_file(apt, package, arch, version, find, folder, name, cache):
    """Downloads the package (or the linux-binary package it names), and moves
    the file that find picks from it into the folder last, under name, so that
    a folder without it is never taken for a whole one."""
    downloads = os.path.join(cache, "downloads")
    os.makedirs(downloads, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=downloads) as download:
        # apt's unprivileged fetcher writes here.
        os.chmod(download, 0o777)
        current = (package, version)
        for _ in range(2):
            try:
                deb = apt.download(current[0], arch, current[1], download)
            except subprocess.CalledProcessError as error:
                if "404" in error.stderr:
                    raise NotServed(f"{current[0]} {current[1]}") from error
                raise
            unpacked = os.path.join(download, "root")
            run(["dpkg-deb", "-x", deb, unpacked])
            found = find(unpacked)
            if found is not None:
                os.makedirs(folder, exist_ok=True)
                shutil.copy2(found, os.path.join(folder, name + ".part"))
                os.rename(os.path.join(folder, name + ".part"), os.path.join(folder, name))
                return
            # A kernel's image package may hold only metadata and name the binary.
            fields = next((f for f in apt.stanzas(current[0], arch) if f["Version"] == current[1]), {})
            current = dependency(fields, "linux-binary-")
            if current is None:
                break
            os.remove(deb)
            shutil.rmtree(unpacked)
    raise RuntimeError(f"{package} {version}: no {name} in the package nor in a linux-binary package it names")


def fetch_tool(apt, package, arch, member, cache):
    """(package, version, binary in the cache, []): the newest version of a
    static program that the suite publishes, kept alone, fetched once."""
    version = apt.stanzas(package, arch)[0]["Version"]
    folder = os.path.join(cache, "tools", f"{package}_{version}_{arch}")
    name = os.path.basename(member)
    path = os.path.join(folder, name)
    if not os.path.isfile(path):
        def find(unpacked):
            found = os.path.join(unpacked, member)
            return found if os.path.isfile(found) else None
        fetch_file(apt, package, arch, version, find, folder, name, cache)
    return package, version, path, []


def fetch_kernel(apt, meta, arch, cache):
    """(package, version, image in the cache, newer kernels that the registry
    lists but does not serve): the newest that the meta package has pointed to
    and that can be fetched, fetched once; None for the first three where the
    registry serves none of them."""
    refused = apt.not_served()
    not_served = []
    for fields in apt.stanzas(meta, arch):
        target = dependency(fields, "linux-image-")
        if target is None:
            continue
        package, version = target
        name = f"{package} {version} {arch}"
        if name in refused:
            not_served.append(name)
            continue
        folder = os.path.join(cache, "images", f"{package}_{version}_{arch}")
        vmlinuz = os.path.join(folder, "vmlinuz")
        if not os.path.isfile(vmlinuz):
            try:
                fetch_file(apt, package, arch, version, find_vmlinuz, folder, "vmlinuz", cache)
            except NotServed:
                not_served.append(name)
                with apt.remembering:
                    apt.remember_not_served(apt.not_served() | {name})
                continue
        return package, version, vmlinuz, not_served
    if not_served:
        # The registry's refusal, not the test's fault: the kernel is skipped,
        # and every boot says why.
        return None, None, None, not_served
    raise RuntimeError(f"{apt.suite}: no kernel image behind {meta}:{arch} can be fetched")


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


def build_initramfs(path, init, true, probes, policies=(), commands=None):
    """The init, /bin/true and the programs; a security module's boot also
    carries its policies (name, path) and the init's /commands."""
    def read(f):
        with open(f, "rb") as stream:
            return stream.read()

    entries = [(".", 0o040755, b""), ("dev", 0o040755, b""), ("proc", 0o040755, b""), ("bin", 0o040755, b""),
               ("probes", 0o040755, b""), ("init", 0o100755, read(init)), ("bin/true", 0o100755, read(true))]
    entries += [(f"probes/{name}", 0o100755, read(binary)) for name, binary in probes]
    if commands is not None:
        # The init mounts sysfs and securityfs, and selinuxfs below them.
        entries += [("sys", 0o040755, b""), ("policy", 0o040755, b""), ("commands", 0o100644, commands.encode())]
        entries += [(f"policy/{name}", 0o100644, read(binary)) for name, binary in policies]
    with open(path, "wb") as stream:
        stream.write(cpio_newc(entries))


def boot(machine, vmlinuz, initramfs, extra, limit):
    """Console lines of one boot, and why it ended: "done", "limit" or "exited"."""
    args = [machine.qemu, "-accel", "tcg", *machine.args, "-m", "512", "-smp", "1", "-display", "none",
            "-monitor", "none", "-serial", "stdio", "-no-reboot", "-kernel", vmlinuz, "-initrd", initramfs,
            "-append", f"console={machine.console} quiet loglevel=1 panic=-1 rdinit=/init {extra}".strip()]
    # Its own session and group, killed on every way out of here.
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        return read_console(process, limit)
    finally:
        try:
            os.killpg(process.pid, 9)
        except ProcessLookupError:
            pass
        process.wait()


def read_console(process, limit):
    lines = []
    ended = "limit"
    deadline = time.monotonic() + limit
    os.set_blocking(process.stdout.fileno(), False)
    pending = b""
    while time.monotonic() < deadline and ended == "limit":
        chunk = process.stdout.read()
        if chunk:
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for raw in complete:
                line = raw.decode(errors="replace").rstrip("\r")
                lines.append(line)
                if line == "@@done":
                    ended = "done"
        elif process.poll() is not None:
            ended = "exited"
        else:
            time.sleep(0.05)
    return lines, ended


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
    """What the init's set-up steps reported: {target: ok or failed-ERRNO}
    for the policies written, {path: text or None} for the files read."""
    writes, reads = {}, {}
    for line in lines:
        fields = line.split(" ")
        if fields[0] == "@@write" and len(fields) == 3:
            writes[fields[1]] = fields[2]
        elif fields[0] == "@@read" and len(fields) == 3:
            text = None
            if not fields[2].startswith("failed-"):
                text = "" if fields[2] == "-" else bytes.fromhex(fields[2]).decode(errors="replace")
            reads[fields[1]] = text.strip() if text is not None else None
    return writes, reads


def kernel_key(kernel):
    suite, meta, arch, _, extra = kernel
    return f"{meta}:{arch} from {suite}" + (f", {extra}" if extra else "")


def tool_key(tool):
    suite, package, arch, _ = tool
    return f"{package}:{arch} from {suite}"


def read_manifest(cache):
    """What the fetch step left: kernel -> (package, version, image, not served)."""
    manifest = {}
    try:
        with open(os.path.join(cache, "manifest")) as stream:
            for line in stream:
                key, package, version, image, not_served = line.rstrip("\n").split("\t")
                fetched = (package, version, os.path.join(cache, image)) if image != "-" else (None, None, None)
                manifest[key] = (*fetched, [name for name in not_served.split(",") if name])
    except FileNotFoundError:
        pass
    return manifest


def write_manifest(cache, entries):
    path = os.path.join(cache, "manifest")
    with open(path + ".part", "w") as stream:
        for key, (package, version, image, not_served) in entries.items():
            fields = [package, version, os.path.relpath(image, cache)] if image else ["-", "-", "-"]
            stream.write("\t".join([key, *fields, ",".join(not_served)]) + "\n")
    os.rename(path + ".part", path)


def check_kernel(index, kernel, fetched, options, work):
    """Boots and checks one kernel from the cache; returns its report lines
    and whether every case passed."""
    suite, meta, arch, abis, extra = kernel
    package, version, vmlinuz, not_served = fetched
    abis = [abi for abi in abis if abi in options.probes]
    # The machine's own ABI comes first: its init runs the others' programs.
    init_abi = machines.MACHINES[arch].abis[0]
    # Each probe, and the rules program of its ABI, under a name of its own.
    programs = [(abi, abi, options.probes[abi]) for abi in abis]
    programs += [(f"rules-{abi}", abi, options.rules[abi]) for abi in abis if abi in options.rules]
    initramfs = os.path.join(work, f"{index}.cpio")
    build_initramfs(initramfs, options.inits[init_abi], options.trues[init_abi],
                    [(name, path) for name, _, path in programs])
    report = [f"  listed, but not served by the registry: {name}" for name in not_served]
    started = time.monotonic()
    lines, ended = boot(machines.MACHINES[arch], vmlinuz, initramfs, extra, BOOT_LIMIT_S)
    took = time.monotonic() - started
    release, yama, scope_errors, cases = parse(lines)

    if ended != "done":
        why = f"the {BOOT_LIMIT_S} s limit passed" if ended == "limit" else "QEMU ended"
        report.append(f"  FAILED: the machine did not report ({why}); last console lines:")
        report += [f"    {line}" for line in lines[-20:]]
    if yama == "absent":
        report.append("  this kernel has no Yama: only the cases without a ptrace_scope ran")
        scopes = ["-"]
    elif yama == "present":
        scopes = SCOPES
    else:
        report.append(f"  FAILED: the machine could not tell whether it has Yama ({yama})")
        scopes = []
    report += [f"  FAILED to set {error}" for error in scope_errors]

    ran = passed = 0
    for scope in scopes:
        for user in USERS:
            for name, abi, _ in programs:
                if name == abi:
                    want = expected_verdict(scope, user)
                else:
                    # The guest's /bin/true is static and not position-
                    # independent: below 4 GiB, within a 32-bit tracer's reach.
                    want = expected_rules(scope, user, peek_beyond=False, abi=abi)
                got = cases.get((scope, user, name))
                ran += got is not None
                if got == want:
                    passed += 1
                else:
                    what = f"{abi} probe" if name == abi else f"{abi} rules program"
                    report.append(f"  DIFFERS: {what} as {user}, ptrace_scope {scope}")
                    report.append(f"    kernel gave: {describe(got)}")
                    report.append(f"    rules give:  {describe(want)}")
    cases_due = len(scopes) * len(USERS) * len(programs)
    ok = ended == "done" and bool(scopes) and not scope_errors and passed == ran == cases_due
    head = (f"{package} {version}: {passed}/{ran}"
            f" ({suite} {arch}{', ' + extra if extra else ''}, uname -r {release}, Yama {yama},"
            f" booted in {took:.1f} s)")
    return [head] + report, ok


def check_module_boot(index, kernel, module_boot, fetched, options, work):
    """Boots one kernel with a security module's policy and checks each of
    its cases, as check_kernel does the Yama ones."""
    suite, meta, arch, abis, _ = kernel
    package, version, vmlinuz, _ = fetched
    abis = [abi for abi in abis if abi in options.probes]
    init_abi = machines.MACHINES[arch].abis[0]
    programs = [("probe", abi, abi, options.probes[abi]) for abi in abis]
    programs += [("rules", abi, f"rules-{abi}", options.rules[abi]) for abi in abis if abi in options.rules]
    initramfs = os.path.join(work, f"{index}.cpio")
    build_initramfs(initramfs, options.inits[init_abi], options.trues[init_abi],
                    [(name, path) for _, _, name, path in programs], options.policies.items(),
                    security_modules.commands(module_boot, [name for _, _, name, _ in programs], USERS))
    started = time.monotonic()
    lines, ended = boot(machines.MACHINES[arch], vmlinuz, initramfs, module_boot.extra, BOOT_LIMIT_S)
    took = time.monotonic() - started
    release, _, _, cases = parse(lines)
    writes, reads = parse_setup(lines)
    report = []
    if ended != "done":
        why = f"the {BOOT_LIMIT_S} s limit passed" if ended == "limit" else "QEMU ended"
        report.append(f"  FAILED: the machine did not report ({why}); last console lines:")
        report += [f"    {line}" for line in lines[-20:]]
    setup, modules = security_modules.judge_setup(module_boot, writes, reads)
    report += setup
    landlock = modules is not None and "landlock" in modules
    if not landlock and any(case.module == "Landlock" for case in module_boot.cases):
        report.append(f"  this kernel has no Landlock (its modules: {reads.get(security_modules.LSM_LIST)}):"
                      " the init cannot make its domain")
    ran = passed = 0
    for case in module_boot.cases:
        for user in USERS:
            for kind, abi, name, _ in programs:
                if case.module == "Landlock" and not landlock:
                    want = no_landlock(release)
                else:
                    want = expected_under_module(kind, case.refused, abi)
                got = cases.get((case.label, user, name))
                ran += got is not None
                if got == want:
                    passed += 1
                else:
                    what = f"{abi} probe" if kind == "probe" else f"{abi} rules program"
                    report.append(f"  DIFFERS: {what} as {user}, {case.module}, {case.policy}")
                    report.append(f"    kernel gave: {describe(got)}")
                    report.append(f"    rules give:  {describe(want)} ({case.why})")
    total = len(module_boot.cases) * len(USERS) * len(programs)
    ok = ended == "done" and not setup and passed == ran == total
    head = (f"{package} {version}, {module_boot.name}: {passed}/{ran}"
            f" ({suite} {arch}, {module_boot.extra or 'default modules'}, uname -r {release},"
            f" modules {reads.get(security_modules.LSM_LIST)}, booted in {took:.1f} s)")
    return [head] + report, ok


def host_line():
    release = os.uname().release
    yama = "present" if os.path.exists("/proc/sys/kernel/yama/ptrace_scope") else "absent"
    return f"host: uname -r {release}, Yama {yama} (not compared: the host may itself be hardened)"


def failure_line(key, error):
    what = " ".join(error.cmd[:1] + error.cmd[-2:]) if isinstance(error, subprocess.CalledProcessError) else ""
    detail = (getattr(error, "stderr", "") or str(error)).strip()
    return f"{key}: FAILED: {what} {detail}"


def lock_cache(cache, mode):
    """One fetch at a time, from any tree or session, and no boot while one
    runs: boots share the cache with each other."""
    os.makedirs(cache, exist_ok=True)
    lock = open(os.path.join(cache, "lock"), "w")
    fcntl.flock(lock, mode)
    return lock


def fetch(options):
    """Resolves and fetches every kernel and tool, and names them in the manifest."""
    _lock = lock_cache(options.cache, fcntl.LOCK_EX)
    log(f"kernel cache: {options.cache}")
    archive, security = archive_uris()
    if archive is None:
        log("FAILED: this machine's apt configuration names no Debian archive (apt-get indextargets lists none)")
        return 1
    log(f"archive: {archive}, security archive: {security or 'none configured; no security updates are fetched'}")
    started = time.monotonic()
    apts = {suite: Apt(options.cache, suite, archive, security,
                       sorted(set(machines.architectures(suite)) | {arch for s, _, arch, _ in TOOLS if s == suite}))
            for suite in SUITES}

    def ready(suite):
        note = apts[suite].update()
        apts[suite].learn([(meta, arch) for s, meta, arch, _, _ in KERNELS if s == suite] +
                          [(package, arch) for s, package, arch, _ in TOOLS if s == suite])
        return note

    # One suite's lists are fetched and read once, before its kernels look at them.
    with concurrent.futures.ThreadPoolExecutor(len(apts)) as pool:
        for future in [pool.submit(ready, suite) for suite in apts]:
            note = future.result()
            if note:
                log(note)
    entries = read_manifest(options.cache)
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(len(KERNELS) + len(TOOLS)) as pool:
        futures = [pool.submit(fetch_kernel, apts[suite], meta, arch, options.cache)
                   for suite, meta, arch, _, _ in KERNELS]
        for kernel, future in zip(KERNELS, futures):
            key = kernel_key(kernel)
            try:
                entries[key] = future.result()
            except Exception as error:  # pylint: disable=broad-except; one kernel's fault is its own line
                entries.pop(key, None)
                failures += 1
                log(failure_line(key, error))
                continue
            package, version, _, not_served = entries[key]
            log(f"{key}: {package} {version}" if package else f"{key}: the registry serves none of its kernels, skipped")
            for name in not_served:
                log(f"  listed, but not served: {name}")
        futures = [pool.submit(fetch_tool, apts[suite], package, arch, member, options.cache)
                   for suite, package, arch, member in TOOLS]
        for tool, future in zip(TOOLS, futures):
            key = tool_key(tool)
            try:
                entries[key] = future.result()
                log(f"{key}: {entries[key][1]}")
            except Exception as error:  # pylint: disable=broad-except; one tool's fault is its own line
                entries.pop(key, None)
                failures += 1
                log(failure_line(key, error))
    keys = [kernel_key(k) for k in KERNELS] + [tool_key(t) for t in TOOLS]
    write_manifest(options.cache, {key: entries[key] for key in keys if key in entries})
    log(f"{len(KERNELS)} kernels and {len(TOOLS)} tools, {failures} could not be fetched,"
        f" {time.monotonic() - started:.1f} s")
    return 1 if failures else 0


def boot_all(options):
    """Boots every kernel that the manifest names and that runs a probe of this build."""
    global ERROR_TEXT
    ERROR_TEXT = options.error_text
    expected_texts(options.texts)
    RULES.extend(rules_table.read_table(options.rules_table))
    options.probes = dict(p.split("=", 1) for p in options.probe)
    options.inits = dict(p.split("=", 1) for p in options.init)
    options.trues = dict(p.split("=", 1) for p in options.true)
    options.rules = dict(p.split("=", 1) for p in options.rules or [])
    _lock = lock_cache(options.cache, fcntl.LOCK_SH)
    log(f"kernel cache: {options.cache}")
    log(host_line())
    manifest = read_manifest(options.cache)
    # A machine boots only with its own init, and only for the probes it runs.
    kernels = [k for k in KERNELS if k[3][0] in options.inits and any(abi in options.probes for abi in k[3])]
    left_out = [arch for arch in machines.MACHINES if not any(k[2] == arch for k in kernels)]
    if left_out:
        log(f"not booted, for want of their programs in this build: the {', '.join(left_out)} machines")
    jobs = []
    options.failed_setup = False
    if options.cases in ("all", "yama"):
        jobs += [(kernel_key(kernel), kernel, None) for kernel in kernels]
    if options.cases in ("all", "modules"):
        jobs += module_jobs(kernels, options)
    started = time.monotonic()
    workers = len(os.sched_getaffinity(0))
    failures = skipped = 0
    with tempfile.TemporaryDirectory() as work, concurrent.futures.ThreadPoolExecutor(workers) as pool:
        if any(module_boot for _, _, module_boot in jobs):
            options.policies = security_modules.compile_policies(work)

        def submit(index, job):
            key, kernel, module_boot = job
            fetched = manifest.get(key)
            if not fetched or not fetched[0]:
                return None
            if module_boot is None:
                return pool.submit(check_kernel, index, kernel, fetched, options, work)
            return pool.submit(check_module_boot, index, kernel, module_boot, fetched, options, work)

        futures = [submit(index, job) for index, job in enumerate(jobs)]
        for (key, kernel, module_boot), future in zip(jobs, futures):
            fetched = manifest.get(key)
            if fetched and not fetched[0]:
                if module_boot:
                    continue  # said once, for its Yama cases
                report = [f"{key}: SKIPPED: the registry lists these but serves none of them"]
                report += [f"  {name}" for name in fetched[3]]
                ok = True
                skipped += 1
            elif future is None:
                report, ok = [f"{key}: FAILED: not in the cache (the fetch step did not fetch it)"], False
            else:
                try:
                    report, ok = future.result()
                except Exception as error:  # pylint: disable=broad-except; one kernel's fault is its own line
                    report, ok = [failure_line(key, error)], False
            failures += not ok
            for line in report:
                log(line)
    log(f"{len(jobs)} boots of {len(kernels)} kernels, {failures} failed, {skipped} skipped, {workers} at a time,"
        f" {time.monotonic() - started:.1f} s")
    return 1 if failures or options.failed_setup else 0


def module_jobs(kernels, options):
    """A boot per security module's policy on each kernel that runs those
    cases, or one line saying why none runs."""
    missing = security_modules.missing_tools()
    if missing:
        # Under CI a left-out part is a failure, as the environments test's rows are.
        options.failed_setup = os.environ.get("CI", "") not in ("", "0", "false")
        log(f"{'FAILED: ' if options.failed_setup else ''}not booted with the security modules' policies,"
            f" for want of Debian's {', '.join(missing)} (their compilers)")
        return []
    log("the security modules' cases, on each kernel that boots with their policies:")
    for line in security_modules.describe_cases():
        log(line)
    chosen = [kernel for kernel in kernels if (kernel[0], kernel[1], kernel[2]) in security_modules.KERNELS
              and not kernel[4]]
    return [(kernel_key(kernel), kernel, module_boot) for module_boot in security_modules.BOOTS for kernel in chosen]


def main():
    parser = argparse.ArgumentParser()
    steps = parser.add_subparsers(dest="step", required=True)
    fetching = steps.add_parser("fetch", help="fetch the kernels into the cache")
    fetching.add_argument("--cache", required=True)
    booting = steps.add_parser("boot", help="boot the cached kernels with the probes")
    booting.add_argument("--cache", required=True)
    booting.add_argument("--probe", action="append", required=True, help="ABI=PATH")
    booting.add_argument("--init", action="append", required=True, help="ABI=PATH")
    booting.add_argument("--true", action="append", required=True, help="ABI=PATH")
    booting.add_argument("--texts", required=True, help="the tests' expected texts, as a Python file")
    booting.add_argument("--rules", action="append", help="ABI=PATH of the rules program")
    booting.add_argument("--rules-table", required=True, help="the rules program's expected answers")
    booting.add_argument("--error-text", required=True, help="prints the programs' C library's error descriptions")
    booting.add_argument("--cases", choices=["all", "yama", "modules"], default="all",
                         help="Yama's cases on every kernel, the security modules' on theirs, or both")
    options = parser.parse_args()
    return fetch(options) if options.step == "fetch" else boot_all(options)


if __name__ == "__main__":
    sys.exit(main())

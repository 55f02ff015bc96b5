#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Boots Debian's kernels under QEMU with an initramfs of the static probes and
checks every probe's verdict there, as root and as an unprivileged user under
each Yama ptrace_scope, against what the kernel's rules say it must be.

Kernels are resolved and fetched through a private apt configuration kept in
the cache folder, one per Debian suite: the host's sources, package lists,
architectures and /boot are never touched. Only the kernel images are kept.
"""
import argparse
import concurrent.futures
import errno
import fcntl
import os
import runpy
import shutil
import subprocess
import sys
import tempfile
import time

# Suites and whether Debian publishes security updates for them.
SUITES = {"bullseye": True, "bookworm": True, "trixie": True, "sid": False}

# (suite, meta package, architecture, probes it runs, extra kernel arguments)
KERNELS = [
    ("bullseye", "linux-image-amd64", "amd64", ["x86_64", "i386"], ""),
    ("bookworm", "linux-image-amd64", "amd64", ["x86_64", "i386"], ""),
    ("trixie", "linux-image-amd64", "amd64", ["x86_64", "i386"], ""),
    ("sid", "linux-image-amd64", "amd64", ["x86_64", "i386"], ""),
    ("bullseye", "linux-image-686", "i386", ["i386"], ""),
    ("bullseye", "linux-image-686-pae", "i386", ["i386"], ""),
    ("bookworm", "linux-image-686", "i386", ["i386"], ""),
    ("bookworm", "linux-image-686-pae", "i386", ["i386"], ""),
    ("bookworm", "linux-image-rt-amd64", "amd64", ["x86_64", "i386"], ""),
    # Every Debian kernel has Yama; leaving it out of the security modules
    # gives the kernel that some users run without it.
    ("bookworm", "linux-image-amd64", "amd64", ["x86_64", "i386"], "lsm=capability"),
]
QEMU = {"amd64": "qemu-system-x86_64", "i386": "qemu-system-i386"}
BOOT_LIMIT_S = 90  # one boot under software emulation, however loaded the machine
LISTS_MAX_AGE_S = 24 * 3600  # package lists older than this are fetched again

SCOPES = ["0", "1", "2", "3"]  # in this order: 3 cannot be lowered again
USERS = ["root", "nobody"]


def log(text):
    print(text, flush=True)


def run(args, **kwargs):
    return subprocess.run(args, check=True, text=True, capture_output=True, **kwargs).stdout


def perror_line(step, number):
    # The static probes carry the host's C library, whose descriptions these are.
    return f"{step}: {os.strerror(number)}\n"


def expected_texts(path):
    """The verdicts that the rules name, from the tests' one file of texts."""
    global REFUSED, TRACEME_DENIED
    texts = runpy.run_path(path)
    progress = f"{texts['WAITING']}\n{texts['TRACING']}\n"
    REFUSED = ("exited-1", progress, perror_line(texts["MAIN_REFUSED"], errno.ESRCH))
    TRACEME_DENIED = ("exited-1", progress, perror_line(texts["TRACEME_FAILED"], errno.EPERM) +
                      perror_line(texts["TRACER_REFUSED"], errno.ESRCH))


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


def expected_verdict(scope, user):
    """Yama's rules for PTRACE_TRACEME: scope 3 denies it to everyone, scope 2
    to a parent without CAP_SYS_PTRACE. Otherwise the child is traced and
    Linux refuses the main thread. "-" is a kernel without Yama."""
    if scope == "3" or (scope == "2" and user != "root"):
        return TRACEME_DENIED
    return REFUSED


def describe(verdict):
    if verdict is None:
        return "no result"
    status, out, err = verdict
    return f"{status}, stdout {out!r}, stderr {err!r}"


class Apt:
    """apt-get and apt-cache over one suite's private configuration and state."""

    def __init__(self, cache, suite, archive, security):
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
            "-o", "APT::Architectures::=amd64", "-o", "APT::Architectures::=i386",
            "-o", "Acquire::Languages=none", "-o", "APT::Cache::AllVersions=1",
        ]
        self.stamp = os.path.join(self.root, "updated")

    def update(self):
        """Fetches the suite's lists unless a recent fetch completed; a note
        when the fetch failed but earlier lists remain."""
        if os.path.exists(self.stamp) and time.time() - os.path.getmtime(self.stamp) < LISTS_MAX_AGE_S:
            return None
        # A list that could not be fetched fails the update, so stale lists
        # are never stamped fresh; with lists from an earlier fetch the run
        # goes on from them, and says so.
        try:
            run(["apt-get", *self.options, "-qq", "--error-on=any", "update"])
        except subprocess.CalledProcessError as error:
            lists = os.path.join(self.root, "lists")
            if not any(name.endswith("_Packages") for name in os.listdir(lists)):
                raise
            return f"{self.suite}: lists not refreshed ({error.stderr.strip().splitlines()[-1:]}); using the cached ones"
        open(self.stamp, "w").close()
        return None

    def stanzas(self, package, arch):
        """The control fields of every version apt knows, newest first."""
        text = run(["apt-cache", *self.options, "show", f"{package}:{arch}"])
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

    def download(self, package, arch, version, folder):
        """The fetched .deb; apt checks it against the lists' hashes."""
        run(["apt-get", *self.options, "-qq", "download", f"{package}:{arch}={version}"], cwd=folder)
        return next(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".deb"))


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
    """/boot/vmlinuz-*, or, in the newest packages, /usr/lib/modules/VERSION/vmlinuz."""
    boot = os.path.join(unpacked, "boot")
    if os.path.isdir(boot):
        for name in sorted(os.listdir(boot)):
            if name.startswith("vmlinuz-"):
                return os.path.join(boot, name)
    modules = os.path.join(unpacked, "usr", "lib", "modules")
    if os.path.isdir(modules):
        for name in sorted(os.listdir(modules)):
            path = os.path.join(modules, name, "vmlinuz")
            if os.path.isfile(path):
                return path
    return None


def fetch_image(apt, package, arch, version, folder, cache):
    """Downloads the package (or the linux-binary package it names), and moves
    its image into the folder last, so that a folder without it is never
    taken for a whole one."""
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
            image = find_vmlinuz(unpacked)
            if image is not None:
                os.makedirs(folder, exist_ok=True)
                shutil.copyfile(image, os.path.join(folder, "vmlinuz.part"))
                os.rename(os.path.join(folder, "vmlinuz.part"), os.path.join(folder, "vmlinuz"))
                return
            # The image package may hold only metadata and name the binary.
            fields = next((f for f in apt.stanzas(current[0], arch) if f["Version"] == current[1]), {})
            current = dependency(fields, "linux-binary-")
            if current is None:
                break
            os.remove(deb)
            shutil.rmtree(unpacked)
    raise RuntimeError(f"{package} {version}: no vmlinuz in the package nor in a linux-binary package it names")


def fetch_kernel(apt, meta, arch, cache):
    """(package, version, image in the cache, newer kernels that the registry
    lists but does not serve): the newest that the meta package has pointed to
    and that can be fetched, fetched once."""
    not_served = []
    for fields in apt.stanzas(meta, arch):
        target = dependency(fields, "linux-image-")
        if target is None:
            continue
        package, version = target
        folder = os.path.join(cache, "images", f"{package}_{version}_{arch}")
        vmlinuz = os.path.join(folder, "vmlinuz")
        if not os.path.isfile(vmlinuz):
            try:
                fetch_image(apt, package, arch, version, folder, cache)
            except NotServed as missing:
                not_served.append(str(missing))
                continue
        return package, version, vmlinuz, not_served
    raise RuntimeError(f"{apt.suite}: no kernel image behind {meta}:{arch} can be fetched ({not_served})")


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


def build_initramfs(path, init, true, probes):
    def read(f):
        with open(f, "rb") as stream:
            return stream.read()

    entries = [(".", 0o040755, b""), ("dev", 0o040755, b""), ("proc", 0o040755, b""), ("bin", 0o040755, b""),
               ("probes", 0o040755, b""), ("init", 0o100755, read(init)), ("bin/true", 0o100755, read(true))]
    entries += [(f"probes/{name}", 0o100755, read(binary)) for name, binary in probes]
    with open(path, "wb") as stream:
        stream.write(cpio_newc(entries))


def boot(qemu, vmlinuz, initramfs, extra, limit):
    """Console lines of one boot, and why it ended: "done", "limit" or "exited"."""
    args = [qemu, "-accel", "tcg", "-cpu", "max", "-m", "512", "-smp", "1", "-display", "none",
            "-monitor", "none", "-serial", "stdio", "-no-reboot", "-kernel", vmlinuz, "-initrd", initramfs,
            "-append", f"console=ttyS0 quiet loglevel=1 panic=-1 rdinit=/init {extra}".strip()]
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


def check_kernel(index, kernel, apt, options, work):
    """Fetches, boots and checks one kernel; returns its report lines and
    whether every case passed."""
    suite, meta, arch, abis, extra = kernel
    package, version, vmlinuz, not_served = fetch_kernel(apt, meta, arch, options.cache)
    # A 32-bit kernel runs only the 32-bit init; a 64-bit one runs both probes.
    init_abi = "x86_64" if arch == "amd64" else "i386"
    initramfs = os.path.join(work, f"{index}.cpio")
    build_initramfs(initramfs, options.inits[init_abi], options.trues[init_abi],
                    [(abi, options.probes[abi]) for abi in abis])
    report = [f"  listed, but not served by the registry: {name}" for name in not_served]
    started = time.monotonic()
    lines, ended = boot(QEMU[arch], vmlinuz, initramfs, extra, BOOT_LIMIT_S)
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
            for abi in abis:
                want = expected_verdict(scope, user)
                got = cases.get((scope, user, abi))
                ran += got is not None
                if got == want:
                    passed += 1
                else:
                    report.append(f"  DIFFERS: {abi} probe as {user}, ptrace_scope {scope}")
                    report.append(f"    kernel gave: {describe(got)}")
                    report.append(f"    rules give:  {describe(want)}")
    cases_due = len(scopes) * len(USERS) * len(abis)
    ok = ended == "done" and bool(scopes) and not scope_errors and passed == ran == cases_due
    head = (f"{package} {version}: {passed}/{ran}"
            f" ({suite} {arch}{', ' + extra if extra else ''}, uname -r {release}, Yama {yama},"
            f" booted in {took:.1f} s)")
    return [head] + report, ok


def host_line():
    release = os.uname().release
    yama = "present" if os.path.exists("/proc/sys/kernel/yama/ptrace_scope") else "absent"
    return f"host: uname -r {release}, Yama {yama} (not compared: the host may itself be hardened)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cache", required=True)
    parser.add_argument("--probe", action="append", required=True, help="ABI=PATH")
    parser.add_argument("--init", action="append", required=True, help="ABI=PATH")
    parser.add_argument("--true", action="append", required=True, help="ABI=PATH")
    parser.add_argument("--texts", required=True, help="the tests' expected texts, as a Python file")
    options = parser.parse_args()
    expected_texts(options.texts)
    options.probes = dict(p.split("=", 1) for p in options.probe)
    options.inits = dict(p.split("=", 1) for p in options.init)
    options.trues = dict(p.split("=", 1) for p in options.true)
    os.makedirs(options.cache, exist_ok=True)
    # One run at a time uses the cache, from any tree or session.
    lock = open(os.path.join(options.cache, "lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    log(f"kernel cache: {options.cache}")
    log(host_line())

    archive, security = archive_uris()
    if archive is None:
        log("FAILED: this machine's apt configuration names no Debian archive (apt-get indextargets lists none)")
        return 1
    log(f"archive: {archive}, security archive: {security or 'none configured; no security updates are fetched'}")
    started = time.monotonic()
    apts = {suite: Apt(options.cache, suite, archive, security) for suite in SUITES}
    # One suite's lists are fetched once, before its kernels look at them.
    with concurrent.futures.ThreadPoolExecutor(len(apts)) as pool:
        for future in [pool.submit(apt.update) for apt in apts.values()]:
            note = future.result()
            if note:
                log(note)
    workers = len(os.sched_getaffinity(0))
    failures = 0
    with tempfile.TemporaryDirectory() as work, concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = [pool.submit(check_kernel, index, kernel, apts[kernel[0]], options, work)
                   for index, kernel in enumerate(KERNELS)]
        for kernel, future in zip(KERNELS, futures):
            try:
                report, ok = future.result()
            except Exception as error:  # pylint: disable=broad-except; one kernel's fault is its own line
                what = " ".join(error.cmd[:1] + error.cmd[-2:]) if isinstance(error, subprocess.CalledProcessError) else ""
                detail = (getattr(error, "stderr", "") or str(error)).strip()
                report, ok = [f"{kernel[1]}:{kernel[2]} from {kernel[0]}: FAILED: {what} {detail}"], False
            failures += not ok
            for line in report:
                log(line)
    log(f"{len(KERNELS)} kernels, {failures} failed, {workers} at a time, {time.monotonic() - started:.1f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

# SPDX-License-Identifier: MIT
"""The kernels test's fetch step: resolves each kernel through its suite's
meta package and fetches it into the cache, through a private apt
configuration per Debian suite kept in the cache folder (the host's sources,
package lists, architectures and /boot are never touched), and names what it
fetched in the cache's manifest, which the boot step reads. Only the kernel
images, and the environments test's newer tools, are kept."""
import concurrent.futures
import fcntl
import hashlib
import os
import shutil
import subprocess
import tempfile
import threading
import time

import machines

# Suites and whether Debian publishes security updates for them.
SUITES = {"bullseye": True, "bookworm": True, "trixie": True, "sid": False}
# (suite, meta package, architecture, probes it runs, extra kernel arguments)
KERNELS = machines.kernels()
# (suite, package, architecture, its file kept): programs newer than the
# host's suite has, for the environments test.
TOOLS = [("sid", "runsc", "amd64", "usr/bin/runsc")]
LISTS_MAX_AGE_S = 24 * 3600  # package lists older than this are fetched again


def log(text):
    print(text, flush=True)


def run(args, **kwargs):
    return subprocess.run(args, check=True, text=True, capture_output=True, **kwargs).stdout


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


def suite_architectures(suite):
    return sorted(set(machines.architectures(suite)) | {arch for s, _, arch, _ in TOOLS if s == suite})


def up_to_date(cache):
    """Whether the cache holds everything, from lists that need no fetching
    again: every kernel and tool named in a manifest written after the last
    fetch of each suite's lists, and each of its files there."""
    manifest_path = os.path.join(cache, "manifest")
    manifest = read_manifest(cache)
    keys = [kernel_key(k) for k in KERNELS] + [tool_key(t) for t in TOOLS]
    if not os.path.isfile(manifest_path) or any(key not in manifest for key in keys):
        return False
    if any(entry[2] is not None and not os.path.isfile(entry[2]) for entry in manifest.values()):
        return False
    written = os.path.getmtime(manifest_path)
    for suite in SUITES:
        stamp = os.path.join(cache, "apt", suite, "updated")
        try:
            with open(stamp) as stream:
                stamped = stream.read().strip() == " ".join(suite_architectures(suite))
            fetched = os.path.getmtime(stamp)
        except FileNotFoundError:
            return False
        if not stamped or time.time() - fetched >= LISTS_MAX_AGE_S or fetched > written:
            return False
    return True


def fetch(options):
    """Resolves and fetches every kernel and tool, and names them in the
    manifest; where the cache is up to date, only says so. The lock is taken
    shared to look, so that another run's boots, which hold it shared, are
    not waited for; exclusive only to fetch."""
    with lock_cache(options.cache, fcntl.LOCK_SH):
        if up_to_date(options.cache):
            log(f"kernel cache: {options.cache}: up to date, nothing to fetch")
            return 0
    _lock = lock_cache(options.cache, fcntl.LOCK_EX)
    log(f"kernel cache: {options.cache}")
    archive, security = archive_uris()
    if archive is None:
        log("FAILED: this machine's apt configuration names no Debian archive (apt-get indextargets lists none)")
        return 1
    log(f"archive: {archive}, security archive: {security or 'none configured; no security updates are fetched'}")
    started = time.monotonic()
    apts = {suite: Apt(options.cache, suite, archive, security, suite_architectures(suite)) for suite in SUITES}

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

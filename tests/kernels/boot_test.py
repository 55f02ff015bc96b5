#!/usr/bin/env python3
"""Boots Debian's kernels under QEMU with an initramfs of the static probes and
checks that each kernel gives every probe exactly the verdict the host gives.

Kernels are fetched with apt-get download, unpacked with dpkg-deb, and kept in
the cache folder; nothing is installed into the host's /boot.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

# (meta package, architecture, QEMU binary, probes it runs)
KERNELS = [
    ("linux-image-amd64", "amd64", "qemu-system-x86_64", ["x86_64", "i386"]),
    ("linux-image-686-pae", "i386", "qemu-system-i386", ["i386"]),
    ("linux-image-rt-amd64", "amd64", "qemu-system-x86_64", ["x86_64", "i386"]),
]
BOOT_LIMIT_S = 90  # hard limit on one boot under software emulation
KVM_TRIAL_S = 15   # the bounded trial of hardware virtualisation


def log(text):
    print(text, flush=True)


def run(args, **kwargs):
    return subprocess.run(args, check=True, text=True, capture_output=True, **kwargs).stdout


SKIP = 77  # ctest's SKIP_RETURN_CODE for this test


def ensure_i386_architecture():
    if "i386" not in run(["dpkg", "--print-foreign-architectures"]).split():
        if os.geteuid() != 0:
            log("SKIPPED: the 32-bit kernel needs apt's i386 architecture, which only root can add "
                "(dpkg --add-architecture i386 && apt-get update)")
            if os.environ.get("CI") == "true":
                sys.exit(1)
            sys.exit(SKIP)
        log("adding the i386 architecture to apt for the 32-bit kernel")
        run(["dpkg", "--add-architecture", "i386"])
        run(["apt-get", "update", "-qq"])


def kernel_package(meta, arch):
    """The versioned image package that the meta package currently points to."""
    apt_name = meta if arch == "amd64" else f"{meta}:{arch}"
    for line in run(["apt-cache", "depends", apt_name]).splitlines():
        line = line.strip()
        if line.startswith("Depends:") and "linux-image-" in line:
            return line.split()[1].split(":")[0]
    raise RuntimeError(f"no kernel image behind {apt_name}")


def fetch_kernel(package, arch, cache):
    """The package's vmlinuz in the cache, fetched and unpacked once, and its version."""
    folder = os.path.join(cache, f"{package}_{arch}")
    vmlinuz = os.path.join(folder, "vmlinuz")
    version_file = os.path.join(folder, "version")
    if os.path.exists(vmlinuz) and os.path.exists(version_file):
        with open(version_file) as stream:
            return vmlinuz, stream.read().strip()
    os.makedirs(folder, exist_ok=True)
    apt_name = package if arch == "amd64" else f"{package}:{arch}"
    with tempfile.TemporaryDirectory(dir=cache) as download:
        os.chmod(download, 0o755)  # apt's unprivileged fetcher writes here
        run(["apt-get", "download", "-qq", apt_name], cwd=download)
        deb = next(os.path.join(download, f) for f in os.listdir(download) if f.endswith(".deb"))
        unpacked = os.path.join(download, "root")
        run(["dpkg-deb", "-x", deb, unpacked])
        version = run(["dpkg-deb", "-f", deb, "Version"]).strip()
        boot = os.path.join(unpacked, "boot")
        image = next(f for f in os.listdir(boot) if f.startswith("vmlinuz-"))
        shutil.copyfile(os.path.join(boot, image), vmlinuz + ".part")
        os.rename(vmlinuz + ".part", vmlinuz)
        with open(version_file, "w") as stream:
            stream.write(version + "\n")
    return vmlinuz, version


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

    entries = [("dev", 0o040755, b""), ("bin", 0o040755, b""), ("probes", 0o040755, b""),
               ("init", 0o100755, read(init)), ("bin/true", 0o100755, read(true))]
    entries += [(f"probes/{name}", 0o100755, read(binary)) for name, binary in probes]
    with open(path, "wb") as stream:
        stream.write(cpio_newc(entries))


def boot(qemu, vmlinuz, initramfs, accel, limit):
    """Console lines of one boot, and why it ended: "done", "limit" or "exited"."""
    args = [qemu, "-accel", accel, "-m", "512", "-smp", "1", "-display", "none", "-monitor", "none",
            "-serial", "stdio", "-no-reboot", "-kernel", vmlinuz, "-initrd", initramfs,
            "-append", "console=ttyS0 quiet loglevel=1 panic=-1 rdinit=/init"]
    if accel == "tcg":
        args[1:1] = ["-cpu", "max"]
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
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
    process.kill()
    process.wait()
    return lines, ended


def parse(lines):
    release, verdicts = None, {}
    for line in lines:
        fields = line.split(" ")
        if fields[0] == "@@kernel" and len(fields) == 3:
            release = fields[1]
        elif fields[0] == "@@probe" and len(fields) == 5:
            decode = lambda h: "" if h == "-" else bytes.fromhex(h).decode()
            verdicts[fields[1]] = (fields[2], decode(fields[3]), decode(fields[4]))
    return release, verdicts


def host_verdict(binary):
    result = subprocess.run([binary], capture_output=True, text=True, timeout=30)
    status = f"exited-{result.returncode}" if result.returncode >= 0 else f"signal-{-result.returncode}"
    return status, result.stdout, result.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cache", required=True)
    parser.add_argument("--probe", action="append", required=True, help="ABI=PATH")
    parser.add_argument("--init", action="append", required=True, help="ABI=PATH")
    parser.add_argument("--true", action="append", required=True, help="ABI=PATH")
    options = parser.parse_args()
    probes = dict(p.split("=", 1) for p in options.probe)
    inits = dict(p.split("=", 1) for p in options.init)
    trues = dict(p.split("=", 1) for p in options.true)
    os.makedirs(options.cache, exist_ok=True)
    log(f"kernel cache: {options.cache}")

    expected = {abi: host_verdict(path) for abi, path in probes.items()}
    ensure_i386_architecture()
    accel = None
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for meta, arch, qemu, abis in KERNELS:
            package = kernel_package(meta, arch)
            vmlinuz, version = fetch_kernel(package, arch, options.cache)
            # A 32-bit kernel runs only the 32-bit init; a 64-bit one runs both probes.
            init_abi = "x86_64" if arch == "amd64" else "i386"
            initramfs = os.path.join(work, f"{package}.cpio")
            build_initramfs(initramfs, inits[init_abi], trues[init_abi], [(abi, probes[abi]) for abi in abis])

            if accel is None:
                accel = "tcg"
                if os.access("/dev/kvm", os.R_OK | os.W_OK):
                    _, kvm_ended = boot(qemu, vmlinuz, initramfs, "kvm", KVM_TRIAL_S)
                    accel = "kvm" if kvm_ended == "done" else "tcg"
                    log(f"KVM trial ({KVM_TRIAL_S} s): {'booted' if accel == 'kvm' else 'did not report'}; "
                        f"using {accel}")

            started = time.monotonic()
            lines, ended = boot(qemu, vmlinuz, initramfs, accel, BOOT_LIMIT_S)
            release, verdicts = parse(lines)
            log(f"{package} {version} ({arch}): uname -r {release}, booted under {accel} "
                f"in {time.monotonic() - started:.1f} s")
            if ended != "done":
                failures += 1
                why = f"the {BOOT_LIMIT_S} s limit passed" if ended == "limit" else "QEMU ended"
                log(f"  FAILED: the machine did not report ({why}); last console lines:")
                for line in lines[-20:]:
                    log(f"    {line}")
                continue
            for abi in abis:
                got = verdicts.get(abi)
                ok = got == expected[abi]
                failures += not ok
                log(f"  {abi} probe: {'same as host' if ok else 'DIFFERS'}: {got}")
                if not ok:
                    log(f"    host gives: {expected[abi]}")
    log(f"{len(KERNELS)} kernels, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

# SPDX-License-Identifier: MIT
"""The machines that the kernels test boots: one per Debian architecture, with
the emulator and firmware that Debian packages for it, its console, the ABIs
of the programs that it runs (its init's first) and its kernels per suite."""
import collections

# append: kernel arguments that the machine boots with, after the console's.
Machine = collections.namedtuple("Machine", "qemu args console abis kernels append", defaults=("",))

FIRMWARE = "/usr/share/qemu"

# kernels: suite -> the meta packages that name them, each with the kernel
# arguments it boots with after a space, if any.
# An x86 kernel counts the timer's ticks early in its boot, and panics
# ("IO-APIC + timer doesn't work!") where none came: as they do not when a
# busy host leaves the emulator no processor for a while.
X86_APPEND = "no_timer_check"

MACHINES = {
    "amd64": Machine(
        "qemu-system-x86_64", ["-cpu", "max"], "ttyS0", ["x86_64", "i386"],
        {"bullseye": ["linux-image-amd64"],
         "bookworm": ["linux-image-amd64", "linux-image-rt-amd64",
                      # Every Debian kernel has Yama; leaving it out of the
                      # security modules gives the kernel that some users
                      # run without it.
                      "linux-image-amd64 lsm=capability"],
         "trixie": ["linux-image-amd64"], "sid": ["linux-image-amd64"]}, X86_APPEND),
    # Debian publishes no 32-bit x86 kernel after bookworm.
    "i386": Machine(
        "qemu-system-i386", ["-cpu", "max"], "ttyS0", ["i386"],
        {"bullseye": ["linux-image-686", "linux-image-686-pae"],
         "bookworm": ["linux-image-686", "linux-image-686-pae"]}, X86_APPEND),
    # Pointer authentication with QEMU's own algorithm: the architected one
    # costs three times the boot under emulation.
    "arm64": Machine(
        "qemu-system-aarch64", ["-M", "virt", "-cpu", "max,pauth-impdef=on"], "ttyAMA0", ["arm64", "armhf"],
        {"bookworm": ["linux-image-arm64"], "trixie": ["linux-image-arm64"], "sid": ["linux-image-arm64"]}),
    # A Cortex-A15 has LPAE, which the armmp-lpae kernels need; the armmp ones
    # run there as well. Without highmem no device lies above 4 GiB, out of
    # reach of a kernel without LPAE.
    "armhf": Machine(
        "qemu-system-arm", ["-M", "virt,highmem=off", "-cpu", "cortex-a15"], "ttyAMA0", ["armhf"],
        {suite: ["linux-image-armmp", "linux-image-armmp-lpae"] for suite in ("bookworm", "trixie", "sid")}),
    # Debian's riscv64 port is a release architecture from trixie on.
    "riscv64": Machine(
        "qemu-system-riscv64", ["-M", "virt", "-cpu", "rv64", "-bios", f"{FIRMWARE}/opensbi-riscv64-generic-fw_dynamic.bin"],
        "ttyS0", ["riscv64"],
        {"trixie": ["linux-image-riscv64"], "sid": ["linux-image-riscv64"]}),
    # Without the Spectre mitigations that the emulator does not have: the
    # machine's defaults ask for them and warn on every boot.
    "ppc64el": Machine(
        "qemu-system-ppc64", ["-M", "pseries,cap-cfpc=broken,cap-sbbc=broken,cap-ibs=broken,cap-ccf-assist=off",
                              "-cpu", "power9", "-bios", f"{FIRMWARE}/slof.bin"], "hvc0", ["ppc64el"],
        {suite: ["linux-image-powerpc64le"] for suite in ("bookworm", "trixie", "sid")}),
    "s390x": Machine(
        "qemu-system-s390x", ["-M", "s390-ccw-virtio", "-cpu", "max", "-bios", f"{FIRMWARE}/s390-ccw.img"],
        "ttysclp0", ["s390x"],
        {suite: ["linux-image-s390x"] for suite in ("bookworm", "trixie", "sid")}),
}

SUITE_ORDER = ["bullseye", "bookworm", "trixie", "sid"]

# The programs' ABIs are named as the build names them: the x86 ones by the
# processor, the cross-built ones by their Debian architecture.
ABI_ARCH = {"x86_64": "amd64", "i386": "i386"}


def abi_arch(abi):
    """The Debian architecture whose rules a program of this ABI follows,
    on its own kernel or a 64-bit one's compat layer alike."""
    return ABI_ARCH.get(abi, abi)


def kernels():
    """(suite, meta package, architecture, ABIs it runs, extra kernel
    arguments) for every kernel, by architecture, then by suite."""
    table = []
    for arch, machine in MACHINES.items():
        for suite in SUITE_ORDER:
            for entry in machine.kernels.get(suite, []):
                meta, _, extra = entry.partition(" ")
                table.append((suite, meta, arch, machine.abis, extra))
    return table


def architectures(suite):
    """The Debian architectures whose kernels a suite's lists must name."""
    return [arch for arch, machine in MACHINES.items() if suite in machine.kernels]

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds every variant and runs every test, first installing with apt-get
# whatever the build and the tests need and this machine lacks (as root; any
# other user is told which packages to install). The package check installs
# and purges the project's own packages as root; the kernels test keeps its
# cache in /var/tmp/thread-ptrace-probe-kernels.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ g++-multilib musl-tools libgtest-dev libseccomp-dev binutils clang-format clang-tidy cppcheck
    groff-base man-db lintian devscripts qemu-system-x86 python3 util-linux
    firejail bubblewrap systemd-container user-mode-linux crun runsc golang-github-containers-common strace gdb valgrind)
# On x86-64 the kernels test also boots every other architecture's machines,
# with programs cross-built by clang (a gcc cross compiler would remove
# g++-multilib) and firmware from qemu-system-data.
if [ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ]; then
    packages+=(qemu-system-arm qemu-system-misc qemu-system-ppc qemu-system-data clang)
    for target in arm64:aarch64-linux-gnu armhf:arm-linux-gnueabihf riscv64:riscv64-linux-gnu \
        ppc64el:powerpc64le-linux-gnu s390x:s390x-linux-gnu; do
        arch=${target%%:*}
        packages+=("libc6-dev-$arch-cross" "libgcc-12-dev-$arch-cross" "libstdc++-12-dev-$arch-cross"
            "binutils-${target#*:}")
    done
fi
missing=()
if command -v dpkg-query >/dev/null; then
    for package in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
    done
fi
if ((${#missing[@]})); then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages; install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    apt-get -o DPkg::Lock::Timeout=300 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

# Every variant that has tests runs the whole table: one per test preset in
# CMakePresets.json, which says what each is.
mapfile -t variants < <(cmake --list-presets=test | sed -n 's/^  "\([^"]*\)".*/\1/p')
((${#variants[@]})) || { echo "no test presets found" >&2; exit 1; }

# The builds are independent and made side by side, with no more compilers
# than processors: as many builds at once as there are processors (up to one
# per variant), each with its share of them.
cores=$(nproc)
at_once=$((cores < ${#variants[@]} ? cores : ${#variants[@]}))
jobs=$((cores / at_once))
mkdir -p build
export jobs
printf '%s\n' "${variants[@]}" | xargs -P "$at_once" -I{} sh -c \
    '(cmake --preset "$1" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON && cmake --build --preset "$1" -j "$jobs") \
        >"build/$1.log" 2>&1 || { echo "build of variant $1 failed:" >&2; cat "build/$1.log" >&2; exit 1; }' \
    sh {} || exit 1

scripts/lint.sh build/plain

for name in "${variants[@]}"; do
    echo "== variant $name"
    ctest --preset "$name" -j "$cores"
done

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds every variant and runs every test, first installing with apt-get
# whatever the build and the tests need and this machine lacks (as root; any
# other user is told which packages to install). Only packages that Debian
# has for this machine's architecture are asked for: g++-multilib, for one,
# exists on x86 alone, and a cross build whose toolchain is not there is left
# out with one line. The package check installs and purges the project's own
# packages as root; the kernels test keeps its cache in
# /var/tmp/thread-ptrace-probe-kernels.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ g++-multilib musl-tools libgtest-dev libseccomp-dev binutils clang-format clang-tidy cppcheck
    groff-base man-db lintian devscripts qemu-system-x86 python3 util-linux apparmor checkpolicy
    firejail bubblewrap systemd-container user-mode-linux crun runsc golang-github-containers-common strace gdb valgrind
    golang-go cargo rustc librust-libc-dev zstd perl python3-jsonschema)
# On x86-64 the kernels test also boots every other architecture's machines
# under emulation, with firmware from qemu-system-data.
if [ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ]; then
    packages+=(qemu-system-arm qemu-system-misc qemu-system-ppc qemu-system-data)
fi
# Each cross build: Debian's clang over the target's cross C library, libgcc,
# C++ headers and binutils, all of which coexist with g++-multilib.
cross_packages() {
    local triplet
    triplet=$(sed -n 's/^set(PROBE_CROSS_TRIPLET \(.*\))$/\1/p' "cmake/toolchains/$1.cmake")
    echo clang "libc6-dev-$1-cross" "libgcc-12-dev-$1-cross" "libstdc++-12-dev-$1-cross" "binutils-$triplet"
}
# Each query's whole answer first: with pipefail, a grep -q that stops
# reading early would fail the query it reads from.
is_installed() {
    grep -q 'install ok installed' <<<"$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)"
}
# Installed, or to be had from this machine's package lists.
is_available() {
    is_installed "$1" || grep -q '^  Candidate: [^(]' <<<"$(apt-cache policy "$1" 2>/dev/null)"
}

# Which packages are missing, which of those Debian lacks for this
# architecture ($unavailable), and which cross builds are left out for it.
plan() {
    local toolchain arch package needed
    wanted=("${packages[@]}")
    unavailable=()
    left_out=()
    for toolchain in cmake/toolchains/*.cmake; do
        grep -q '^set(PROBE_CROSS_TRIPLET ' "$toolchain" || continue
        arch=$(basename "$toolchain" .cmake)
        read -ra needed <<<"$(cross_packages "$arch")"
        for package in "${needed[@]}"; do
            if ! is_available "$package"; then
                unavailable+=("$package (cross-$arch is left out)")
                left_out+=("cross-$arch")
                continue 2
            fi
        done
        wanted+=("${needed[@]}")
    done
    missing=()
    for package in $(printf '%s\n' "${wanted[@]}" | sort -u); do
        if is_installed "$package"; then
            continue
        elif is_available "$package"; then
            missing+=("$package")
        else
            unavailable+=("$package")
        fi
    done
}
left_out=()
if command -v dpkg-query >/dev/null; then
    plan
    if ((${#missing[@]} + ${#unavailable[@]})) && [ "$(id -u)" -eq 0 ]; then
        apt-get -o DPkg::Lock::Timeout=300 update -qq
        plan
    fi
    for package in "${unavailable[@]}"; do
        echo "not on this machine, and Debian has none for $(dpkg --print-architecture): $package"
    done
    if ((${#missing[@]})); then
        if [ "$(id -u)" -ne 0 ]; then
            echo "missing packages; install them with: sudo apt-get install ${missing[*]}" >&2
            exit 1
        fi
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
fi

# Every variant that has tests runs the whole table: one per test preset in
# CMakePresets.json, which says what each is, less the cross builds left out.
mapfile -t variants < <(cmake --list-presets=test | sed -n 's/^  "\([^"]*\)".*/\1/p' |
    grep -vxF -f <(printf '%s\n' "${left_out[@]}" ""))
((${#variants[@]})) || { echo "no test presets found" >&2; exit 1; }

# On x86-64 the static build cross-builds each architecture's programs for
# the kernels test, where the cross-ARCH presets build them
# (build/static/cross/ARCH): there it makes their builds, once.
built=("${variants[@]}")
if [ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ] && printf '%s\n' "${variants[@]}" | grep -qx static; then
    mapfile -t built < <(printf '%s\n' "${variants[@]}" | grep -v '^cross-')
fi

# The builds are independent and made side by side: as many builds at once
# as there are processors (up to one per native variant), each with twice
# its share of them, so that the last build to finish does not leave the
# others' processors idle. The cross builds are a few files each and come
# last, in the slots that the first native builds leave.
cores=$(nproc)
native=$(printf '%s\n' "${built[@]}" | grep -vc '^cross-' || true)
((native)) || native=${#built[@]}
at_once=$((cores < native ? cores : native))
jobs=$(((2 * cores + at_once - 1) / at_once))
mkdir -p build
export jobs
printf '%s\n' "${built[@]}" | xargs -P "$at_once" -I{} sh -c \
    '(cmake --preset "$1" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON && cmake --build --preset "$1" -j "$jobs") \
        >"build/$1.log" 2>&1 || { echo "build of variant $1 failed:" >&2; cat "build/$1.log" >&2; exit 1; }' \
    sh {} || exit 1

# Work that keeps processors busy for minutes runs beside the tests, in the
# time that their processes leave the processors idle (a test that waits out
# a time limit, one processor's work alone, a phase's last test): lint, and
# the kernels tests of the variants that have one, a QEMU per processor
# each, one variant after the other, a little behind the tests in the
# scheduler's eyes. Each runs in a process group of its own (monitor mode
# while it starts), which ends with the run however it ends, and says what
# it found once the tests have passed.
beside=()
start_beside() {
    local log=$1
    shift
    set -m
    "$@" >"$log" 2>&1 &
    beside+=("$!:$log")
    set +m
}
trap 'for job in "${beside[@]}"; do kill -- "-${job%%:*}" 2>/dev/null || true; done' EXIT
start_beside build/lint.log scripts/lint.sh build/plain

# The kernels' cache is filled first, once, so that neither lane fetches
# while the other boots from it. A variant whose kernels test is not found
# here runs it among its other tests.
with_kernels=()
for name in "${variants[@]}"; do
    if grep -q '^ *Test *#[0-9]*: kernels$' <<<"$(ctest --preset "$name" -N -R '^kernels$')"; then
        with_kernels+=("$name")
    fi
done
if ((${#with_kernels[@]})); then
    echo "== fetching the kernels (variant ${with_kernels[0]})"
    ctest --preset "${with_kernels[0]}" -R '^kernels_fetch$'
    start_beside build/kernels.log sh -c 'for name; do echo "== kernels test, variant $name" &&
        nice -n 5 ctest --preset "$name" -R "^kernels\$" -FS kernel_cache || exit 1; done' sh "${with_kernels[@]}"
fi

for name in "${variants[@]}"; do
    echo "== variant $name"
    if grep -qx "$name" <<<"$(printf '%s\n' "${with_kernels[@]}")"; then
        ctest --preset "$name" -j "$cores" -E '^kernels(_fetch)?$' -FS kernel_cache
    else
        ctest --preset "$name" -j "$cores"
    fi
done

failed=0
for job in "${beside[@]}"; do
    if ! wait "${job%%:*}"; then
        failed=1
        cat "${job#*:}" >&2
        echo "failed: ${job#*:}" >&2
    else
        cat "${job#*:}"
    fi
done
exit "$failed"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the probe for both x86 ABIs and runs every test, first installing
# with apt-get whatever the build and the tests need and this machine lacks.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ g++-multilib musl-tools libgtest-dev libseccomp-dev binutils clang-format clang-tidy cppcheck groff-base man-db lintian qemu-system-x86 python3)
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
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Every variant runs the whole table: one per configure preset in
# CMakePresets.json, which says what each is.
mapfile -t variants < <(cmake --list-presets=configure | sed -n 's/^  "\([^"]*\)".*/\1/p')
((${#variants[@]})) || { echo "no configure presets found" >&2; exit 1; }

# The builds are independent: make them side by side, then test each in turn.
mkdir -p build
pids=()
for name in "${variants[@]}"; do
    (cmake --preset "$name" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON &&
        cmake --build --preset "$name" -j "$(nproc)") >"build/$name.log" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!variants[@]}"; do
    name=${variants[$i]}
    if ! wait "${pids[$i]}"; then
        echo "build of variant $name failed:" >&2
        cat "build/$name.log" >&2
        failed=1
    fi
done
((failed == 0)) || exit 1

scripts/lint.sh build/plain

for name in "${variants[@]}"; do
    echo "== variant $name"
    ctest --preset "$name" -j "$(nproc)"
done

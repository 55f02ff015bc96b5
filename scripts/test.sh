#!/usr/bin/env bash
# Builds the probe for both x86 ABIs and runs every test, first installing
# with apt-get whatever the build and the tests need and this machine lacks.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ g++-multilib libgtest-dev libseccomp-dev binutils)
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

build=${PROBE_BUILD_DIR:-build/test}
cmake -S . -B "$build" -DPROBE_REQUIRE_I386=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

#!/usr/bin/env bash
# Builds the probe for both x86 ABIs and runs every test, first installing
# with apt-get whatever the build and the tests need and this machine lacks.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ g++-multilib libgtest-dev libseccomp-dev binutils clang-format clang-tidy cppcheck groff-base qemu-system-x86 python3)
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

# Every variant runs the whole table: name, then its options. No thread
# sanitizer runtime exists for 32-bit x86, so that variant is 64-bit only.
variants=(
    "plain -DPROBE_REQUIRE_I386=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON"
    "static -DPROBE_STATIC=ON -DPROBE_REQUIRE_I386=ON"
    "asan -DPROBE_SANITIZE=address,undefined -DPROBE_REQUIRE_I386=ON"
    "tsan -DPROBE_SANITIZE=thread"
)
root=${PROBE_BUILD_ROOT:-build}

# The builds are independent: make them side by side, then test each in turn.
mkdir -p "$root"
pids=()
for variant in "${variants[@]}"; do
    read -r name options <<<"$variant"
    # shellcheck disable=SC2086
    (cmake -S . -B "$root/$name" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON $options &&
        cmake --build "$root/$name" -j "$(nproc)") >"$root/$name.log" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!variants[@]}"; do
    read -r name _ <<<"${variants[$i]}"
    if ! wait "${pids[$i]}"; then
        echo "build of variant $name failed:" >&2
        cat "$root/$name.log" >&2
        failed=1
    fi
done
((failed == 0)) || exit 1

scripts/lint.sh "$root/plain"

for variant in "${variants[@]}"; do
    read -r name _ <<<"$variant"
    echo "== variant $name"
    ctest --test-dir "$root/$name" --output-on-failure -j "$(nproc)"
done

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process cost of one verdict, and of one whole run of the rules
# program, for each built variant and ABI: median and spread of the wall time
# over many runs, the system calls made per run (the program and its
# children), and the size of each binary once stripped.
# Checks that a static binary is at least 15% faster per verdict than the
# dynamic one of the same ABI, and that the musl probe costs at most 0.8 of
# the static glibc x86-64 probe's median.
#
#   bench/bench.sh [BUILD_ROOT] [RUNS]     (after scripts/test.sh; defaults: build 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-build}
runs=${2:-1000}

for tool in hyperfine:hyperfine perf:linux-perf python3:python3; do
    if ! command -v "${tool%%:*}" >/dev/null; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "missing ${tool%%:*}; install it with: sudo apt-get install ${tool#*:}" >&2
            exit 1
        fi
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq "${tool#*:}" >/dev/null
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The sanitized variants are listed for what they cost, not compared, and run
# a tenth as often. The thread sanitizer's deliberate pause at exit (1 s by
# default, a window for late races) is not the probe's cost.
export TSAN_OPTIONS=atexit_sleep_ms=0
binaries() {
    local program=$1
    shift
    for variant in "$@"; do
        for binary in "$root/$variant/$program" "$root/$variant/$program-i386"; do
            if [ -x "$binary" ]; then echo "$binary"; fi
        done
    done
}
mapfile -t plain < <(binaries thread-ptrace-probe plain static musl)
mapfile -t sanitized < <(binaries thread-ptrace-probe asan tsan)
mapfile -t rules < <(binaries thread-ptrace-rules plain static musl)
mapfile -t rules_sanitized < <(binaries thread-ptrace-rules asan tsan)
if ((${#plain[@]} == 0)); then
    echo "no probe binaries under $root; run scripts/test.sh first" >&2
    exit 1
fi
commands=("${plain[@]}" "${sanitized[@]}" "${rules[@]}" "${rules_sanitized[@]}")

# One group of binaries, a number of runs each.
measure() {
    local name=$1 warmup=$2 count=$3
    shift 3
    (($#)) || return 0
    # The verdict on Linux is exit status 1, so failures are expected, not errors.
    hyperfine -N -i --style none --warmup "$warmup" --runs "$count" --export-json "$work/$name.json" "$@" 2>/dev/null
}
# A whole run of the rules program asks some 160 questions, most on a
# fresh child: it runs a tenth as often as the probe.
measure plain 50 "$runs" "${plain[@]}"
measure sanitized 5 $((runs / 10)) "${sanitized[@]}"
measure rules 5 $((runs / 10)) "${rules[@]}"
measure rules-sanitized 2 $((runs / 100 > 10 ? runs / 100 : 10)) "${rules_sanitized[@]}"

# One perf run per verdict, so that the spread of the count is known too.
for binary in "${commands[@]}"; do
    counts=()
    for _ in $(seq 50); do
        # perf passes on the probe's exit status, so only its report tells.
        rm -f "$work/perf.txt"
        perf stat -x, -e raw_syscalls:sys_enter -o "$work/perf.txt" "$binary" >/dev/null 2>&1 || true
        count=$(awk -F, '/raw_syscalls/ && $1 ~ /^[0-9]+$/ {print $1}' "$work/perf.txt" 2>/dev/null)
        counts+=("${count:-n/a}")
    done
    strip -o "$work/stripped" "$binary"
    echo "$binary $(stat -c %s "$work/stripped") ${counts[*]}"
done >"$work/syscalls.txt"

python3 - "$work" "$runs" <<'PY'
import json, os, statistics, sys

work, runs = sys.argv[1], int(sys.argv[2])
results = []
for name in ("plain.json", "sanitized.json", "rules.json", "rules-sanitized.json"):
    if os.path.exists(os.path.join(work, name)):
        results += json.load(open(os.path.join(work, name)))["results"]
measured = {line.split()[0]: line.split()[1:] for line in open(os.path.join(work, "syscalls.txt"))}


def syscalls(binary):
    """Mean and standard deviation of the per-verdict counts, with their range."""
    counts = measured[binary][1:]
    if "n/a" in counts:
        return "n/a"
    values = [int(c) for c in counts]
    return (f"{statistics.mean(values):.1f} ± {statistics.stdev(values):.1f}"
            f" ({min(values)}-{max(values)})")


rows = {}
print("| program | variant | ABI | runs | median (ms) | IQR (ms) | min-max (ms) | system calls per run |"
      " stripped size (KB) |")
print("|---|---|---|---|---|---|---|---|---|")
for result in results:
    binary = result["command"]
    variant = binary.split("/")[-2]
    abi = "i386" if binary.endswith("-i386") else "x86_64"
    program = "rules" if "thread-ptrace-rules" in binary else "probe"
    times = sorted(result["times"])
    q = statistics.quantiles(times, n=4)
    median = result["median"]
    if program == "probe":
        rows[(variant, abi)] = median
    print(f"| {program} | {variant} | {abi} | {len(times)} | {median*1e3:.3f} | {(q[2]-q[0])*1e3:.3f} | "
          f"{times[0]*1e3:.3f}-{times[-1]*1e3:.3f} | {syscalls(binary)} | {int(measured[binary][0]) / 1024:.0f} |")
print("\nhyperfine -N, after warm-up runs; system calls: perf stat -e raw_syscalls:sys_enter,"
      " 50 runs each, mean ± standard deviation (range).")
failed = False
for abi in ("x86_64", "i386"):
    if ("plain", abi) in rows and ("static", abi) in rows:
        ratio = rows[("plain", abi)] / rows[("static", abi)]
        verdict = "ok" if ratio >= 1.15 else "BELOW 1.15"
        failed |= ratio < 1.15
        print(f"{abi}: plain/static median time = {ratio:.2f} ({verdict})")
if ("musl", "x86_64") in rows and ("static", "x86_64") in rows:
    ratio = rows[("musl", "x86_64")] / rows[("static", "x86_64")]
    verdict = "ok" if ratio <= 0.8 else "ABOVE 0.8"
    failed |= ratio > 0.8
    print(f"x86_64: musl/static median time = {ratio:.2f} ({verdict})")
sys.exit(1 if failed else 0)
PY

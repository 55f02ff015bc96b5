#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How a tracer's cost grows: the scale bench's two curves as tables, and as
# SVG plots drawn with gnuplot, a wait's cost against the process's tracees
# and the traced load's time over the untraced one against its workers.
# Installs gnuplot (gnuplot-nox) and strace as root when they are missing.
#
#   bench/scale.sh [BENCH [OUT [WORKERS [RUNS [ROUNDS]]]]]
#       (defaults: build/plain/bench/scale-bench, build/scale, the CPUs it may use, 1000, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${1:-build/plain/bench/scale-bench}
out=${2:-build/scale}
shift $(($# < 2 ? $# : 2))

for tool in gnuplot:gnuplot-nox strace:strace; do
    if ! command -v "${tool%%:*}" >/dev/null; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "missing ${tool%%:*}; install it with: sudo apt-get install ${tool#*:}" >&2
            exit 1
        fi
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends \
            "${tool#*:}" >/dev/null
    fi
done
if [ ! -x "$bench" ]; then
    echo "no scale bench at $bench; build it first (cmake --build --preset plain)" >&2
    exit 1
fi
mkdir -p "$out"

"$bench" waits >"$out/waits.tsv"
"$bench" events "$@" >"$out/events.tsv"

# The spread layout's thread count, from its rows.
threads=$(awk -F'\t' '$1 ~ /^[0-9]+$/ && $1 > most {most = $1} END {print most}' "$out/waits.tsv")
gnuplot <<EOF
set terminal svg size 760,560 dynamic font "sans,12" background rgb "white"
set termoption noenhanced
set datafile separator "\t"
set datafile missing NaN
set grid
set key below

set output "$out/scale-waits.svg"
set title "A wait that finds nothing new, from one tracer thread"
set xlabel "tracees of the process"
set ylabel "median µs per waitpid (WNOHANG | __WALL)"
set logscale xy
set autoscale xfix
one(c) = (\$1 == 1 ? column(c) : NaN)
spread(c) = (\$1 == $threads ? column(c) : NaN)
plot "$out/waits.tsv" using 3:(one(5)) with linespoints lw 2 title "waitpid(-1), all on the one thread", \
     "" using 3:(spread(5)) with linespoints lw 2 title "waitpid(-1), spread over $threads threads", \
     "" using 3:(spread(6)) with linespoints lw 2 title "waitpid(-1, __WNOTHREAD), spread over $threads threads", \
     "" using 3:(one(4)) with linespoints lw 2 title "waitpid(pid), all on the one thread", \
     "" using 3:(spread(4)) with linespoints lw 2 title "waitpid(pid), spread over $threads threads"

set output "$out/scale-events.svg"
set title "A fork-and-exec load of W workers, traced"
set xlabel "workers W"
set ylabel "time over the untraced run's (median, min-max)"
unset logscale
set autoscale x
set logscale y
set xtics 1
names = "events-1 events-N strace-process syscalls-1 syscalls-N syscalls-N-pinned strace-all"
array titles[7] = ["event stops, 1 tracer thread", "event stops, a tracer thread per worker", \
    "strace -f --seccomp-bpf -e trace=process", "system-call stops read, 1 tracer thread", \
    "system-call stops read, a tracer thread per worker", \
    "system-call stops read, a tracer thread per worker, each on a CPU with its worker", "strace -f, every call"]
run(name) = (strcol(2) eq name ? \$4 : NaN)
plot for [i = 1:7] "$out/events.tsv" using 1:(run(word(names, i))):5:6 with yerrorlines lw 2 title titles[i]
EOF
echo "tables and plots in $out: waits.tsv events.tsv scale-waits.svg scale-events.svg"

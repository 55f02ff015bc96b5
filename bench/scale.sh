#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How a tracer's cost grows: the scale bench's two curves as tables, and as
# SVG plots drawn with gnuplot, a wait's cost against the process's tracees
# and the traced load's time over the untraced one against its workers; and
# what one stop's round trip costs in each design, with one worker and with
# WORKERS. Installs gnuplot (gnuplot-nox) and strace as root when they are
# missing.
#
#   bench/scale.sh [BENCH [OUT [WORKERS [RUNS [ROUNDS]]]]]
#       (defaults: build/probe/bench/scale-bench, build/scale, the CPUs it may use, 1000, 3)
# The traced load's rows stop at what the table's column "stopped" names,
# one plot each; the untraced runs, the first row's kind, none.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${1:-build/probe/bench/scale-bench}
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
    echo "no scale bench at $bench; build it first (cmake --workflow --preset probe)" >&2
    exit 1
fi
mkdir -p "$out"

# What the run ran on, and how busy the machine was as it started and ended:
# the goals hold for an idle machine alone.
{
    echo "started $(date -u '+%F %T') UTC, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "kernel $(uname -r), $(nproc) CPUs of $(getconf _NPROCESSORS_ONLN), bench $bench"
} >"$out/run.txt"
workers=${1:-$(nproc)}
"$bench" waits >"$out/waits.tsv"
"$bench" events "$@" >"$out/events.tsv"
{
    "$bench" stops 1
    "$bench" stops "$workers" | grep -v '^workers'
} >"$out/stops.tsv"
echo "ended $(date -u '+%F %T') UTC, load average $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/run.txt"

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

set terminal svg size 1100,900 dynamic font "sans,12" background rgb "white"
set termoption noenhanced
set output "$out/scale-events.svg"
set multiplot layout 2,2 title "A fork-and-exec load of W workers, traced: time over the untraced run's (median, min-max)"
set xlabel "workers W"
unset ylabel
unset logscale
set autoscale x
set logscale y
set xtics 1
set key below font ",10"
run(name) = (strcol(2) eq name ? \$4 : NaN)
$(for stopped in $(awk -F'\t' '$1 ~ /^[0-9]+$/ {if (untraced == "") untraced = $10; else if ($10 != untraced && !seen[$10]++) print $10}' "$out/events.tsv"); do
    names=$(awk -F'\t' -v s="$stopped" '$10 == s && !seen[$2]++ {printf "%s ", $2}' "$out/events.tsv")
    echo "set title \"stopped: $stopped\""
    echo "plot for [name in \"$names\"] \"$out/events.tsv\" using 1:(run(name)):5:6 with yerrorlines lw 2 title name"
done)
unset multiplot

set terminal svg size 760,560 dynamic font "sans,12" background rgb "white"
set termoption noenhanced
set output "$out/scale-stops.svg"
set title "One stop's round trip, as its tracee sees it"
set ylabel "µs per stop"
set xlabel "design / calls stopped, workers"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.7 border -1
set boxwidth 0.9
set xtics rotate by -45 scale 0 font ",10"
set yrange [0.5:*]
set key inside top left autotitle columnhead
plot "$out/stops.tsv" using 5:xtic(strcol(2)."/".strcol(3).", ".strcol(1)), "" using 6
EOF
echo "tables and plots in $out: run.txt waits.tsv events.tsv stops.tsv scale-waits.svg scale-events.svg scale-stops.svg"

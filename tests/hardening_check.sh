#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Each binary carries the hardening of a Debian package built with
# hardening=+all: every hardening-check line "yes" (with or without a note),
# or "unknown" where the binary has nothing to protect. The control-flow line
# is the exception: the C library's start-up files are not marked for CET, so
# the linker drops the marking; that the programs' own objects carry it is
# checked instead.
#
#   hardening_check.sh BINARY... -- OBJECT...
set -euo pipefail
binaries=()
while [ "$1" != -- ]; do
    binaries+=("$1")
    shift
done
shift
status=0
for binary in "${binaries[@]}"; do
    report=$(hardening-check "$binary" || true)
    echo "$report"
    lines=$(tail -n +2 <<<"$report")
    [ "$(wc -l <<<"$lines")" -ge 7 ] || { echo "$binary: too short a report" >&2; status=1; }
    while IFS= read -r line; do
        case $line in
        " Control flow integrity: "*) ;;
        *": yes" | *": yes ("*")" | *": unknown, "*) ;;
        *) echo "$binary: not hardened:$line" >&2; status=1 ;;
        esac
    done <<<"$lines"
done
for object in "$@"; do
    if ! readelf -n "$object" | grep -q 'x86 feature: IBT, SHSTK'; then
        echo "$object: not marked for indirect-branch tracking and shadow stacks" >&2
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "hardening: ${#binaries[@]} binaries, $# objects as built"
exit "$status"

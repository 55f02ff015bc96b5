#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A cross build's programs cannot run on the build machine, so their headers
# say whether they were made for their target: its machine, word size and
# byte order; static (no interpreter, no library needed), a static PIE, or
# dynamic and needing the C library alone; and nothing of the C++ runtime
# linked in.
#
# The test machines' own programs may hold the C++ runtime (--cxx-runtime).
#
#   elf_check.sh DEBIAN-ARCH static|static-pie|dynamic [--cxx-runtime] BINARY...
set -euo pipefail
arch=$1
linkage=$2
shift 2
cxx_runtime=
if [ "${1:-}" = --cxx-runtime ]; then
    cxx_runtime=yes
    shift
fi
(($#)) || { echo "no binaries named" >&2; exit 1; }

# What readelf -h says of each Debian architecture's programs.
case $arch in
arm64) machine=AArch64 class=ELF64 data="little endian" ;;
armhf) machine=ARM class=ELF32 data="little endian" ;;
riscv64) machine=RISC-V class=ELF64 data="little endian" ;;
ppc64el) machine=PowerPC64 class=ELF64 data="little endian" ;;
s390x) machine="IBM S/390" class=ELF64 data="big endian" ;;
*) echo "no ELF description for $arch" >&2; exit 1 ;;
esac
case $linkage in
static) type=EXEC ;;
static-pie | dynamic) type=DYN ;;
*) echo "linkage is static, static-pie or dynamic, not $linkage" >&2; exit 1 ;;
esac

failed=0
fail() {
    echo "$binary: $*" >&2
    bad=1
    failed=1
}
field() {
    sed -n "s/^ *$1: *//p" <<<"$header"
}
for binary in "$@"; do
    bad=0
    header=$(readelf -h "$binary")
    [ "$(field Machine)" = "$machine" ] || fail "machine '$(field Machine)', expected '$machine'"
    [ "$(field Class)" = "$class" ] || fail "class '$(field Class)', expected '$class'"
    [[ $(field Data) == *", $data" ]] || fail "data '$(field Data)', expected $data"
    [[ $(field Type) == "$type "* ]] || fail "type '$(field Type)', expected $type ($linkage)"
    if [ "$arch" = armhf ]; then
        [[ $(field Flags) == *"hard-float ABI"* ]] || fail "flags '$(field Flags)', expected the hard-float ABI"
    fi
    needed=$(readelf -dW "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    if [ "$linkage" = dynamic ]; then
        readelf -lW "$binary" | grep -q 'INTERP' || fail "has no program interpreter"
        # The C library, and its dynamic loader on some targets.
        others=$(grep -vx -e libc.so.6 -e 'ld-linux.*' -e 'ld64.so.*' <<<"$needed" | tr '\n' ' ' || true)
        grep -qx libc.so.6 <<<"$needed" || fail "does not need libc.so.6"
        [ -z "$others" ] || fail "needs more than the C library: $others"
    else
        ! readelf -lW "$binary" | grep -q 'INTERP' || fail "has a program interpreter"
        [ -z "$needed" ] || fail "needs $needed"
    fi
    # libstdc++'s own symbols; libgcc's unwinder may come with the C library.
    if [ -z "$cxx_runtime" ]; then
        cxx=$(readelf -sW "$binary" | awk '$8 ~ /^(_ZNS|_ZSt|_ZTI|__gxx_personality|__cxa_throw)/ {print $8}' | sort -u | head -3)
        [ -z "$cxx" ] || fail "holds the C++ runtime: $(tr '\n' ' ' <<<"$cxx")"
    fi
    [ "$bad" -ne 0 ] || echo "$binary: $machine, $class, $(field Type | cut -d' ' -f1), needs $(tr '\n' ' ' <<<"${needed:-nothing}")"
done
exit "$failed"

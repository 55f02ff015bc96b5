#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The man page renders without a warning, and `cmake --install` and the .deb
# put the very same files in place. With --ship (the build that is packaged),
# lintian passes the .deb with no error or warning, and the package installs
# with apt, answers as Linux does, opens its manual page and is removed again.
set -euo pipefail
build=$1
source_dir=$(cd "$2" && pwd)
ship=${3:-}
work=$(mktemp -d)
chmod 755 "$work"  # apt's unprivileged fetcher reads the .deb from here
installed_by_us=
cleanup() {
    if [ -n "$installed_by_us" ]; then
        apt-get purge -y -qq thread-ptrace-probe >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

if ! warnings=$(groff -ww -z -man "$source_dir/man/man1/thread-ptrace-probe.1" 2>&1) || [ -n "$warnings" ]; then
    echo "the manual page renders with warnings:" >&2
    echo "$warnings" >&2
    exit 1
fi

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/root" && find . ! -type d | sort) >"$work/installed"
grep -qx './usr/bin/thread-ptrace-probe' "$work/installed"
grep -qx './usr/share/man/man1/thread-ptrace-probe.1.gz' "$work/installed"
grep -qx './usr/share/doc/thread-ptrace-probe/copyright' "$work/installed"
# Every link that the install makes leads to an installed file.
while read -r link; do
    if [ -L "$work/root/$link" ] && [ ! -e "$work/root/$link" ]; then
        echo "dangling link: $link -> $(readlink "$work/root/$link")" >&2
        exit 1
    fi
done <"$work/installed"

cpack -B "$work/package" --config "$build/CPackConfig.cmake" >/dev/null
deb=$(find "$work/package" -maxdepth 1 -name '*.deb')
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$work/packaged"
if ! diff -u "$work/installed" "$work/packaged"; then
    echo "the package and the install differ" >&2
    exit 1
fi
dpkg-deb -f "$deb" Package Version Depends
echo "install and package: $(wc -l <"$work/installed") files and links, the same in both"
[ "$ship" = --ship ] || exit 0

# Errors and warnings fail; lower levels are listed.
lintian --fail-on error,warning --display-level '>=pedantic' "$deb"
echo "lintian: no error and no warning"

if [ "$(id -u)" -ne 0 ]; then
    if [ "${CI:-}" = true ]; then
        echo "installing the package needs root, and CI may skip nothing" >&2
        exit 1
    fi
    echo "not root: the package was not installed with apt"
    exit 0
fi
if dpkg-query -W -f='${Status}' thread-ptrace-probe 2>/dev/null | grep -q 'install ok installed'; then
    echo "thread-ptrace-probe is already installed on this machine; it is left as it is" >&2
    exit 1
fi
installed_by_us=yes
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
for probe in /usr/bin/thread-ptrace-probe /usr/bin/thread-ptrace-probe-i386; do
    status=0
    "$probe" >"$work/out" 2>"$work/err" </dev/null || status=$?
    printf 'waiting for child\nptracing child from thread\n' | cmp - "$work/out"
    echo "attempting to ptrace from main after fork from thread: No such process" | cmp - "$work/err"
    [ "$status" -eq 1 ]
    echo "installed $probe: status 1, Linux's answer"
done
for page in thread-ptrace-probe thread-ptrace-probe-i386; do
    man "$page" 2>"$work/man-err" | grep -q '^THREAD-PTRACE-PROBE(1)'
    [ ! -s "$work/man-err" ]
done
echo "installed manual pages open"
apt-get purge -y -qq thread-ptrace-probe >/dev/null
installed_by_us=
! dpkg-query -W -f='${Status}' thread-ptrace-probe 2>/dev/null | grep -q 'install ok installed'
echo "package removed"

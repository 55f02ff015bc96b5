#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual pages render without a warning, and `cmake --install` and the
# packages put the very same files in place: each binary the build made, its
# page, its package's copyright and changelog and the project's pages, where
# each path that a manual page names is. Each package depends on
# what its binary's linkage calls for. With --ship (a build that is packaged
# for users), lintian passes every package with no error or warning, and as
# root the packages are installed with apt, each installed probe gives Linux's
# answer and opens its page, and the packages are purged again. Every package
# is for the Debian architecture ARCH; one for another architecture than this
# machine's (a cross build's) is checked but not installed.
#
#   install_check.sh BUILD_DIR TEXTS_SH dynamic|static|sanitized [--ship] --arch ARCH BINARY...
set -euo pipefail
build=$1
# shellcheck source=/dev/null
. "$2"
linkage=$3
shift 3
ship=
if [ "${1:-}" = --ship ]; then
    ship=yes
    shift
fi
[ "${1:-}" = --arch ] && [ -n "${2:-}" ] || { echo "no --arch ARCH given" >&2; exit 1; }
arch=$2
shift 2
binaries=("$@")
((${#binaries[@]})) || { echo "no binaries named" >&2; exit 1; }

# Kept across runs, so that a run that was killed can be recognised.
state=/var/tmp/thread-ptrace-probe-tests
apt_options=(-o DPkg::Lock::Timeout=300 -y -qq --no-install-recommends)
work=$(mktemp -d)
chmod 755 "$work"  # apt's unprivileged fetcher reads the packages from here
installed_by_us=()

fail() {
    echo "$*" >&2
    exit 1
}

# A mark says: this run installed the package, and dpkg's file list for it
# has not been written since. Only a package with a matching mark is ours.
mark_of() {
    stat -c '%i %y' "/var/lib/dpkg/info/$1.list" 2>/dev/null
}
is_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}
purge() {
    DEBIAN_FRONTEND=noninteractive apt-get purge "${apt_options[@]}" "$@" >/dev/null
    local package
    for package in "$@"; do
        if is_installed "$package"; then
            fail "$package is still installed after its purge"
        fi
        rm -f "$state/$package.mark"
    done
}
cleanup() {
    if ((${#installed_by_us[@]})); then
        purge "${installed_by_us[@]}" || echo "could not purge ${installed_by_us[*]}" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

for page in "$build"/man/man1/*.1; do
    if ! warnings=$(groff -ww -z -man "$page" 2>&1) || [ -n "$warnings" ]; then
        fail "$page renders with warnings: $warnings"
    fi
done

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/root" && find . ! -type d | sort) >"$work/installed"
(cd "$work/root/usr/bin" && ls) >"$work/installed-binaries"
if ! printf '%s\n' "${binaries[@]}" | sort | diff -u - "$work/installed-binaries"; then
    fail "the install holds other binaries than the build made"
fi
for binary in "${binaries[@]}"; do
    grep -qx "./usr/share/man/man1/$binary.1.gz" "$work/installed" || fail "no manual page for $binary"
    if [[ $binary == thread-ptrace-rules* ]]; then
        grep -qx "./usr/share/$binary/rules_expected.tsv" "$work/installed" || fail "no table of answers for $binary"
    fi
done
# Each path that an installed page names is installed: its PREFIX/... paths,
# with the package's prefix, and each page of the project that it names, in
# the documentation directory among them.
for binary in "${binaries[@]}"; do
    page=$(zcat "$work/root/usr/share/man/man1/$binary.1.gz" | sed 's/\\%//g; s/\\-/-/g')
    mapfile -t paths < <(grep -oE 'PREFIX /[A-Za-z0-9_./-]+' <<<"$page" | sed 's|^PREFIX |/usr|' | sort -u)
    docs=$(printf '%s\n' "${paths[@]}" | grep -m 1 '^/usr/share/doc/') || fail "the page of $binary names no documentation directory"
    mapfile -t pages < <(grep -oE '(README\.md|docs/[a-z-]+\.(md|svg)|tests/[a-z_]+\.tsv)' <<<"$page" | sort -u)
    ((${#pages[@]})) || fail "the page of $binary names no page of the project"
    for path in "${paths[@]}" "${pages[@]/#/$docs/}"; do
        [ -e "$work/root$path" ] || fail "the page of $binary names $path, which the install lacks"
    done
    echo "the page of $binary: ${#paths[@]} paths and ${#pages[@]} pages in $docs, each installed"
done
# Every link that the install makes leads to an installed file.
while read -r link; do
    if [ -L "$work/root/$link" ] && [ ! -e "$work/root/$link" ]; then
        fail "dangling link: $link -> $(readlink "$work/root/$link")"
    fi
done <"$work/installed"

cpack -B "$work/package" --config "$build/CPackConfig.cmake" >/dev/null
mapfile -t debs < <(find "$work/package" -maxdepth 1 -name '*.deb' | sort)
# Each package: the probe and the rules program of one ABI.
((${#debs[@]} * 2 == ${#binaries[@]})) || fail "${#debs[@]} packages for ${#binaries[@]} binaries"
: >"$work/packaged"
packages=()
for deb in "${debs[@]}"; do
    package=$(dpkg-deb -f "$deb" Package)
    packages+=("$package")
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$work/files"
    cat "$work/files" >>"$work/packaged"
    mapfile -t own < <(sed -n 's|^\./usr/bin/||p' "$work/files")
    ((${#own[@]} == 2)) && [ "${own[0]/-probe/-rules}" = "${own[1]}" ] ||
        fail "$package holds ${own[*]}, not a probe and the rules program of its ABI"
    grep -qx "./usr/share/doc/$package/copyright" "$work/files" || fail "$package has no copyright file"
    for binary in "${own[@]}"; do
        grep -qx "./usr/share/man/man1/$binary.1.gz" "$work/files" || fail "$package lacks the page of $binary"
    done
    grep -qx "./usr/share/${own[1]}/rules_expected.tsv" "$work/files" || fail "$package lacks the table of ${own[1]}"
    # Only the C library of the binary's own ABI, or nothing for a static one.
    depends=$(dpkg-deb -f "$deb" Depends | sed 's/ *([^)]*)//g')
    case $linkage in
    static) want= ;;
    dynamic) if [[ ${own[0]} == *-i386 ]]; then want=libc6-i386; else want=libc6; fi ;;
    *) want=$depends ;;  # the sanitizer runtimes' own packages
    esac
    [ "$depends" = "$want" ] || fail "$package depends on '$depends', expected '$want'"
    package_arch=$(dpkg-deb -f "$deb" Architecture)
    [ "$package_arch" = "$arch" ] || fail "$package is for $package_arch, expected $arch"
    echo "$package ($package_arch): ${own[*]}, Depends: ${depends:-nothing}$(dpkg-deb -f "$deb" Provides | sed 's/^./, Provides: &/')"
done
sort -o "$work/packaged" "$work/packaged"
diff -u "$work/installed" "$work/packaged" || fail "the packages and the install differ"
echo "install and packages: $(wc -l <"$work/installed") files, the same in both"
[ -n "$ship" ] || exit 0

# Errors and warnings fail; lower levels are listed.
for deb in "${debs[@]}"; do
    lintian --fail-on error,warning --display-level '>=pedantic' "$deb"
done
echo "lintian: no error and no warning in ${#debs[@]} packages"

if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    echo "packages for $arch, this machine is $(dpkg --print-architecture): not installed"
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    [ "${CI:-}" != true ] || fail "installing the packages needs root, and CI may skip nothing"
    echo "not root: the packages were not installed with apt"
    exit 0
fi

# One run at a time installs, across trees and sessions too.
mkdir -p "$state"
exec 9>"$state/install.lock"
flock -w 300 9 || fail "another run has held $state/install.lock for 300 s"
# Each package, and each name it would take over, must be absent or a
# leftover of a killed run of ours; a user's own install is never touched.
leftovers=()
for deb in "${debs[@]}"; do
    package=$(dpkg-deb -f "$deb" Package)
    for name in "$package" $(dpkg-deb -f "$deb" Conflicts | tr ',' ' '); do
        is_installed "$name" || continue
        if [ -f "$state/$name.mark" ] && [ "$(cat "$state/$name.mark")" = "$(mark_of "$name")" ]; then
            leftovers+=("$name")
        else
            fail "$name is installed on this machine, not by this test; it is left as it is"
        fi
    done
done
if ((${#leftovers[@]})); then
    echo "purging what a killed run left installed: ${leftovers[*]}"
    purge "${leftovers[@]}"
fi

installed_by_us=("${packages[@]}")
DEBIAN_FRONTEND=noninteractive apt-get install "${apt_options[@]}" "${debs[@]}" >/dev/null
for package in "${packages[@]}"; do
    is_installed "$package" || fail "$package is not installed after apt-get install"
    mark_of "$package" >"$state/$package.mark"
done
for binary in "${binaries[@]}"; do
    status=0
    "/usr/bin/$binary" >"$work/out" 2>"$work/err" </dev/null || status=$?
    if [[ $binary == thread-ptrace-rules* ]]; then
        # The whole table is the tests' concern; installed, it runs and asks.
        [ "$status" -eq 0 ] || fail "/usr/bin/$binary: status $status"
        [ ! -s "$work/err" ] || fail "/usr/bin/$binary: $(cat "$work/err")"
        head -n 1 "$work/out" | cmp - <(printf 'traced\tchild\tPTRACE_TRACEME\tok\n') ||
            fail "/usr/bin/$binary: the tracing itself was not answered ok"
        # It finds the table that its package installed beside it.
        status=0
        "/usr/bin/$binary" --compare >"$work/out" 2>"$work/err" </dev/null || status=$?
        [ "$status" -eq 0 ] && [ ! -s "$work/err" ] && tail -n 1 "$work/out" | grep -q '^agreed [0-9]*, differed 0, ' ||
            fail "/usr/bin/$binary --compare: status $status, $(tail -n 1 "$work/out") $(cat "$work/err")"
        verdict="status 0, the child traced; --compare: $(tail -n 1 "$work/out")"
    else
        printf '%s\n%s\n' "$text_waiting" "$text_tracing" | cmp - "$work/out" || fail "/usr/bin/$binary: other progress lines"
        echo "$text_main_refused: No such process" | cmp - "$work/err" || fail "/usr/bin/$binary: another verdict"
        [ "$status" -eq 1 ] || fail "/usr/bin/$binary: status $status"
        verdict="status 1, Linux's answer"
    fi
    title=$(echo "$binary" | tr '[:lower:]' '[:upper:]')
    man "$binary" 2>"$work/man-err" | grep -q "^$title(1)" || fail "man $binary does not open its page"
    [ ! -s "$work/man-err" ] || fail "man $binary: $(cat "$work/man-err")"
    echo "installed $binary: $verdict, its manual page opens"
done
purge "${packages[@]}"
installed_by_us=()
echo "packages removed: ${packages[*]}"

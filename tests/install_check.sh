#!/usr/bin/env bash
# The man page renders without a warning, and `cmake --install` and the .deb
# put the very same files in place.
set -euo pipefail
build=$1
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# From the manual's root, where a page's .so request is resolved.
for page in "$source_dir"/man/man1/*.1; do
    if ! warnings=$(cd "$source_dir/man" && groff -ww -z -man "$page" 2>&1) || [ -n "$warnings" ]; then
        echo "$page renders with warnings:" >&2
        echo "$warnings" >&2
        exit 1
    fi
done

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/root" && find . -type f | sort) >"$work/installed"
grep -qx './usr/bin/thread-ptrace-probe' "$work/installed"
grep -qx './usr/share/man/man1/thread-ptrace-probe.1' "$work/installed"

cpack -B "$work/package" --config "$build/CPackConfig.cmake" >/dev/null
deb=$(find "$work/package" -maxdepth 1 -name '*.deb')
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$work/packaged"
if ! diff -u "$work/installed" "$work/packaged"; then
    echo "the package and the install differ" >&2
    exit 1
fi
dpkg-deb -f "$deb" Package Depends
echo "install and package: $(wc -l <"$work/installed") files, the same in both"

#!/usr/bin/env bash
# Checks the release packages as their ecosystems do: lintian on the .deb
# (no error, no warning; info tags are shown), rpmlint on the RPM (no error,
# with the settings in packaging/rpmlint.toml), and the layout of the
# Windows zip: one folder kestrane-<version>-win32/ holding kestrane.exe,
# README.txt and LICENSE.txt, the text files packaging/README-windows.txt and
# LICENSE with CR LF line ends. Both Linux packages carry the user's README,
# packaging/README-linux.txt, as the documentation's README.
# Arguments: the Linux and the Windows packages directories.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
linux=${1:-build/linux/packages}
windows=${2:-build/windows-x86/packages}
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
only() {  # the single file matching a pattern
    local matches=("$@")
    [ ${#matches[@]} -eq 1 ] && [ -f "${matches[0]}" ] && echo "${matches[0]}"
}

deb=$(only "$linux"/kestrane_*.deb) || fail "no single .deb in $linux"
if [ -n "${deb:-}" ]; then
    echo "lintian $deb"
    # As root lintian says it should not be; the tags are all that matters.
    lintian --display-info --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2) ||
        fail "lintian: errors or warnings"
    cmp -s "$root/packaging/README-linux.txt" <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/kestrane/README) ||
        fail "the .deb's README is not packaging/README-linux.txt"
fi

rpm=$(only "$linux"/kestrane-*.rpm) || fail "no single RPM in $linux"
if [ -n "${rpm:-}" ]; then
    echo "rpmlint $rpm"
    rpmlint -c "$root/packaging/rpmlint.toml" "$rpm" || fail "rpmlint: errors"
    for path in /usr/bin/kestrane /usr/share/man/man1/kestrane.1.gz /usr/share/doc/kestrane/README; do
        rpm -qlp "$rpm" | grep -qx "$path" || fail "the RPM lacks $path"
    done
fi

zip=$(only "$windows"/kestrane-*-win32.zip) || fail "no single Windows zip in $windows"
if [ -n "${zip:-}" ]; then
    folder=$(basename "$zip" .zip)
    echo "layout of $zip"
    members=$(unzip -Z1 "$zip" | sort)
    expected=$(printf '%s\n' "$folder/LICENSE.txt" "$folder/README.txt" "$folder/kestrane.exe")
    [ "$members" = "$expected" ] || fail "the zip holds $(echo $members), not $(echo $expected)"
    # Each text file is its source with every line ending in CR LF.
    for pair in packaging/README-windows.txt:README.txt LICENSE:LICENSE.txt; do
        source=${pair%%:*} text=${pair#*:}
        cmp -s <(sed 's/$/\r/' "$root/$source") <(unzip -p "$zip" "$folder/$text") ||
            fail "$text is not $source with CR LF line ends"
    done
fi
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# Checks the release packages as their ecosystems do: lintian on the .deb
# (no error, no warning; info tags are shown), rpmlint on the RPM (no error,
# with the settings in packaging/rpmlint.toml), and the layout of the
# Windows zip: kestrane.exe, README.txt and LICENSE.txt at its root, so that
# Explorer's "Extract All", which makes a folder named after the zip, and
# unzip give the same folder; the text files are packaging/README-windows.txt
# and LICENSE with CR LF line ends. Both Linux packages carry the user's
# README, packaging/README-linux.txt, as the documentation's README, which
# names each package that the package recommends, and their programs need
# no glibc above the baseline (glibc-baseline.sh). Each
# section that an installed document names in quotes ("Reporting on an
# image") is a section of the installed manual page, and each file it names
# beside it (examples/...) is installed.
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
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# <what> <root of the installed files> <recommended packages>: the release
# program's glibc, what the installed documents point to, and the README
# naming each package recommended, for a user whose installer left them
# out.
check_installed() {
    local what=$1 tree=$2 recommended=$3 documents=("$2/usr/share/doc/kestrane/README") sections
    [ -n "$recommended" ] || fail "$what recommends no package"
    for package in $recommended; do
        grep -qw -- "$package" "${documents[@]}" || fail "$what: its README does not name $package, which it recommends"
        grep -qF -- "\`$package\`" "$root/README.md" || fail "the README's \"Installing\" does not name $package, which $what recommends"
    done
    bash "$root/tests/release/glibc-baseline.sh" "$tree/usr/bin/kestrane" || fail "$what: a glibc symbol above the baseline"
    sections=$(zcat "$tree/usr/share/man/man1/kestrane.1.gz" | sed -n 's/^\.SH //p' | tr -d '"' | tr '[:lower:]' '[:upper:]')
    # A section is named as "Two or more words" starting upper case; the man
    # page's other quoted texts (" 2.00", "?", "kestrane: ") are not.
    while read -r named; do
        [ -n "$named" ] || continue
        grep -qxF "$(echo "$named" | tr '[:lower:]' '[:upper:]')" <<< "$sections" ||
            fail "$what: the documents point to \"$named\", which is no section of the installed manual page"
    done < <(zcat "$tree/usr/share/man/man1/kestrane.1.gz" | grep -v '^\.TH ' | cat - "${documents[@]}" |
        grep -oE '"[A-Z][a-z]+( [A-Za-z]+)+"' | tr -d '"' | sort -u)
    while read -r file; do
        [ -n "$file" ] || continue
        [ -f "$tree/usr/share/doc/kestrane/$file" ] || fail "$what: the README names $file, which is not installed beside it"
    done < <(grep -oE '\bexamples/[A-Za-z0-9._-]+[A-Za-z0-9]' "${documents[@]}" | sort -u)
    # The README's own pointers to other documents: the manual page only.
    if grep -qE 'README\.md|LICENSE\b|docs/' "${documents[@]}"; then
        fail "$what: the README points to a document the package does not install"
    fi
}

deb=$(only "$linux"/kestrane_*.deb) || fail "no single .deb in $linux"
if [ -n "${deb:-}" ]; then
    echo "lintian $deb"
    # As root lintian says it should not be; the tags are all that matters.
    lintian --display-info --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2) ||
        fail "lintian: errors or warnings"
    cmp -s "$root/packaging/README-linux.txt" <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/kestrane/README) ||
        fail "the .deb's README is not packaging/README-linux.txt"
    dpkg-deb -x "$deb" "$work/deb"
    check_installed "the .deb" "$work/deb" "$(dpkg-deb -f "$deb" Recommends | tr -d ',')"
fi

rpm=$(only "$linux"/kestrane-*.rpm) || fail "no single RPM in $linux"
if [ -n "${rpm:-}" ]; then
    echo "rpmlint $rpm"
    rpmlint -c "$root/packaging/rpmlint.toml" "$rpm" || fail "rpmlint: errors"
    for path in /usr/bin/kestrane /usr/share/man/man1/kestrane.1.gz /usr/share/doc/kestrane/README; do
        rpm -qlp "$rpm" | grep -qx "$path" || fail "the RPM lacks $path"
    done
    mkdir "$work/rpm"
    rpm2cpio "$rpm" | (cd "$work/rpm" && cpio -idm --quiet)
    check_installed "the RPM" "$work/rpm" "$(rpm -qp --recommends "$rpm")"
fi

zip=$(only "$windows"/kestrane-*-win32.zip) || fail "no single Windows zip in $windows"
if [ -n "${zip:-}" ]; then
    echo "layout of $zip"
    members=$(unzip -Z1 "$zip" | sort)
    expected=$(printf '%s\n' LICENSE.txt README.txt kestrane.exe)
    [ "$members" = "$expected" ] || fail "the zip holds $(echo $members), not $(echo $expected) at its root"
    # Each text file is its source with every line ending in CR LF.
    for pair in packaging/README-windows.txt:README.txt LICENSE:LICENSE.txt; do
        source=${pair%%:*} text=${pair#*:}
        cmp -s <(sed 's/$/\r/' "$root/$source") <(unzip -p "$zip" "$text") ||
            fail "$text is not $source with CR LF line ends"
    done
    # README.txt runs the program from the folder it is in, whatever its name.
    if unzip -p "$zip" README.txt | grep -E '^ +cd ' | grep -q 'kestrane-'; then
        fail "README.txt's commands depend on the folder's name"
    fi
fi
[ "$failures" -eq 0 ]

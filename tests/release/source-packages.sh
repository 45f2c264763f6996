#!/usr/bin/env bash
# Builds the source packages that a distribution builds, from the release
# tarball of this repository's last commit (scripts/source-tarball.sh), as its
# packagers do, and lints them:
# - Debian: dpkg-buildpackage -us -uc in the unpacked tarball, with the
#   tarball beside it as the orig tarball, then lintian on the .changes,
#   source and binary packages: no error, no warning (the informational tags
#   are shown);
# - RPM: rpmbuild -ta on the tarball (with --nodeps: on Debian no RPM
#   database holds the build requirements), then rpmlint on the SRPM and the
#   RPM with packaging/rpmlint.toml: no error (the warnings are shown).
# Each built program links the C++ runtime shared, each package's
# documentation holds the user's README, and `cmake --install` of the Debian
# build installs no copyright file or changelog, which debhelper installs.
# The distributions' packages and the release packages that cpack made
# (in build/linux/packages, or $LINUX_PACKAGES) have different file names,
# and each pair recommends the same packages (the image libraries).
# The work directory (a fresh temporary one, or $1) is removed at the end
# unless KEEP=1.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
    echo "note: uncommitted changes are not part of this check; it builds $(git -C "$root" rev-parse --short HEAD)"
fi
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# The file at a path in the tarball, as the packages should hold it.
from_tarball() { tar -xzOf "$tarball" "kestrane-$version/$1"; }
needs_shared_runtime() {  # <what> <program>
    readelf -d "$2" | grep -q 'NEEDED.*\[libstdc++\.so\.6\]' || fail "$1: the program does not load libstdc++.so.6"
}

tarball=$(bash "$root/scripts/source-tarball.sh" HEAD "$work")
version=$(basename "$tarball" .tar.gz)
version=${version#kestrane-}
echo "source tarball $(basename "$tarball"): $(sha256sum "$tarball" | cut -d' ' -f1)"

echo "dpkg-buildpackage -us -uc"
mkdir "$work/debian"
tar -xzf "$tarball" -C "$work/debian"
cp "$tarball" "$work/debian/kestrane_$version.orig.tar.gz"
tree=$work/debian/kestrane-$version
debian_version=$(cd "$tree" && dpkg-parsechangelog -S Version)
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc) > "$work/dpkg-buildpackage.log" 2>&1 ||
    { tail -40 "$work/dpkg-buildpackage.log"; exit 1; }
changes=$work/debian/kestrane_${debian_version}_$(dpkg --print-architecture).changes
deb=$work/debian/kestrane_${debian_version}_$(dpkg --print-architecture).deb
grep -E '^ [0-9a-f]{32} ' "$changes" | awk '{print "  " $5}'
echo "lintian $(basename "$changes")"
# As root lintian says it should not be; the tags are all that matters.
lintian --display-info --fail-on error,warning "$changes" 2> >(grep -v 'running with root privileges' >&2) ||
    fail "lintian: errors or warnings"
cmp -s <(from_tarball packaging/README-linux.txt) <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/kestrane/README) ||
    fail "the .deb's README is not packaging/README-linux.txt"
dpkg-deb -f "$deb" Depends | grep -q 'libstdc++6' || fail "the .deb does not depend on libstdc++6"
mkdir "$work/deb-root"
dpkg-deb -x "$deb" "$work/deb-root"
needs_shared_runtime "the .deb" "$work/deb-root/usr/bin/kestrane"
DESTDIR=$work/cmake-install cmake --install "$tree"/obj-* > /dev/null
for name in copyright changelog.gz changelog; do
    [ ! -e "$work/cmake-install/usr/share/doc/kestrane/$name" ] || fail "cmake --install installs $name, as debhelper does"
done
[ -f "$work/cmake-install/usr/share/doc/kestrane/README" ] || fail "cmake --install installs no README"

echo "rpmbuild -ta $(basename "$tarball")"
(rpmbuild -ta --nodeps --define "_topdir $work/rpmbuild" "$tarball") > "$work/rpmbuild.log" 2>&1 ||
    { tail -40 "$work/rpmbuild.log"; exit 1; }
srpm=$(echo "$work"/rpmbuild/SRPMS/kestrane-"$version"-*.src.rpm)
rpm=$(echo "$work"/rpmbuild/RPMS/*/kestrane-"$version"-*.rpm)
for package in "$srpm" "$rpm"; do
    [ -f "$package" ] || fail "rpmbuild made no $package"
    echo "  $(basename "$package")"
done
echo "rpmlint $(basename "$srpm") $(basename "$rpm")"
rpmlint -c "$root/packaging/rpmlint.toml" "$srpm" "$rpm" || fail "rpmlint: errors"
mkdir "$work/rpm-root"
(cd "$work/rpm-root" && rpm2cpio "$rpm" | cpio -idm --quiet)
cmp -s <(from_tarball packaging/README-linux.txt) "$work/rpm-root/usr/share/doc/kestrane/README" ||
    fail "the RPM's README is not packaging/README-linux.txt"
rpm -qp --requires "$rpm" | grep -q '^libstdc++\.so\.6' || fail "the RPM does not require libstdc++.so.6"
needs_shared_runtime "the RPM" "$work/rpm-root/usr/bin/kestrane"
rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm" | grep -q '^l .*/LICENSE$' || fail "the RPM marks no LICENSE as %license"

# The release packages beside these: other names, the same recommendations.
release=${LINUX_PACKAGES:-$root/build/linux/packages}
release_deb=$(echo "$release"/kestrane_*.deb)
release_rpm=$(echo "$release"/kestrane-*.rpm)
if [ -f "$release_deb" ] && [ -f "$release_rpm" ]; then
    for pair in "$deb:$release_deb" "$rpm:$release_rpm"; do
        [ "$(basename "${pair%%:*}")" != "$(basename "${pair#*:}")" ] ||
            fail "the distribution's and the release package are both named $(basename "${pair#*:}")"
    done
    recommends_deb() { dpkg-deb -f "$1" Recommends | tr ',' '\n' | sed 's/^ *//' | sort; }
    recommends_rpm() { rpm -qp --recommends "$1" | sort; }
    [ -n "$(recommends_deb "$deb")" ] || fail "$(basename "$deb") recommends nothing"
    [ -n "$(recommends_rpm "$rpm")" ] || fail "$(basename "$rpm") recommends nothing"
    diff <(recommends_deb "$deb") <(recommends_deb "$release_deb") ||
        fail "$(basename "$deb") and $(basename "$release_deb") recommend different packages"
    diff <(recommends_rpm "$rpm") <(recommends_rpm "$release_rpm") ||
        fail "$(basename "$rpm") and $(basename "$release_rpm") recommend different packages"
    echo "recommended by the .debs: $(recommends_deb "$deb" | paste -sd' ')"
    echo "recommended by the RPMs: $(recommends_rpm "$rpm" | paste -sd' ')"
else
    fail "no single .deb and RPM in $release to compare with (cpack --preset linux makes them)"
fi

[ "$failures" -eq 0 ] && echo "source packages built and lint-clean from $(basename "$tarball")"

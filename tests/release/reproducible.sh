#!/usr/bin/env bash
# Builds the release artefacts twice, from two clones of this repository's
# last commit at different paths, one after the other (so at different
# times), the second under another umask and time zone, each with the
# README's commands: cmake --preset, cmake --build --preset, cpack --preset,
# for windows-x86 and linux. Fails when any checksum differs: kestrane.exe,
# the Windows zip, the Linux program, the .deb, the RPM and both SHA256SUMS.
# With --tarball the second build is made from the release tarball of that
# commit (scripts/source-tarball.sh) instead, which has no .git.
# The work directory (a fresh temporary one, or the argument) is removed at
# the end unless KEEP=1; CMAKE_BUILD_PARALLEL_LEVEL defaults to 4.
#   reproducible.sh [--tarball] [work directory]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
second_source=clone
if [ "${1:-}" = --tarball ]; then
    second_source=tarball
    shift
fi
work=${1:-$(mktemp -d)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
unset SOURCE_DATE_EPOCH
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
    echo "note: uncommitted changes are not part of this check; it builds $(git -C "$root" rev-parse --short HEAD)"
fi

artefacts=(
    build/windows-x86/kestrane.exe
    build/windows-x86/packages/kestrane-1.0-win32.zip
    build/windows-x86/packages/SHA256SUMS
    build/linux/kestrane
    build/linux/packages/kestrane_1.0.0_amd64.deb
    build/linux/packages/kestrane-1.0.0-0.upstream.x86_64.rpm
    build/linux/packages/SHA256SUMS
)

# build <clone|tarball> <directory> <umask> <time zone>
build() {
    local kind=$1 clone=$2
    if [ "$kind" = tarball ]; then
        local tarball
        tarball=$(bash "$root/scripts/source-tarball.sh" HEAD "$work")
        mkdir -p "$clone"
        tar -xzf "$tarball" -C "$clone" --strip-components=1
    else
        git clone -q --no-local --no-hardlinks "$root" "$clone"
    fi
    shift
    echo "building in $clone, from a $kind (umask $2, TZ=$3) at $(date -u +%H:%M:%S)"
    (
        cd "$clone"
        umask "$2"
        export TZ=$3
        { cmake --preset windows-x86 && cmake --build --preset windows-x86 && cpack --preset windows-x86 &&
          cmake --preset linux -DBUILD_TESTING=OFF && cmake --build --preset linux && cpack --preset linux; } \
            > build.log 2>&1 || { tail -40 build.log; exit 1; }
        sha256sum "${artefacts[@]}" > artefacts.sha256
    )
}

first=$work/one/kestrane
second=$work/two/elsewhere/kestrane-tree
build clone "$first" 022 UTC
build "$second_source" "$second" 077 Pacific/Auckland
cat "$first/artefacts.sha256"
if ! diff -u "$first/artefacts.sha256" "$second/artefacts.sha256"; then
    echo "FAIL: the two builds differ (KEEP=1 keeps $work for diffoscope)" >&2
    exit 1
fi
# SHA256SUMS must describe the packages beside it.
for packages in "$first"/build/*/packages; do
    (cd "$packages" && sha256sum --quiet -c SHA256SUMS) || { echo "FAIL: $packages/SHA256SUMS is wrong" >&2; exit 1; }
done
echo "identical: ${#artefacts[@]} artefacts from $first (a clone) and $second (a $second_source)"

#!/usr/bin/env bash
# The run command's build, of the Linux program alone, ends by saying
# whether the program reads images: with the image libraries' headers
# "Image support: ON", and where they are not found "Image support: OFF"
# with the Debian package of each header it lacks. The headers are hidden
# from a second build (CMAKE_IGNORE_PATH), so both are seen on one machine.
# Each builds in a directory of its own, never in the source tree's build/.
#   image_support_note_test.sh <source directory>
set -euo pipefail
source_dir=${1:?usage: image_support_note_test.sh source-directory}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The line that says it: the last but for make's own "Built target".
note_of_build() {
    local build=$work/$1
    shift
    cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF "$@" > "$build.configure" 2>&1 ||
        { cat "$build.configure"; return 1; }
    cmake --build "$build" -j 4 > "$build.log" 2>&1 || { tail -20 "$build.log"; return 1; }
    grep -v '^\[ *[0-9]*%\] Built target ' "$build.log" | tail -1
}

expect() {
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1: the build ends on"
        echo "  $2"
        echo "where it should end on"
        echo "  $3"
        failures=$((failures + 1))
    fi
}

with=$(note_of_build with)
if grep -qx -- '-- Image support: ON' "$work/with.configure"; then
    expect "with the libraries" "$with" "Image support: ON (windir may name a disk image, a volume or a WIM)"
else
    case $with in
        "Image support: OFF; to read images, install "*) ;;
        *) expect "without the libraries" "$with" "Image support: OFF; to read images, install ..." ;;
    esac
fi
without=$(note_of_build without -DCMAKE_IGNORE_PATH=/usr/include)
expect "with the headers hidden" "$without" "Image support: OFF; to read images, install ntfs-3g-dev libbfio-dev\
 libvhdi-dev libvmdk-dev libqcow-dev libewf-dev libwim-dev libseccomp-dev (Debian packages) and configure again"

[ "$failures" -eq 0 ] && echo "the build says whether image support is in"
exit $((failures > 0))

#!/usr/bin/env bash
# The run command's build, of the Linux program alone, ends by saying
# whether the program reads images: with the image libraries' headers
# "Image support: ON", and where they are not found "Image support: OFF"
# with the Debian package of each header it lacks. The headers are hidden
# from a second build (CMAKE_IGNORE_PATH), so both are seen on one machine;
# libcurl's alone from a third, which reads every image but one named by
# URL, and says so there too. Each builds in a directory of its own, never
# in the source tree's build/.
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
if grep -qx -- '-- Image support: ON; images by URL: ON' "$work/with.configure"; then
    expect "with the libraries" "$with" \
        "Image support: ON (windir may name a disk image, a volume or a WIM, or an https:// URL of an image)"
else
    case $with in
        "Image support: OFF; to read images, install "*) ;;
        *) expect "without the libraries" "$with" "Image support: OFF; to read images, install ..." ;;
    esac
fi
without=$(note_of_build without -DCMAKE_IGNORE_PATH=/usr/include)
expect "with the headers hidden" "$without" "Image support: OFF; to read images, install ntfs-3g-dev libbfio-dev\
 libvhdi-dev libvmdk-dev libqcow-dev libewf-dev libwim-dev libseccomp-dev (Debian packages) and configure again"

# libcurl's headers hidden, where they lie apart from the others (as in
# Debian's multiarch directory).
curl_header=$(find /usr/include -path '*/curl/curl.h' -print -quit)
curl_dir=$(dirname "$(dirname "$curl_header")")
if [ -n "$curl_header" ] && [ "$curl_dir" != /usr/include ] && grep -q -- '-- Image support: ON' "$work/with.configure"; then
    without_curl=$(note_of_build without-curl -DCMAKE_IGNORE_PATH="$curl_dir")
    expect "with libcurl's headers hidden" "$without_curl" "Image support: ON (windir may name a disk image, a volume\
 or a WIM; to read one named by an https:// URL too, install libcurl4-openssl-dev (a Debian package) and configure again)"
    # Its program reads a local image (a WIM of the sample installation,
    # whose report is sample/report.txt), and says of a URL why it does not.
    mkdir "$work/run"
    wimlib-imagex capture "$source_dir/sample" "$work/run/sample.wim" --no-acls > /dev/null 2>&1
    (cd "$work/run" && windir=sample.wim/1/Windows "$work/without-curl/kestrane" > "$work/local.out" 2> "$work/local.err")
    if ! cmp -s "$work/local.out" "$source_dir/sample/report.txt" || [ -s "$work/local.err" ]; then
        echo "FAIL: a build without libcurl does not read a local image: $(cat "$work/local.err")"
        failures=$((failures + 1))
    fi
    (cd "$work/run" && windir=https://127.0.0.1:9/disk.img "$work/without-curl/kestrane" > "$work/url.out" 2> "$work/url.err")
    status=$?
    expected="kestrane: https://127.0.0.1:9: not read: this build of Kestrane reads no image by URL: it was built without libcurl's headers (Debian package libcurl4-openssl-dev)"
    if [ "$status" -ne 0 ] || [ "$(head -1 "$work/url.err")" != "$expected" ] ||
        [ "$(grep -c -- '-\{56\}/$' "$work/url.out")" -ne 2 ]; then
        echo "FAIL: a build without libcurl, given a URL: status $status, standard error $(cat "$work/url.err")"
        failures=$((failures + 1))
    fi
fi

[ "$failures" -eq 0 ] && echo "the build says whether image support is in"
exit $((failures > 0))

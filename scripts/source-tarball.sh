#!/usr/bin/env bash
# Makes the release's source tarball, kestrane-<version>.tar.gz, with git
# archive: the tree of a commit (HEAD unless given) under one folder
# kestrane-<version>/, its files dated by the commit and packaging/commit-time
# holding the commit time (export-subst), so that a build from the tarball
# dates its packages as a build from a clone does. The same commit gives the
# same bytes. Prints the tarball's path.
#   source-tarball.sh [commit [directory]]    (directory: build/dist)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=${1:-HEAD}
directory=${2:-$root/build/dist}
version=$(sed -n 's/^project(Kestrane VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "no project version in $root/CMakeLists.txt" >&2; exit 1; }
mkdir -p "$directory"
tarball=$(cd "$directory" && pwd)/kestrane-$version.tar.gz
git -C "$root" archive --format=tar.gz --prefix="kestrane-$version/" -o "$tarball" "$commit"
echo "$tarball"

#!/usr/bin/env bash
# Static analysis of src/: clang-tidy (the checks in .clang-tidy, over the
# Linux build's sources; its compile commands come from a build tree of its
# own) and cppcheck (over every source, the Windows back-end too). Fails on
# any finding; a finding that stays carries an inline suppression that says
# why.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/analyse

cmake -S . -B "$build" -DBUILD_TESTING=ON -DKESTRANE_BENCHMARKS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > /dev/null
# The image reader's seccomp filters are a header the build makes.
targets=$(cmake --build "$build" --target help)
if grep -qw reader_filters <<< "$targets"; then
    cmake --build "$build" --target reader_filters > /dev/null
fi
sources=$(find src -name '*.cc' ! -name '*-win32.cc' | sort)
echo "clang-tidy: $(echo "$sources" | wc -l) files"
echo "$sources" | xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p "$build" 2> "$build/clang-tidy.log" ||
    { grep -v 'warnings generated' "$build/clang-tidy.log" >&2; exit 1; }

echo "cppcheck: $(find src -name '*.cc' | wc -l) files"
cppcheck --enable=warning,style,performance,portability --std=c++20 --language=c++ \
    --inline-suppr --error-exitcode=1 --quiet -I src src/
echo "static analysis: clean"

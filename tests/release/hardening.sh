#!/usr/bin/env bash
# Checks the Linux program with Debian's hardening-check: a position-
# independent executable with the stack protector, read-only relocations and
# immediate binding. Fortified calls and stack-clash probes are reported but
# not required: they appear only where the code gives the compiler something
# to check (a buffer of known size, a large frame), and this program may not.
# Control-flow protection is not part of the hardening set.
set -euo pipefail
binary=${1:?usage: hardening.sh kestrane}
if [ ! -f "$binary" ]; then
    echo "missing $binary: build it with cmake --workflow --preset linux" >&2
    exit 1
fi
if ! command -v hardening-check > /dev/null; then
    # As a test, it skips on a machine without the tool (not under CI).
    echo "hardening-check is missing (package devscripts)" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
fi
hardening-check --nofortify --nocfprotection "$binary"

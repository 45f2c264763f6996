#!/usr/bin/env bash
# Signs a Windows program in place with Authenticode, through osslsigncode:
# the target "sign" of the windows-x86 build runs it on kestrane.exe
# (cmake/signing.cmake), so that cpack then packs the signed program.
#
#   KESTRANE_SIGN_PKCS12         the certificate and its key, a PKCS#12 file
#   KESTRANE_SIGN_PASSWORD       its password (may be empty)
#   KESTRANE_SIGN_TIMESTAMP_URL  a time-stamping server, if any (RFC 3161)
#
# Without KESTRANE_SIGN_PKCS12 it changes nothing. A relative
# KESTRANE_SIGN_PKCS12 is taken from the directory the signing command was run
# in: that of `cmake --build`, when the target runs this script. A program
# signed already is signed afresh, with one signature. The password reaches
# osslsigncode through a file only this user can read, never on a command
# line.
set -euo pipefail
exe=${1:?usage: sign-exe.sh kestrane.exe}
if [ -z "${KESTRANE_SIGN_PKCS12:-}" ]; then
    echo "sign: KESTRANE_SIGN_PKCS12 is not set; $exe stays unsigned"
    exit 0
fi

# The directory the command was run in. The target runs this script in the
# build directory, where cmake --build changes to and starts make or ninja;
# the shell that started cmake handed it the directory the command was run in
# as PWD, so the nearest cmake among this script's ancestors has it in its
# environment. Run by hand, the script's own directory is the one.
command_directory() {
    local pid=$PPID directory
    while [ "$pid" -gt 1 ]; do
        if [ "$(basename "$(readlink "/proc/$pid/exe" 2> /dev/null)")" = cmake ]; then
            directory=$(tr '\0' '\n' < "/proc/$pid/environ" 2> /dev/null | sed -n 's/^PWD=//p')
            if [ -d "$directory" ]; then
                echo "$directory"
                return
            fi
            break
        fi
        pid=$(awk '$1 == "PPid:" {print $2}' "/proc/$pid/status" 2> /dev/null)
        [ -n "$pid" ] || break
    done
    pwd
}
certificate=$KESTRANE_SIGN_PKCS12
if [ "${certificate#/}" = "$certificate" ]; then
    directory=$(command_directory)
    certificate=$directory/$certificate
fi
if [ ! -f "$certificate" ]; then
    echo "sign: no certificate file $certificate" \
        "${directory:+(KESTRANE_SIGN_PKCS12=$KESTRANE_SIGN_PKCS12, taken from $directory, where the command was run)}" >&2
    exit 1
fi
umask 077
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s' "${KESTRANE_SIGN_PASSWORD:-}" > "$work/password"
options=(-pkcs12 "$certificate" -readpass "$work/password" -h sha256 -n Kestrane)
if [ -n "${KESTRANE_SIGN_TIMESTAMP_URL:-}" ]; then
    options+=(-ts "$KESTRANE_SIGN_TIMESTAMP_URL")
fi
osslsigncode sign "${options[@]}" -in "$exe" -out "$work/signed.exe" > "$work/log" 2>&1 || {
    cat "$work/log" >&2
    exit 1
}
# Written over the program, which keeps its mode.
cat "$work/signed.exe" > "$exe"
echo "sign: signed $exe"

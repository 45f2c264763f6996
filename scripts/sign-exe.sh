#!/usr/bin/env bash
# Signs a Windows program in place with Authenticode, through osslsigncode:
# the target "sign" of the windows-x86 build runs it on kestrane.exe
# (cmake/signing.cmake), so that cpack then packs the signed program.
#
#   KESTRANE_SIGN_PKCS12         the certificate and its key, a PKCS#12 file
#   KESTRANE_SIGN_PASSWORD       its password (may be empty)
#   KESTRANE_SIGN_TIMESTAMP_URL  a time-stamping server, if any (RFC 3161)
#
# Without KESTRANE_SIGN_PKCS12 it changes nothing. A program signed already
# is signed afresh, with one signature. The password reaches osslsigncode
# through a file only this user can read, never on a command line.
set -euo pipefail
exe=${1:?usage: sign-exe.sh kestrane.exe}
if [ -z "${KESTRANE_SIGN_PKCS12:-}" ]; then
    echo "sign: KESTRANE_SIGN_PKCS12 is not set; $exe stays unsigned"
    exit 0
fi
if [ ! -f "$KESTRANE_SIGN_PKCS12" ]; then
    echo "sign: no certificate file $KESTRANE_SIGN_PKCS12" >&2
    exit 1
fi
umask 077
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s' "${KESTRANE_SIGN_PASSWORD:-}" > "$work/password"
options=(-pkcs12 "$KESTRANE_SIGN_PKCS12" -readpass "$work/password" -h sha256 -n Kestrane)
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

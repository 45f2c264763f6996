#!/usr/bin/env bash
# Checks the target "sign" of the windows-x86 build with a throwaway
# self-signed certificate made here (openssl): without a certificate the
# target leaves kestrane.exe as it is; a relative path to the certificate is
# taken from the directory the command is run in, and when it names no file
# the target fails naming the path it tried; with one, osslsigncode verify accepts
# the signature with that certificate as the only CA, and rejects it with
# another CA or after one byte of the program changes; the signed program
# prints the same report under Wine as the unsigned one; and removing the
# signature gives back the unsigned bytes exactly. kestrane.exe is unsigned
# again at the end. Needs the windows-x86 build and, for a KMDF line in the
# report, the PE fixtures of the linux build. The Wine prefix is made under
# build/ and its wineserver shut down at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
exe=build/windows-x86/kestrane.exe
fixture=build/linux/fixtures/pe/typical-pe32plus.dll
for file in "$exe" "$fixture"; do
    [ -f "$file" ] || { echo "missing $file: run the README's test command first" >&2; exit 1; }
done
work=$(mktemp -d)
export WINEPREFIX=$root/build/signing-wine-prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cp "$exe" "$work/unsigned.exe"
cleanup() {
    cat "$work/unsigned.exe" > "$exe"
    rm -rf "$work"
    if [ -d "$WINEPREFIX" ]; then wineserver -k 2> /dev/null || true; fi
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
digest() { sha256sum "$1" | cut -d' ' -f1; }
unsigned=$(digest "$exe")

# A certificate for code signing, its key in a PKCS#12 file with a password;
# and a second certificate that did not sign anything.
password=throwaway-$RANDOM$RANDOM
for name in signer other; do
    openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -nodes -subj "/CN=Kestrane throwaway $name" \
        -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=critical,digitalSignature" \
        -keyout "$work/$name.key" -out "$work/$name.pem" 2> /dev/null
done
openssl pkcs12 -export -inkey "$work/signer.key" -in "$work/signer.pem" -out "$work/signer.p12" -passout "pass:$password"

echo "sign without a certificate"
env -u KESTRANE_SIGN_PKCS12 -u KESTRANE_SIGN_PASSWORD cmake --build --preset windows-x86 --target sign > "$work/log" 2>&1 ||
    { cat "$work/log"; fail "the target fails without a certificate"; }
[ "$(digest "$exe")" = "$unsigned" ] || fail "the target changed kestrane.exe without a certificate"

echo "a relative certificate path that names no file"
(cd "$work" && KESTRANE_SIGN_PKCS12=missing.p12 cmake --build "$root/build/windows-x86" --target sign) > "$work/log" 2>&1 &&
    fail "the target succeeds without the certificate file"
grep -q "no certificate file $work/missing.p12 " "$work/log" ||
    fail "the failure does not name the path tried, $work/missing.p12: $(grep 'sign:' "$work/log")"
[ "$(digest "$exe")" = "$unsigned" ] || fail "the target changed kestrane.exe without a certificate file"

echo "sign with the throwaway certificate, named relative to the command's directory"
(cd "$work" && KESTRANE_SIGN_PKCS12=signer.p12 KESTRANE_SIGN_PASSWORD=$password \
    cmake --build "$root/build/windows-x86" --target sign) > "$work/log" 2>&1 || { cat "$work/log"; exit 1; }
cp "$exe" "$work/signed.exe"
[ "$(digest "$work/signed.exe")" != "$unsigned" ] || fail "the target left kestrane.exe unsigned"

echo "osslsigncode verify"
if osslsigncode verify -in "$work/signed.exe" -CAfile "$work/signer.pem" > "$work/verify" 2>&1; then
    grep -E 'Subject:|Signature verification|Number of verified' "$work/verify"
else
    cat "$work/verify"
    fail "osslsigncode verify rejects the signature"
fi
osslsigncode verify -in "$work/signed.exe" -CAfile "$work/other.pem" > /dev/null 2>&1 &&
    fail "osslsigncode verify accepts the signature with a CA that did not sign it"
cp "$work/signed.exe" "$work/changed.exe"
printf 'X' | dd of="$work/changed.exe" bs=1 seek=4096 conv=notrunc status=none
osslsigncode verify -in "$work/changed.exe" -CAfile "$work/signer.pem" > /dev/null 2>&1 &&
    fail "osslsigncode verify accepts a changed program"

echo "the signed program under Wine"
rm -rf "$WINEPREFIX"
wine wineboot -i > /dev/null 2>&1 || { echo "no working Wine prefix at $WINEPREFIX" >&2; exit 1; }
cp "$fixture" "$WINEPREFIX/drive_c/windows/system32/drivers/Wdf01000.sys"
report() { wine "$1" > "$2"; }
report "$work/unsigned.exe" "$work/unsigned.report" || fail "the unsigned program failed"
report "$work/signed.exe" "$work/signed.report" || fail "the signed program failed"
grep -q $'Wdf01000.sys - version: 1.15.123.45\r$' "$work/unsigned.report" ||
    fail "the unsigned program's report lacks the KMDF line: $(cat -A "$work/unsigned.report")"
cmp "$work/unsigned.report" "$work/signed.report" || fail "the signed program prints another report"

echo "osslsigncode remove-signature"
osslsigncode remove-signature -in "$work/signed.exe" -out "$work/removed.exe" > /dev/null
[ "$(digest "$work/removed.exe")" = "$unsigned" ] || fail "without its signature the program is not the unsigned bytes"

[ "$failures" -eq 0 ] && echo "signed, verified, same report, same bytes without the signature: $unsigned"

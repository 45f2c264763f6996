#!/usr/bin/env bash
# Images named by an https:// URL in windir, read over HTTPS from servers
# on 127.0.0.1 with certificates from a CA the test makes (openssl):
#  - nginx serving the images tests/images/make-images.sh makes of the
#    sample installation: each raw form's report byte for byte the local
#    image's, and the requests and bytes nginx's access log counts;
#  - a range server of the test's own (images/range-server.py) that goes
#    wrong on purpose: each fault gives the report's whole frames, status
#    0, one line on standard error naming the host and what the server did,
#    and ends within 10 s;
#  - the URL's path and query (its secret) found nowhere: not on standard
#    output or error, nor in /proc/PID/cmdline of any process of the run,
#    nor in the reader's /proc/PID/environ or (as root) its memory.
#  - the fetcher, confined, refused what it must not do, as the test build
#    of the program (kestrane_reader_faults, its "probe-fetcher" fault)
#    has it try.
#   image_https_test.sh <kestrane> <source directory> <kestrane_reader_faults>
set -uo pipefail
usage="usage: image_https_test.sh kestrane source-directory kestrane_reader_faults"
kestrane=$(realpath "${1:?$usage}")
source_dir=$(realpath "${2:?$usage}")
faults_program=$(realpath "${3:?$usage}")
skip() {
    echo "SKIP: $1"
    [ -n "${CI:-}" ] && exit 1
    exit 77
}
for tool in nginx openssl python3 mkntfs sfdisk qemu-img; do
    command -v "$tool" > /dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null; done
    wait 2> /dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
secret=X-Amz-Signature=d0e5f2c9a1b7secret
secretPath=k3y-0f-the-bucket

# --- The images, the CAs and the certificates ---------------------------------
bash "$source_dir/tests/images/make-images.sh" "$source_dir/sample" "$work/img" > "$work/make.log" 2>&1 ||
    { cat "$work/make.log"; exit 1; }
# nginx's worker, run as another user, reads them.
chmod -R a+rX "$work"
mkdir -p "$work/img/$secretPath"
ln "$work/img/gpt.img" "$work/img/$secretPath/gpt.img"
source "$source_dir/tests/images/https-fixtures.sh"
make_ca "$work" ca && make_ca "$work" other-ca || exit 1
# The server's certificate, and one for a name that is not the server's.
make_server_certificate "$work" server ca IP:127.0.0.1,DNS:kestrane-image.test &&
    make_server_certificate "$work" elsewhere ca DNS:elsewhere.test || exit 1

# --- nginx, on a port the kernel found free -----------------------------------
start_nginx() {
    port=$(free_port)
    other_port=$(free_port)
    write_nginx_config "$work" "$work/img" '$status $http_range $body_bytes_sent' \
        "$port server TLSv1.3 http2" "$other_port elsewhere default"
    nginx -c "$work/nginx.conf" -p "$work/nginx" 2> "$work/nginx/start.log" &
    pids+=($!)
    for _ in $(seq 50); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.1)" 2> /dev/null && return 0
        sleep 0.1
    done
    return 1
}
start_nginx || start_nginx || { cat "$work/nginx/start.log"; exit 1; }
nginx_port=$port

# Runs the program in an empty directory with windir=$1, the CA file $2:
# its output in $work/out, its standard error in $work/err, its status in
# $status, its time in milliseconds in $elapsed. A proxy named in the
# environment, where nothing listens, is not used.
mkdir -p "$work/run"
run() {
    local began ended
    began=$(date +%s%N)
    (cd "$work/run" && windir=$1 SSL_CERT_FILE=$2 https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
        ALL_PROXY=http://127.0.0.1:9 "$kestrane" > "$work/out" 2> "$work/err")
    status=$?
    ended=$(date +%s%N)
    elapsed=$(((ended - began) / 1000000))
}

# The report of a run whose windir cannot be read, in the same empty directory.
run "$work/run/none" "$work/ca.pem"
cp "$work/out" "$work/frames"

# No trace of the URL's secret parts in what the run wrote.
no_secret_in() {
    if grep -q -e "$secret" -e "$secretPath" "$work/out" "$work/err"; then
        fail "$1: the URL's path or query is written out"
        cat "$work/err"
    fi
}

# --- Each form over nginx, byte for byte the local image's --------------------
# The requests and bytes each report may take: a raw disk or volume, and a container.
limits() {
    case $1 in
        *.img* | *.ntfs*) most_requests=12 ;;
        *) most_requests=16 ;;
    esac
    most_bytes=$((4 * 1048576))
}
# Besides the forms make-images.sh makes, a System32 of 3,000 entries,
# whose index (most of a MiB) a walk reads one block at a time out of
# order: as a bare volume (big.ntfs), and that volume in a VHDX.
big_tree=$work/big-tree
cp -R "$source_dir/sample/." "$big_tree"
(cd "$big_tree/Windows/System32" && seq -f 'file%04g.dll' 1 2990 | xargs touch)
bash "$source_dir/tests/images/make-ntfs-volumes.sh" "$big_tree" "$work/big" big:4096:512:plain > "$work/big.log" 2>&1 ||
    { cat "$work/big.log"; exit 1; }
mv "$work/big/big.ntfs" "$work/img/big.ntfs"
qemu-img convert -q -f raw -O vhdx "$work/img/big.ntfs" "$work/img/big.vhdx" || exit 1
chmod a+r "$work/img/big.ntfs" "$work/img/big.vhdx"
for form in "gpt.img" "gpt.img#/2/Windows" "volume.ntfs" "volume.ntfs#/1/Windows" "gpt-4k.img" \
    "fixed.vhd" "dynamic.vhd" "disk.vhdx" "disk.vhdx#/2/Windows" "sparse.vmdk" "stream.vmdk" "disk.qcow2" \
    "compressed.qcow2" "gpt-4k.qcow2" "dynamic.vdi" "fixed.vdi" "big.ntfs" "big.vhdx"; do
    file=${form%%#*}
    inside=${form#"$file"}
    run "$work/img/$file${inside#\#}" "$work/ca.pem"
    cp "$work/out" "$work/local"
    : > "$work/nginx/access.log"
    run "https://127.0.0.1:$nginx_port/$file?$secret$inside" "$work/ca.pem"
    if ! cmp -s "$work/local" "$work/out"; then
        fail "$form over HTTPS: the report is not the local image's"
        diff "$work/local" "$work/out" | head -20
        cat "$work/err"
    fi
    [ -s "$work/err" ] && fail "$form over HTTPS: a run that reads the image as asked writes on standard error: $(cat "$work/err")"
    no_secret_in "$form"
    requests=$(wc -l < "$work/nginx/access.log")
    bytes=$(awk '{ sum += $3 } END { print sum + 0 }' "$work/nginx/access.log")
    echo "figures: $form: $requests requests, $bytes bytes, $elapsed ms"
    limits "$form"
    [ "$requests" -le "$most_requests" ] || fail "$form: $requests requests, more than $most_requests"
    [ "$bytes" -le "$most_bytes" ] || fail "$form: $bytes bytes, more than $most_bytes"
    grep -qv '^206 ' "$work/nginx/access.log" && fail "$form: a request not answered 206: $(grep -v '^206 ' "$work/nginx/access.log")"
done

# The fetcher, confined, tries what it must not: each refused. Its lines go
# to a pipe, as it may write no file.
(cd "$work/run" && KESTRANE_READER_FAULT=probe-fetcher windir="https://127.0.0.1:$nginx_port/gpt.img?$secret" \
    SSL_CERT_FILE=$work/ca.pem "$faults_program" > "$work/out" 2> >(cat > "$work/probe"))
sleep 0.2
for attempt in open-elsewhere create stat-path exec fork signal-program ptrace-program socket-local connect-other-port; do
    line=$(grep "^fetcher $attempt: " "$work/probe")
    case $line in
        "fetcher $attempt: refused "*) ;;
        # Landlock's network rules are Linux 6.7's; an older kernel lets
        # the fetcher connect to another port, which then refuses it.
        "fetcher connect-other-port: failed 111") [ -e /sys/kernel/security/landlock ] && fail "the fetcher's $line" ;;
        *) fail "the fetcher was not refused $attempt: ${line:-no line}" ;;
    esac
done
[ -e "$work/run/kestrane-probe-made" ] && fail "the fetcher made a file"

# What needs another file than the one a URL names, and the forms whose
# libraries read files of their own, are not read, and say why.
quietly_make() { "$@" > "$work/make-more.log" 2>&1 || { cat "$work/make-more.log"; exit 1; }; }
(cd "$work/img" && quietly_make qemu-img create -q -f qcow2 -b disk.qcow2 -F qcow2 overlay.qcow2 &&
    quietly_make qemu-img create -q -f vmdk -b sparse.vmdk -F vmdk delta.vmdk) || exit 1
chmod a+r "$work/img/overlay.qcow2" "$work/img/delta.vmdk"
while IFS='|' read -r file expected; do
    run "https://127.0.0.1:$nginx_port/$file?$secret" "$work/ca.pem"
    cmp -s "$work/frames" "$work/out" || fail "$file over HTTPS: not the report of an image not read"
    [ "$status" -eq 0 ] || fail "$file over HTTPS: status $status"
    [ "$(head -1 "$work/err")" = "kestrane: https://127.0.0.1:$nginx_port: not read: $expected" ] ||
        fail "$file over HTTPS: the line on standard error is $(cat "$work/err")"
done << EOF
overlay.qcow2|an overlay, whose backing file is not read over HTTPS
delta.vmdk|a differencing disk, whose parent is not read over HTTPS
flat.vmdk|a VMDK descriptor, whose extents are files beside it, not read over HTTPS
disk.E01|over HTTPS Kestrane reads raw disks and volumes, VHD, VHDX, VMDK, QCOW2 and VDI images; this is an E01
install.wim|over HTTPS Kestrane reads raw disks and volumes, VHD, VHDX, VMDK, QCOW2 and VDI images; this is a WIM
EOF

# A certificate from the right CA, for another name than the URL's host.
: > "$work/nginx/access.log"
run "https://127.0.0.1:$other_port/gpt.img?$secret" "$work/ca.pem"
[ "$(head -1 "$work/err")" = "kestrane: https://127.0.0.1:$other_port: not read: the server's certificate or its name did not verify" ] ||
    fail "a certificate for another name: standard error says $(cat "$work/err")"
[ -s "$work/nginx/access.log" ] && fail "a server whose certificate names another host was asked: $(cat "$work/nginx/access.log")"

# --- URLs refused before anything is fetched -----------------------------------
: > "$work/nginx/access.log"
while IFS='|' read -r url expected; do
    run "$url" "$work/ca.pem"
    cmp -s "$work/frames" "$work/out" || fail "$url: not the report of an image not read"
    [ "$status" -eq 0 ] || fail "$url: status $status"
    grep -qF -- "$expected" "$work/err" || fail "$url: standard error says $(cat "$work/err"), not \"$expected\""
    grep -q "pass-w0rd" "$work/err" && fail "$url: the password is written out"
done << EOF
https://user:pass-w0rd@127.0.0.1:$nginx_port/gpt.img|https://: not read: a URL holding a user name or password is refused
http://127.0.0.1:$nginx_port/gpt.img|https://: not read: an image by URL is read over HTTPS only
https://127.0.0.1:0/gpt.img|https://: not read: the URL's port is not a number from 1 to 65535
EOF
[ -s "$work/nginx/access.log" ] && fail "a refused URL was fetched: $(cat "$work/nginx/access.log")"

# --- The faults, from a server of the test's own --------------------------------
python3 "$source_dir/tests/images/range-server.py" "$work/img" "$work/server.pem" "$work/server.key" \
    "$work/fault-port" 2> "$work/fault.log" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/fault-port" ] && break; sleep 0.1; done
fault_port=$(cat "$work/fault-port")
host="https://127.0.0.1:$fault_port"

# The processes of a run that is still going: the program and its children.
check_processes() {
    local program=$1 name=$2 child
    sleep 1.5
    for child in $program $(pgrep -P "$program"); do
        if tr '\0' '\n' < "/proc/$child/cmdline" 2> /dev/null | grep -q -e "$secret" -e "$secretPath"; then
            fail "$name: the URL is in /proc/$child/cmdline"
        fi
    done
    # The reader, the second child, never held it.
    local reader
    reader=$(pgrep -P "$program" | sort -n | sed -n 2p)
    if [ -n "$reader" ] && tr '\0' '\n' < "/proc/$reader/environ" 2> /dev/null | grep -q -e "$secret" -e "$secretPath"; then
        fail "$name: the URL is in the reader's /proc/$reader/environ"
    fi
    # Nor is it anywhere in the reader's memory: the program wiped its own
    # copies before the reader was forked from it (root reads another
    # process's memory; another user skips this check, and so does a build
    # under AddressSanitizer, whose runtime keeps its own copy of the
    # environment it was started with).
    if [ -n "$reader" ] && [ "$(id -u)" -eq 0 ] && ! grep -q __asan_init "$kestrane"; then
        python3 "$source_dir/tests/images/memory-holds.py" "$reader" "$secret" "$secretPath" ||
            fail "$name: the URL is in the reader's memory"
    fi
    if [ -n "$reader" ]; then
        grep -qx $'Seccomp:\t2' "/proc/$reader/status" && grep -qx $'CapEff:\t0000000000000000' "/proc/$reader/status" ||
            fail "$name: the reader $reader is not confined: $(grep -E '^(Seccomp|CapEff):' "/proc/$reader/status" | tr '\n' ' ')"
        echo "checked the reader $reader of $name" >> "$work/readers"
    fi
    # The fetcher, the first, is confined once it has its first answer.
    local fetcher
    fetcher=$(pgrep -P "$program" | sort -n | sed -n 1p)
    if [ -n "$reader" ]; then
        local confined
        confined=$(grep -E '^(Seccomp|NoNewPrivs|CapEff|CapPrm|CapBnd):' "/proc/$fetcher/status" | tr -s '\t ' ' ' | tr '\n' ' ')
        [ "$confined" = "NoNewPrivs: 1 Seccomp: 2 CapPrm: 0000000000000000 CapEff: 0000000000000000 CapBnd: 0000000000000000 " ] ||
            [ "$confined" = "CapPrm: 0000000000000000 CapEff: 0000000000000000 CapBnd: 0000000000000000 NoNewPrivs: 1 Seccomp: 2 " ] ||
            fail "$name: the fetcher $fetcher is not confined: $confined"
        # It holds its two sockets, and no file.
        local held
        held=$(find "/proc/$fetcher/fd" -mindepth 1 -printf '%l\n' 2> /dev/null | grep -v -e '^socket:' -e '^/dev/null$' -e '^anon_inode:')
        [ -z "$held" ] || fail "$name: the fetcher holds $held"
        echo "checked the fetcher $fetcher of $name" >> "$work/readers"
    fi
}

while IFS='|' read -r mode ca expected; do
    url="$host/$mode/$secretPath/gpt.img?$secret"
    began=$(date +%s%N)
    (cd "$work/run" && windir=$url SSL_CERT_FILE=$work/$ca exec "$kestrane" > "$work/out" 2> "$work/err") &
    program=$!
    case $mode in stall*) check_processes "$program" "$mode" ;; esac
    wait "$program"
    status=$?
    elapsed=$((($(date +%s%N) - began) / 1000000))
    [ "$status" -eq 0 ] || fail "$mode: status $status"
    [ "$elapsed" -lt 10000 ] || fail "$mode: the run took $elapsed ms"
    for frame in 'UMDF frameworks' 'KMDF framework'; do
        grep -q -- "-$frame-" "$work/out" || fail "$mode: the report lacks its $frame frame"
    done
    [ "$(grep -c '^\\-\{56\}/$' "$work/out")" -eq 2 ] || fail "$mode: the report's frames are not whole"
    line=$(grep "^kestrane: $host: " "$work/err" | head -1)
    [ -n "$line" ] || fail "$mode: no line on standard error names the host: $(cat "$work/err")"
    case $line in *"$expected"*) ;; *) fail "$mode: standard error says \"$line\", not \"$expected\"" ;; esac
    no_secret_in "$mode"
    echo "fault: $mode: $elapsed ms: ${line#kestrane: }"
done << EOF
ignore-range|ca.pem|not read: the server ignores range requests (HTTP 200, the whole image), which Kestrane needs
416|ca.pem|not read: the server answered HTTP 416
403|ca.pem|not read: the server answered HTTP 403
redirect|ca.pem|not read: the server redirects (HTTP 302), and Kestrane follows no redirect
changed|ca.pem|not read whole: the image changed on the server while it was read (HTTP 412)
resized|ca.pem|not read whole: the image changed on the server while it was read (HTTP 206)
too-long|ca.pem|not read: the server sent more than asked
wrong-range|ca.pem|not read: the server's answer is not the range asked (HTTP 206)
ok|other-ca.pem|not read: the server's certificate or its name did not verify
stall|ca.pem|not read: the server did not answer within the time
stall-later|ca.pem|not read whole: the server did not answer within the time
EOF
[ -s "$work/readers" ] || fail "no reader was running to be checked"

# No core holds the URL. A run held by a stalled server, with no limit on
# cores, has each of its processes ended by SIGABRT, whose default is to
# dump one into the directory it runs in: none is written. A shell ended
# the same way there first shows that this machine writes cores so.
mkdir -p "$work/cores"
{ (cd "$work/cores" && ulimit -c unlimited && exec sh -c 'kill -ABRT $$'); } 2> /dev/null
if [ -z "$(ls -A "$work/cores")" ]; then
    echo "note: this machine writes no core into the directory a process runs in (core_pattern $(cat /proc/sys/kernel/core_pattern)); cores are not looked for"
else
    rm -f "$work/cores"/*
    # A file of its own, which the server has not answered for before.
    ln "$work/img/gpt.img" "$work/img/cores.img"
    (cd "$work/cores" && ulimit -c unlimited && windir="$host/stall-later/$secretPath/cores.img?$secret" \
        SSL_CERT_FILE=$work/ca.pem exec "$kestrane" > /dev/null 2>&1) &
    program=$!
    for _ in $(seq 50); do [ "$(pgrep -c -P "$program")" -ge 2 ] && break; sleep 0.1; done
    [ "$(pgrep -c -P "$program")" -ge 2 ] || fail "cores: the run's reader was not started"
    kill -ABRT $(pgrep -P "$program") "$program"
    wait "$program" 2> /dev/null
    sleep 0.5
    if [ -z "$(ls -A "$work/cores")" ]; then
        echo "no core of a run over HTTPS: program, fetcher and reader each ended by SIGABRT"
    else
        fail "cores were written: $(ls -A "$work/cores")$(grep -rlq -e "$secret" -e "$secretPath" "$work/cores" && echo ', holding the URL')"
    fi
fi

# A server that closes each connection after one answer: every request
# after the first connects again, from inside the fetcher's sandbox.
run "$work/img/gpt.img" "$work/ca.pem"
cp "$work/out" "$work/local"
run "$host/close/$secretPath/gpt.img?$secret" "$work/ca.pem"
cmp -s "$work/local" "$work/out" || { fail "a server that closes each connection: not the local image's report"; cat "$work/err"; }
[ "$(grep -c '^close ' "$work/fault.log")" -gt 2 ] || fail "the server that closes each connection was asked too few times"
# A host by name, which the system's resolver finds in /etc/hosts (one of
# a mount namespace of the test's own; libcurl answers "localhost" itself):
# resolved once, before the sandbox, which opens no /etc/hosts, and each
# later connection made inside it to the address kept, though the server
# closes every one. The certificate names it.
asked=$(grep -c '^close ' "$work/fault.log")
printf '127.0.0.1 kestrane-image.test\n' > "$work/hosts"
(cd "$work/run" && windir="https://kestrane-image.test:$fault_port/close/$secretPath/gpt.img?$secret" \
    SSL_CERT_FILE=$work/ca.pem unshare -rm sh -c 'mount --bind "$1" /etc/hosts && exec "$2"' sh \
    "$work/hosts" "$kestrane" > "$work/out" 2> "$work/err")
cmp -s "$work/local" "$work/out" || { fail "a host by name: not the local image's report"; cat "$work/err"; }
[ -s "$work/err" ] && fail "a host by name: standard error says $(cat "$work/err")"
[ "$(grep -c '^close ' "$work/fault.log")" -gt $((asked + 2)) ] || fail "a host by name: the server was asked too few times"
# A server that ignores Range is left after its first bytes: never the whole image.
if grep -q '^ignore-range' "$work/fault.log" && [ "$(grep -c '^ignore-range' "$work/fault.log")" -ne 1 ]; then
    fail "ignore-range: asked again after a 200"
fi
redirects=$(grep -c '^ok ' "$work/fault.log")
[ "$redirects" -eq 0 ] || fail "a redirect was followed, or a server of another CA was asked again ($redirects requests to ok/)"

[ "$failures" -eq 0 ] && echo "images by URL read as local ones, and every fault ends the run in time, said"
exit $((failures > 0))

#!/usr/bin/env bash
# The Linux program on images named by an https:// URL: nginx on 127.0.0.1
# (TLS 1.3, a CA of the run's own) serving the images, raw and containers, that
# tests/images/make-images.sh makes of an installation whose System32
# holds 3,000 entries (bench/windows-tree.sh), reached
# directly and through a relay that adds 20 and 80 ms of round trip
# (bench/delay-relay.py). For each image and delay: the requests and bytes
# nginx's access log counts for one run, and the median time of a run;
# then a raw disk and a VHDX over TLS 1.2, whose handshake takes a round
# trip more.
# Figures only; no thresholds. Needs build/linux, nginx, openssl and the
# tools of make-images.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/linux}
rounds=${ROUNDS:-7}
kestrane=$(realpath "$build/kestrane")
for tool in nginx openssl python3; do
    command -v "$tool" > /dev/null || { echo "$tool is not installed: skipped"; exit 0; }
done
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    wait 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
source bench/windows-tree.sh
make_windows_tree "$work/tree" "$build/fixtures/pe"
bash tests/images/make-images.sh "$work/tree" "$work/img" > "$work/make.log" 2>&1 || { cat "$work/make.log"; exit 1; }
echo "System32 holds $(find "$work/tree/Windows/System32" -mindepth 1 -maxdepth 1 | wc -l) entries"
chmod -R a+rX "$work"
source tests/images/https-fixtures.sh
make_ca "$work" ca
make_server_certificate "$work" server ca IP:127.0.0.1
port=$(free_port)
# The same images over TLS 1.2, whose handshake takes a round trip more.
port12=$(free_port)
write_nginx_config "$work" "$work/img" '$status $body_bytes_sent' \
    "$port server TLSv1.3 http2" "$port12 server TLSv1.2 http2"
nginx -c "$work/nginx.conf" -p "$work/nginx" &
pids+=($!)
start_relay() {  # start_relay TARGET-PORT DELAY-MS NAME
    python3 bench/delay-relay.py "$1" "$2" "$work/relay-$3" > /dev/null &
    pids+=($!)
    for _ in $(seq 50); do [ -s "$work/relay-$3" ] && break; sleep 0.1; done
}
start_relay "$port" 20 20
start_relay "$port" 80 80
start_relay "$port12" 20 20-tls12
start_relay "$port12" 80 80-tls12
sleep 0.5
ports=("0:$port" "20:$(cat "$work/relay-20")" "80:$(cat "$work/relay-80")")
printf '%-16s %10s %9s %10s %10s\n' image "rtt ms" requests bytes "median ms"
# One row: the requests and bytes of a run of IMAGE through PORT, and the
# median time of ROUNDS runs.
measure() {  # measure IMAGE RTT-LABEL PORT
    local image=$1 rtt=$2 at=$3 times=() began requests bytes median
    for _ in $(seq "$rounds"); do
        : > "$work/nginx/access.log"
        began=$(date +%s%N)
        windir="https://127.0.0.1:$at/$image" SSL_CERT_FILE=$work/ca.pem "$kestrane" > "$work/out" 2> "$work/err"
        times+=($((($(date +%s%N) - began) / 1000000)))
        [ -s "$work/err" ] && { echo "$image at $rtt ms: $(cat "$work/err")"; break; }
    done
    requests=$(wc -l < "$work/nginx/access.log")
    bytes=$(awk '{ sum += $2 } END { print sum + 0 }' "$work/nginx/access.log")
    median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((${#times[@]} + 1) / 2))p")
    printf '%-16s %10s %9s %10s %10s\n' "$image" "$rtt" "$requests" "$bytes" "$median"
}
for image in gpt.img volume.ntfs gpt-4k.img fixed.vhd dynamic.vhd disk.vhdx sparse.vmdk stream.vmdk disk.qcow2 \
    compressed.qcow2 dynamic.vdi; do
    for entry in "${ports[@]}"; do measure "$image" "${entry%%:*}" "${entry#*:}"; done
done
for image in gpt.img disk.vhdx; do
    for rtt in 20 80; do measure "$image" "$rtt TLS1.2" "$(cat "$work/relay-$rtt-tls12")"; done
done

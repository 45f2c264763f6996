#!/usr/bin/env bash
# The Linux program on Windows images as they are, against what a user would
# do instead: a Windows tree with a System32 of 3,000 entries (the one of
# bench/ntfs.sh) made into an image of every form by
# tests/images/make-images.sh, then, alternating in one run, the median time
# of a whole run with windir naming each image, beside a run on the same
# files as a directory tree and beside mounting the bare volume read-only
# with ntfs-3g, listing System32, reading drivers/Wdf01000.sys and
# unmounting, with each run's ratio to that. libguestfs' time on one image
# is printed as an anchor. Then a batch of 200 images run with
# xargs -P1, -P2, -P4 ... -P$(nproc): images per second and how that grows
# with the cores. Figures only; no thresholds.
# Needs build/linux and the tools of make-images.sh (FUSE among them; as
# root, or a user with access to /dev/fuse). What cannot run here (no FUSE,
# no ntfs-3g mount, no guestfish) is said and skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH=$PATH:/usr/sbin:/sbin
build=${BUILD:-build/linux}
rounds=${ROUNDS:-21}
guestfish_rounds=${GUESTFISH_ROUNDS:-1}
batch_rounds=${BATCH_ROUNDS:-3}
kestrane=$(realpath "$build/kestrane")
procbench=$(realpath "$build/bench/procbench")
fixtures=$(realpath "$build/fixtures/pe")

work=$(mktemp -d)
mount=$work/volume
mkdir "$mount"
unmount() {
    fusermount -u "$mount" 2>/dev/null || umount "$mount"
}
cleanup() {
    if mountpoint -q "$mount"; then unmount || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

source bench/windows-tree.sh
tree=$work/tree
make_windows_tree "$tree" "$fixtures"
images=$work/images
if ! bash tests/images/make-images.sh "$tree" "$images" > "$work/make-images.log" 2>&1; then
    echo "images: none made, so nothing to time; make-images.sh says:"
    sed 's/^/  /' "$work/make-images.log"
    exit 0
fi
echo "Windows tree: System32 holds $(find "$tree/Windows/System32" -mindepth 1 -maxdepth 1 | wc -l) entries;" \
    "its bare NTFS volume is $(($(stat -c %s "$images/volume.ntfs") / 1048576)) MiB"

# Each form: the name the table prints, the file make-images.sh makes.
forms=(
    "raw volume:volume.ntfs" "MBR disk:mbr.img" "GPT disk:gpt.img"
    "VHD fixed:fixed.vhd" "VHD dynamic:dynamic.vhd" "VHDX:disk.vhdx"
    "VMDK sparse:sparse.vmdk" "VMDK stream-optimised:stream.vmdk"
    "QCOW2:disk.qcow2" "QCOW2 compressed:compressed.qcow2" "E01:disk.E01"
    "WIM (LZX):install.wim" "WIM (XPRESS):install-xpress.wim" "ESD (solid LZMS):install.esd"
)

# The report on each image, against the one on the tree: the figures below
# are worth only as much as the report is whole.
windir=$tree/Windows "$kestrane" > "$work/tree.report"
printf '%-24s %10s  %s\n' "image" "KiB" "report (tree's: $(grep -c 'ersion' "$work/tree.report") version lines)"
for form in "${forms[@]}"; do
    name=${form%%:*} file=$images/${form#*:}
    windir=$file "$kestrane" > "$work/report"
    if cmp -s "$work/report" "$work/tree.report"; then verdict="the tree's, byte for byte"
    else verdict="differs: $(grep -c 'ersion' "$work/report" || true) version lines"; fi
    segments=("$file")
    if [[ $file == *.E01 ]]; then segments=("${file%01}"[0-9][0-9]); fi
    size=$(du -ck "${segments[@]}" | tail -1 | cut -f1)
    printf '%-24s %10d  %s\n' "$name" "$size" "$verdict"
done

# The ntfs-3g baseline, one process as procbench needs: mount, list, read,
# unmount. Tried once first, so that a machine where it cannot run says why.
cat > "$work/ntfs-3g-run" <<'EOF'
ntfs-3g -o ro "$1" "$2" && ls -f "$2/Windows/System32" > /dev/null &&
    cat "$2/Windows/System32/drivers/Wdf01000.sys" > /dev/null &&
    { fusermount -u "$2" 2>/dev/null || umount "$2"; }
EOF
baseline=()
if sh "$work/ntfs-3g-run" "$images/volume.ntfs" "$mount" > "$work/ntfs-3g.log" 2>&1; then
    baseline=("ntfs-3g mount, list, read" sh "$work/ntfs-3g-run" "$images/volume.ntfs" "$mount" --)
else
    echo "ntfs-3g baseline skipped: the volume does not mount here ($(tail -1 "$work/ntfs-3g.log"))"
    if mountpoint -q "$mount"; then unmount; fi
fi
runs=()
for form in "${forms[@]}"; do
    runs+=(-- "${form%%:*}" "windir=$images/${form#*:}" "$kestrane")
done
echo "time of a whole run; $rounds rounds, alternating${baseline:+; ratios to the ntfs-3g mount, list, read and unmount}"
"$procbench" "$rounds" "${baseline[@]}" "directory tree" "windir=$tree/Windows" "$kestrane" "${runs[@]}" \
    | tee "$work/figures"
if [ ${#baseline[@]} -gt 0 ]; then
    # The slowest image against the baseline, the figure the goal is about.
    awk '{ for (i = 1; i < NF; ++i) if ($i == "median") { name = $1; for (j = 2; j < i; ++j) name = name " " $j
                                                           ms = $(i + 1) } }
         NR == 1 { ntfs3g = ms } NR == 2 { tree = ms } NR > 2 && ms > slowest { slowest = ms; which = name }
         END { printf "goal: every image within 1.5x the ntfs-3g mount, list, read and unmount;" \
                      " the slowest, %s, %.2fx (the directory tree %.2fx)\n", which, slowest / ntfs3g, tree / ntfs3g }' \
        "$work/figures"
fi

# NTFS volumes of other cluster sizes (index blocks smaller and larger than
# a cluster) and a compressed driver, made by make-ntfs-volumes.sh from the
# same tree: each report against the tree ntfs-3g reads from it, then a
# whole run against mounting it with ntfs-3g, listing System32, reading the
# driver and unmounting.
ntfs_volumes=(c512:512:512:plain c4k-lznt1:4096:512:lznt1 c64k:65536:512:plain c2m:2097152:512:plain)
if bash tests/images/make-ntfs-volumes.sh "$tree" "$work/ntfs-volumes" "${ntfs_volumes[@]}" \
        > "$work/make-ntfs-volumes.log" 2>&1; then
    echo "NTFS volumes: cluster size, its report, and a whole run against ntfs-3g's on it; $rounds rounds"
    for volume in "${ntfs_volumes[@]}"; do
        name=${volume%%:*} file=$work/ntfs-volumes/${volume%%:*}.ntfs
        windir=$file "$kestrane" > "$work/report"
        windir=$work/ntfs-volumes/$name.tree/Windows "$kestrane" > "$work/judge.report"
        if cmp -s "$work/report" "$work/judge.report"; then verdict="ntfs-3g's, byte for byte"
        else verdict="differs: $(grep -c 'ersion' "$work/report" || true) version lines"; fi
        printf '%-12s %s\n' "$name" "report: $verdict"
        "$procbench" "$rounds" "ntfs-3g $name" sh "$work/ntfs-3g-run" "$file" "$mount" -- \
            "kestrane $name" "windir=$file" "$kestrane" | sed 's/^/  /'
    done
else
    echo "NTFS volumes skipped: make-ntfs-volumes.sh says:"
    tail -3 "$work/make-ntfs-volumes.log" | sed 's/^/  /'
fi

# libguestfs, the anchor: its appliance started for one image, System32
# listed. Without a kernel for its appliance, or without KVM and TCG, it
# does not start; what it says is printed.
if command -v guestfish > /dev/null; then
    guestfish=(guestfish --ro --format=qcow2 -a "$images/disk.qcow2" -m /dev/sda2 ls /Windows/System32)
    if LIBGUESTFS_BACKEND_SETTINGS=force_tcg LIBGUESTFS_DEBUG=1 timeout 300 "${guestfish[@]}" \
            > "$work/guestfish.out" 2> "$work/guestfish.log"; then
        echo "guestfish on the QCOW2 image (TCG), System32 listed ($(wc -l < "$work/guestfish.out") names);" \
            "$guestfish_rounds rounds, ratio to a run of kestrane on it"
        "$procbench" "$guestfish_rounds" "kestrane (QCOW2)" "windir=$images/disk.qcow2" "$kestrane" -- \
            "guestfish (QCOW2)" LIBGUESTFS_BACKEND_SETTINGS=force_tcg "${guestfish[@]}"
    else
        echo "guestfish skipped: it does not start here:"
        grep -E 'error|failed|cannot' "$work/guestfish.log" | tail -2 | sed 's/^/  /'
    fi
else
    echo "guestfish skipped: not installed (Debian package libguestfs-tools: bash scripts/install-bench-deps.sh)"
fi

# The batch: 200 images, hard links to four forms, run as a user runs many.
batch=$work/batch
mkdir "$batch"
batch_forms=(volume.ntfs disk.vhdx compressed.qcow2 install.wim)
for i in $(seq 0 199); do
    file=${batch_forms[i % ${#batch_forms[@]}]}
    ln "$images/$file" "$batch/$(printf '%03d' "$i")-$file"
done
cores=$(nproc)
jobs_list=()
for ((jobs = 1; jobs < cores; jobs *= 2)); do jobs_list+=("$jobs"); done
jobs_list+=("$cores")
run_batch() {  # jobs: prints the reports' KMDF lines counted, then the wall seconds
    local started ended whole
    started=$(date +%s%N)
    whole=$(find "$batch" -type f -print0 | xargs -0 -P"$1" -I{} env windir={} "$kestrane" | grep -c 'Wdf01000.sys - version' || true)
    ended=$(date +%s%N)
    echo "$whole $(((ended - started) / 1000))"
}
echo "batch: 200 images (${batch_forms[*]}, 50 each), find | xargs -P JOBS; median of $batch_rounds rounds"
printf '%6s %10s %12s %10s %14s\n' "jobs" "seconds" "images/s" "speed-up" "KMDF lines"
one_job=""
for jobs in "${jobs_list[@]}"; do
    times=()
    for ((round = 0; round < batch_rounds; ++round)); do
        read -r whole microseconds < <(run_batch "$jobs")
        times+=("$microseconds")
    done
    median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((batch_rounds + 1) / 2))p")
    [ -n "$one_job" ] || one_job=$median
    awk -v jobs="$jobs" -v us="$median" -v one="$one_job" -v whole="$whole" 'BEGIN {
        printf "%6d %10.3f %12.1f %9.2fx %10d/200\n", jobs, us / 1e6, 200 / (us / 1e6), one / us, whole }'
done

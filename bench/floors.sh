#!/usr/bin/env bash
# Each figure of a whole run against its floor, what a run cannot cost less
# than, in one table:
# - a System32 of 3,000 entries on an ntfs-3g volume (bench/windows-tree.sh),
#   against a C loop that only reads the directory (listdir -c), with the
#   file-system calls of each counted by strace; and against the loop that
#   also reads the two files whose versions the report gives;
# - a System32 of 100,000 entries on tmpfs, against ls -f;
# - one of 1,000,000 entries with 200-byte names, against the counting
#   loop, with the memory it adds to a run;
# - an image of each form (tests/images/make-images.sh), against
#   plainimage, the same library calls in one process with no child,
#   sandbox or messages;
# - a batch of 200 images, xargs -P$(nproc), in images per processor
#   second against plainimage's, the time of every process counted
#   (cputime), readers left to end on their own among them; plainimage
#   started through env as kestrane is, and alone.
# Each pair runs alternating, round after round; medians and their ratio.
# Figures only; no thresholds. Needs build/linux; what cannot run here (no
# ntfs-3g mount, no image tools) is said and skipped. As root the trees
# live on a tmpfs of its own, else under TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH=$PATH:/usr/sbin:/sbin
build=${BUILD:-build/linux}
rounds=${ROUNDS:-21}
large_rounds=${LARGE_ROUNDS:-5}
batch_rounds=${BATCH_ROUNDS:-3}
entries=${ENTRIES:-1000000}
kestrane=$(realpath "$build/kestrane")
procbench=$(realpath "$build/bench/procbench")
listdir=$(realpath "$build/bench/listdir")
cputime=$(realpath "$build/bench/cputime")
plainimage=$build/bench/plainimage
if [ -x "$plainimage" ]; then plainimage=$(realpath "$plainimage"); else plainimage=""; fi
fixtures=$(realpath "$build/fixtures/pe")

work=$(mktemp -d)
volume=$work/volume
cleanup() {
    if mountpoint -q "$volume" 2>/dev/null; then fusermount -u "$volume" 2>/dev/null || umount "$volume"; fi
    if mountpoint -q "$work"; then umount "$work"; fi
    rm -rf "$work"
}
trap cleanup EXIT
mount -t tmpfs -o size=4g,nr_inodes=$((entries + 200000)) kestrane-floors "$work" 2>/dev/null || true
source bench/windows-tree.sh

table=$work/table
printf '%-44s %10s %10s %8s  %s\n' "case" "run" "floor" "ratio" "goal" > "$table"
median_of() {  # figures-file line
    sed -n "$2p" "$1" | awk '{ for (i = 1; i < NF; ++i) if ($i == "median") print $(i + 1) }'
}
peak_of() {  # figures-file line
    sed -n "$2p" "$1" | awk '{ for (i = 1; i < NF; ++i) if ($i == "RSS") print $(i + 1) }'
}
# row CASE RUN FLOOR GOAL [UNIT]: a line of the table, the run's figure over the floor's.
row() {
    awk -v what="$1" -v run="$2" -v floor="$3" -v goal="$4" -v unit="${5:-ms}" 'BEGIN {
        printf "%-44s %7.2f %-2s %7.2f %-2s %7.2fx  %s\n", what, run, unit, floor, unit, run / floor, goal }' >> "$table"
}
# pair CASE GOAL FLOOR-NAME FLOOR... -- RUN-NAME RUN...: both timed alternating,
# their figures printed, their medians a row.
pair() {
    local what=$1 goal=$2
    shift 2
    echo "$what; $rounds rounds, alternating"
    "$procbench" "$rounds" "$@" | tee "$work/figures"
    row "$what" "$(median_of "$work/figures" 2)" "$(median_of "$work/figures" 1)" "$goal"
}
calls='open,openat,stat,lstat,fstat,newfstatat,statx,getdents64'
count_calls() {  # trace-file [only-on]
    grep -E "^[0-9]+ +(${calls//,/|})\(" "$1" | grep -c "${2:-}" || true
}

# --- An ntfs-3g volume -----------------------------------------------------
truncate -s 64M "$work/ntfs.img"
mkdir "$volume"
if mkntfs -F -f -q "$work/ntfs.img" > "$work/mkntfs.log" 2>&1 && ntfs-3g -o loop "$work/ntfs.img" "$volume" 2>> "$work/mkntfs.log"; then
    make_windows_tree "$volume" "$fixtures"
    system=$volume/Windows/System32
    strace -f -o "$work/trace" -e trace="$calls" -E "windir=$volume/Windows" "$kestrane" > /dev/null
    run_calls=$(count_calls "$work/trace") run_on_volume=$(count_calls "$work/trace" "$volume")
    strace -f -o "$work/trace" -e trace="$calls" "$listdir" -c "$system" > /dev/null
    floor_calls=$(count_calls "$work/trace") floor_on_volume=$(count_calls "$work/trace" "$volume")
    echo "ntfs-3g volume, System32 of $("$listdir" -c "$system") entries: file-system calls, all and on the volume:" \
        "kestrane $run_calls and $run_on_volume, counting loop $floor_calls and $floor_on_volume"
    row "ntfs-3g 3,000 entries: file-system calls" "$run_calls" "$floor_calls" "<= 32 calls" calls
    pair "ntfs-3g 3,000 entries, against listdir -c" "<= 1.3x" \
        "counting loop" "$listdir" -c "$system" -- "kestrane" "windir=$volume/Windows" "$kestrane"
    # The same loop that also opens and reads the two files whose versions
    # the report gives: what the goal's floor leaves out.
    pair "ntfs-3g 3,000 entries, listdir -c + 2 files" "(the files read too)" \
        "counting loop and files" "$listdir" -c "$system" kernel32.dll drivers/Wdf01000.sys -- \
        "kestrane" "windir=$volume/Windows" "$kestrane"
    fusermount -u "$volume" 2>/dev/null || umount "$volume"
else
    echo "ntfs-3g case skipped: $(tail -1 "$work/mkntfs.log")"
fi
rm -f "$work/ntfs.img"

# --- 100,000 entries, against ls -f -----------------------------------------
# bench/run.sh's System32, with the kernel32.dll and drivers/Wdf01000.sys
# an installation has: where kernel32.dll is missing, finding that it is
# missing under any case reads the whole directory once more.
hundred=$work/hundred/Windows/System32
mkdir -p "$hundred/drivers"
(cd "$hundred" && seq -f 'file%06g.dat' 1 99988 | xargs touch && for i in 0 1 2 3 4 5 6 7 8 9; do touch "WUDFx0100$i.dll"; done)
cp "$fixtures/kernel32-win7-pe32plus.dll" "$hundred/kernel32.dll"
cp "$fixtures/typical-pe32plus.dll" "$hundred/drivers/Wdf01000.sys"
pair "$(stat -f -c %T "$work") 100,000 entries, against ls -f" "<= 1.0x" \
    "ls -f" ls -f "$hundred" -- "kestrane" "windir=$work/hundred/Windows" "$kestrane"
rm -rf "$work/hundred"

# --- 1,000,000 entries, against the counting loop ----------------------------
large=$work/large/Windows/System32
mkdir -p "$large/drivers" "$work/empty/Windows/System32"
"$build/bench/makeentries" "$large" "$entries" 200
cp "$fixtures/kernel32-win7-pe32plus.dll" "$large/kernel32.dll"
cp "$fixtures/typical-pe32plus.dll" "$large/drivers/Wdf01000.sys"
for library in WUDFx WUDFx01011 WUDFx02000 WUDFx02033; do cp "$fixtures/typical-pe32plus.dll" "$large/$library.dll"; done
count=$(echo "$entries" | sed ':a; s/\B[0-9]\{3\}\>/,&/; ta')
echo "$count entries with 200-byte names; $large_rounds rounds, alternating"
"$procbench" "$large_rounds" "counting loop" "$listdir" -c "$large" -- \
    "kestrane (empty System32)" "windir=$work/empty/Windows" "$kestrane" -- \
    "kestrane ($count entries)" "windir=$work/large/Windows" "$kestrane" | tee "$work/figures"
row "$count entries, against listdir -c" "$(median_of "$work/figures" 3)" "$(median_of "$work/figures" 1)" "<= 1.3x"
added=$(( $(peak_of "$work/figures" 3) - $(peak_of "$work/figures" 2) ))
echo "  peak RSS the large directory adds to a run: $added KiB (goal: at most 1024 KiB)"
rm -rf "$work/large" "$work/empty"

# --- Images, against the same library calls in one process --------------------
if [ -z "$plainimage" ]; then
    echo "images skipped: this build reads no images"
elif make_windows_tree "$work/tree" "$fixtures" &&
        bash tests/images/make-images.sh "$work/tree" "$work/images" > "$work/make-images.log" 2>&1; then
    images=$work/images
    forms=("raw volume:volume.ntfs" "GPT disk:gpt.img" "VHD fixed:fixed.vhd" "VHD dynamic:dynamic.vhd"
           "VHDX:disk.vhdx" "VMDK sparse:sparse.vmdk" "QCOW2:disk.qcow2" "E01:disk.E01"
           "WIM (LZX):install.wim" "ESD (solid LZMS):install.esd")
    for form in "${forms[@]}"; do
        name=${form%%:*} file=$images/${form#*:}
        if ! "$plainimage" "$file" > /dev/null; then echo "$name skipped: plainimage cannot read it"; continue; fi
        pair "image, $name, against plainimage" "<= 1.15x" \
            "plainimage" "$plainimage" "$file" -- "kestrane" "windir=$file" "$kestrane"
    done

    batch=$work/batch
    mkdir "$batch"
    batch_forms=(volume.ntfs disk.vhdx compressed.qcow2 install.wim)
    for i in $(seq 0 199); do
        file=${batch_forms[i % ${#batch_forms[@]}]}
        ln "$images/$file" "$batch/$(printf '%03d' "$i")-$file"
    done
    jobs=$(nproc)
    echo "batch: 200 images (${batch_forms[*]}, 50 each), xargs -P$jobs; processor seconds of every process," \
        "median of $batch_rounds rounds, alternating"
    # batch_seconds COMMAND-PREFIX...: prints "wall user system" of one batch.
    batch_seconds() {
        find "$batch" -type f -print0 | "$cputime" xargs -0 -P"$jobs" -I{} "$@" > /dev/null 2> "$work/seconds" || true
        tail -1 "$work/seconds"
    }
    # Each image's windir is set by env(1), which execs kestrane: plainimage
    # is started through env too, so that env's own start (its loader, and
    # the locale it loads) is in both, and once without it, as it was.
    : > "$work/plain-batch"
    : > "$work/plain-env-batch"
    : > "$work/kestrane-batch"
    for ((round = 0; round < batch_rounds; ++round)); do
        batch_seconds "$plainimage" {} >> "$work/plain-batch"
        batch_seconds env windir={} "$plainimage" {} >> "$work/plain-env-batch"
        batch_seconds env windir={} "$kestrane" >> "$work/kestrane-batch"
    done
    # median_of_batches FILE AWK-EXPRESSION: the median of the expression over the rounds.
    median_of_batches() {
        awk "{ print $2 }" "$1" | sort -n | sed -n "$(((batch_rounds + 1) / 2))p"
    }
    plain_cpu=$(median_of_batches "$work/plain-batch" '$2 + $3')
    plain_env_cpu=$(median_of_batches "$work/plain-env-batch" '$2 + $3')
    kestrane_cpu=$(median_of_batches "$work/kestrane-batch" '$2 + $3')
    plain_wall=$(median_of_batches "$work/plain-batch" '$1')
    plain_env_wall=$(median_of_batches "$work/plain-env-batch" '$1')
    kestrane_wall=$(median_of_batches "$work/kestrane-batch" '$1')
    awk -v pc="$plain_cpu" -v ec="$plain_env_cpu" -v kc="$kestrane_cpu" -v pw="$plain_wall" -v ew="$plain_env_wall" \
        -v kw="$kestrane_wall" 'BEGIN {
        printf "  plainimage        %6.3f s wall, %6.3f processor s, %7.1f images per processor second\n", pw, pc, 200 / pc
        printf "  env plainimage    %6.3f s wall, %6.3f processor s, %7.1f images per processor second\n", ew, ec, 200 / ec
        printf "  env kestrane      %6.3f s wall, %6.3f processor s, %7.1f images per processor second\n", kw, kc, 200 / kc }'
    row "batch of 200, processor s, against plainimage" "$kestrane_cpu" "$plain_cpu" "(env in the run only)" s
    row "batch of 200, against env plainimage" "$kestrane_cpu" "$plain_env_cpu" "<= 1.2x" s
else
    echo "images skipped: make-images.sh says:"
    tail -3 "$work/make-images.log" | sed 's/^/  /'
fi

echo "=== each figure against its floor (medians; ratio = run / floor)"
cat "$table"

#!/usr/bin/env bash
# The README's batch recipes ("Many images") and its function that tells a
# run's outcomes apart ("What a script can rely on"), run as a user copies
# them: the code blocks after the README's markers, in one bash session,
# with the settings block's three folders set to the test's own. The images
# are the sample installation made into a WIM by wimlib-imagex, an NTFS
# volume by mkntfs and wimlib-imagex, and VHDX and QCOW2 disks of it by
# qemu-img, beside an NTFS volume without Windows and a file that is no
# image, under names with spaces, quotes and a line end, in a folder that
# is read-only and checked unchanged after the batch. The runs start in a
# directory that holds a WUDFx*.dll, which the program lists for an image
# it does not read and the tables must not. The CSV and JSON Lines tables
# must hold one row per image, with its items or the reason it has none.
#
#   batch_recipes_test.sh xargs|slurm KESTRANE README PARSER SAMPLE
#
# "slurm" runs the Slurm recipe in place of the xargs one, on a one-node
# cluster (munged, slurmctld, slurmd) that the test starts on 127.0.0.1 with
# a configuration in its temporary directory, and stops on every way out.
set -euo pipefail
mode=${1:?usage: batch_recipes_test.sh xargs|slurm KESTRANE README PARSER SAMPLE}
program=${2:?}
readme=${3:?}
parser=${4:?}
sample=${5:?}
export PATH=$PATH:/usr/sbin:/sbin

# Under CI a missing tool is a failure, and says so in words that ctest's
# skip pattern does not match.
skip() {
    if [ -n "${CI:-}" ]; then
        echo "FAIL: $*" >&2
        exit 1
    fi
    echo "skipped: $*" >&2
    exit 77
}
needs=(python3:python3 mkntfs:ntfs-3g wimlib-imagex:wimtools qemu-img:qemu-utils)
[ "$mode" = slurm ] && needs+=(munged:munge slurmctld:slurmctld slurmd:slurmd sbatch:slurm-client)
for tool_package in "${needs[@]}"; do
    command -v "${tool_package%%:*}" > /dev/null ||
        skip "the batch recipes' test needs ${tool_package%%:*} (Debian package ${tool_package#*:})"
done
if [ "$mode" = slurm ] && [ "$(id -u)" -ne 0 ]; then
    skip "the batch recipes' test on Slurm needs root, as which slurmd starts the jobs"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrane-batch-XXXXXX")
daemons=()
session=""
cleanup() {
    local status=$?
    # The recipes' session runs in a process group of its own: all of it.
    if [ -n "$session" ]; then kill -TERM -- "-$session" 2> /dev/null || true; fi
    if [ ${#daemons[@]} -gt 0 ]; then
        # A job still running would leave its slurmstepd behind the daemons.
        if [ "${SLURM_CONF:-}" = "$work/slurm/slurm.conf" ]; then scancel --quiet --user=root 2> /dev/null || true; fi
        kill "${daemons[@]}" 2> /dev/null || true
        for pid in "${daemons[@]}"; do
            for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
            kill -KILL "$pid" 2> /dev/null || true
        done
        wait 2> /dev/null || true
    fi
    chmod -R u+w "$work" 2> /dev/null || true
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# block NAME: the code block after the README's line "<!-- NAME -->", its
# indentation of four spaces taken away.
block() {
    local text
    text=$(awk -v marker="<!-- $1 -->" '
        $0 == marker { inside = 1; next }
        inside && /^    / { print substr($0, 5); started = 1; next }
        inside && started { exit }' "$readme")
    [ -n "$text" ] || fail "the README has no code block after <!-- $1 -->"
    printf '%s\n' "$text"
}

# The images, made from the sample installation.
made=$work/made
mkdir -p "$made/tree"
cp -R "$sample/Windows" "$made/tree/"
quietly() { "$@" > "$work/tool.log" 2>&1 || { cat "$work/tool.log" >&2; fail "$1 failed"; }; }
quietly wimlib-imagex capture "$made/tree" "$made/sample.wim" Windows --no-acls
for volume in sample empty; do
    truncate -s 16M "$made/$volume.ntfs"
    quietly mkntfs -F -f -q "$made/$volume.ntfs"
done
quietly wimlib-imagex apply "$made/sample.wim" 1 "$made/sample.ntfs"
quietly qemu-img convert -f raw -O vhdx "$made/sample.ntfs" "$made/sample.vhdx"
quietly qemu-img convert -f raw -O qcow2 "$made/sample.ntfs" "$made/sample.qcow2"

images=$work/evidence
newline=$'line\nend.vhdx'
mkdir -p "$images/with space"
cp "$made/sample.wim" "$images/sample.wim"
cp "$made/sample.ntfs" "$images/with space/it's \"quoted\".ntfs"
cp "$made/sample.vhdx" "$images/$newline"
cp "$made/sample.qcow2" "$images/disk.qcow2"
cp "$made/empty.ntfs" "$images/no windows.ntfs"
printf 'meeting notes, not a disk\n' > "$images/notes.txt"
chmod -R a-w "$images"
# Root writes through the modes: the folder is also checked unchanged.
(cd "$images" && find . -printf '%p %s %T@ %m\n' | sort && find . -type f -exec md5sum {} + | sort) > "$work/images.before"

start=$work/start
mkdir -p "$start"
: > "$start/WUDFx01011.dll"
out="$work/out dir"
bindir=$(cd "$(dirname "$program")" && pwd)
[ "$(basename "$program")" = kestrane ] || fail "the recipes call kestrane, not $(basename "$program")"
parser=$(cd "$(dirname "$parser")" && pwd)/$(basename "$parser")

if [ "$mode" = slurm ]; then
    cluster=$work/slurm
    mkdir -p "$cluster/munge" "$cluster/state" "$cluster/spool"
    chmod 700 "$cluster/munge"
    head -c 1024 /dev/urandom > "$cluster/munge/key"
    chmod 400 "$cluster/munge/key"
    # munged refuses root without --force; its socket's folder is the test's.
    munged -F --force --key-file="$cluster/munge/key" --socket="$cluster/munge/socket" \
        --pid-file="$cluster/munge/pid" --log-file="$cluster/munge/log" --seed-file="$cluster/munge/seed" \
        > "$cluster/munged.out" 2>&1 &
    daemons+=($!)
    read -r controller_port node_port < <(python3 -c '
import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in sockets))')
    cat > "$cluster/slurm.conf" <<CONF
ClusterName=kestrane-batch-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$cluster/munge/socket
CredType=cred/munge
StateSaveLocation=$cluster/state
SlurmdSpoolDir=$cluster/spool
SlurmctldPidFile=$cluster/slurmctld.pid
SlurmdPidFile=$cluster/slurmd.pid
SlurmctldLogFile=$cluster/slurmctld.log
SlurmdLogFile=$cluster/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
SlurmdParameters=config_overrides
NodeName=batchnode NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN
PartitionName=batch Nodes=batchnode Default=YES MaxTime=INFINITE State=UP
CONF
    export SLURM_CONF=$cluster/slurm.conf
    for _ in $(seq 50); do [ -S "$cluster/munge/socket" ] && break; sleep 0.1; done
    [ -S "$cluster/munge/socket" ] || { cat "$cluster/munged.out" >&2; fail "munged made no socket"; }
    slurmctld -D -i > "$cluster/slurmctld.out" 2>&1 &
    daemons+=($!)
    slurmd -D -N batchnode > "$cluster/slurmd.out" 2>&1 &
    daemons+=($!)
    for _ in $(seq 150); do
        [ "$(sinfo -h -o %T 2> /dev/null)" = idle ] && break
        sleep 0.1
    done
    [ "$(sinfo -h -o %T 2> /dev/null)" = idle ] ||
        { tail -n 20 "$cluster"/*.out >&2; fail "the one-node cluster did not come up"; }
    run_block=slurm
else
    run_block=xargs
fi

# The session a user pastes: the settings as they would edit them, then the
# blocks as they are written.
{
    printf 'images=%q\nout=%q\nparser=%q\nPATH=%q:$PATH\n' "$images" "$out" "$parser" "$bindir"
    block "batch: list"
    block "batch: $run_block"
    block "batch: tables"
} > "$work/session.sh"
# In the background, so that a signal to the test ends the wait, and its
# trap the cluster.
status=0
(cd "$start" && exec setsid bash "$work/session.sh") > "$work/session.out" 2>&1 &
session=$!
wait "$session" || status=$?
session=""
[ "$status" = 0 ] || { cat "$work/session.out" >&2; fail "the recipes ended with status $status"; }

(cd "$images" && find . -printf '%p %s %T@ %m\n' | sort && find . -type f -exec md5sum {} + | sort) > "$work/images.after"
cmp -s "$work/images.before" "$work/images.after" ||
    fail "the batch changed the images' folder: $(diff "$work/images.before" "$work/images.after")"
[ -z "$(find "$images" -name '*.report')" ] || fail "the batch wrote reports beside the images"

# outcome() of the scripting section on each run, and on a report cut short.
block "script: outcome" > "$work/outcome.sh"
for image in "$out/runs"/*.image; do
    run=${image%.image}
    printf '%s\t%s\n' "$(tr '\n' '|' < "$image")" \
        "$(cd "$start" && . "$work/outcome.sh" && outcome "$run.report" "$run.stderr" | sed 's/^not read: .*/not read/')"
done | sort > "$work/outcomes"
head -c -1 "$out/runs/1.report" > "$work/cut.report"
printf '%s\t%s\n' "cut" "$(. "$work/outcome.sh" && outcome "$work/cut.report" "$out/runs/1.stderr")" >> "$work/outcomes"
expected_outcomes=$(printf '%s\n' \
    "$images/disk.qcow2	found" \
    "$images/line|end.vhdx	found" \
    "$images/no windows.ntfs	no installation" \
    "$images/notes.txt	not read" \
    "$images/sample.wim	found" \
    "$images/with space/it's \"quoted\".ntfs	found" | sort; echo "cut	cut short")
[ "$(cat "$work/outcomes")" = "$expected_outcomes" ] ||
    fail "outcome() told: $(diff <(echo "$expected_outcomes") "$work/outcomes")"

python3 - "$out" "$images" <<'PYTHON' || fail "the tables"
import csv, json, os, sys
out, images = sys.argv[1], sys.argv[2]
sample = {
    "status": "found",
    "umdf": [{"name": "WUDFX.DLL", "version": "1.9"}, {"name": "WUDFX01011.DLL", "version": "1.11"},
             {"name": "WUDFX02000.DLL", "version": "2.00"}],
    "kmdf": "1.11.9200.16384",
}
nothing = {"status": "nothing found", "umdf": [], "kmdf": None}
expected = {
    "sample.wim": sample, "with space/it's \"quoted\".ntfs": sample, "line\nend.vhdx": sample,
    "disk.qcow2": sample, "no windows.ntfs": nothing, "notes.txt": nothing,
}
# What the reason says is the reader's to word: the test asks for a line
# that names the image, and for the one that says no volume holds Windows.
reasons = {"no windows.ntfs": "no volume holds \\Windows\\System32", "notes.txt": ""}
problems = []
rows = [json.loads(line) for line in open(os.path.join(out, "images.jsonl"), encoding="utf-8")]
with open(os.path.join(out, "images.csv"), encoding="utf-8", newline="") as table:
    lines = list(csv.reader(table))
if lines[0] != ["image", "status", "umdf", "kmdf", "reason"]:
    problems.append(f"CSV header {lines[0]}")
names = [os.path.relpath(row["image"], images) for row in rows]
if sorted(names) != sorted(expected):
    problems.append(f"rows for {names}, not one for each of {sorted(expected)}")
if len(lines) - 1 != len(rows):
    problems.append(f"{len(lines) - 1} CSV rows, {len(rows)} JSON rows")
for row, line in zip(rows, lines[1:]):
    name = os.path.relpath(row["image"], images)
    want = expected.get(name, {})
    for field, value in want.items():
        if row[field] != value:
            problems.append(f"{name!r}: {field} {row[field]!r}, not {value!r}")
    if name in reasons:
        said = [reason for reason in row["reason"] if reason.startswith(f"kestrane: {row['image']}: ")]
        if not said or reasons[name] not in said[0]:
            problems.append(f"{name!r}: reason {row['reason']!r} names no cause for the image")
    elif row["reason"]:
        problems.append(f"{name!r}: reason {row['reason']!r} for an image read")
    as_csv = [row["image"], row["status"], "\n".join(i["name"] + "\t" + i["version"] for i in row["umdf"]),
              row["kmdf"] or "", "\n".join(row["reason"])]
    if line != as_csv:
        problems.append(f"{name!r}: CSV row {line!r}, JSON row {row!r}")
for problem in problems:
    print("FAIL:", problem, file=sys.stderr)
sys.exit(1 if problems else 0)
PYTHON
echo "the README's batch recipes ($mode) gave one row for each of 6 images, and outcome() told them apart"

#!/usr/bin/env bash
# Seeds of url_fuzz: URLs of the shapes presigned S3, GCS and Azure SAS
# URLs take, and the Content-Range and ETag values nginx sends (read from
# a real answer of curl's where nginx runs; else the shapes it writes).
#   url-seeds.sh OUTDIR
set -euo pipefail
out=${1:?usage: url-seeds.sh OUTDIR}
mkdir -p "$out"
n=0
seed() {
    n=$((n + 1))
    printf '%s' "$1" > "$out/seed-$n"
}
seed 'https://bucket.s3.eu-west-1.amazonaws.example/disk.vhdx?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F20260101%2Feu-west-1%2Fs3%2Faws4_request&X-Amz-Signature=0f1e#/3/Windows'
seed 'https://storage.example/b/o/disk.img?GoogleAccessId=x&Expires=1767225600&Signature=a%2Fb%3D'
seed 'https://acct.blob.example/c/disk.vhd?sv=2022-11-02&se=2026-01-01T00%3A00%3A00Z&sr=b&sp=r&sig=abc%2F%3D#/2'
seed 'https://[::1]:8443/gpt.img'
seed 'https://user:secret@127.0.0.1/x'
seed 'bytes 0-131071/20971520'
seed 'bytes 20840448-20971519/20971520'
seed '"6945e1a0-1400000"'
seed 'W/"6945e1a0-1400000"'

#!/usr/bin/env bash
# Installs, only where missing, what the benchmarks need beyond
# scripts/install-deps.sh: libguestfs' guestfish, which bench/images.sh
# times as its anchor, and the kernel its appliance boots
# (linux-image-amd64). Nothing else uses them; without them the benchmark
# says so and skips the anchor.
set -euo pipefail

packages=(
    libguestfs-tools linux-image-amd64
)

source "$(dirname "$0")/install-missing.sh"
install_missing "${packages[@]}"

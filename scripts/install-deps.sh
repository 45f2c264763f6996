#!/usr/bin/env bash
# Installs, only where missing, what building and testing Kestrane needs on
# Debian 12: the native toolchain and GoogleTest, fdisk (sfdisk, which
# writes the partition-table tests' disks), mingw-w64 for the 32-bit
# Windows program and the PE fixtures, Wine (64-bit with its 32-bit half) to
# run it, clang with its sanitizer runtime for the second build and the fuzz
# target, the static analysers clang-tidy and cppcheck, python3 for the
# example parser's test, and the release checks' tools: the package builders
# (dpkg-dev, build-essential and debhelper for the Debian source package, rpm
# for rpmbuild, cpio to unpack an RPM) and linters, hardening-check
# (devscripts), osslsigncode and openssl for signing, unzip and git; strace,
# with which the NTFS benchmark counts file-system calls. For reading images:
# the libyal container and NTFS libraries, wimlib and libseccomp, and the
# tools that make the image tests' disks (qemu-img, ewfacquire,
# wimlib-imagex); libcurl's headers, for the fetcher of images named by URL,
# and nginx, which serves them to its test. The image benchmark's anchor, libguestfs, comes from
# scripts/install-bench-deps.sh.
set -euo pipefail

packages=(
    cmake make g++ libgtest-dev ntfs-3g attr fdisk
    g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
    wine wine64 wine32:i386
    clang libclang-rt-14-dev clang-tidy cppcheck python3 python3-fusepy
    dpkg-dev build-essential debhelper file rpm cpio lintian rpmlint devscripts osslsigncode openssl unzip git strace
    ntfs-3g-dev libvhdi-dev libvmdk-dev libqcow-dev libewf-dev libbfio-dev libwim-dev libseccomp-dev libcurl4-openssl-dev
    qemu-utils ewf-tools wimtools
    cryptsetup-bin genisoimage
    nginx-light
    slurmctld slurmd slurm-client munge
)

source "$(dirname "$0")/install-missing.sh"
install_missing "${packages[@]}"

#!/bin/bash
# Installs the Debian 12 packages a build needs when any is missing.
# deps.sh base: the native build, its tests and benchmarks.
# deps.sh all:  also clang (fuzzing, sanitizers, clang-format), the PowerPC cross
#               toolchain, qemu, the benchmark peer and a deb-src entry
#               for building zlib from Debian's source package.
set -euo pipefail

base=(cmake ninja-build g++ pkg-config zlib1g-dev libgtest-dev libgmock-dev googletest
      libbenchmark-dev libfiu-dev nlohmann-json3-dev libdeflate-dev python3 python3-pytest
      python3-pip)
extra=(clang clang-format libclang-rt-14-dev g++-powerpc-linux-gnu qemu-user-static binfmt-support
       dpkg-dev fiu-utils)

want=("${base[@]}")
[[ ${1:-base} == all ]] && want+=("${extra[@]}")

missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

need_src=0
if [[ ${1:-base} == all ]] &&
   ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    need_src=1
fi

if (( ${#missing[@]} == 0 && need_src == 0 )); then
    exit 0
fi
if (( EUID != 0 )); then
    echo "deps: missing ${missing[*]:-a deb-src entry}; run as root to install" >&2
    exit 1
fi

if (( need_src )); then
    # Source entries matching the main archive's binary ones (deb822 on
    # Debian 12); the security archive is left out, since mirrors often
    # carry no sources for it and the main archive's zlib serves.
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
        awk 'BEGIN { RS = ""; ORS = "\n\n" } !/debian-security/ { sub(/Types: deb\n/, "Types: deb-src\n"); print }' \
            /etc/apt/sources.list.d/debian.sources > /etc/apt/sources.list.d/ruved-deb-src.sources
    else
        echo "deb-src http://deb.debian.org/debian bookworm main" \
            > /etc/apt/sources.list.d/ruved-deb-src.list
    fi
fi

echo "deps: installing ${missing[*]:-nothing (source entry added)}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
if (( ${#missing[@]} )); then
    apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

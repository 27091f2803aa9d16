#!/bin/bash
# Builds zlib for the PowerPC cross build from Debian's source package into
# a private prefix (argument 1). Needs a deb-src entry (scripts/deps.sh adds one).
# Does nothing when the prefix already holds the library.
set -euo pipefail
prefix=$(realpath -m "${1:?usage: cross-zlib.sh PREFIX}")
if [[ -f $prefix/lib/libz.a && -f $prefix/include/zlib.h ]]; then
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt fetches as its own user when it can write here.
id _apt >/dev/null 2>&1 && chown _apt "$work"
cd "$work"
apt-get source -q zlib >/dev/null
cd zlib-*/
CC=powerpc-linux-gnu-gcc AR=powerpc-linux-gnu-ar RANLIB=powerpc-linux-gnu-ranlib \
    CFLAGS="-O2 -fPIC" ./configure --static --prefix="$prefix" >/dev/null
make -s -j"$(nproc)" libz.a >/dev/null
make -s install >/dev/null
echo "zlib for powerpc installed in $prefix"

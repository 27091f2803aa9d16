#!/bin/bash
# Installs the build tree $1 into a temporary prefix and builds and runs a
# small C daemon with nothing but `pkg-config --cflags --libs ruved`: the
# way a daemon author uses the library.
set -euo pipefail
build=$(realpath "${1:?usage: check-install.sh BUILD_DIR}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cat > "$work/daemon.c" <<'C'
#include <ruved.h>
#include <stdio.h>
int main(void) {
    /* One data object and one function of the interface. */
    printf("tp_dbglevel=%d\n", (int)tp_dbglevel);
    return tp_valid_id("a:b") == 1 ? 0 : 1;
}
C
export PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror -o "$work/daemon" "$work/daemon.c" $(pkg-config --cflags --libs ruved)
out=$("$work/daemon")
[[ $out == "tp_dbglevel=6" ]] || { echo "check-install: unexpected output: $out" >&2; exit 1; }
echo "check-install: installed library, headers and ruved.pc work"

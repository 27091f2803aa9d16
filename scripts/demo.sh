#!/bin/bash
# The main job, end to end: builds the bus broker, the sample daemon and the
# operator's tool, starts a broker on a private socket and the daemon
# tpdemo, and then, as an operator would, lists the targets, arms a test
# point with TP:sleepms after a delay, reads the run-time index before and
# after it fires, waits for the trigger and disarms it; then asks the daemon
# for a dump of its ports and counters with oddump and prints the file it
# wrote. Everything it started is stopped on the way out, also when
# interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh base
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target iscd tpdemo tpcmd oddump >/dev/null
bin=$PWD/build/bin

dir=$(mktemp -d "${TMPDIR:-/tmp}/ruved-demo.XXXXXX")
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts a program in the background with its output in $dir/NAME.log and
# waits (at most ten seconds) for a line of that log to match PATTERN.
start() {
    local name=$1 pattern=$2
    shift 2
    "$@" >"$dir/$name.log" 2>&1 &
    pids=("$!" "${pids[@]}")
    for _ in $(seq 100); do
        grep -q "$pattern" "$dir/$name.log" && return 0
        kill -0 "${pids[0]}" 2>/dev/null || break
        sleep 0.1
    done
    echo "demo: $name did not start:" >&2
    cat "$dir/$name.log" >&2
    return 1
}

step() {
    echo "\$ tpcmd $*"
    "$bin/tpcmd" "$@"
    echo
}

export ISC_SOCKET=$dir/isc/isc.sock
export RUVED_TP_DBG_FILE=$dir/tp.dbg   # the daemon's debug level: the default
start iscd "listening on" "$bin/iscd" --socket "$ISC_SOCKET"
start tpdemo "ready" "$bin/tpdemo"
echo "# bus at $ISC_SOCKET; $(grep ready "$dir/tpdemo.log")"
echo

step list
step portmgr0:main show index
step portmgr0:main set port:poll TP:sleepms 300 --delay 20
step portmgr0:main show index
step portmgr0:main wait port:poll trigs 1 --timeout 10
step portmgr0:main show index
step portmgr0:main disable
step portmgr0:main show requests

echo "\$ oddump --producer portmgr:0:0 --out $dir/dump --timeout 2"
"$bin/oddump" --producer portmgr:0:0 --out "$dir/dump" --timeout 2
echo
echo "\$ cat $dir/dump/portmgr0_main.m175.d1.bin"
cat "$dir/dump/portmgr0_main.m175.d1.bin"

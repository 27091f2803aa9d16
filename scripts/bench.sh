#!/bin/bash
# Builds the benchmarks optimised (RelWithDebInfo, in build-bench/), runs each
# program of bench/ RUNS times (5) pinned to the cores in CPUS (4-11, or
# every core on a machine with fewer than 12) and
# prints, per program, its summary lines with every figure replaced by the
# median of that figure over the runs. Each run's whole output is kept in
# OUT (a fresh temporary folder) for a closer look. Choose programs by name:
#   scripts/bench.sh bench_bus bench_command
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-5}
if [ "$(nproc)" -ge 12 ]; then cpus=${CPUS:-4-11}; else cpus=${CPUS:-0-$(($(nproc) - 1))}; fi
out=${OUT:-$(mktemp -d "${TMPDIR:-/tmp}/ruved-bench.XXXXXX")}
mkdir -p "$out"
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(bench_testpoint bench_scale bench_bus bench_command bench_mtrace bench_od)

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUVED_TESTS=OFF >/dev/null
cmake --build build-bench --target "${programs[@]}" >/dev/null

# The summary of one run: what follows the line "summary", and every line
# that states a goal.
summary() {
    sed 's/\x1b\[[0-9;]*m//g' "$1" | awk '/^summary/ { s = 1 } s || /goal/'
}

# Each line of the runs' summaries (each run's after a line "@@run") with
# its numbers replaced by their medians, matched by its place and its text
# without the numbers.
medians() {
    awk '
    function skeleton(line) { gsub(/[0-9]+(\.[0-9]+)?/, "#", line); return line }
    /^@@run$/ { idx = 0; next }
    {
        k = (++idx) "|" skeleton($0)
        if (!(k in seen)) { seen[k] = ++nk; keys[nk] = k; text[k] = $0 }
        n = ++count[k]
        line = $0; i = 0
        while (match(line, /[0-9]+(\.[0-9]+)?/)) {
            v[k, ++i, n] = substr(line, RSTART, RLENGTH)
            line = substr(line, RSTART + RLENGTH)
        }
        nums[k] = i
    }
    END {
        for (j = 1; j <= nk; ++j) {
            k = keys[j]; line = text[k]; res = ""
            for (i = 1; i <= nums[k]; ++i) {
                m = 0
                for (r = 1; r <= count[k]; ++r) a[++m] = v[k, i, r] + 0
                for (x = 2; x <= m; ++x)  # insertion sort, a handful of runs
                    for (y = x; y > 1 && a[y - 1] > a[y]; --y) { t = a[y]; a[y] = a[y - 1]; a[y - 1] = t }
                med = m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
                first = v[k, i, 1]
                d = index(first, ".") ? length(first) - index(first, ".") : 0
                match(line, /[0-9]+(\.[0-9]+)?/)
                res = res substr(line, 1, RSTART - 1) sprintf("%." d "f", med)
                line = substr(line, RSTART + RLENGTH)
            }
            print res line
        }
    }'
}

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)," \
     "cores $cpus, median of $runs runs; logs in $out"
for p in "${programs[@]}"; do
    for r in $(seq "$runs"); do
        taskset -c "$cpus" "build-bench/bin/$p" >"$out/$p.$r.log" 2>&1 ||
            { echo "$p: run $r failed, see $out/$p.$r.log" >&2; exit 1; }
    done
    echo
    echo "## $p"
    for r in $(seq "$runs"); do
        echo @@run
        summary "$out/$p.$r.log"
    done | medians
done

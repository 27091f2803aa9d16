#!/bin/bash
# Installs what is missing, then builds and tests every configuration:
#   normal  warnings as errors, every test, the load run (RUVED_SOAK_SECONDS,
#           45), install + pkg-config check, the formatting check, the docs
#           check
#   asan    AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   tsan    ThreadSanitizer, the tests labelled concurrency
#   tsa     clang with -Wthread-safety as an error (lock annotations)
#   ppc     32-bit big-endian PowerPC cross build, every test under qemu-ppc
#   fuzz    every fuzz target, as many at once as there are cores, for
#           RUVED_FUZZ_STAGE_SECONDS (240) in all (RUVED_FUZZ_SECONDS: each
#           target's time instead)
# asan, tsa and fuzz share one clang build (build-ci/clang): sanitizers, the
# lock analysis and the fuzz targets beside the tests, so a failure to build
# it fails all three. RUVED_STAGES picks stages (default: all, in this
# order); build trees live under build-ci/. Ends with one line "N passed, M
# failed" (test counts; a stage that fails to build counts as one failure)
# and fails if any did.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-ci
jobs=$(nproc)
stages=${RUVED_STAGES:-normal asan tsan tsa ppc fuzz}
fuzz_stage_seconds=${RUVED_FUZZ_STAGE_SECONDS:-240}
total_pass=0
total_fail=0
failed_stages=()

say() { printf '\n==== %s [%s]\n' "$*" "$(date +%H:%M:%S)"; }

# Adds a stage's ctest result (its log in $1) to the totals; returns
# ctest's status ($2) or 1 when the log shows a failure.
count_ctest() {
    local log=$1 rc=$2 line passed=0 failed=0
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
    if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
        failed=${BASH_REMATCH[1]}
        passed=$(( BASH_REMATCH[2] - failed ))
    elif ! grep -q 'No tests were found' "$log"; then
        failed=1   # ctest did not get as far as a summary
    fi
    total_pass=$(( total_pass + passed ))
    total_fail=$(( total_fail + failed ))
    echo "stage result: $passed passed, $failed failed"
    (( rc == 0 && failed == 0 ))
}

# run_ctest DIR [ctest args]: runs ctest in DIR, output to the terminal and
# to DIR/ctest.log, and counts the result.
run_ctest() {
    local dir=$1 rc=0
    shift
    (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@") 2>&1 | tee "$dir/ctest.log" || rc=$?
    count_ctest "$dir/ctest.log" "$rc"
}

# configure DIR [cmake args]
configure() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
}

build_failed() {
    echo "stage $1: configure or build failed"
    total_fail=$(( total_fail + 1 ))
    return 1
}

# Runs one check outside ctest (its arguments are the command); it counts
# as one test.
count_check() {
    if "$@"; then
        total_pass=$(( total_pass + 1 ))
    else
        total_fail=$(( total_fail + 1 ))
        return 1
    fi
}

stage_normal() {
    configure "$out/normal" -DRUVED_WERROR=ON || build_failed normal || return 1
    cmake --build "$out/normal" -j"$jobs" || build_failed normal || return 1
    local rc=0
    run_ctest "$out/normal" || rc=1
    # The load run, briefly (RUVED_SOAK_SECONDS, 45).
    count_check "$out/normal/bin/ruved_soak" --seconds "${RUVED_SOAK_SECONDS:-45}" || rc=1
    # Installing and building a daemon with pkg-config.
    count_check scripts/check-install.sh "$out/normal" || rc=1
    # Every C and C++ source formatted as .clang-format says.
    count_check scripts/check-format.sh || rc=1
    # The docs against the tree and the tools, their sessions run as shown.
    count_check scripts/check-docs.py "$out/normal" || rc=1
    return $rc
}

# The clang tree of asan, tsa and fuzz, configured and built by the first of
# them that runs; the others find it made (or find that it failed).
clang_dir=$out/clang
clang_args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DRUVED_SANITIZE=address,undefined
            -DRUVED_THREAD_SAFETY=ON -DRUVED_WERROR=ON -DRUVED_FUZZ=ON -DRUVED_BENCH=OFF)
clang_state=none
clang_tree() {
    if [[ $clang_state == none ]]; then
        clang_state=failed
        configure "$clang_dir" "${clang_args[@]}" && cmake --build "$clang_dir" -j"$jobs" &&
            clang_state=built
    fi
    [[ $clang_state == built ]]
}

stage_asan() {
    clang_tree || build_failed asan || return 1
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        run_ctest "$clang_dir" -LE fuzz
}

stage_tsan() {
    local dir=$out/tsan targets
    configure "$dir" -DRUVED_SANITIZE=thread -DRUVED_BENCH=OFF || build_failed tsan || return 1
    # Only the concurrency tests run here, so only they are built (their
    # test names are their targets).
    targets=$(cd "$dir" && ctest -N -L concurrency | sed -nE 's/^ *Test +#[0-9]+: +([^ ]+).*/\1/p')
    if [[ -n $targets ]]; then
        # shellcheck disable=SC2086
        cmake --build "$dir" -j"$jobs" --target $targets || build_failed tsan || return 1
    fi
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0 run_ctest "$dir" -L concurrency
}

stage_tsa() {
    # The build is the check; this test proves the annotations are live.
    clang_tree || build_failed tsa || return 1
    run_ctest "$clang_dir" -R registry_lock_analysis
}

binfmt_added=0
binfmt_mounted=0
binfmt_cleanup() {
    if (( binfmt_added )) && [[ -e /proc/sys/fs/binfmt_misc/qemu-ppc ]]; then
        echo -1 > /proc/sys/fs/binfmt_misc/qemu-ppc || true
    fi
    if (( binfmt_mounted )); then
        umount /proc/sys/fs/binfmt_misc 2>/dev/null || true
    fi
}
trap binfmt_cleanup EXIT

# Lets PowerPC programs (and the programs they exec) run directly.
binfmt_setup() {
    local misc=/proc/sys/fs/binfmt_misc
    if [[ ! -e $misc/register ]]; then
        mount -t binfmt_misc binfmt_misc "$misc" && binfmt_mounted=1 ||
            { echo "ppc: cannot mount binfmt_misc; only single-process tests can run"; return 0; }
    fi
    if [[ ! -e $misc/qemu-ppc ]]; then
        cat /usr/lib/binfmt.d/qemu-ppc.conf > "$misc/register" && binfmt_added=1 ||
            echo "ppc: cannot register qemu-ppc; only single-process tests can run"
    fi
}

stage_ppc() {
    local dir=$out/ppc prefix=$out/ppc-zlib
    "$root/scripts/cross-zlib.sh" "$prefix" || build_failed ppc || return 1
    binfmt_setup
    export QEMU_LD_PREFIX=/usr/powerpc-linux-gnu
    configure "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/powerpc-linux-gnu.cmake" \
        -DRUVED_CROSS_PREFIX="$prefix" -DZLIB_ROOT="$prefix" -DZLIB_USE_STATIC_LIBS=ON \
        -DRUVED_BENCH=OFF -DRUVED_WERROR=ON || build_failed ppc || return 1
    cmake --build "$dir" -j"$jobs" || build_failed ppc || return 1
    run_ctest "$dir"
}

stage_fuzz() {
    clang_tree || build_failed fuzz || return 1
    local n rounds seconds
    n=$(cd "$clang_dir/fuzz" && ctest -N -L fuzz | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p')
    if (( ${n:-0} == 0 )); then
        echo "fuzz: no fuzz targets yet"
        return 0
    fi
    # One target per core at a time, each for its share of the stage's time
    # (at least 10 seconds), unless RUVED_FUZZ_SECONDS sets it.
    rounds=$(( (n + jobs - 1) / jobs ))
    seconds=${RUVED_FUZZ_SECONDS:-$(( fuzz_stage_seconds / rounds > 10 ? fuzz_stage_seconds / rounds : 10 ))}
    echo "fuzz: $n targets, $jobs at a time, $seconds seconds each"
    configure "$clang_dir" "${clang_args[@]}" -DRUVED_FUZZ_SECONDS="$seconds" || build_failed fuzz || return 1
    run_ctest "$clang_dir/fuzz" -L fuzz
}

# The whole run is one function, read before it starts, so that editing
# this file during a run cannot change the run.
main() {
    say "installing what is missing"
    scripts/deps.sh all
    mkdir -p "$out"

    for s in $stages; do
        say "stage $s"
        if ! "stage_$s"; then
            failed_stages+=("$s")
        fi
    done

    say "done"
    if (( ${#failed_stages[@]} )); then
        echo "failed stages: ${failed_stages[*]}"
    fi
    echo "$total_pass passed, $total_fail failed"
    (( ${#failed_stages[@]} == 0 ))
}
main "$@"; exit $?

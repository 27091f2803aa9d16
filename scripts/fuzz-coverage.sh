#!/bin/bash
# Measures what each fuzz target covers of the code it is for: builds the
# corpus replays with clang's source-based coverage (into build-cov/, or the
# folder given), replays each target's seeds and, when
# RUVED_FUZZ_CORPORA names a folder holding <target>/ folders (a long run's
# corpora), those too, and prints one line per target: the lines and
# branches of its files that ran. docs/FUZZING.md gives the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-cov}
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

# The files each target is for.
declare -A files=(
    [fuzz_tp_command]="src/command/cmd_activate.cpp src/command/cmd_enable_disable.cpp src/command/cmd_point.cpp src/command/cmd_show.cpp src/command/cmd_tables.cpp src/command/tp_command.cpp src/command/reply_rules.cpp"
    [fuzz_isc_rreq]="src/channel/dispatch.cpp src/channel/rm_cmd.cpp src/channel/remote_tp_command.cpp"
    [fuzz_tp_payload]="src/channel/remote_tp_command.cpp"
    [fuzz_dbg_file]="src/platform/dbg_file.cpp"
    [fuzz_tp_device]="src/client/tp_device.cpp"
    [fuzz_isc_frame]="host/src/isc_broker_core.cpp host/src/isc_frame.cpp"
    [fuzz_isc_client]="host/src/isc_client.cpp"
    [fuzz_od_data]="src/od/requester.cpp"
    [fuzz_dump_req]="src/od/producer.cpp src/od/send.cpp src/od/compress.cpp src/od/formats.cpp"
    [fuzz_trace_data]="src/od/trace_rt.cpp"
    [fuzz_trace_rec]="src/od/trace_rt.cpp src/od/send.cpp src/od/compress.cpp"
    [fuzz_actions]="src/client/builtin_actions.cpp src/client/fss_actions.cpp"
    [fuzz_arm_list]="src/client/startup_arm.cpp"
    [fuzz_trace_file]="tools/tracedump/trace_file.cpp"
    [fuzz_tp_report]="include/ruved/tp_report.hpp"
    [fuzz_odstream]="tools/odstream/odstream.cpp"
)

flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    -DRUVED_BENCH=OFF > /dev/null
targets=$(cd fuzz/corpus && ls)
cmake --build "$dir" -j"$jobs" --target $(printf '%s_replay ' $targets) > /dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-18s %8s %8s  %s\n' target lines branches files
for t in $targets; do
    corpora=("$PWD/fuzz/corpus/$t")
    if [ -n "${RUVED_FUZZ_CORPORA:-}" ] && [ -d "$RUVED_FUZZ_CORPORA/$t" ]; then
        corpora+=("$(realpath "$RUVED_FUZZ_CORPORA/$t")")
    fi
    (cd "$work" && LLVM_PROFILE_FILE="$work/$t.%p.profraw" RUVED_TP_DEVICE=/dev/tp \
        RUVED_TP_DBG_FILE="$work/$t.dbg" "$OLDPWD/$dir/bin/${t}_replay" "${corpora[@]}" \
        > /dev/null 2>&1) || echo "$t: replay failed" >&2
    llvm-profdata merge -o "$work/$t.profdata" "$work"/$t.*.profraw
    # shellcheck disable=SC2086
    total=$(llvm-cov report "$dir/bin/${t}_replay" -object "$dir/lib/libtvo_host.so" \
        -instr-profile "$work/$t.profdata" ${files[$t]:-} 2>/dev/null | awk '$1 == "TOTAL"')
    # TOTAL regions missed cover functions missed executed lines missed cover branches missed cover
    printf '%-18s %8s %8s  %s\n' "$t" "$(echo "$total" | awk '{print $10}')" \
        "$(echo "$total" | awk '{print $13}')" "${files[$t]:-}"
done

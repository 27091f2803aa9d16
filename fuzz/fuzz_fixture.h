// What the library's fuzz targets start every input from, so that a crash
// reproduces from its input alone: the process-wide state of the library
// and the host stand-ins as a process starts (fresh_process), the small
// registry the command targets fill on top of it, the check after each of
// their commands, and the set-up each target makes once (no terminal
// output, no broker, assert kind aborts).
#pragma once

#include "../tests/support/registry_fixture.h"

#include "channel/channel.h"
#include "client/mtrace.h"
#include "platform/atomics.h"
#include "platform/debug.h"

#include <ruved/tp_client.h>
#include <tvo/host_control.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzfix {

[[noreturn]] inline void fail(const char *target, const char *what) {
    std::fprintf(stderr, "%s fuzz: %s\n", target, what);
    std::abort();
}

// Once per process, from LLVMFuzzerInitialize. Every debug message is
// formatted (level 0) and none reaches the terminal; the bus socket lies
// under a file, so no broker of anyone else's is ever reached; the host's
// assertion handler aborts on the assert kind, which no input from outside
// may raise.
inline void setup_process(const char *target) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) fail(target, "cannot silence stdout");
    setenv("TVO_ASSERT_ABORT", "1", 1);
    setenv("ISC_SOCKET", "/dev/null/isc.sock", 1);
}

// The library as a process starts it, over stand-ins that have received
// nothing: no registry record, tracing off (the host has dropped its trace
// buffers, so the library forgets their handles), no switch handle, no
// channel registration held back, tp_enabled 0, the debug level 0, the
// host serving the channel itself (rasc_iscfd 256).
inline void fresh_process() {
    using namespace ruved::detail;
    ruvedtest::release_all();
    tvo_host_reset_all();
    ras_unmtrace();
    mtrace_hndl.store(-1, std::memory_order_relaxed);
    store_relaxed(tp_trace_hndl, -1);
    for (int i = 0; i < TP_SWITCH_SLOTS; ++i) tp_hndl[i] = tp_target_hndl[i] = 0;
    tp_enabled = 0;
    set_dbg_level(0);
    MutexLock lock(channel_mutex);
    rasc_tp_ctxt = rasc_ctxt{};
    rasc_rm_ctxt = rasc_ctxt{};
    for (rasc_ctxt &slot : rasc_slots) slot = rasc_ctxt{};
    rasc_trace_ctxt = rasc_ctxt{};
    isch_set(-1);
    iscfd_set(256);
    ready_set(0);
}

// At the end of an input: what it left released again. libFuzzer runs an
// input that allocates more than it frees a second time, under a leak
// check, which would more than double the cost of every input.
inline void end_input() { fresh_process(); }

// The small registry of the command targets: two targets, test points with
// and without actions and descriptions, action tables of either handle and
// of every handle, and index blocks (one of a point never registered).
inline constexpr uint32_t kH1 = TP_HNDL_NONFSS | 1;
inline constexpr uint32_t kH2 = TP_HNDL_NONFSS | 2;

inline tp_listblk points1[] = {{"port:up", "TP:verify", "port up"},
                               {"portal", nullptr, nullptr},
                               {"fan", "", nullptr},
                               {nullptr, nullptr, nullptr}};
inline tp_listblk points2[] = {
    {"link", "TP:sleepms", "link"}, {"a:b", nullptr, nullptr}, {nullptr, nullptr, nullptr}};
inline tp_actblk actions1[] = {{"TP:verify", ruvedtest::noop_action},
                               {"TP:sleepms", ruvedtest::noop_action},
                               {"APP:reset", ruvedtest::noop_action},
                               {nullptr, nullptr}};
inline tp_actblk actions2[] = {{"TP:sleepms", ruvedtest::noop_action}, {nullptr, nullptr}};
inline tp_actblk actions_all[] = {{"ALL:x", ruvedtest::noop_action}, {nullptr, nullptr}};

inline const char site_port_up[] = "port:up";
inline const char site_fan[] = "fan";
inline const char site_link[] = "link";
inline const char site_ghost[] = "ghost";

inline void fresh_small_registry() {
    using namespace ruvedtest;
    fresh_process();
    file_target(kH1, "swA:0");
    file_target(kH2, "swB:1");
    file_points(kH1, points1);
    file_points(kH2, points2);
    file_actions(kH1, actions1);
    file_actions(kH2, actions2);
    file_actions(TP_HNDL_ALL, actions_all);
    first_hit(kH1, site_port_up, "TP:verify");
    first_hit(kH1, site_fan, "");
    first_hit(kH2, site_link, "TP:sleepms");
    first_hit(kH2, site_ghost, "TP:verify");
}

// After each command: the registry's lists, index links and counters must
// still agree; tp_dotrace may have changed the level, so it goes back to
// formatting everything.
inline void after_command(const char *target) {
    const std::string problem = ruvedtest::registry_problem();
    if (!problem.empty()) fail(target, problem.c_str());
    ruved::detail::set_dbg_level(0);
}

// From the small registry, runs run(bytes, len) on up to max records of
// rec bytes each of an input; the last may be shorter, and an empty input
// is one empty record.
template <class Run>
inline void each_record(const uint8_t *data, size_t size, size_t rec, size_t max, Run run) {
    fresh_small_registry();
    size_t at = 0;
    for (size_t n = 0; n < max && (n == 0 || at < size); ++n, at += rec)
        run(data + at, std::min(size - at, rec));
    end_input();
}

}  // namespace fuzzfix

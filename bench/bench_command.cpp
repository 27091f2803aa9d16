// Round trip of a remote test point command: a 16,692-byte command payload
// from this process to a daemon that serves the channel on the library's
// service thread, executed there and sent back whole; against the bus round
// trip of the same payload through a bare echo server. The two alternate
// within one benchmark, one of each per iteration in turns, so that a change
// of core placement or of the machine's load during the run falls on both
// alike; each is timed on its own. Prints both and their ratio; the goal is
// a ratio of 1.3 or less, that is, the dispatcher and the command add at
// most 30% to what the bus costs.
#include "bench_support.h"

#include <ruved.h>

#include <chrono>

namespace {

using namespace benchbus;

constexpr uint32_t kHandle = TP_HNDL_NONFSS | 0x201;

// A daemon with one target and one test point, served by the library.
[[noreturn]] void daemon_main() {
    static tp_listblk points[] = {{"bench:point", nullptr, "a point"}, {nullptr, nullptr, nullptr}};
    static tp_tgtrec target{"bench", "0", 0, "daemon", kHandle, 0, ""};
    static tp_regdesc reg{kHandle, points, nullptr, &target};
    tp_init();
    rasc_iscfd = -1;
    if (tp_register(&reg) != 0 || rasc_iscfd < 0) _exit(1);
    for (;;) pause();
}

// The payload: the whole text buffer granted, an enable command for the
// daemon's target.
std::vector<uint8_t> command_payload() {
    std::vector<uint8_t> p(RASC_TPCMD_SIZE, 0);
    p[RASC_TPCMD_LEN_OFF + 2] = RASC_TPCMD_SBUF_SIZE >> 8;
    p[RASC_TPCMD_LEN_OFF + 3] = RASC_TPCMD_SBUF_SIZE & 0xFF;
    tp_cmdblk cmd{};
    cmd.tpc_cmd = TP_CMD_ENABLE;
    std::strcpy(cmd.tpc_tid, "bench0:daemon");
    std::memcpy(&p[RASC_TPCMD_CMDBLK_OFF], &cmd, sizeof cmd);
    return p;
}

// One round trip of the payload as type ty to object id oid; false when it
// failed.
bool round_trip(const std::vector<uint8_t> &q, std::vector<uint8_t> &a, uint32_t ty, uint32_t oid) {
    isc_msg_t msg{ty, 1, 0, RASC_TPCMD_SIZE, {}, const_cast<uint8_t *>(q.data())};
    isc_msg_t rp{0, 0, 0, RASC_TPCMD_SIZE, {}, a.data()};
    isc_reqopt_t opt{10, oid, &rp};
    return isc_send_request(isch, &msg, &opt) == 0 && rp.sz == RASC_TPCMD_SIZE;
}

// Each iteration makes one command round trip and one bus round trip, in
// turns first; their times are summed apart.
void BM_CommandAndBusInterleaved(benchmark::State &state) {
    std::vector<uint8_t> q = command_payload(), a(RASC_TPCMD_SIZE);
    using Clock = std::chrono::steady_clock;
    Clock::duration command{}, bus{};
    bool command_first = true;
    for (auto _ : state) {
        for (int leg = 0; leg < 2; ++leg) {
            const bool is_command = (leg == 0) == command_first;
            const auto t0 = Clock::now();
            const bool ok =
                is_command ? round_trip(q, a, RASC_TY_TP, kHandle) : round_trip(q, a, kEchoType, 0);
            (is_command ? command : bus) += Clock::now() - t0;
            if (!ok) {
                state.SkipWithError("round trip failed");
                return;
            }
        }
        command_first = !command_first;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["command_ns"] = std::chrono::duration<double, std::nano>(command).count() / n;
    state.counters["bus_ns"] = std::chrono::duration<double, std::nano>(bus).count() / n;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * RASC_TPCMD_SIZE);
}

BENCHMARK(BM_CommandAndBusInterleaved)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    const auto setup = [](std::string *why) {
        if (!start(why)) return false;
        fork_into(daemon_main);
        if (!await_subscriber(RASC_TY_TP)) return *why = "the daemon did not subscribe", false;
        return true;
    };
    return run(argc, argv, "bench_command", setup, [](std::map<std::string, double> &ns) {
        const double cmd = ns["BM_CommandAndBusInterleaved/command_ns"],
                     bus = ns["BM_CommandAndBusInterleaved/bus_ns"];
        if (cmd > 0 && bus > 0)
            std::printf(
                "command round trip %.1f us, bus round trip %.1f us, ratio %.2f (goal <= 1.3)\n",
                cmd / 1000, bus / 1000, cmd / bus);
    });
}

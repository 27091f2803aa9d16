// One bus user against a daemon it may reach: a process floods the sample
// daemon (made slow on purpose) with one-way commands, or with dump
// requests, while an operator works with the same daemon. The broker holds
// the flooder back: the operator's commands are answered, and the daemon's
// serving connection is never closed (the daemon keeps its process number on
// the bus, and the broker closed no connection for its queue).
#include "e2e_support.h"

#include <ruved/rasc.h>
#include <ruved/rasod.h>
#include <ruved/tp_cmd.h>
#include <tvo/isc_host.h>

#include <arpa/inet.h>

#include <atomic>
#include <thread>

using namespace e2e;

namespace {

using Flood = DaemonOnBus;

// A "show index" command for handle, as tpcmd sends it.
std::vector<uint8_t> show_index(uint32_t handle) {
    std::vector<uint8_t> p(RASC_TPCMD_SIZE, 0);
    const uint32_t room = htonl(RASC_TPCMD_SBUF_SIZE);
    std::memcpy(&p[RASC_TPCMD_LEN_OFF], &room, sizeof room);
    tp_cmdblk cmd{};
    cmd.tpc_cmd = TP_CMD_SHOW;
    cmd.tpc_scmd = TP_SCMD_INDEX;
    cmd.tpc_hndl = handle;
    std::memcpy(&p[RASC_TPCMD_CMDBLK_OFF], &cmd, sizeof cmd);
    return p;
}

// A dump request that every producer answers.
std::vector<uint8_t> dump_request() {
    rasod_reqmsg m{};
    m.mh.ver = htonl(1);
    std::snprintf(m.mh.id.class_, sizeof m.mh.id.class_, "flood");
    m.mh.ty = htonl(RASOD_REQ_DUMP);
    m.req.flg = htonl(RASOD_FLG_ANYSVR | RASOD_FLG_ANYMID);
    m.req.to = htonl(1);
    const auto *b = reinterpret_cast<const uint8_t *>(&m);
    return {b, b + sizeof m};
}

struct FloodTally {
    uint64_t sent, taken, held_back;  // held back: ISC_ERR_BUSY or ISC_ERR_PARTIAL
};

// Four threads of one process send the one-way request to oid as fast as
// the bus answers them, until stop is written; the tally comes back.
pid_t flood(uint32_t ty, const std::vector<uint8_t> &payload, uint32_t oid, const Pipe &stop,
            const Pipe &tally) {
    return spawn([&] {
        CHILD_CHECK(join_bus("flooder") >= 0);
        std::atomic<bool> done{false};
        std::atomic<uint64_t> sent{0}, taken{0}, held{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                std::vector<uint8_t> data = payload;
                const isc_reqopt_t opt{0, oid, nullptr};
                while (!done) {
                    isc_msg_t msg{ty, 1, 0, static_cast<uint32_t>(data.size()), {}, data.data()};
                    const int32_t rc = isc_send_request(detail::g_isch, &msg, &opt);
                    ++sent;
                    taken += rc == 0;
                    held += rc == ISC_ERR_BUSY || rc == ISC_ERR_PARTIAL;
                }
            });
        }
        int go;
        stop.get(&go, 120);
        done = true;
        for (std::thread &t : threads) t.join();
        tally.put(FloodTally{sent, taken, held});
        return 0;
    });
}

struct OperatorTally {
    int answered;
    double slowest;
};

// Operators: four processes, each sending n / 4 waited commands to the
// daemon one after another; what they got, together.
OperatorTally operate(uint32_t handle, int n) {
    Pipe out;
    std::vector<pid_t> operators;
    for (int k = 0; k < 4; ++k) {
        operators.push_back(spawn([&] {
            CHILD_CHECK(join_bus("operator") >= 0);
            std::vector<uint8_t> cmd = show_index(handle);
            std::vector<uint8_t> reply(RASC_TPCMD_SIZE);
            OperatorTally t{0, 0};
            for (int i = 0; i < n / 4; ++i) {
                isc_msg_t msg{RASC_TY_TP, 2, 0, RASC_TPCMD_SIZE, {}, cmd.data()};
                isc_msg_t rp{0, 0, 0, RASC_TPCMD_SIZE, {}, reply.data()};
                const isc_reqopt_t opt{10, handle, &rp};
                const double start = now_s();
                const int32_t rc = isc_send_request(detail::g_isch, &msg, &opt);
                t.slowest = std::max(t.slowest, now_s() - start);
                t.answered += rc == 0 && rp.sz == RASC_TPCMD_SIZE;
                usleep(10 * 1000);
            }
            out.put(t);
            return 0;
        }));
    }
    OperatorTally all{0, 0};
    for (pid_t pid : operators) {
        OperatorTally t{0, 0};
        EXPECT_TRUE(out.get(&t, 120));
        EXPECT_EQ(wait_child(pid), 0);
        all.answered += t.answered;
        all.slowest = std::max(all.slowest, t.slowest);
    }
    return all;
}

// The broker's process number for pid's test point subscription, -1 when
// it has none.
int32_t bus_process_of(pid_t pid) {
    Pipe out;
    EXPECT_EQ(run_child([&] {
                  std::vector<isc_subinfo_t> subs(64);
                  const int32_t n = isc_list_subscribers(RASC_TY_TP, subs.data(), 64);
                  int32_t proc = -1;
                  for (int32_t i = 0; i < std::min(n, 64); ++i)
                      if (subs[static_cast<size_t>(i)].pid == pid)
                          proc = subs[static_cast<size_t>(i)].proc;
                  out.put(proc);
                  return 0;
              }),
              0);
    int32_t proc = -2;
    EXPECT_TRUE(out.get(&proc));
    return proc;
}

TEST_F(Flood, OneWayCommandsAndDumpRequestsHoldBackTheSenderNotTheDaemon) {
    struct Case {
        const char *what;
        uint32_t ty;
        std::vector<uint8_t> payload;
        uint32_t oid;
    } cases[] = {
        {"one-way commands", RASC_TY_TP, show_index(handle), handle},
        {"dump requests", RASOD_REQ_DUMP, dump_request(), 0},
    };
    const int32_t proc = bus_process_of(daemon);
    ASSERT_GT(proc, 0);
    uint64_t held_back = 0;
    // Every command the daemon takes first sleeps 1 ms on the interpreter's
    // own point, so that the daemon is surely slower than the flooder however
    // fast either runs (a sanitizer or an emulator slows both).
    const ToolRun armed = tpcmd({"portmgr0:main", "set", "tp_command_dbg:", "TP:sleepms", "1",
                                 "--repeat", "-1", "--pending"});
    ASSERT_EQ(armed.status, 0) << armed.err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pipe stop, tally;
        const pid_t flooder = flood(c.ty, c.payload, c.oid, stop, tally);
        usleep(300 * 1000);
        const OperatorTally op = operate(handle, 100);
        stop.put(1);
        FloodTally f{};
        EXPECT_TRUE(tally.get(&f));
        EXPECT_EQ(wait_child(flooder), 0);
        std::printf(
            "%s: %llu sent, %llu taken, %llu held back; operator: %d of 100 answered, "
            "slowest in %.3f s\n",
            c.what, static_cast<unsigned long long>(f.sent),
            static_cast<unsigned long long>(f.taken), static_cast<unsigned long long>(f.held_back),
            op.answered, op.slowest);
        EXPECT_GE(op.answered, 99) << "slowest answer " << op.slowest << " s";
        held_back += f.held_back;
        EXPECT_GT(f.held_back, 0u)
            << "the daemon kept up with " << f.sent << " requests: nothing was flooded";
        EXPECT_GT(f.taken, 0u);
        EXPECT_EQ(bus_process_of(daemon), proc) << "the daemon lost its serving connection";
    }
    const std::string stats = stop_bus();
    EXPECT_TRUE(has(stats, "\"overflows\": 0")) << stats;
    // The flooder is the only sender held back, and the daemon the only
    // subscriber: each refusal it was told of is one the broker counted.
    EXPECT_EQ(json_number(stats, "\"held_back\"", "held_back"), static_cast<long>(held_back))
        << stats;
}

}  // namespace

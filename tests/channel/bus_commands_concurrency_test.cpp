// Remote commands against a busy daemon, over a real broker: an operator
// process arms, shows and disarms test points of a daemon process whose
// threads reach those points, while another of its threads registers and
// deregisters a second target (which the operator addresses too). Run under
// ThreadSanitizer in CI, where a data race ends the daemon with a report.
// The interleaving is the scheduler's; the checks are that every command is
// answered whole, the daemon ends cleanly and its registry is consistent.
#include "bus_support.h"

#include <ruved/rasc.h>
#include <ruved/tp_client.h>
#include <ruved/tp_cmd.h>

#include <atomic>
#include <thread>

using namespace bustest;

namespace {

constexpr uint32_t kMain = TP_HNDL_NONFSS | 0x601, kChurn = TP_HNDL_NONFSS | 0x602;
const char *const kPoints[] = {"p0", "p1", "p2", "p3"};
std::atomic<long> fired{0};
void count_firing(uint32_t, const char *, const char *, void *, int32_t, char **) { ++fired; }

void fill(tp_tgtrec *rec, const char *instance, uint32_t h) {
    *rec = tp_tgtrec{};
    std::snprintf(rec->class_, sizeof rec->class_, "busy");
    std::snprintf(rec->unit, sizeof rec->unit, "0");
    std::snprintf(rec->instance, sizeof rec->instance, "%s", instance);
    rec->tgr_handle = h;
}

// The daemon: serves the channel on the library's thread, reaches its points
// from four threads and churns a second registration until told to stop.
int run_daemon(const Pipe &ready, const Pipe &stop) {
    static tp_listblk list[] = {{kPoints[0], nullptr, nullptr},
                                {kPoints[1], nullptr, nullptr},
                                {kPoints[2], nullptr, nullptr},
                                {kPoints[3], nullptr, nullptr},
                                {nullptr, nullptr, nullptr}};
    static tp_actblk acts[] = {{"T:count", count_firing}, {nullptr, nullptr}};
    static tp_listblk churn_list[] = {{"c0", nullptr, nullptr}, {nullptr, nullptr, nullptr}};
    static tp_actblk churn_acts[] = {{"T:churn", count_firing}, {nullptr, nullptr}};
    static const char kChurnPoint[] = "c0";
    rasc_iscfd = -1;
    CHILD_CHECK(tp_init() == 0);
    static tp_tgtrec main_rec;
    fill(&main_rec, "main", kMain);
    static tp_regdesc main_desc{kMain, list, acts, &main_rec};
    CHILD_CHECK(tp_register(&main_desc) == 0);
    CHILD_CHECK(rasc_iscfd >= 0);

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (unsigned n = static_cast<unsigned>(t); !done.load(); ++n)
                testpoint(kMain, kPoints[n % 4], "*", nullptr);
        });
    threads.emplace_back([&] {
        tp_tgtrec rec;
        while (!done.load()) {
            fill(&rec, "churn", kChurn);
            tp_regdesc d{kChurn, churn_list, churn_acts, &rec};
            CHILD_CHECK(tp_register(&d) == 0);
            for (int i = 0; i < 50; ++i) testpoint(kChurn, kChurnPoint, "*", nullptr);
            CHILD_CHECK(tp_deregister(&d) == 0);
        }
    });
    ready.put(1);
    int go = 0;
    (void)stop.get(&go, 120);
    done = true;
    for (std::thread &t : threads) t.join();
    CHILD_CHECK(tp_deregister(&main_desc) == 0);
    CHILD_CHECK(fired.load() > 0);
    return 0;
}

// One command to handle h over the bus; its reply text, or a note of what
// went wrong.
std::string command(int32_t isch, uint32_t h, int32_t code, int32_t scmd, const char *tpid,
                    const char *actid) {
    std::vector<uint8_t> payload(RASC_TPCMD_SIZE, 0), reply(RASC_TPCMD_SIZE, 0);
    payload[RASC_TPCMD_LEN_OFF + 2] = RASC_TPCMD_SBUF_SIZE >> 8;
    payload[RASC_TPCMD_LEN_OFF + 3] = RASC_TPCMD_SBUF_SIZE & 0xFF;
    tp_cmdblk cmd{};
    cmd.tpc_cmd = code;
    cmd.tpc_scmd = scmd;
    cmd.tpc_hndl = h;
    std::snprintf(cmd.tpc_tpid, sizeof cmd.tpc_tpid, "%s", tpid);
    std::snprintf(cmd.tpc_actid, sizeof cmd.tpc_actid, "%s", actid);
    cmd.tpc_count = 1;
    cmd.tpc_repeat = code == TP_CMD_ACTIVATE && tpid[1] == '3' ? -1 : 0;
    std::memcpy(&payload[RASC_TPCMD_CMDBLK_OFF], &cmd, sizeof cmd);
    isc_msg_t msg{RASC_TY_TP, 1, 0, RASC_TPCMD_SIZE, {}, payload.data()};
    isc_msg_t rp{0, 0, 0, RASC_TPCMD_SIZE, {}, reply.data()};
    // Only the main target's handle is subscribed for sure; the churned
    // one comes and goes with its registration.
    const isc_reqopt_t opt{30, kMain, &rp};
    const int32_t rc = isc_send_request(isch, &msg, &opt);
    if (rc != 0) return "request failed " + std::to_string(rc);
    if (rp.sz != RASC_TPCMD_SIZE) return "reply size " + std::to_string(rp.sz);
    const char *text = reinterpret_cast<const char *>(&reply[RASC_TPCMD_SBUF_OFF]);
    return std::string(text, strnlen(text, RASC_TPCMD_SBUF_SIZE));
}

TEST(BusCommandsConcurrency, CommandsOverTheBusWhileThreadsTriggerRegisterAndDeregister) {
    Broker broker;
    broker.start();
    Pipe ready, stop;
    const pid_t daemon = spawn([&] { return run_daemon(ready, stop); });
    int one = 0;
    ASSERT_TRUE(ready.get(&one, 60)) << "the daemon did not start";

    EXPECT_EQ(
        run_child([&] {
            const int32_t isch = join_bus("operator");
            CHILD_CHECK(isch >= 0);
            const double end = now_s() + 10;
            for (int i = 0; i < 300 && now_s() < end; ++i) {
                const char *point = kPoints[i % 4];
                // The churned target's handle: answered with its points
                // while registered, with an error text while not.
                const uint32_t h = i % 5 == 4 ? kChurn : kMain;
                const std::string armed =
                    command(isch, h, TP_CMD_ACTIVATE, 0, h == kMain ? point : "c0",
                            h == kMain ? "T:count" : "T:churn");
                CHILD_CHECK(armed.find("request failed") == std::string::npos);
                CHILD_CHECK(armed.find("reply size") == std::string::npos);
                const std::string shown = command(isch, TP_HNDL_ALL, TP_CMD_SHOW,
                                                  i % 2 ? TP_SCMD_ALL : TP_SCMD_INDEX, "", "");
                CHILD_CHECK(shown.find("Run-time Index") != std::string::npos);
                if (i % 3 == 0)
                    CHILD_CHECK(
                        command(isch, h, TP_CMD_DISABLE, 0, "", "").find("request failed") ==
                        std::string::npos);
            }
            CHILD_CHECK(command(isch, TP_HNDL_ALL, TP_CMD_DISABLE, 0, "", "") == "Disabled\n");
            return 0;
        }),
        0);
    stop.put(1);
    EXPECT_EQ(wait_child(daemon, 120), 0);
}

}  // namespace

// tptestd: the daemon that the fault and load tests start. It registers the
// target "tptest0:NAME" with test points p0..p7 and the action LD:count,
// which counts its firings per point, and then reaches the test points from
// several threads. It is also an on-demand data producer: a dump request
// gets its counts as text, repeated to some 100 kB (data id 1), so that a
// dump streams in several blocks. Optionally a further thread registers and deregisters a
// second target over and over while the others run, and the host device
// stand-in can be made missing or failing. A daemon started while the bus is
// down keeps running with its registrations held back, which the library
// catches up on its own once the bus comes. On SIGTERM it prints what it counted
// itself on one line ("pN=calls/firings" per point, "churns=done/failed")
// and exits 0.
#include <ruved.h>
#include <tvo/host_control.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace {

constexpr int kPoints = 8;
// Ids passed to testpoint keep one address for the life of the process.
const char *const kIds[kPoints] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};
tp_listblk points[kPoints + 1];

std::atomic<unsigned long> calls[kPoints];
std::atomic<unsigned long> fires[kPoints];
std::atomic<unsigned long> churns{0}, churn_failures{0};
// Set by the signal handler, read by every thread: a lock-free atomic is
// both safe in the handler and free of a data race between the threads.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

int point_of(const char *tpid) {
    for (int i = 0; i < kPoints; ++i)
        if (tpid != nullptr && std::strcmp(tpid, kIds[i]) == 0) return i;
    return -1;
}

void act_count(uint32_t, const char *tpid, const char *, void *, int32_t, char **) {
    const int i = point_of(tpid);
    if (i >= 0) fires[i].fetch_add(1, std::memory_order_relaxed);
}
tp_actblk actions[] = {{"LD:count", act_count}, {nullptr, nullptr}};

void sleep_us(long us) {
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !stop_requested) {
    }
}

struct Options {
    std::string instance = "main";
    int threads = 2;
    long interval_us = 1000;
    bool churn = false;
    int device = TVO_DEV_PRESENT;  // mode before registration
    bool device_fails_later = false;
    long announce = 0;  // passes of every point after which a line says so
};

int usage(FILE *to, int rc) {
    std::fprintf(to,
                 "usage: tptestd [--instance NAME] [--threads N] [--interval-us US] [--churn]\n"
                 "               [--device absent|failing] [--device-fails-later]\n"
                 "               [--announce N]\n"
                 "Registers target tptest0:NAME (points p0..p7, action LD:count) on the bus\n"
                 "named by ISC_SOCKET, reaches the points from N threads every US\n"
                 "microseconds, and on SIGTERM prints its own counts and exits. With\n"
                 "--announce N it prints \"tptestd: every point reached N times\" once so.\n");
    return rc;
}

bool number(const char *text, long lo, long hi, long *out) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Fills a target record for class "tptest", unit "0" and instance.
void identity(tp_tgtrec *rec, const std::string &instance) {
    std::memset(rec, 0, sizeof *rec);
    std::snprintf(rec->class_, sizeof rec->class_, "tptest");
    std::snprintf(rec->unit, sizeof rec->unit, "0");
    std::snprintf(rec->instance, sizeof rec->instance, "%s", instance.c_str());
    std::snprintf(rec->tgr_id, sizeof rec->tgr_id, "tptest0:%s", instance.c_str());
}

// ---- On-demand data: the counts as text, repeated to kDumpBytes.
constexpr size_t kDumpBytes = 100000;
int dump_handle = -1;

int32_t dump_counts(void *, const rasod_req *) {
    static std::string text;  // the serving thread's; reused by each dump
    text.clear();
    while (text.size() < kDumpBytes)
        for (int i = 0; i < kPoints && text.size() < kDumpBytes; ++i)
            text += std::string(kIds[i]) + " calls " + std::to_string(calls[i].load()) + " fires " +
                    std::to_string(fires[i].load()) + "\n";
    const rasod_od od = {static_cast<int32_t>(text.size()), text.data(), 1};
    return rasod_send_od(static_cast<uint32_t>(dump_handle), &od);
}

void on_stop(int) { stop_requested = true; }

// isc_ready is a plain word that registrations on other threads write.
bool held_back() { return __atomic_load_n(&isc_ready, __ATOMIC_RELAXED) == 1; }

// Registers and deregisters a second target, reaching its own point
// between the two, until asked to stop.
void churn_loop(const std::string &instance) {
    static const char kChurnId[] = "c0";
    static tp_listblk list[] = {{kChurnId, nullptr, "churned point"}, {nullptr, nullptr, nullptr}};
    static tp_actblk acts[] = {{"LD:churn", act_count}, {nullptr, nullptr}};
    tp_tgtrec rec;
    while (!stop_requested) {
        identity(&rec, instance + "-c");
        tp_regdesc desc{0xFFFFFFFFu, list, acts, &rec};
        if (tp_register(&desc) == 0) {
            for (int i = 0; i < 20; ++i) testpoint(desc.trd_handle, kChurnId, "*", nullptr);
            tp_deregister(&desc);
            churns.fetch_add(1, std::memory_order_relaxed);
        } else {
            churn_failures.fetch_add(1, std::memory_order_relaxed);
        }
        sleep_us(5000);
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        long v = 0;
        if (a == "--help") return usage(stdout, 0);
        if (a == "--instance" && more) {
            o.instance = argv[++i];
            if (o.instance.empty() || o.instance.size() > 13 || !tp_valid_id(o.instance.c_str())) {
                std::fprintf(stderr, "tptestd: --instance takes 1 to 13 identifier characters\n");
                return 2;
            }
        } else if (a == "--threads" && more && number(argv[++i], 1, 64, &v)) {
            o.threads = static_cast<int>(v);
        } else if (a == "--interval-us" && more && number(argv[++i], 0, 10000000, &v)) {
            o.interval_us = v;
        } else if (a == "--churn") {
            o.churn = true;
        } else if (a == "--device" && more) {
            const std::string m = argv[++i];
            if (m != "absent" && m != "failing") return usage(stderr, 2);
            o.device = m == "absent" ? TVO_DEV_ABSENT : TVO_DEV_FAILING;
        } else if (a == "--announce" && more && number(argv[++i], 1, 1000000000, &v)) {
            o.announce = v;
        } else if (a == "--device-fails-later") {
            o.device_fails_later = true;
        } else {
            std::fprintf(stderr, "tptestd: bad argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    for (int i = 0; i < kPoints; ++i) points[i] = {kIds[i], nullptr, "load point"};
    points[kPoints] = {nullptr, nullptr, nullptr};
    static tp_tgtrec target;
    identity(&target, o.instance);
    static tp_regdesc reg{0xFFFFFFFFu, points, actions, &target};

    tvo_host_dev_set_mode(o.device);
    tp_init();
    // Quiet unless the debug-level file says otherwise: the churned
    // registrations would print their handle every time.
    tp_dbglevel = 11;
    rasc_iscfd = -1;  // the library serves the channel on its own thread
    const int rc = tp_register(&reg);
    if (rc != 0) {
        std::fprintf(stderr, "tptestd: registration failed (result %d)\n", rc);
        return 1;
    }
    const std::string rm_name = "tptestd-" + o.instance;
    rasrm_register(rm_name.c_str());
    rasod_regrec producer{};
    std::memcpy(&producer, &target, TP_IDENT_SIZE);  // the target's identity
    producer.mid = 175;
    producer.server_cb = dump_counts;
    dump_handle = rasod_register(&producer);
    if (o.device_fails_later) tvo_host_dev_set_mode(TVO_DEV_FAILING);
    std::printf("tptestd: target %s ready, handle 0x%x, pid %d, bus %s\n", target.tgr_id,
                reg.trd_handle, static_cast<int>(getpid()), held_back() ? "held back" : "reached");
    std::fflush(stdout);

    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t)
        threads.emplace_back([&o, t] {
            for (unsigned long n = static_cast<unsigned long>(t); !stop_requested; ++n) {
                const int i = static_cast<int>(n % kPoints);
                testpoint(reg.trd_handle, kIds[i], "*", nullptr);
                calls[i].fetch_add(1, std::memory_order_relaxed);
                if (o.interval_us > 0) sleep_us(o.interval_us);
            }
        });
    if (o.churn) threads.emplace_back(churn_loop, o.instance);

    // Registrations held back while the bus was down are caught up by the
    // library once the bus comes (or by the churning thread's next
    // registration, when it gets there first).
    // A test that needs the points reached often enough waits for the
    // announcement instead of guessing how long that takes.
    auto every_point_reached = [&o] {
        return std::all_of(std::begin(calls), std::end(calls), [&o](const auto &c) {
            return c.load(std::memory_order_relaxed) >= static_cast<unsigned long>(o.announce);
        });
    };
    bool announced = o.announce == 0;
    for (bool held = held_back(); !stop_requested; sleep_us(20000)) {
        if (held && !held_back()) {
            held = false;
            std::printf("tptestd: bus reached, registrations caught up\n");
            std::fflush(stdout);
        }
        if (!announced && every_point_reached()) {
            announced = true;
            std::printf("tptestd: every point reached %ld times\n", o.announce);
            std::fflush(stdout);
        }
    }
    for (std::thread &t : threads) t.join();

    std::string line = "tptestd: stopped";
    for (int i = 0; i < kPoints; ++i)
        line += " " + std::string(kIds[i]) + "=" + std::to_string(calls[i].load()) + "/" +
                std::to_string(fires[i].load());
    line +=
        " churns=" + std::to_string(churns.load()) + "/" + std::to_string(churn_failures.load());
    std::printf("%s\n", line.c_str());
    tp_deregister(&reg);
    tp_exit();
    return 0;
}

// How the registry's costs grow with the work: each row measures one cost
// at several sizes, every size in a fresh child process (a fresh registry),
// and prints the cost per element and its growth (per-element cost at the
// largest size over that at the smallest non-trivial one; 1.0 is flat).
//
// Rows: the unarmed pass of a call site with N sites already hit (the
// worst of the first, the last and 62 sampled sites, each timed against the
// call floor in pairs of rounds on one core: paired.h), a sweep over all N
// sites, the first passes of N sites, registering a list of N points,
// arming N requests of points already hit and firing each once, and arming
// a point while N requests wait for points that do not exist.
//
// These are one-shot costs of a fresh registry at each size, which Google
// Benchmark's repeated iterations cannot give without rebuilding the
// registry inside the timing; the timing here is a monotonic clock around
// each step, the in-cache passes a loop of many calls like the other
// programs'.
#include <ruved.h>

#include "local_command.h"
#include "paired.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kH = TP_HNDL_NONFSS | 0x5001;
constexpr int kIdLen = 16;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void noop_action(uint32_t, const char *, const char *, void *, int32_t, char **) {}
tp_actblk g_acts[] = {{"S:noop", noop_action}, {nullptr, nullptr}};
tp_tgtrec g_rec{};

// N distinct id texts at fixed addresses, "s:000000" on.
std::vector<char> make_ids(int n, const char *prefix) {
    std::vector<char> ids(static_cast<size_t>(n) * kIdLen);
    for (int i = 0; i < n; ++i)
        std::snprintf(&ids[size_t(i) * kIdLen], kIdLen, "%s%06d", prefix, i);
    return ids;
}
const char *id_at(const std::vector<char> &ids, int i) { return &ids[size_t(i) * kIdLen]; }

// A fresh registry with one target and the no-op action; events off, so
// that firing measures the library and not the event-log stand-in.
void fresh_registry(tp_listblk *list) {
    tp_init();
    std::snprintf(g_rec.class_, sizeof g_rec.class_, "scale");
    std::snprintf(g_rec.instance, sizeof g_rec.instance, "0");
    g_rec.tgr_handle = kH;
    tp_regdesc desc{kH, list, g_acts, &g_rec};
    tp_register(&desc);
}

std::string command(int32_t code, const char *tpid, const char *actid, int32_t count,
                    const char *args = "") {
    return benchcmd::run(g_rec.tgr_id, code, tpid, actid, count, 0, args);
}

void events_off() {
    static const char kRaslog[] = "scale:raslog";
    command(TP_CMD_ACTIVATE, kRaslog, "TP:raslog", 1, "3");
    testpoint(kH, kRaslog, "TP:raslog", nullptr);
    tp_enabled = 0;  // keep the interpreter's own point out of the counts
}

// ---- The rows, each run in a child for one size --------------------------

// Values a child reports: up to six numbers.
struct Result {
    double v[6] = {};
};

Result sites_hit(int n) {
    fresh_registry(nullptr);
    const std::vector<char> ids = make_ids(n, "s:");
    Result r;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) testpoint(kH, id_at(ids, i), "S:noop", nullptr);
    r.v[0] = seconds_since(t0);  // first passes

    // Each site against the floor in pairs on one core (paired.h), the
    // sites taking turns so that each one's pairs spread over the whole
    // row; the worst site's figures are the row's.
    benchpair::pin_to_this_cpu();
    std::vector<int> picks = {0, n - 1};
    for (int k = 1; k <= 62; ++k) picks.push_back(int((long(k) * 7919 * 104729) % n));
    std::vector<benchpair::Pairs> pairs(picks.size());
    auto floor = [] { tp_exit(); };
    for (int round = 0; round < 11; ++round)
        for (size_t k = 0; k < picks.size(); ++k) {
            const char *id = id_at(ids, picks[k]);
            pairs[k].time(
                floor, [id] { (void)testpoint(kH, id, "S:noop", nullptr); }, 20'000);
        }
    double worst_ns = 0, worst_low = 0, worst_median = 0, floor_low = 1e300;
    for (const benchpair::Pairs &p : pairs) {
        const benchpair::Ratio q = p.ratio();
        worst_ns = std::max(worst_ns, q.subject_ns);
        worst_low = std::max(worst_low, q.low);
        worst_median = std::max(worst_median, q.median);
        floor_low = std::min(floor_low, q.floor_ns);
    }
    r.v[1] = worst_ns;
    r.v[2] = floor_low;
    r.v[4] = worst_low;
    r.v[5] = worst_median;
    const int sweeps = std::max(1, 2'000'000 / n);
    const auto t1 = Clock::now();
    for (int s = 0; s < sweeps; ++s)
        for (int i = 0; i < n; ++i) (void)testpoint(kH, id_at(ids, i), "S:noop", nullptr);
    r.v[3] = seconds_since(t1) * 1e9 / (double(sweeps) * n);
    return r;
}

Result register_list(int n) {
    const std::vector<char> ids = make_ids(n, "r:");
    std::vector<tp_listblk> list(size_t(n) + 1, tp_listblk{nullptr, nullptr, nullptr});
    for (int i = 0; i < n; ++i) list[size_t(i)] = {id_at(ids, i), "S:noop", "a point"};
    Result r;
    const auto t0 = Clock::now();
    fresh_registry(list.data());
    r.v[0] = seconds_since(t0);
    return r;
}

Result arm_requests(int n) {
    const std::vector<char> ids = make_ids(n, "a:");
    std::vector<tp_listblk> list(size_t(n) + 1, tp_listblk{nullptr, nullptr, nullptr});
    for (int i = 0; i < n; ++i) list[size_t(i)] = {id_at(ids, i), "S:noop", "a point"};
    fresh_registry(list.data());
    events_off();
    for (int i = 0; i < n; ++i) testpoint(kH, id_at(ids, i), "S:noop", nullptr);
    Result r;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) command(TP_CMD_ACTIVATE, id_at(ids, i), "S:noop", 1);
    r.v[0] = seconds_since(t0);
    tp_enabled = 0;
    const auto t1 = Clock::now();
    int fired = 0;
    for (int i = 0; i < n; ++i) fired += testpoint(kH, id_at(ids, i), "S:noop", nullptr);
    r.v[1] = seconds_since(t1);
    r.v[2] = fired;
    return r;
}

Result arm_while_waiting(int n) {
    static const char kPoint[] = "w:point";
    tp_listblk list[] = {{kPoint, "S:noop", "the armed point"}, {nullptr, nullptr, nullptr}};
    fresh_registry(list);
    const std::vector<char> ids = make_ids(n, "ghost:");
    int refused = 0;
    for (int i = 0; i < n; ++i)
        refused += command(TP_CMD_ACTIVATE, id_at(ids, i), "S:noop", 1).find("activated") ==
                   std::string::npos;
    constexpr int kArms = 2000;
    Result r;
    const auto t0 = Clock::now();
    for (int i = 0; i < kArms; ++i) command(TP_CMD_ACTIVATE, kPoint, "S:noop", 1);
    r.v[0] = seconds_since(t0) / kArms;
    r.v[1] = refused;
    return r;
}

// Runs fn(n) in a child and returns what it reported.
Result in_child(const std::function<Result(int)> &fn, int n) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const Result r = fn(n);
        if (write(fds[1], &r, sizeof r) != sizeof r) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    Result r;
    const bool ok = read(fds[0], &r, sizeof r) == sizeof r;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_scale: child for size %d failed\n", n);
        std::exit(1);
    }
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    // Optional row names (sites register arm wait) pick rows; the summary
    // needs them all.
    auto wanted = [&](const char *row) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], row) == 0) return true;
        return false;
    };
    const std::vector<int> sizes = {10, 1000, 10000, 100000};
    std::printf("%-34s %10s %14s %14s %14s\n", "row", "size", "total", "per element", "note");

    std::vector<Result> hit;
    for (int n : sizes) {
        if (!wanted("sites")) break;
        hit.push_back(in_child(sites_hit, n));
        const Result &r = hit.back();
        std::printf("%-34s %10d %12.2f ms %11.1f ns\n", "first passes of N call sites", n,
                    r.v[0] * 1e3, r.v[0] * 1e9 / n);
        std::printf("%-34s %10d %14s %11.2f ns %8.2fx floor (%.2f ns), median of pairs %.2fx\n",
                    "unarmed pass, worst of 64 sites", n, "", r.v[1], r.v[4], r.v[2], r.v[5]);
        std::printf("%-34s %10d %14s %11.2f ns\n", "unarmed pass, sweep of all sites", n, "",
                    r.v[3]);
    }
    std::vector<Result> reg;
    for (int n : sizes) {
        if (!wanted("register")) break;
        reg.push_back(in_child(register_list, n));
        std::printf("%-34s %10d %12.2f ms %11.1f ns\n", "registering a list of N points", n,
                    reg.back().v[0] * 1e3, reg.back().v[0] * 1e9 / n);
    }
    const std::vector<int> arm_sizes = {10, 1000, 10000};
    std::vector<Result> arm;
    for (int n : arm_sizes) {
        if (!wanted("arm")) break;
        arm.push_back(in_child(arm_requests, n));
        const Result &r = arm.back();
        std::printf("%-34s %10d %12.2f ms %11.1f ns\n", "arming N requests", n, r.v[0] * 1e3,
                    r.v[0] * 1e9 / n);
        std::printf("%-34s %10d %12.2f ms %11.1f ns %8.0f fired\n", "firing them once each", n,
                    r.v[1] * 1e3, r.v[1] * 1e9 / n, r.v[2]);
    }
    const std::vector<int> wait_sizes = {10, 1000, 10000};
    std::vector<Result> wait;
    for (int n : wait_sizes) {
        if (!wanted("wait")) break;
        wait.push_back(in_child(arm_while_waiting, n));
        std::printf("%-34s %10d %14s %11.1f ns %8.0f refused\n", "one activation, N waiting", n, "",
                    wait.back().v[0] * 1e9, wait.back().v[1]);
    }

    // Growth: per-element cost at the largest size over the 1,000 one.
    auto growth = [](double big, int nbig, double small, int nsmall) {
        return (big / nbig) / (small / nsmall);
    };
    if (argc > 1) return 0;
    std::printf("\nsummary\n");
    std::printf(
        "  unarmed pass with 100000 sites hit: worst site %.2f ns, %.2fx the call floor in both "
        "sides' lowest rounds of its pairs (goal <= 1.5), %.2fx the median pair; growth from 1000 "
        "sites %.2fx\n",
        hit[3].v[1], hit[3].v[4], hit[3].v[5], hit[3].v[1] / hit[1].v[1]);
    std::printf("  sweep of all sites: %.2f ns per pass at 100000, growth from 1000 sites %.2fx\n",
                hit[3].v[3], hit[3].v[3] / hit[1].v[3]);
    std::printf(
        "  first passes of 100000 sites: %.3f s (goal < 1), growth per site from 1000 %.2fx\n",
        hit[3].v[0], growth(hit[3].v[0], 100000, hit[1].v[0], 1000));
    std::printf(
        "  registering 100000 points: %.3f s (goal < 1), growth per point from 1000 %.2fx\n",
        reg[3].v[0], growth(reg[3].v[0], 100000, reg[1].v[0], 1000));
    // tp_register holds tpr_lock over the whole list.
    std::printf("  tpr_lock held per entry filed: %.2f us (goal <= 1000)\n",
                reg[3].v[0] * 1e6 / 100000);
    std::printf(
        "  arming 10000 requests: %.1f ms (goal < 100), growth per request from 1000 %.2fx\n",
        arm[2].v[0] * 1e3, growth(arm[2].v[0], 10000, arm[1].v[0], 1000));
    std::printf("  firing 10000 armed points once: %.1f ms, growth per firing from 1000 %.2fx\n",
                arm[2].v[1] * 1e3, growth(arm[2].v[1], 10000, arm[1].v[1], 1000));
    std::printf(
        "  one activation with 10000 requests offered for absent points: %.2f us, %.2fx the cost "
        "with 10 (goal: flat)\n",
        wait[2].v[0] * 1e6, wait[2].v[0] / wait[0].v[0]);
    return 0;
}

// Cost of testpoint on its hot paths, against libfiu's fiu_fail in the same
// run: an unarmed call site already seen, the same through the fabric-state
// handle conversion, and an armed site whose no-op action fires on every
// hit with the event log off. Thread scaling is measured apart from Google
// Benchmark's thread runs: N threads call for a fixed wall time, started
// together, and the figure is their total calls over that wall time, against
// the same threads calling the floor function, in rounds that alternate the
// two. Each timed loop also counts the allocations it makes; the summary at
// the end prints the ratios the goals are stated in.
#include <ruved.h>

#include "local_command.h"
#include "paired.h"

#include <benchmark/benchmark.h>

#ifdef RUVED_BENCH_HAVE_FIU
#define FIU_ENABLE 1
#include <fiu-control.h>
#include <fiu.h>
#endif

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

// ---- Allocation counter over the timed loops ------------------------------
// The benchmark's own malloc forwards to glibc and counts while a loop is
// timed. Sanitizer runtimes own malloc, so there the counter is off.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RUVED_BENCH_COUNT_ALLOCS 0
#else
#define RUVED_BENCH_COUNT_ALLOCS 1
#endif

namespace {
// Allocations made by threads while inside a timed loop; each thread counts
// only its own, so the harness's thread start-up is not counted.
thread_local long g_allocs = 0;
thread_local bool g_counting = false;
}  // namespace

#if RUVED_BENCH_COUNT_ALLOCS
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t n) {
    if (g_counting) ++g_allocs;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
    if (g_counting) ++g_allocs;
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n) {
    if (g_counting) ++g_allocs;
    return __libc_realloc(p, n);
}
}
#endif

namespace {

constexpr uint32_t kH = TP_HNDL_NONFSS | 0x7001;  // a handle the device would issue
constexpr uint32_t kFss = 0x42;                   // a fabric-state handle
constexpr int kMaxThreads = 8;

// One call site per thread, each at its own fixed address in its own bucket.
alignas(64) char g_sites[kMaxThreads][64] = {"b:0", "b:1", "b:2", "b:3",
                                             "b:4", "b:5", "b:6", "b:7"};
alignas(64) char g_fss_sites[kMaxThreads][64] = {"f:0", "f:1", "f:2", "f:3",
                                                 "f:4", "f:5", "f:6", "f:7"};
const char kArmed[] = "armed:noop";
const char kRaslog[] = "armed:raslog";

void noop_action(uint32_t, const char *, const char *, void *, int32_t, char **) {}
tp_actblk g_acts[] = {{"B:noop", noop_action}, {nullptr, nullptr}};

tp_tgtrec g_rec{};
tp_tgtrec g_fss_rec{};

void command(int32_t code, const char *tpid, const char *actid, int32_t count, int32_t repeat,
             const char *args) {
    (void)benchcmd::run(g_rec.tgr_id, code, tpid, actid, count, repeat, args);
}

// Registers both handles, sees every call site once, turns the event log
// off (TP:raslog 3) and arms the no-op site for ever.
void setup_registry() {
    tp_init();
    std::snprintf(g_rec.class_, sizeof g_rec.class_, "bench");
    std::snprintf(g_rec.instance, sizeof g_rec.instance, "0");
    g_rec.tgr_handle = kH;
    tp_regdesc desc{kH, nullptr, g_acts, &g_rec};
    tp_register(&desc);
    tp_regdesc fdesc{kFss, nullptr, g_acts, &g_fss_rec};
    tp_register(&fdesc);
    for (int i = 0; i < kMaxThreads; ++i) {
        testpoint(kH, g_sites[i], "B:noop", nullptr);
        testpoint(kFss, g_fss_sites[i], "B:noop", nullptr);
    }
    command(TP_CMD_ACTIVATE, kRaslog, "TP:raslog", 1, 0, "3");
    testpoint(kH, kRaslog, "TP:raslog", nullptr);
    command(TP_CMD_ACTIVATE, kArmed, "B:noop", 1, -1, "");
    testpoint(kH, kArmed, "B:noop", nullptr);
}

// Counts the loop's allocations into the "allocs" counter.
struct AllocWindow {
    benchmark::State &state;
    long before;
    explicit AllocWindow(benchmark::State &s) : state(s), before(g_allocs) { g_counting = true; }
    ~AllocWindow() {
        g_counting = false;
        // Summed over the threads of a run: every thread adds what it saw.
        state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs - before));
        state.SetItemsProcessed(state.iterations());
    }
};

// The floor: an exported call of the library that returns at once after its
// disabled debug print (tp_exit at the default level). No unarmed pass can
// cost less than calling into the shared library at all.
void BM_call_floor(benchmark::State &state) {
    for (auto _ : state) {
        tp_exit();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_call_floor);

void BM_testpoint_unarmed(benchmark::State &state) {
    const char *site = g_sites[state.thread_index()];
    AllocWindow w(state);
    for (auto _ : state) benchmark::DoNotOptimize(testpoint(kH, site, "B:noop", nullptr));
}
BENCHMARK(BM_testpoint_unarmed)->UseRealTime();

void BM_testpoint_unarmed_fss(benchmark::State &state) {
    const char *site = g_fss_sites[state.thread_index()];
    AllocWindow w(state);
    for (auto _ : state) benchmark::DoNotOptimize(testpoint(kFss, site, "B:noop", nullptr));
}
BENCHMARK(BM_testpoint_unarmed_fss)->UseRealTime();

// The argument is the debug level: at the default 6 each firing stores its
// two level-5 messages in the trace buffer; at 7 it stores none.
void BM_testpoint_armed_noop(benchmark::State &state) {
    const int32_t level = tp_dbglevel;
    tp_dbglevel = static_cast<int32_t>(state.range(0));
    {
        AllocWindow w(state);
        for (auto _ : state) benchmark::DoNotOptimize(testpoint(kH, kArmed, "B:noop", nullptr));
    }
    tp_dbglevel = level;
}
BENCHMARK(BM_testpoint_armed_noop)->Arg(6)->Arg(7);

#ifdef RUVED_BENCH_HAVE_FIU
void BM_fiu_fail_disabled(benchmark::State &state) {
    AllocWindow w(state);
    for (auto _ : state) benchmark::DoNotOptimize(fiu_fail("bench/off"));
}
BENCHMARK(BM_fiu_fail_disabled);

void setup_fiu() {
    fiu_init(0);
    char name[32];
    for (int i = 0; i < 10; ++i) {
        std::snprintf(name, sizeof name, "bench/on/%d", i);
        fiu_enable(name, 1, nullptr, 0);
    }
}
#endif

// ---- Thread scaling ----------------------------------------------------

// What one timed run of N threads did: calls per second of wall time, and
// CPU time per call summed over the threads.
struct Throughput {
    double calls_per_s = 0;
    double cpu_ns_per_call = 0;
};

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Runs call(t) on threads 0..n-1 for about `seconds` of wall time. Each
// thread makes its first call before the start (so that nothing it sets up
// once is timed), then all start together; the wall time runs from the
// start to the last thread's stop.
template <typename Call>
Throughput run_threads(int n, double seconds, Call call) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<long> calls(size_t(n), 0);
    std::vector<double> cpu(size_t(n), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t)
        threads.emplace_back([&, t] {
            call(t);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
            }
            const double c0 = thread_cpu_seconds();
            long k = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                for (int i = 0; i < 1024; ++i) call(t);
                k += 1024;
            }
            cpu[size_t(t)] = thread_cpu_seconds() - c0;
            calls[size_t(t)] = k;
        });
    while (ready.load() < n) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (std::thread &th : threads) th.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long total = 0;
    double cpu_total = 0;
    for (int t = 0; t < n; ++t) {
        total += calls[size_t(t)];
        cpu_total += cpu[size_t(t)];
    }
    return {double(total) / wall, cpu_total * 1e9 / double(total)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// N = min(8, free cores): the CPUs this process may run on, times the share
// of the machine the load average leaves idle, at least 2;
// RUVED_BENCH_THREADS chooses it.
int scaling_threads(std::string *how) {
    if (const char *env = std::getenv("RUVED_BENCH_THREADS")) {
        *how = "RUVED_BENCH_THREADS";
        return std::max(2, std::atoi(env));
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    double load = 0;
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    const double online = std::max(1.0, double(sysconf(_SC_NPROCESSORS_ONLN)));
    const int free_cores = int(std::lround(cpus * std::max(0.0, 1.0 - load / online)));
    char text[96];
    std::snprintf(text, sizeof text, "%d CPUs allowed, load average %.1f", cpus, load);
    *how = text;
    return std::clamp(free_cores, 2, kMaxThreads);
}

struct ScalingFigures {
    int n = 0;
    std::string how;
    double floor = 0, distinct = 0, shared = 0, fss = 0;  // N-thread over 1-thread calls/s
    double shared_cpu = 0;  // CPU time per call, one site shared by N, over one thread
};

// Rounds of the floor, distinct sites, one shared site and fabric-state
// sites, each on 1 and N threads, alternating so that a change of the
// machine's load hits all of them alike; the figures are medians.
ScalingFigures measure_scaling() {
    ScalingFigures f;
    f.n = scaling_threads(&f.how);
    constexpr int kRounds = 5;
    constexpr double kSeconds = 0.2;
    auto floor_call = [](int) { tp_exit(); };
    auto distinct = [](int t) { (void)testpoint(kH, g_sites[t], "B:noop", nullptr); };
    auto shared = [](int) { (void)testpoint(kH, g_sites[0], "B:noop", nullptr); };
    auto fss = [](int t) { (void)testpoint(kFss, g_fss_sites[t], "B:noop", nullptr); };
    std::vector<double> floor_s, distinct_s, shared_s, fss_s, cpu_s;
    for (int r = 0; r < kRounds; ++r) {
        const Throughput f1 = run_threads(1, kSeconds, floor_call);
        const Throughput fn = run_threads(f.n, kSeconds, floor_call);
        const Throughput d1 = run_threads(1, kSeconds, distinct);
        const Throughput dn = run_threads(f.n, kSeconds, distinct);
        const Throughput sn = run_threads(f.n, kSeconds, shared);
        const Throughput s1 = run_threads(1, kSeconds, fss);
        const Throughput sfn = run_threads(f.n, kSeconds, fss);
        floor_s.push_back(fn.calls_per_s / f1.calls_per_s);
        distinct_s.push_back(dn.calls_per_s / d1.calls_per_s);
        shared_s.push_back(sn.calls_per_s / d1.calls_per_s);
        fss_s.push_back(sfn.calls_per_s / s1.calls_per_s);
        cpu_s.push_back(sn.cpu_ns_per_call / d1.cpu_ns_per_call);
    }
    f.floor = median(floor_s);
    f.distinct = median(distinct_s);
    f.shared = median(shared_s);
    f.fss = median(fss_s);
    f.shared_cpu = median(cpu_s);
    return f;
}

// The single-thread figures measured in pairs on one core (paired.h), so
// that both sides of a ratio see the machine in the same state: unarmed
// testpoint, the fabric-state handle and the armed firing (at the default
// level and at 7) against the floor, and fiu_fail against unarmed testpoint.
// A goal in ns is read from the subject's lowest round.
struct PairedFigures {
    benchpair::Ratio unarmed, fss, armed, armed_quiet, fiu;
};

PairedFigures measure_pairs() {
    cpu_set_t allowed;
    const bool saved = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    benchpair::pin_to_this_cpu();
    PairedFigures f;
    auto floor = [] { tp_exit(); };
    auto unarmed = [] { benchmark::DoNotOptimize(testpoint(kH, g_sites[0], "B:noop", nullptr)); };
    auto armed = [] { benchmark::DoNotOptimize(testpoint(kH, kArmed, "B:noop", nullptr)); };
    f.unarmed = benchpair::paired(floor, unarmed, 41, 100'000);
    f.fss = benchpair::paired(
        floor, [] { benchmark::DoNotOptimize(testpoint(kFss, g_fss_sites[0], "B:noop", nullptr)); },
        41, 50'000);
    f.armed = benchpair::paired(floor, armed, 41, 10'000);
    const int32_t level = tp_dbglevel;
    tp_dbglevel = 7;
    f.armed_quiet = benchpair::paired(floor, armed, 41, 10'000);
    tp_dbglevel = level;
#ifdef RUVED_BENCH_HAVE_FIU
    f.fiu = benchpair::paired(
        unarmed, [] { benchmark::DoNotOptimize(fiu_fail("bench/off")); }, 41, 20'000);
#endif
    if (saved) (void)sched_setaffinity(0, sizeof allowed, &allowed);
    return f;
}

// Keeps each run's time per call and calls per second for the summary.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns_per_call, allocs;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            const std::string name = r.benchmark_name();
            ns_per_call[name] = r.GetAdjustedRealTime();
            auto a = r.counters.find("allocs");
            if (a != r.counters.end()) allocs[name] = a->second;
        }
    }
};

void summary(const Collector &c) {
    auto ns = [&](const std::string &n) {
        auto it = c.ns_per_call.find(n);
        return it != c.ns_per_call.end() ? it->second : 0.0;
    };
    const std::string one = "BM_testpoint_unarmed/real_time";
    std::printf("\nsummary\n");
    std::printf("  unarmed testpoint, 1 thread: %.2f ns per call (goal <= 3)\n", ns(one));
    std::printf(
        "  floor, an exported call that returns at once: %.2f ns; unarmed testpoint"
        " is %.2f ns above it, %.2fx the floor\n",
        ns("BM_call_floor"), ns(one) - ns("BM_call_floor"), ns(one) / ns("BM_call_floor"));
    const PairedFigures pf = measure_pairs();
    std::printf(
        "  unarmed testpoint against the floor in pairs on one core: %.2fx in both sides' lowest"
        " rounds (%.2f vs %.2f ns), %.2fx the median pair\n",
        pf.unarmed.low, pf.unarmed.subject_ns, pf.unarmed.floor_ns, pf.unarmed.median);
    const ScalingFigures sc = measure_scaling();
    std::printf("  %d threads (%s), total calls over wall time against one thread:\n", sc.n,
                sc.how.c_str());
    std::printf("    floor function: %.2fx\n", sc.floor);
    std::printf("    distinct call sites: %.2fx, %.2f of the floor's scaling (goal >= 0.9)\n",
                sc.distinct, sc.distinct / sc.floor);
    std::printf("    one call site shared: %.2fx, %.2f of the floor's scaling (goal >= 0.9)\n",
                sc.shared, sc.shared / sc.floor);
    std::printf("    one call site shared: CPU time per call %.2fx one thread's (goal <= 1.1)\n",
                sc.shared_cpu);
    std::printf("    fabric-state handle, distinct sites: %.2fx, %.2f of the floor's scaling\n",
                sc.fss, sc.fss / sc.floor);
    const std::string fss1 = "BM_testpoint_unarmed_fss/real_time";
    std::printf("  fabric-state handle, 1 thread: %.2f ns per call\n", ns(fss1));
    std::printf(
        "  fabric-state handle against the floor in pairs on one core: %.2f ns in its lowest"
        " round (goal <= 10), %.2fx the floor's (%.2f ns), %.2fx the median pair\n",
        pf.fss.subject_ns, pf.fss.low, pf.fss.floor_ns, pf.fss.median);
    std::printf(
        "  armed, no-op action, no event, at the default debug level: %.2f ns per call"
        " (%.2f ns at level 7, without its two trace records)\n",
        ns("BM_testpoint_armed_noop/6"), ns("BM_testpoint_armed_noop/7"));
    std::printf(
        "  armed at the default debug level against the floor in pairs on one core: %.2f ns in"
        " its lowest round (goal <= 100), %.2f ns at level 7; the median pair %.1fx the floor"
        " (%.2f ns)\n",
        pf.armed.subject_ns, pf.armed_quiet.subject_ns, pf.armed.median, pf.armed.floor_ns);
#ifdef RUVED_BENCH_HAVE_FIU
    if (ns(one) > 0)
        std::printf(
            "  fiu_fail (not enabled, 10 others enabled): %.2f ns, %.1fx unarmed testpoint\n",
            ns("BM_fiu_fail_disabled"), ns("BM_fiu_fail_disabled") / ns(one));
    std::printf(
        "  fiu_fail against unarmed testpoint in pairs on one core: %.1fx in both sides' lowest"
        " rounds (%.2f vs %.2f ns; goal >= 20), %.1fx the median pair\n",
        pf.fiu.low, pf.fiu.subject_ns, pf.fiu.floor_ns, pf.fiu.median);
#else
    std::printf("  libfiu not found at build time: no comparison\n");
#endif
#if RUVED_BENCH_COUNT_ALLOCS
    for (const auto &[name, n] : c.allocs)
        std::printf("  allocations in the timed loop of %s: %.0f\n", name.c_str(), n);
#else
    std::printf("  allocation counting is off under sanitizers\n");
#endif
}

}  // namespace

int main(int argc, char **argv) {
    setup_registry();
#ifdef RUVED_BENCH_HAVE_FIU
    setup_fiu();
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    summary(collector);
    benchmark::Shutdown();
    return 0;
}

// Cost of testpoint on its hot paths, against libfiu's fiu_fail in the same
// run: an unarmed call site already seen, from 1 to 8 threads on distinct
// call sites, the same through the fabric-state handle conversion, and an
// armed site whose no-op action fires on every hit with the event log off.
// Each timed loop also counts the allocations it makes; the summary at the
// end prints the ratios the goals are stated in.
#include <ruved.h>

#include <benchmark/benchmark.h>

#ifdef RUVED_BENCH_HAVE_FIU
#define FIU_ENABLE 1
#include <fiu-control.h>
#include <fiu.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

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
    tp_cmdblk cmd{};
    cmd.tpc_cmd = code;
    std::snprintf(cmd.tpc_tid, sizeof cmd.tpc_tid, "%s", g_rec.tgr_id);
    std::snprintf(cmd.tpc_tpid, sizeof cmd.tpc_tpid, "%s", tpid);
    std::snprintf(cmd.tpc_actid, sizeof cmd.tpc_actid, "%s", actid);
    std::snprintf(cmd.tpc_argvbuf, sizeof cmd.tpc_argvbuf, "%s", args);
    cmd.tpc_argc = *args != '\0' ? 1 : 0;
    cmd.tpc_count = count;
    cmd.tpc_repeat = repeat;
    char reply[256];
    (void)tp_command(reply, sizeof reply, &cmd);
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
BENCHMARK(BM_testpoint_unarmed)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_testpoint_unarmed_fss(benchmark::State &state) {
    const char *site = g_fss_sites[state.thread_index()];
    AllocWindow w(state);
    for (auto _ : state) benchmark::DoNotOptimize(testpoint(kFss, site, "B:noop", nullptr));
}
BENCHMARK(BM_testpoint_unarmed_fss)->Threads(1)->Threads(8)->UseRealTime();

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

// Keeps each run's time per call and calls per second for the summary.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns_per_call, calls_per_s, allocs;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            const std::string name = r.benchmark_name();
            ns_per_call[name] = r.GetAdjustedRealTime();
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) calls_per_s[name] = it->second;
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
    auto cps = [&](const std::string &n) {
        auto it = c.calls_per_s.find(n);
        return it != c.calls_per_s.end() ? it->second : 0.0;
    };
    const std::string one = "BM_testpoint_unarmed/real_time/threads:1";
    std::printf("\nsummary\n");
    std::printf("  unarmed testpoint, 1 thread: %.2f ns per call (goal <= 3)\n", ns(one));
    std::printf(
        "  floor, an exported call that returns at once: %.2f ns; unarmed testpoint"
        " is %.2f ns above it\n",
        ns("BM_call_floor"), ns(one) - ns("BM_call_floor"));
    if (cps(one) > 0)
        for (int t : {2, 4, 8}) {
            const std::string n = "BM_testpoint_unarmed/real_time/threads:" + std::to_string(t);
            std::printf("  %d threads: %.2fx the calls of one (goal for 8: >= 6)\n", t,
                        cps(n) / cps(one));
        }
    const std::string fss1 = "BM_testpoint_unarmed_fss/real_time/threads:1";
    std::printf("  fabric-state handle, 1 thread: %.2f ns per call (goal <= 10)\n", ns(fss1));
    if (cps(fss1) > 0)
        std::printf("  fabric-state handle, 8 threads: %.2fx the calls of one (goal >= 6)\n",
                    cps("BM_testpoint_unarmed_fss/real_time/threads:8") / cps(fss1));
    std::printf(
        "  armed, no-op action, no event: %.2f ns per call (%.2f ns without trace"
        " records)\n",
        ns("BM_testpoint_armed_noop/6"), ns("BM_testpoint_armed_noop/7"));
#ifdef RUVED_BENCH_HAVE_FIU
    if (ns(one) > 0)
        std::printf(
            "  fiu_fail (not enabled, 10 others enabled): %.2f ns, %.1fx unarmed testpoint"
            " (goal >= 20)\n",
            ns("BM_fiu_fail_disabled"), ns("BM_fiu_fail_disabled") / ns(one));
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

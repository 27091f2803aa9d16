// Cost of the library's allocation functions. Tracing off: malloc+free of
// small blocks through the library against glibc's own malloc and free in
// the same process (goal <= 1.02x), and against the floor of any
// interposition, a function that only forwards. Tracing on: the same pairs recorded
// into the trace buffer against glibc's mtrace() writing its log to a file
// (goal: at most half its time), for three callers: this program, the
// library itself (tp_malloc/tp_mfree) and libstdc++ (operator new/delete),
// since each record names its caller's function and the lookup's cost
// depends on the caller's symbol table. glibc keeps mtrace() in
// libc_malloc_debug.so, which must be preloaded, so that half runs in a
// child of this program started with it; both halves run the same timed
// loops and the summary prints the ratios.
#include <ruved.h>
#include <tvo/host_control.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mcheck.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using MallocFn = void *(*)(size_t);
using FreeFn = void (*)(void *);

// Which allocator the timed loops call: the process's malloc (the library's
// or, in the child, libc_malloc_debug's) or glibc's own.
struct Allocator {
    MallocFn m;
    FreeFn f;
};
Allocator g_process{&malloc, &free};
Allocator g_glibc{};

// The floor of any interposition: a function that only jumps on to glibc's,
// which is all the library's functions add with tracing off but the check.
[[gnu::noinline]] void *floor_malloc(size_t n) { return g_glibc.m(n); }
[[gnu::noinline]] void floor_free(void *p) { g_glibc.f(p); }
Allocator g_floor{&floor_malloc, &floor_free};

constexpr int kBatch = 16;                // blocks of 16..256 bytes live at once
constexpr int64_t kTracedPairs = 100000;  // per repetition of the traced loops

void BM_pair(benchmark::State &state, const Allocator *a) {
    const MallocFn m = a->m;
    const FreeFn f = a->f;
    for (auto _ : state) {
        void *p = m(48);
        benchmark::DoNotOptimize(p);
        f(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_batch(benchmark::State &state, const Allocator *a) {
    const MallocFn m = a->m;
    const FreeFn f = a->f;
    void *blocks[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) blocks[i] = m(16 + 16 * static_cast<size_t>(i));
        benchmark::DoNotOptimize(blocks);
        for (int i = 0; i < kBatch; ++i) f(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Where the traced pairs' malloc and free are called from.
void *lib_alloc(size_t n) { return tp_malloc(static_cast<uint32_t>(n), TP_MKIND_ARGV); }
void lib_free(void *p) { tp_mfree(p, 48, TP_MKIND_ARGV); }
void *(*volatile cxx_new)(size_t) = &::operator new;
void (*volatile cxx_delete)(void *) = &::operator delete;
void *cxx_alloc(size_t n) { return cxx_new(n); }
void cxx_free(void *p) { cxx_delete(p); }
Allocator g_library{&lib_alloc, &lib_free};
Allocator g_libstdcxx{&cxx_alloc, &cxx_free};

struct TracedCaller {
    const char *name;
    const Allocator *a;
};
const TracedCaller kTracedCallers[] = {
    {"program", &g_process}, {"library", &g_library}, {"libstdc++", &g_libstdcxx}};

// The traced pairs: the library's tracing on around the loop in this
// process; glibc's mtrace() in the child.
void BM_traced_pair(benchmark::State &state, bool glibc_mtrace, const Allocator *a) {
    if (glibc_mtrace)
        mtrace();
    else
        ras_mtrace("bench");
    BM_pair(state, a);
    if (glibc_mtrace)
        muntrace();
    else
        ras_unmtrace();
}

void register_traced(bool glibc_mtrace) {
    for (const TracedCaller &c : kTracedCallers)
        benchmark::RegisterBenchmark(
            (std::string(glibc_mtrace ? "glibc_mtrace_pair/" : "ruved_traced_pair/") + c.name)
                .c_str(),
            BM_traced_pair, glibc_mtrace, c.a)
            ->Iterations(kTracedPairs)
            ->Repetitions(5);
}

// Each run's time per pair; the minimum over repetitions resists the noise
// of a shared machine.
class Collector : public benchmark::ConsoleReporter {
public:
    explicit Collector(bool quiet) : quiet_(quiet) {}
    std::vector<std::pair<std::string, double>> best;
    bool ReportContext(const Context &c) override {
        return quiet_ || ConsoleReporter::ReportContext(c);
    }
    void ReportRuns(const std::vector<Run> &runs) override {
        if (!quiet_) ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            const auto it = r.counters.find("items_per_second");
            if (it == r.counters.end() || it->second <= 0) continue;
            const double ns = 1e9 / it->second;
            const std::string name = r.run_name.function_name;
            auto b =
                std::find_if(best.begin(), best.end(), [&](auto &e) { return e.first == name; });
            if (b == best.end())
                best.emplace_back(name, ns);
            else
                b->second = std::min(b->second, ns);
        }
    }
    double ns(const std::string &name) const {
        for (const auto &[n, v] : best)
            if (n == name) return v;
        return 0;
    }

private:
    bool quiet_;
};

// Where a function's code comes from, for the summary.
std::string object_of(const void *fn) {
    Dl_info info;
    return dladdr(fn, &info) && info.dli_fname ? info.dli_fname : "?";
}

// The child: glibc's mtrace() logging to path; prints its time per pair.
int run_child(const char *path, int argc, char **argv) {
    setenv("MALLOC_TRACE", path, 1);
    register_traced(true);
    benchmark::Initialize(&argc, argv);
    Collector c(true);
    benchmark::RunSpecifiedBenchmarks(&c);
    struct stat st {};
    if (stat(path, &st) != 0 || st.st_size == 0) {
        std::printf("child_error mtrace wrote nothing (is libc_malloc_debug.so preloadable?)\n");
        return 1;
    }
    for (const TracedCaller &t : kTracedCallers)
        std::printf("child_ns %s %.3f %lld\n", t.name,
                    c.ns(std::string("glibc_mtrace_pair/") + t.name),
                    static_cast<long long>(st.st_size));
    return 0;
}

// Starts the child with libc_malloc_debug.so preloaded; its ns per pair by
// caller (none when it failed, with the reason in why).
std::map<std::string, double> glibc_mtrace_ns(std::string &why) {
    std::map<std::string, double> ns;
    const char *tmp = std::getenv("TMPDIR");
    const std::string path =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_mtrace." + std::to_string(getpid());
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        why = "cannot find this program";
        return ns;
    }
    self[n] = '\0';
    const std::string cmd = "LD_PRELOAD=libc_malloc_debug.so.0 '" + std::string(self) +
                            "' --mtrace-child '" + path + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        why = "cannot start the child";
        return ns;
    }
    long long bytes = 0;
    char line[512], caller[64];
    double v = 0;
    while (std::fgets(line, sizeof line, p)) {
        if (std::sscanf(line, "child_ns %63s %lf %lld", caller, &v, &bytes) == 3) {
            ns[caller] = v;
            continue;
        }
        why += line;
    }
    pclose(p);
    std::remove(path.c_str());
    if (!ns.empty())
        std::printf("  (glibc's mtrace log: %lld bytes for %lld pairs x 5 x 3 callers)\n", bytes,
                    static_cast<long long>(kTracedPairs));
    return ns;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--mtrace-child") == 0) {
        const char *path = argv[2];
        argv[2] = argv[0];  // the benchmark's arguments follow the path
        return run_child(path, argc - 2, argv + 2);
    }
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    g_glibc.m = libc ? reinterpret_cast<MallocFn>(dlsym(libc, "malloc")) : nullptr;
    g_glibc.f = libc ? reinterpret_cast<FreeFn>(dlsym(libc, "free")) : nullptr;
    if (!g_glibc.m || !g_glibc.f) {
        std::fprintf(stderr, "bench_mtrace: glibc's malloc not found\n");
        return 1;
    }
    for (const auto &[name, a] : {std::pair{"glibc", &g_glibc}, std::pair{"floor", &g_floor},
                                  std::pair{"ruved_off", &g_process}}) {
        benchmark::RegisterBenchmark((std::string("pair/") + name).c_str(), BM_pair, a)
            ->Repetitions(5);
        benchmark::RegisterBenchmark((std::string("batch/") + name).c_str(), BM_batch, a)
            ->Repetitions(5);
    }
    register_traced(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector c(false);
    benchmark::RunSpecifiedBenchmarks(&c);

    std::printf("\nsummary (best of 5 repetitions, ns per malloc+free)\n");
    std::printf("  the process's malloc is in %s\n",
                object_of(reinterpret_cast<const void *>(g_process.m)).c_str());
    const char *shapes[] = {"pair", "batch"};
    for (const char *s : shapes) {
        const double g = c.ns(std::string(s) + "/glibc");
        const double r = c.ns(std::string(s) + "/ruved_off");
        const double f = c.ns(std::string(s) + "/floor");
        if (g > 0 && r > 0 && f > 0)
            std::printf(
                "  %s, tracing off: %.2f ns vs glibc %.2f ns: %.3fx (goal <= 1.02);"
                " a bare forwarding function %.3fx, the library %.3fx of it\n",
                s, r, g, r / g, f / g, r / f);
    }
    const int records = tvo_host_trace_count(222);
    std::string why;
    const std::map<std::string, double> glibc = glibc_mtrace_ns(why);
    for (const TracedCaller &t : kTracedCallers) {
        const double traced = c.ns(std::string("ruved_traced_pair/") + t.name);
        const auto g = glibc.find(t.name);
        if (traced > 0 && g != glibc.end() && g->second > 0)
            std::printf(
                "  tracing on, caller in %s: %.1f ns vs glibc mtrace() to a file %.1f ns: %.3fx"
                " (goal <= 0.5)\n",
                t.name, traced, g->second, traced / g->second);
        else
            std::printf("  tracing on, caller in %s: %.1f ns; glibc mtrace() not measured: %s\n",
                        t.name, traced, why.c_str());
    }
    std::printf("  (%d records kept in the ring)\n", records);
    benchmark::Shutdown();
    return 0;
}

// Allocation tracing: switching on and off with its traces, the records of
// malloc, realloc and free (and of the other allocation functions) as the
// trace service keeps them, the caller's name, and the cases where the
// buffer cannot be made. The test program exports its symbols so that the
// named callers below have a dynamic symbol; the test bodies have none.
#include "mtrace_support.h"
#include "sanitizer_build.h"
#include "temp_dir.h"
#include "traced_text.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <dlfcn.h>
#include <string>

using namespace mtracetest;

// The tests compare the addresses of blocks they released or failed to
// grow with what was recorded, and ask for sizes no allocator can give.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuse-after-free"
#pragma GCC diagnostic ignored "-Walloc-size-larger-than="
#endif

// Callers with a dynamic symbol (the program is linked with its symbols
// exported), one of them with a name longer than the record's field.
extern "C" [[gnu::noinline, gnu::visibility("default")]] void *mtrace_named_caller(size_t n) {
    void *p = T_MALLOC(n);
    asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
    return p;
}
extern "C" [[gnu::noinline, gnu::visibility("default")]] void
mtrace_caller_with_a_name_longer_than_forty_four_chars(void *p) {
    T_FREE(p);
    asm volatile("" ::: "memory");
}

// The failing-realloc case asks for more than AddressSanitizer's allocator
// gives; it is to answer null, as the C library's does.
#if defined(RUVED_TEST_ASAN)
extern "C" [[gnu::visibility("default")]] const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace {

const std::string kPid = std::to_string(getpid());

// The records with identifier id and pointer ptr (and, when given, size:
// a block the test frees may have held other short-lived blocks before, so
// the tests ask for sizes nothing else in the window asks for).
std::vector<Rec> find(const std::vector<Rec> &all, int32_t id, uintptr_t ptr,
                      uintptr_t size = UINTPTR_MAX) {
    std::vector<Rec> out;
    for (const Rec &r : all)
        if (r.id == id && r.ptr == ptr && (size == UINTPTR_MAX || r.size == size)) out.push_back(r);
    return out;
}

// The start of the dynamic symbol that contains address a, or 0.
uintptr_t symbol_start(uintptr_t a) {
    Dl_info info;
    return dladdr(reinterpret_cast<void *>(a), &info) && info.dli_sname
               ? reinterpret_cast<uintptr_t>(info.dli_saddr)
               : 0;
}

using MtraceSwitch = MtraceTest;
using MtraceRecords = MtraceTest;

TEST_F(MtraceSwitch, OnOffAndTheirTraces) {
    ras_unmtrace();
    EXPECT_TRUE(clienttest::traced("mtrace pid=" + kPid + " not enabled\n"));
    EXPECT_EQ(tvo_host_trace_count(RAS_MTRACE_MODULE), 0);  // no buffer made

    ras_mtrace("rm");
    EXPECT_TRUE(clienttest::traced("Start mtrace pid=" + kPid + "\n"));
    EXPECT_EQ(ruved::detail::mtrace_pid.load(), getpid());
    const int32_t hndl = ruved::detail::mtrace_hndl.load();
    EXPECT_GE(hndl, 0);
    EXPECT_EQ(hndl, trace_attach(RAS_MTRACE_MODULE, 0, 0));

    // Twice on: only the trace; still on under the same buffer.
    ras_mtrace("again");
    EXPECT_TRUE(clienttest::traced("mtrace pid=" + kPid + " already enable\n"));
    EXPECT_EQ(ruved::detail::mtrace_pid.load(), getpid());
    EXPECT_EQ(ruved::detail::mtrace_hndl.load(), hndl);
    void *p = T_MALLOC(1237);
    ras_unmtrace();
    EXPECT_EQ(ruved::detail::mtrace_pid.load(), ruved::detail::kMtraceOff);
    void *q = T_MALLOC(1239);  // off: not recorded
    const auto recs = records();
    EXPECT_EQ(find(recs, RAS_MTRACE_MALLOC, addr(p), 1237).size(), 1u);
    EXPECT_TRUE(find(recs, RAS_MTRACE_MALLOC, addr(q), 1239).empty());
    T_FREE(p);
    T_FREE(q);

    // On again reuses the buffer made the first time.
    ras_mtrace("rm");
    EXPECT_EQ(ruved::detail::mtrace_hndl.load(), hndl);
    ras_unmtrace();
}

TEST_F(MtraceSwitch, FailedBufferLeavesTracingOffAndIsRetried) {
    tvo_host_trace_set_init_fail(1);
    ras_mtrace("rmfail");
    EXPECT_TRUE(clienttest::traced("rmfail Err:mtrace trace init\n"));
    EXPECT_FALSE(clienttest::traced("Start mtrace"));
    EXPECT_EQ(ruved::detail::mtrace_pid.load(), ruved::detail::kMtraceOff);
    EXPECT_EQ(ruved::detail::mtrace_hndl.load(), -1);
    T_FREE(T_MALLOC(8));
    EXPECT_EQ(tvo_host_trace_count(RAS_MTRACE_MODULE), 0);

    tvo_host_trace_set_init_fail(0);
    ras_mtrace("rm");  // the handle is still -1: tried again
    EXPECT_EQ(ruved::detail::mtrace_pid.load(), getpid());
    EXPECT_GE(ruved::detail::mtrace_hndl.load(), 0);
    ras_unmtrace();
}

TEST_F(MtraceRecords, MallocMovingReallocAndFree) {
    ras_mtrace("rm");
    void *p = mtrace_named_caller(777);
    void *q = T_REALLOC(p, 1 << 20);  // large enough to move
    T_FREE(q);
    T_FREE(nullptr);
    ras_unmtrace();
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(q, p);

    const auto recs = records();
    const auto m = find(recs, RAS_MTRACE_MALLOC, addr(p), 777);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].len, static_cast<uint32_t>(RAS_MTRACE_RECSIZE(2, kWord)));
    EXPECT_EQ(m[0].lvl, static_cast<uint32_t>(RAS_MTRACE_LEVEL));
    EXPECT_EQ(m[0].pid, getpid());
    EXPECT_EQ(m[0].fname, "mtrace_named_caller");
    EXPECT_TRUE(m[0].fname_padded);
    EXPECT_EQ(symbol_start(m[0].caller), addr(reinterpret_cast<void *>(&mtrace_named_caller)));

    const auto r = find(recs, RAS_MTRACE_REALLOC, addr(q));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].len, static_cast<uint32_t>(RAS_MTRACE_RECSIZE(3, kWord)));
    EXPECT_EQ(r[0].oldptr, addr(p));
    EXPECT_EQ(r[0].size, 1u << 20);
    EXPECT_EQ(r[0].fname, "unknown");  // the test body has no dynamic symbol
    EXPECT_TRUE(r[0].fname_padded);
    EXPECT_NE(r[0].caller, 0u);

    const auto f = find(recs, RAS_MTRACE_FREE, addr(q));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].len, static_cast<uint32_t>(RAS_MTRACE_RECSIZE(1, kWord)));
    // The controller's layouts: 56, 60 and 64 bytes of 32-bit words.
    if (kWord == 4) {
        EXPECT_EQ((std::vector<uint32_t>{f[0].len, m[0].len, r[0].len}),
                  (std::vector<uint32_t>{56, 60, 64}));
    }
    EXPECT_EQ(f[0].pid, getpid());
    EXPECT_EQ(find(recs, RAS_MTRACE_FREE, 0).size(), 1u);  // free(NULL)

    // In the order of the calls.
    std::vector<int32_t> order;
    for (const Rec &x : recs)
        if ((x.id == 2 && x.ptr == addr(p) && x.size == 777) || (x.id == 3 && x.ptr == addr(q)) ||
            (x.id == 1 && (x.ptr == addr(q) || x.ptr == 0)))
            order.push_back(x.id);
    EXPECT_EQ(order, (std::vector<int32_t>{2, 3, 1, 1}));
}

TEST_F(MtraceRecords, FailingReallocKeepsTheBlockAndRecordsNull) {
    void *p = T_MALLOC(16);
    ras_mtrace("rm");
    void *q = T_REALLOC(p, SIZE_MAX / 2);
    void *a = T_REALLOCARRAY(p, SIZE_MAX / 2, 4);  // the product overflows
    const int err = errno;
    ras_unmtrace();
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(err, ENOMEM);
    const auto fails = find(records(), RAS_MTRACE_REALLOC, 0);
    ASSERT_EQ(fails.size(), 2u);
    EXPECT_EQ(fails[0].oldptr, addr(p));
    EXPECT_EQ(fails[0].size, SIZE_MAX / 2);
    EXPECT_EQ(fails[1].oldptr, addr(p));
    EXPECT_EQ(fails[1].size, SIZE_MAX);  // recorded as all ones
    T_FREE(p);                           // still valid
}

TEST_F(MtraceRecords, LongCallerNameFillsTheFieldUnterminated) {
    void *p = T_MALLOC(8);
    ras_mtrace("rm");
    mtrace_caller_with_a_name_longer_than_forty_four_chars(p);
    ras_unmtrace();
    const auto f = find(records(), RAS_MTRACE_FREE, addr(p));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].fname, std::string("mtrace_caller_with_a_name_longer_than_forty_four_chars")
                              .substr(0, RAS_MTRACE_FNAME_LEN));
}

// Callers' names are looked up once and kept by address: calls repeated and
// interleaved, within a session and in a later one, still name each caller
// as on its first call (the long name cut to the field, unterminated).
TEST_F(MtraceRecords, RepeatedCallersKeepTheirOwnNames) {
    std::vector<void *> named, long_named;
    for (int session = 0; session < 2; ++session) {
        ras_mtrace("rm");
        for (int i = 0; i < 3; ++i) {
            named.push_back(mtrace_named_caller(900 + static_cast<size_t>(i)));
            void *p = T_MALLOC(8);
            long_named.push_back(p);
            mtrace_caller_with_a_name_longer_than_forty_four_chars(T_MALLOC(8));
        }
        ras_unmtrace();
    }
    const auto recs = records();
    const std::string long_name =
        std::string("mtrace_caller_with_a_name_longer_than_forty_four_chars")
            .substr(0, RAS_MTRACE_FNAME_LEN);
    for (size_t i = 0; i < named.size(); ++i) {
        const auto m = find(recs, RAS_MTRACE_MALLOC, addr(named[i]), 900 + i % 3);
        ASSERT_EQ(m.size(), 1u) << i;
        EXPECT_EQ(m[0].fname, "mtrace_named_caller") << i;
        const auto body = find(recs, RAS_MTRACE_MALLOC, addr(long_named[i]), 8);
        ASSERT_FALSE(body.empty()) << i;
        EXPECT_EQ(body.back().fname, "unknown") << i;
    }
    int longs = 0;
    for (const auto &r : recs)
        if (r.id == RAS_MTRACE_FREE && r.fname == long_name) ++longs;
    EXPECT_EQ(longs, 6);
    for (void *p : named) T_FREE(p);
    for (void *p : long_named) T_FREE(p);
}

// Every allocation function: what it returns is recorded as an allocation
// of the size asked for, so no block the process frees is without one.
TEST_F(MtraceRecords, OtherAllocatorsAreRecordedAsMalloc) {
    ras_mtrace("rm");
    void *c = T_CALLOC(3, 5);
    void *pm = nullptr;
    const int pm_rc = T_POSIX_MEMALIGN(&pm, 64, 100);
    void *bad = reinterpret_cast<void *>(1);
    const int bad_rc = T_POSIX_MEMALIGN(&bad, 3, 100);
    void *al = T_ALIGNED_ALLOC(128, 256);
    void *ma = T_MEMALIGN(32, 10);
    void *va = T_VALLOC(10);
    void *pv = T_PVALLOC(10);
    void *ra = T_REALLOCARRAY(nullptr, 4, 6);
    ras_unmtrace();
    const auto recs = records();
    EXPECT_EQ(pm_rc, 0);
    EXPECT_EQ(bad_rc, EINVAL);
    EXPECT_EQ(bad, reinterpret_cast<void *>(1));  // untouched on failure
    EXPECT_EQ(addr(pm) % 64, 0u);
    EXPECT_EQ(addr(al) % 128, 0u);
    const struct {
        void *p;
        uintptr_t size;
    } allocs[] = {{c, 15}, {pm, 100}, {al, 256}, {ma, 10}, {va, 10}, {pv, 10}};
    for (const auto &x : allocs)
        EXPECT_EQ(find(recs, RAS_MTRACE_MALLOC, addr(x.p), x.size).size(), 1u) << x.size;
    const auto r = find(recs, RAS_MTRACE_REALLOC, addr(ra));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].oldptr, 0u);
    EXPECT_EQ(r[0].size, 24u);
    for (void *p : {c, pm, al, ma, va, pv, ra}) T_FREE(p);
}

// The records of allocations made inside the C library and the C++ runtime,
// which reach the library's C functions only through interposition.
TEST_F(MtraceRecords, CallsOfTheWholeProcessAreSeen) {
    if (!kInterposed) GTEST_SKIP() << "sanitizer build: its runtime owns the allocator";
    ras_mtrace("rm");
    char *s = strdup("abc");
    auto *n = new std::array<char, 1001>();
    delete n;
    free(s);
    ras_unmtrace();
    const auto recs = records();
    const auto sm = find(recs, RAS_MTRACE_MALLOC, addr(s), 4);
    ASSERT_EQ(sm.size(), 1u);
    EXPECT_NE(sm[0].fname.find("strdup"), std::string::npos) << sm[0].fname;
    const auto nm = find(recs, RAS_MTRACE_MALLOC, addr(n), 1001);
    ASSERT_EQ(nm.size(), 1u);
    EXPECT_EQ(nm[0].fname.rfind("_Znw", 0), 0u) << nm[0].fname;  // operator new
    EXPECT_EQ(find(recs, RAS_MTRACE_FREE, addr(n)).size(), 1u);
    EXPECT_EQ(find(recs, RAS_MTRACE_FREE, addr(s)).size(), 1u);
}

// A trace store that allocates while it holds the service's lock (the
// stand-in's file copy builds a path): recording it would recurse into the
// store and deadlock on that lock; the guard lets it through unrecorded.
TEST_F(MtraceRecords, AllocationsOfTheStoreAreNotRecorded) {
    // The library's own trace (module 175) lands there too.
    const testsupport::TempDir tmp("mtrace");
    ASSERT_FALSE(tmp.path().empty());
    const char *dir = tmp.path().c_str();
    setenv("TVO_TRACE_DIR", dir, 1);
    ras_mtrace("rm");
    void *p = T_MALLOC(1243);
    T_FREE(p);
    ras_unmtrace();
    unsetenv("TVO_TRACE_DIR");
    const auto recs = records();
    EXPECT_EQ(find(recs, RAS_MTRACE_MALLOC, addr(p), 1243).size(), 1u);
    EXPECT_EQ(find(recs, RAS_MTRACE_FREE, addr(p)).size(), 1u);
    const std::string file = std::string(dir) + "/222.trc";
    FILE *f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    EXPECT_GT(std::ftell(f), 0);
    std::fclose(f);
}

}  // namespace

// Allocation tracing as a daemon gets it: linked against the shared
// library, whose C allocation functions must take the calls of the whole
// process, the C library's and the C++ runtime's included (they bind malloc
// under the C library's symbol version). Public interface only.
#include "sanitizer_build.h"

#include <ruved/tp_client.h>
#include <tvo/host_control.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace {

constexpr bool kSanitizer = kSanitizerOwnsAllocator;

uintptr_t word(const uint8_t *p) {
    uintptr_t v = 0;
    for (size_t i = 0; i < sizeof v; ++i) v = v << 8 | p[i];
    return v;
}

// True when module 222 holds a malloc record of ptr with size whose name
// contains fname.
bool malloc_recorded(const void *ptr, uintptr_t size, const char *fname) {
    const int n = tvo_host_trace_count(RAS_MTRACE_MODULE);
    for (int i = 0; i < n; ++i) {
        tvo_trace_rec r{};
        if (tvo_host_trace_get(RAS_MTRACE_MODULE, i, &r) != 0 || r.id != RAS_MTRACE_MALLOC)
            continue;
        const uint8_t *p = r.data + 4;
        const std::string name(reinterpret_cast<const char *>(p + 3 * sizeof(uintptr_t)),
                               strnlen(reinterpret_cast<const char *>(p + 3 * sizeof(uintptr_t)),
                                       RAS_MTRACE_FNAME_LEN));
        if (word(p) == reinterpret_cast<uintptr_t>(ptr) && word(p + sizeof(uintptr_t)) == size &&
            name.find(fname) != std::string::npos)
            return true;
    }
    return false;
}

TEST(MtraceShared, TheProcessAllocatesThroughTheLibrary) {
    if (kSanitizer) GTEST_SKIP() << "sanitizer build: its runtime owns the allocator";
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&malloc), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("ruved.so"), std::string::npos) << info.dli_fname;

    ras_mtrace("rm");
    char *s = strdup("abcdefghi");           // malloc from inside the C library
    auto *a = new std::array<char, 1003>();  // from inside the C++ runtime
    void *m = malloc(1005);
    ras_unmtrace();
    EXPECT_TRUE(malloc_recorded(s, 10, "strdup"));
    EXPECT_TRUE(malloc_recorded(a, 1003, "_Znw"));
    EXPECT_TRUE(malloc_recorded(m, 1005, ""));
    free(s);
    delete a;
    free(m);
}

}  // namespace

// The registry's accounting allocator: every registry record is obtained and
// released here, so tpr_nblocks and tpr_nbytes count exactly the blocks
// alive. The counters are bumped as relaxed atomics; they are exact while the
// callers serialise their allocations (all of them do, under tpr_lock or on
// the one thread that serves commands). Also holds the test hook that makes
// tp_malloc fail on demand.
#include "platform/atomics.h"
#include "platform/debug.h"
#include "registry/registry.h"

#include <atomic>
#include <cstdlib>

namespace ruved::detail {
namespace {

std::atomic<int32_t> fail_after{-1};           // successes left before failing; -1 off
Mutex fail_mutex;                              // serialises the armed hook only
int32_t fail_left GUARDED_BY(fail_mutex) = 0;  // failures left; negative: unlimited
std::atomic<int32_t> fail_total{0};

// The armed hook's slow path: decides one allocation.
bool hook_fails() EXCLUDES(fail_mutex) {
    MutexLock g(fail_mutex);
    const int32_t n = fail_after.load(std::memory_order_relaxed);
    if (n < 0) return false;
    if (n > 0) {
        fail_after.store(n - 1, std::memory_order_relaxed);
        return false;
    }
    if (fail_left > 0 && --fail_left == 0) fail_after.store(-1, std::memory_order_relaxed);
    fail_total.fetch_add(1, std::memory_order_relaxed);
    return true;
}

}  // namespace

void set_alloc_fail_after(int32_t n, int32_t failures) {
    MutexLock g(fail_mutex);
    fail_left = failures;
    fail_after.store(n < 0 || failures == 0 ? -1 : n, std::memory_order_relaxed);
}

int32_t alloc_failures_injected() { return fail_total.load(std::memory_order_relaxed); }

}  // namespace ruved::detail

using namespace ruved::detail;

extern "C" {

RUVED_API void *tp_malloc(uint32_t size, int32_t kind) {
    if (fail_after.load(std::memory_order_relaxed) >= 0 && hook_fails()) {
        TP_DBG(7, "tp_malloc(%u, %d) failed (injected)\n", size, kind);
        return nullptr;
    }
    void *p = std::malloc(size);
    if (p == nullptr) {
        TP_DBG(7, "tp_malloc(%u, %d) failed\n", size, kind);
        return nullptr;
    }
    bump(tp_root.tpr_nblocks);
    bump(tp_root.tpr_nbytes, static_cast<int32_t>(size));
    TP_DBG(1, "tp_malloc(%u, %d) = %p\n", size, kind, p);
    return p;
}

RUVED_API void tp_mfree(void *ptr, uint32_t size, int32_t kind) {
    if (ptr == nullptr) return;
    TP_DBG(1, "tp_mfree(%p, %u, %d)\n", ptr, size, kind);
    std::free(ptr);
    bump(tp_root.tpr_nblocks, -1);
    bump(tp_root.tpr_nbytes, -static_cast<int32_t>(size));
}

}  // extern "C"

// The table of allocation callers' fnames (caller_names.h): open addressing
// over a short window of slots from the caller's own, each slot claimed
// once and never changed afterwards.
#include "client/caller_names.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>

namespace ruved::detail {

namespace {

constexpr size_t kSlots = 4096;
constexpr size_t kWindow = 8;
constexpr size_t kFnameLen = RAS_MTRACE_FNAME_LEN;

// Slot states besides a published caller address (code is never at 0 or 1).
constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kClaimed = 1;

struct alignas(64) Slot {
    std::atomic<uintptr_t> caller;  // kEmpty, kClaimed, or the caller (release)
    uint8_t fname[kFnameLen];       // written before caller is published
};

Slot slots[kSlots];

size_t home(uintptr_t caller) {
    const uint64_t k = 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>((uint64_t{caller} * k) >> 52) % kSlots;
}

void resolve(const void *caller, uint8_t (&out)[kFnameLen]) {
    Dl_info info;
    const char *name = "unknown";
    if (dladdr(caller, &info) != 0 && info.dli_sname != nullptr && info.dli_sname[0] != '\0')
        name = info.dli_sname;
    std::memset(out, 0, kFnameLen);
    std::memcpy(out, name, strnlen(name, kFnameLen));
}

}  // namespace

void caller_fname(const void *caller, uint8_t (&out)[kFnameLen]) noexcept {
    const auto key = reinterpret_cast<uintptr_t>(caller);
    if (key <= kClaimed) {
        resolve(caller, out);
        return;
    }
    const size_t first = home(key);
    Slot *free_slot = nullptr;
    for (size_t i = 0; i < kWindow; ++i) {
        Slot &s = slots[(first + i) % kSlots];
        const uintptr_t seen = s.caller.load(std::memory_order_acquire);
        if (seen == key) {
            std::memcpy(out, s.fname, kFnameLen);
            return;
        }
        if (seen == kEmpty) {
            free_slot = &s;
            break;
        }
    }
    resolve(caller, out);
    uintptr_t empty = kEmpty;
    if (free_slot != nullptr &&
        free_slot->caller.compare_exchange_strong(empty, kClaimed, std::memory_order_relaxed)) {
        std::memcpy(free_slot->fname, out, kFnameLen);
        free_slot->caller.store(key, std::memory_order_release);
    }
}

}  // namespace ruved::detail

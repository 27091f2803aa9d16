// The local handle table: handles with TP_HNDL_NONFSS set for registrants
// that neither the fabric-state service nor the test point device names.
// A description always gets the same slot; slots are never released.
// The table takes no lock: a slot is claimed with a compare-and-swap, its
// description written, and only then its handle published (release), so a
// reader that sees a handle sees its whole description. Two callers racing
// with one new description may be given two slots.
#include "platform/atomics.h"
#include "platform/debug.h"
#include "registry/registry.h"

#include <atomic>
#include <cstring>

using namespace ruved::detail;

namespace {

struct HandleSlot {
    uint32_t handle;                 // 0 free or being filled; else slot | NONFSS
    char desc[TP_TARGET_SSIZE];      // at most 63 characters of the description
    std::atomic<bool> claimed;       // set once by the caller that fills the slot
};

HandleSlot hndltab[TP_HNDLTAB_SLOTS];  // slot 0 is never used

}  // namespace

extern "C" {

// A description longer than 63 characters is stored cut to 63 and compared
// the same way, so asking again with the same text finds the same slot.
RUVED_API uint32_t tp_handle_get(const char *desc) {
    if (desc == nullptr) {
        TP_DBG(7, "TP: tp_handle_get desc=NULL");
        return kNoHandle;
    }
    char key[TP_TARGET_SSIZE];
    copy_id(key, desc);
    for (uint32_t i = 1; i < TP_HNDLTAB_SLOTS; ++i) {
        const uint32_t h = load_acquire(hndltab[i].handle);
        if (h != 0 && std::strcmp(hndltab[i].desc, key) == 0) {
            TP_DBG(5, "TP: find desc=%s hndl=%xh\n", desc, h);
            return h;
        }
    }
    for (uint32_t i = 1; i < TP_HNDLTAB_SLOTS; ++i) {
        HandleSlot &slot = hndltab[i];
        if (slot.claimed.load(std::memory_order_relaxed) ||
            slot.claimed.exchange(true, std::memory_order_acquire))
            continue;
        std::memcpy(slot.desc, key, sizeof key);
        const uint32_t h = i | TP_HNDL_NONFSS;
        store_release(slot.handle, h);
        TP_DBG(5, "TP:get desc=%s hndl=%xh\n", desc, h);
        return h;
    }
    TP_DBG(7, "TP: fail to get a none fss handle");
    return kNoHandle;
}

}  // extern "C"

// The local handle table: handles with TP_HNDL_NONFSS set for registrants
// that neither the fabric-state service nor the test point device names.
// A description always gets the same slot, and two different descriptions
// never share one (a description longer than 63 characters is compared as a
// whole, through a copy the slot keeps); slots are never released. The
// table takes no lock: a slot is claimed with an atomic exchange, its
// description written, and only then its handle published (release), so a
// reader that sees a handle sees its whole description. Two callers racing
// with one new description may be given two slots.
#include "platform/atomics.h"
#include "platform/debug.h"
#include "registry/registry.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

using namespace ruved::detail;

namespace {

// Publish-once: the caller that claims a slot writes desc and whole, then
// publishes handle (release); nothing changes afterwards. A reader loads
// handle (acquire) and reads the rest only when it is non-zero.
struct HandleSlot {
    uint32_t handle;             // 0 free or being filled; else slot | NONFSS
    char desc[TP_TARGET_SSIZE];  // at most 63 characters of the description
    char *whole;                 // a longer description in full, else null; the
                                 // table's own copy, kept for the process's life
    std::atomic<bool> claimed;   // set once by the caller that fills the slot
};

HandleSlot hndltab[TP_HNDLTAB_SLOTS];  // slot 0 is never used

// True when the published slot holds exactly desc.
bool holds(const HandleSlot &slot, const char *desc, bool is_long) {
    return is_long ? slot.whole != nullptr && std::strcmp(slot.whole, desc) == 0
                   : slot.whole == nullptr && std::strcmp(slot.desc, desc) == 0;
}

}  // namespace

extern "C" {

// A description longer than 63 characters is shown cut to 63 and compared
// in full, so asking again with the same text finds the same slot and a text
// that differs only past the 63rd character gets a slot of its own.
RUVED_API uint32_t tp_handle_get(const char *desc) {
    if (desc == nullptr) {
        TP_DBG(7, "TP: tp_handle_get desc=NULL");
        return kNoHandle;
    }
    const size_t len = std::strlen(desc);
    const bool is_long = len >= TP_TARGET_SSIZE;
    for (uint32_t i = 1; i < TP_HNDLTAB_SLOTS; ++i) {
        const uint32_t h = load_acquire(hndltab[i].handle);
        if (h != 0 && holds(hndltab[i], desc, is_long)) {
            TP_DBG(5, "TP: find desc=%s hndl=%xh\n", desc, h);
            return h;
        }
    }
    for (uint32_t i = 1; i < TP_HNDLTAB_SLOTS; ++i) {
        HandleSlot &slot = hndltab[i];
        if (slot.claimed.load(std::memory_order_relaxed) ||
            slot.claimed.exchange(true, std::memory_order_acquire))
            continue;
        if (is_long) {
            slot.whole = static_cast<char *>(std::malloc(len + 1));
            if (slot.whole == nullptr) {
                slot.claimed.store(false, std::memory_order_release);
                TP_DBG(7, "TP: no memory for a long desc");
                return kNoHandle;
            }
            std::memcpy(slot.whole, desc, len + 1);
        }
        copy_id(slot.desc, desc);
        const uint32_t h = i | TP_HNDL_NONFSS;
        store_release(slot.handle, h);
        TP_DBG(5, "TP:get desc=%s hndl=%xh\n", desc, h);
        return h;
    }
    TP_DBG(7, "TP: fail to get a none fss handle");
    return kNoHandle;
}

}  // extern "C"

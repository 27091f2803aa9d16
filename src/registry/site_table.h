// The lookup table that testpoint's unarmed pass reads instead of the
// bucket chains: an open-addressing hash of the index blocks keyed on the
// call site's id pointer and the handle, so that a pass costs the same with
// ten call sites or a hundred thousand. It sits beside the exported index,
// which keeps its 64 chains; every block that tp_index_new links is also
// entered here, with a sequence number that names its hit counter.
//
// Readers take no lock. A slot's fields are written before its key (release)
// and never change afterwards; a full table is replaced by a copy twice its
// size (release store of the table pointer). A replaced table stays
// readable: it is kept on a retired list and freed only by sites_clear,
// which, like tp_index_free, is for a registry no other thread uses.
#pragma once

#include <ruved/tp_types.h>

#include "platform/atomics.h"
#include "registry/registry.h"

#include <atomic>
#include <cstdint>

namespace ruved::detail {

// One call site. id is null in an empty slot. Aligned to a power of two so
// that a probe steps through the table by byte offset.
struct alignas(sizeof(void *) * 4) Site {
    const char *id;   // the caller's id pointer (the key); written last
    tp_iblk *iblk;    // its index block
    uint32_t handle;  // the block's handle (the key's other half)
    uint32_t seq;     // index of the block's hit counter (hit_counts.h)
};
static_assert((sizeof(Site) & (sizeof(Site) - 1)) == 0, "a slot's size is a power of two");

// A table of a power-of-two number of slots. A site's first slot is its id
// pointer times an odd constant, masked to a byte offset: a multiply and a
// mask. Multiplying by an odd number permutes the low bits, so ids laid out
// at a regular stride land in distinct slots, and the product's bits from
// the slot size up mix in every lower bit of the pointer.
struct SiteTable {
    uintptr_t bytemask;  // (slots - 1) * sizeof(Site)
    SiteTable *retired;  // the table this one replaced (kept for readers)
    Site slots[1];       // bytemask / sizeof(Site) + 1 of them
};

// The current table; never null (an empty one to start with).
extern std::atomic<SiteTable *> site_table;

// Byte offset of id's first slot.
inline uintptr_t site_home(const SiteTable *t, const char *id) {
    return (reinterpret_cast<uintptr_t>(id) * uintptr_t{0x2545F491u}) & t->bytemask;
}

inline const Site &slot_at(const SiteTable *t, uintptr_t offset) {
    return *reinterpret_cast<const Site *>(reinterpret_cast<const char *>(t->slots) + offset);
}

// The site of (handle, id), or null. Lock-free; the slot stays valid for as
// long as its block does. A null id finds nothing: an empty slot's handle is
// 0, which no handle with TP_HNDL_NONFSS set equals, and it ends the probe.
inline const Site *site_find(uint32_t handle, const char *id) {
    const SiteTable *t = site_table.load(std::memory_order_acquire);
    for (uintptr_t off = site_home(t, id);;) {
        const Site &s = slot_at(t, off);
        const char *key = load_acquire(const_cast<const char *&>(s.id));
        if (key == id && s.handle == handle) [[likely]]
            return &s;
        if (key == nullptr) return nullptr;
        off = (off + sizeof(Site)) & t->bytemask;
    }
}

// Makes room for one more site, growing the table when it is half full.
// False when memory is exhausted (nothing changed).
bool site_reserve() REQUIRES(registry_mutex);

// Enters iblk with its hit counter seq; room was reserved.
void site_insert(tp_iblk *iblk, uint32_t seq) REQUIRES(registry_mutex);

// Empties the table and frees the retired ones: only for a registry that no
// other thread uses (tp_index_free, tp_init).
void sites_clear() REQUIRES(registry_mutex);

}  // namespace ruved::detail

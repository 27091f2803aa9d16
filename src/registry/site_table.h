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
    uint32_t handle;  // the block's handle (the key's other half); relaxed, since a probe
                      // reads it before it knows the key is the one it looks for
    uint32_t seq;     // index of the block's hit counter (hit_counts.h)
};
static_assert((sizeof(Site) & (sizeof(Site) - 1)) == 0, "a slot's size is a power of two");

// Slots past the last first slot: a probe runs on into them instead of
// going round to the start, so that it needs neither the mask nor the
// table once it has its first slot. The last of them always stays empty and
// ends every probe; a site whose probe would reach it makes the table grow.
inline constexpr uint32_t kSiteOverflow = 32;

// A table of a power-of-two number of first slots and kSiteOverflow more. A
// site's first slot is its id pointer times an odd constant, masked to a
// byte offset: a multiply and a mask. Multiplying by an odd number permutes
// the low bits, and the product's bits from the slot size up mix in every
// lower bit of the pointer, so ids laid out at a regular stride mostly land
// in distinct slots.
struct SiteTable {
    uintptr_t bytemask;  // (first slots - 1) * sizeof(Site)
    SiteTable *retired;  // the table this one replaced (kept for readers)
    Site slots[1];       // bytemask / sizeof(Site) + 1 + kSiteOverflow of them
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

// The key of slot s, null while it is empty.
inline const char *key_of(const Site &s) { return load_acquire(const_cast<const char *&>(s.id)); }

// Whether slot s, whose key is key, holds the site of (handle, id). Both
// halves are compared at once, so that a hit takes no branch. A null id is
// no empty slot's: an empty slot's handle is 0, which no handle with
// TP_HNDL_NONFSS set equals.
inline bool site_is(const Site &s, const char *key, uint32_t handle, const char *id) {
    return ((reinterpret_cast<uintptr_t>(key) ^ reinterpret_cast<uintptr_t>(id)) |
            (load_relaxed(const_cast<uint32_t &>(s.handle)) ^ handle)) == 0;
}

// The site of (handle, id) from slot s on, or null when an empty slot comes
// first.
inline const Site *site_probe(const Site *s, uint32_t handle, const char *id) {
    for (;; ++s) {
        const char *key = key_of(*s);
        if (site_is(*s, key, handle, id)) return s;
        if (key == nullptr) return nullptr;
    }
}

// The site of (handle, id), or null. Lock-free; the slot stays valid for as
// long as its block does.
inline const Site *site_find(uint32_t handle, const char *id) {
    const SiteTable *t = site_table.load(std::memory_order_acquire);
    return site_probe(&slot_at(t, site_home(t, id)), handle, id);
}

// The site of (handle, id) if it sits in its first slot or the next one, as
// nearly all do (the table is at most half full), else null: it may be
// further on, where site_find_past_two looks. The unarmed pass looks here
// in line, with no loop, and takes no branch when the site is in its first
// slot.
inline const Site *site_near_home(uint32_t handle, const char *id) {
    const SiteTable *t = site_table.load(std::memory_order_acquire);
    const Site *s = &slot_at(t, site_home(t, id));
    if (site_is(*s, key_of(*s), handle, id)) [[likely]]
        return s;
    return site_is(s[1], key_of(s[1]), handle, id) ? s + 1 : nullptr;
}

// The site of (handle, id) looked for from the third slot of its probe on:
// where it is when site_near_home did not find it (or nowhere).
inline const Site *site_find_past_two(uint32_t handle, const char *id) {
    const SiteTable *t = site_table.load(std::memory_order_acquire);
    return site_probe(&slot_at(t, site_home(t, id)) + 2, handle, id);
}

// Makes room for a site with id, growing the table when it is half full or
// when id's probe would reach the last slot. False when memory is exhausted
// (nothing changed).
bool site_reserve(const char *id) REQUIRES(registry_mutex);

// Enters iblk with its hit counter seq; room was reserved for its id.
void site_insert(tp_iblk *iblk, uint32_t seq) REQUIRES(registry_mutex);

// Empties the table and frees the retired ones: only for a registry that no
// other thread uses (tp_index_free, tp_init).
void sites_clear() REQUIRES(registry_mutex);

}  // namespace ruved::detail

// Growth, insertion and clearing of the call-site table (site_table.h).
// Everything here runs under tpr_lock; readers run at any time, so a slot is
// filled before its key is published and a grown table is complete before
// its pointer is. Tables come from calloc, not tp_malloc: they are the
// lookup's own memory, not registry records, and the memory report counts
// registry records only.
#include "registry/site_table.h"

#include <cstdlib>

namespace ruved::detail {

namespace {

constexpr uint32_t kFirstSlots = 64;

// The table to start with and to return to after a clear: one empty slot,
// never written.
SiteTable empty_table = {0, nullptr, {{nullptr, nullptr, 0, 0}}};

uint32_t used GUARDED_BY(registry_mutex) = 0;

SiteTable *new_table(uint32_t slots) {
    const size_t bytes = sizeof(SiteTable) + (slots - 1) * sizeof(Site);
    auto *t = static_cast<SiteTable *>(std::calloc(1, bytes));
    if (t == nullptr) return nullptr;
    t->bytemask = (uintptr_t{slots} - 1) * sizeof(Site);
    return t;
}

// Puts a site into a table no reader sees yet, or into the current one
// (key last, with release).
void place(SiteTable *t, const char *id, tp_iblk *iblk, uint32_t handle, uint32_t seq) {
    uintptr_t off = site_home(t, id);
    while (slot_at(t, off).id != nullptr) off = (off + sizeof(Site)) & t->bytemask;
    Site &s = const_cast<Site &>(slot_at(t, off));
    s.iblk = iblk;
    s.handle = handle;
    s.seq = seq;
    store_release(s.id, id);
}

}  // namespace

std::atomic<SiteTable *> site_table = &empty_table;

bool site_reserve() {
    SiteTable *cur = site_table.load(std::memory_order_relaxed);
    const uint32_t slots = static_cast<uint32_t>(cur->bytemask / sizeof(Site)) + 1;
    if ((used + 1) * 2 <= slots && cur != &empty_table) return true;
    const uint32_t grown = cur == &empty_table ? kFirstSlots : slots * 2;
    if (grown == 0) return false;  // 32-bit slot count exhausted
    SiteTable *t = new_table(grown);
    if (t == nullptr) return false;
    for (uint32_t i = 0; i < slots; ++i) {
        const Site &s = cur->slots[i];
        if (s.id != nullptr) place(t, s.id, s.iblk, s.handle, s.seq);
    }
    // Readers that still hold the old table see every site it had; one made
    // from now on is found in the new table or through the slow path.
    t->retired = cur != &empty_table ? cur : nullptr;
    site_table.store(t, std::memory_order_release);
    return true;
}

void site_insert(tp_iblk *iblk, uint32_t seq) {
    place(site_table.load(std::memory_order_relaxed), iblk->tpi_id, iblk, iblk->tpi_handle, seq);
    ++used;
}

void sites_clear() {
    SiteTable *t = site_table.load(std::memory_order_relaxed);
    site_table.store(&empty_table, std::memory_order_release);
    // No reader is left (the caller's precondition): the current table and
    // every one it replaced can go.
    while (t != nullptr && t != &empty_table) {
        SiteTable *older = t->retired;
        std::free(t);
        t = older;
    }
    used = 0;
}

}  // namespace ruved::detail

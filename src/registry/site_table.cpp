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

// The table to start with and to return to after a clear: one first slot
// and the overflow, all empty and never written.
struct EmptyTable {
    SiteTable table;
    Site overflow[kSiteOverflow];
};
EmptyTable empty = {};

uint32_t used GUARDED_BY(registry_mutex) = 0;

uint32_t first_slots(const SiteTable *t) {
    return static_cast<uint32_t>(t->bytemask / sizeof(Site)) + 1;
}

SiteTable *new_table(uint32_t first) {
    const size_t bytes = sizeof(SiteTable) + (size_t{first} + kSiteOverflow - 1) * sizeof(Site);
    auto *t = static_cast<SiteTable *>(std::calloc(1, bytes));
    if (t == nullptr) return nullptr;
    t->bytemask = (uintptr_t{first} - 1) * sizeof(Site);
    return t;
}

// The slot that id goes into in t: the first empty one of its probe, or
// null when that is the last slot, which stays empty.
Site *free_slot(SiteTable *t, const char *id) {
    auto *s = const_cast<Site *>(&slot_at(t, site_home(t, id)));
    const Site *last = &t->slots[first_slots(t) + kSiteOverflow - 1];
    while (s->id != nullptr) ++s;
    return s != last ? s : nullptr;
}

// Fills slot s of a table no reader sees yet, or of the current one (key
// last, with release).
void fill(Site *s, const char *id, tp_iblk *iblk, uint32_t handle, uint32_t seq) {
    s->iblk = iblk;
    store_relaxed(s->handle, handle);
    s->seq = seq;
    store_release(s->id, id);
}

enum class Grown { ok, no_memory, no_fit };

// A table of first first slots holding every site of cur, with room for
// id, in *out.
Grown grown_copy(const SiteTable *cur, uint32_t first, const char *id, SiteTable **out) {
    SiteTable *t = new_table(first);
    if (t == nullptr) return Grown::no_memory;
    const uint32_t all = first_slots(cur) + kSiteOverflow;
    for (uint32_t i = 0; i < all; ++i) {
        const Site &s = cur->slots[i];
        if (s.id == nullptr) continue;
        Site *to = free_slot(t, s.id);
        if (to == nullptr) {
            std::free(t);
            return Grown::no_fit;
        }
        fill(to, s.id, s.iblk, s.handle, s.seq);
    }
    if (free_slot(t, id) == nullptr) {
        std::free(t);
        return Grown::no_fit;
    }
    *out = t;
    return Grown::ok;
}

}  // namespace

std::atomic<SiteTable *> site_table = &empty.table;

bool site_reserve(const char *id) {
    SiteTable *cur = site_table.load(std::memory_order_relaxed);
    const bool from_empty = cur == &empty.table;
    if (!from_empty && (used + 1) * 2 <= first_slots(cur) && free_slot(cur, id) != nullptr)
        return true;
    // Twice the size, or more when a probe would still run off the end.
    SiteTable *t = nullptr;
    for (uint32_t first = from_empty ? kFirstSlots : first_slots(cur) * 2;; first *= 2) {
        if (first == 0) return false;  // 32-bit slot count exhausted
        const Grown g = grown_copy(cur, first, id, &t);
        if (g == Grown::ok) break;
        if (g == Grown::no_memory) return false;
    }
    // Readers that still hold the old table see every site it had; one made
    // from now on is found in the new table or through the slow path.
    t->retired = from_empty ? nullptr : cur;
    site_table.store(t, std::memory_order_release);
    return true;
}

void site_insert(tp_iblk *iblk, uint32_t seq) {
    // Room was reserved; were it not, the block would stay out of the table
    // and count its own hits, as a block the table does not hold does.
    Site *s = free_slot(site_table.load(std::memory_order_relaxed), iblk->tpi_id);
    if (s == nullptr) return;
    fill(s, iblk->tpi_id, iblk, iblk->tpi_handle, seq);
    ++used;
}

void sites_clear() {
    SiteTable *t = site_table.load(std::memory_order_relaxed);
    site_table.store(&empty.table, std::memory_order_release);
    // No reader is left (the caller's precondition): the current table and
    // every one it replaced can go.
    while (t != nullptr && t != &empty.table) {
        SiteTable *older = t->retired;
        std::free(t);
        t = older;
    }
    used = 0;
}

}  // namespace ruved::detail

// The index of filed test point entries (entry_index.h): a map from
// (handle, id text) to the entries with that id, each with its rank in the
// walk's order, and per handle the directories with room in the order the
// walk meets them. Its memory is the standard allocator's, not tp_malloc's:
// it is a lookup aid, not a registry record. An allocation that fails drops
// the whole index (the searches walk until a rebuild succeeds), so a
// half-made change never leaves it wrong.
#include "registry/entry_index.h"

#include "registry/id_map.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ruved::detail {

namespace {

// Entries of an automatic array, ranked within their directory.
constexpr uint64_t kRanksPerDir = 16;
static_assert(TP_AUTO_MAX < kRanksPerDir, "every entry of an array has a rank of its own");

struct Index {
    bool valid = false;
    tp_tpdir *seen_head = nullptr;  // tpr_tpdirs as the index last left or saw it
    uint64_t next_ordinal = 1;      // of the next directory put at the head
    IdMap<std::vector<EntryRef>> by_id;
    std::unordered_map<const tp_tpdir *, uint64_t> ordinal;
    // Per handle, its directories with room, the one the walk meets first last.
    std::unordered_map<uint32_t, std::vector<tp_tpdir *>> rooms;

    void clear() {
        valid = false;
        by_id.clear();
        ordinal.clear();
        rooms.clear();
    }
};

Index index GUARDED_BY(registry_mutex);

bool has_room(const tp_tpdir *d) {
    return d->tpd_dirtype == TP_DIR_TPAUTO && d->tpd_tplist != nullptr && d->tpd_count < d->tpd_max;
}

uint64_t rank_of(const tp_tpdir *d, const tp_listblk *lb) REQUIRES(registry_mutex) {
    const auto at = static_cast<uint64_t>(lb - d->tpd_tplist);
    return index.ordinal.at(d) * kRanksPerDir + (kRanksPerDir - 1 - at);
}

void add_entry(const tp_tpdir *d, tp_listblk *lb) REQUIRES(registry_mutex) {
    id_slot(index.by_id, d->tpd_handle, lb->tpl_id)->second.push_back({lb, rank_of(d, lb)});
}

// Builds the index from tpr_tpdirs; false (and no index) when memory ran
// out. The head gets the highest ordinal, as if each directory had been put
// there in turn.
bool rebuild() REQUIRES(registry_mutex) {
    index.clear();
    try {
        uint64_t n = 0;
        for (const tp_tpdir *d = tp_root.tpr_tpdirs; d != nullptr; d = d->tpd_next) ++n;
        index.next_ordinal = n + 1;
        for (tp_tpdir *d = tp_root.tpr_tpdirs; d != nullptr; d = d->tpd_next) {
            index.ordinal[d] = n--;
            if (d->tpd_tplist == nullptr) continue;
            for (int32_t i = 0; i < d->tpd_count && i < TP_AUTO_MAX; ++i)
                if (d->tpd_tplist[i].tpl_id != nullptr) add_entry(d, &d->tpd_tplist[i]);
            if (has_room(d)) index.rooms[d->tpd_handle].push_back(d);
        }
        for (auto &[handle, dirs] : index.rooms) std::reverse(dirs.begin(), dirs.end());
    } catch (...) {
        index.clear();
        return false;
    }
    index.seen_head = tp_root.tpr_tpdirs;
    index.valid = true;
    return true;
}

// Whether the index is there and agrees with the list, rebuilding it if not.
bool ready() REQUIRES(registry_mutex) {
    if (index.valid && index.seen_head == tp_root.tpr_tpdirs) return true;
    return rebuild();
}

const std::vector<EntryRef> *group(uint32_t handle, std::string_view id) REQUIRES(registry_mutex) {
    return id_find(index.by_id, handle, id);
}

// Offers every entry of a group to the best-so-far under match type mtype
// wanting result `want`.
void offer(const std::vector<EntryRef> *g, int32_t mtype, const char *tpid, const EntryRef **best) {
    if (g == nullptr) return;
    for (const EntryRef &r : *g)
        if (tp_match(mtype, tpid, r.lb->tpl_id) == 2 &&
            (*best == nullptr || r.rank > (*best)->rank))
            *best = &r;
}

// Exact mode: the entry's id is tpid, or tpid is it and one more field
// (tpid cut at its last ':').
tp_listblk *find_exact(uint32_t handle, const char *tpid) REQUIRES(registry_mutex) {
    const std::string_view id(tpid);
    const EntryRef *best = nullptr;
    offer(group(handle, id), TP_MATCH_TPID, tpid, &best);
    if (const size_t colon = id.rfind(':'); colon != std::string_view::npos)
        offer(group(handle, id.substr(0, colon)), TP_MATCH_TPID, tpid, &best);
    return best != nullptr ? best->lb : nullptr;
}

// Prefix mode: a full match (the id itself, or the id and one more field)
// first in the walk's order; else the one entry that tpid abbreviates.
tp_listblk *find_prefix(uint32_t handle, const char *tpid) REQUIRES(registry_mutex) {
    const std::string_view id(tpid);
    const EntryRef *best = nullptr;
    offer(group(handle, id), TP_MATCH_TPPREFIX, tpid, &best);
    id_each_with_prefix(index.by_id, handle, std::string(id) + ':',
                        [&](const std::vector<EntryRef> &g) {
                            offer(&g, TP_MATCH_TPPREFIX, tpid, &best);
                            return true;
                        });
    if (best != nullptr) return best->lb;
    tp_listblk *partial = nullptr;
    int partials = 0;
    id_each_with_prefix(index.by_id, handle, id, [&](const std::vector<EntryRef> &g) {
        for (const EntryRef &r : g) {
            if (tp_match(TP_MATCH_TPPREFIX, tpid, r.lb->tpl_id) != 1) continue;
            partial = r.lb;
            if (++partials == 2) return false;  // ambiguous
        }
        return true;
    });
    return partials == 1 ? partial : nullptr;
}

}  // namespace

bool entries_find(uint32_t handle, const char *tpid, int32_t mode, tp_listblk **found) {
    if (!ready()) return false;
    try {
        *found = mode == TP_FIND_EXACT ? find_exact(handle, tpid) : find_prefix(handle, tpid);
    } catch (...) {
        index.clear();
        return false;
    }
    return true;
}

bool entries_dir_with_room(uint32_t handle, tp_tpdir **dir) {
    if (!ready()) return false;
    auto it = index.rooms.find(handle);
    *dir = it != index.rooms.end() && !it->second.empty() ? it->second.back() : nullptr;
    return *dir == nullptr || has_room(*dir);
}

void entries_dir_added(tp_tpdir *dir) {
    if (!index.valid || index.seen_head != dir->tpd_next) {
        index.clear();
        return;
    }
    try {
        index.ordinal[dir] = index.next_ordinal++;
        if (has_room(dir)) index.rooms[dir->tpd_handle].push_back(dir);
        index.seen_head = dir;
    } catch (...) {
        index.clear();
    }
}

void entries_filed(tp_tpdir *dir, tp_listblk *lb) {
    if (!index.valid) return;
    try {
        add_entry(dir, lb);
        if (!has_room(dir)) {
            std::vector<tp_tpdir *> &dirs = index.rooms[dir->tpd_handle];
            if (!dirs.empty() && dirs.back() == dir) dirs.pop_back();
        }
    } catch (...) {
        index.clear();
    }
}

void entries_changed() { index.clear(); }

bool entries_with_id(uint32_t handle, const char *id, std::span<const EntryRef> *refs) {
    if (!ready()) return false;
    const std::vector<EntryRef> *g = group(handle, id);
    *refs = g != nullptr ? std::span<const EntryRef>(*g) : std::span<const EntryRef>();
    return true;
}

}  // namespace ruved::detail

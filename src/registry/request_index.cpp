// The index of the two request lists (request_index.h). Per list: each
// request's node (predecessor, stamp, where its id is filed) and an ordered
// map from (handle, id) to the requests with that id; per handle, counts of
// the waiting requests. Memory is the standard allocator's (a lookup aid,
// not a registry record); a failed allocation drops the list's index.
#include "registry/request_index.h"

#include "platform/debug.h"
#include "registry/id_map.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ruved::detail {

namespace {

using ById = IdMap<std::vector<tp_actparms *>>;

std::string_view id_of(const tp_actparms *p) {
    return std::string_view(p->ap_id, strnlen(p->ap_id, sizeof p->ap_id));
}

struct Node {
    tp_actparms *pred;   // the request before it, null at the head
    uint64_t stamp;      // higher: nearer the head
    ById::iterator key;  // where its id is filed
};

// Per handle, over its waiting requests.
struct Waiting {
    int32_t all = 0;
    int32_t unbound = 0;                     // ap_tpdir null
    std::array<int32_t, TP_SSIZE> by_len{};  // by length of ap_id
};

struct ListIndex {
    explicit ListIndex(tp_actparms **h) : head(h) {}
    tp_actparms **head;
    bool valid = false;
    tp_actparms *seen_head = nullptr;
    uint64_t next_stamp = 1;
    std::unordered_map<const tp_actparms *, Node> nodes;
    ById by_id;
    std::unordered_map<uint32_t, Waiting> waiting;  // the wait list's only

    void clear() {
        valid = false;
        nodes.clear();
        by_id.clear();
        waiting.clear();
    }
};

ListIndex wait_index GUARDED_BY(registry_mutex){&tp_root.tpr_wait};
ListIndex active_index GUARDED_BY(registry_mutex){&tp_root.tpr_active};

ListIndex *index_of(tp_actparms **head) REQUIRES(registry_mutex) {
    if (head == &tp_root.tpr_wait) return &wait_index;
    if (head == &tp_root.tpr_active) return &active_index;
    return nullptr;
}

void count_waiting(ListIndex &x, const tp_actparms *p, int32_t by) REQUIRES(registry_mutex) {
    if (&x != &wait_index) return;
    Waiting &w = x.waiting[p->ap_handle];
    w.all += by;
    if (p->ap_tpdir == nullptr) w.unbound += by;
    w.by_len[std::min(id_of(p).size(), size_t{TP_SSIZE - 1})] += by;
}

// Files p (stamp and predecessor given); may throw, leaving x to be cleared.
void file(ListIndex &x, tp_actparms *p, tp_actparms *pred, uint64_t stamp)
    REQUIRES(registry_mutex) {
    const auto it = id_slot(x.by_id, p->ap_handle, id_of(p));
    it->second.push_back(p);
    x.nodes[p] = Node{pred, stamp, it};
    count_waiting(x, p, 1);
}

void unfile(ListIndex &x, const tp_actparms *p, const Node &n) REQUIRES(registry_mutex) {
    std::vector<tp_actparms *> &same = n.key->second;
    if (auto at = std::find(same.begin(), same.end(), p); at != same.end()) same.erase(at);
    if (same.empty()) x.by_id.erase(n.key);
    count_waiting(x, p, -1);
}

bool rebuild(ListIndex &x) REQUIRES(registry_mutex) {
    x.clear();
    try {
        uint64_t n = 0;
        for (const tp_actparms *p = *x.head; p != nullptr; p = p->ap_next) ++n;
        x.next_stamp = n + 1;
        tp_actparms *pred = nullptr;
        for (tp_actparms *p = *x.head; p != nullptr; pred = p, p = p->ap_next)
            file(x, p, pred, n--);
    } catch (...) {
        x.clear();
        return false;
    }
    x.seen_head = *x.head;
    x.valid = true;
    return true;
}

bool ready(ListIndex &x) REQUIRES(registry_mutex) {
    if (x.valid && x.seen_head == *x.head) return true;
    return rebuild(x);
}

// The nearest the head among the requests of a group that match.
void offer(const ListIndex &x, const std::vector<tp_actparms *> &group, int32_t mtype,
           int32_t at_least, const char *id, tp_actparms **best, uint64_t *best_stamp) {
    for (tp_actparms *p : group) {
        const uint64_t stamp = x.nodes.at(p).stamp;
        if (stamp > *best_stamp && tp_match(mtype, id, p->ap_id) >= at_least) {
            *best = p;
            *best_stamp = stamp;
        }
    }
}

tp_actparms *find(const ListIndex &x, uint32_t handle, const char *id, int32_t mode) {
    const std::string_view v(id);
    tp_actparms *best = nullptr;
    uint64_t best_stamp = 0;
    if (mode == TP_LIST_EXACT) {
        // ap_id is id, or id cut at its last ':'.
        if (const auto *group = id_find(x.by_id, handle, v))
            offer(x, *group, TP_MATCH_REQ, 2, id, &best, &best_stamp);
        if (const size_t colon = v.rfind(':'); colon != std::string_view::npos)
            if (const auto *group = id_find(x.by_id, handle, v.substr(0, colon)))
                offer(x, *group, TP_MATCH_REQ, 2, id, &best, &best_stamp);
        return best;
    }
    // Every id that id abbreviates starts with it.
    id_each_with_prefix(x.by_id, handle, v, [&](const std::vector<tp_actparms *> &group) {
        offer(x, group, TP_MATCH_REQPREFIX, 1, id, &best, &best_stamp);
        return true;
    });
    return best;
}

// The waiting requests of handle that a new entry newid binds (its id is
// newid, abbreviates it or is its first field), nearest the head first.
// Throws when memory runs out.
std::vector<tp_actparms *> candidates(ListIndex &x, uint32_t handle, const char *newid)
    REQUIRES(registry_mutex) {
    std::vector<tp_actparms *> out;
    auto w = x.waiting.find(handle);
    if (w == x.waiting.end() || w->second.all == 0) return out;
    const std::string_view v(newid);
    // Every such id is a prefix of newid: only lengths some id has are looked up.
    for (size_t len = 0; len <= v.size() && len < TP_SSIZE; ++len) {
        if (w->second.by_len[len] == 0) continue;
        const auto *group = id_find(x.by_id, handle, v.substr(0, len));
        if (group == nullptr) continue;
        for (tp_actparms *p : *group)
            if (tp_match(TP_MATCH_TPPREFIX, p->ap_id, newid) != 0) out.push_back(p);
    }
    std::sort(out.begin(), out.end(), [&](const tp_actparms *a, const tp_actparms *b) {
        return x.nodes.at(a).stamp > x.nodes.at(b).stamp;
    });
    return out;
}

// Binds waiting request p to entry lb, keeping its place in the index (a
// request the index does not hold drops it, to be rebuilt from the list).
void bind(tp_actparms *p, tp_listblk *lb) REQUIRES(registry_mutex) {
    TP_DBG(4, "tp_auto_dgirentry: waitlist id %s matches tpdir %s\n", p->ap_id, lb->tpl_id);
    (void)TP_ASSERT(strlen(lb->tpl_id) < sizeof(p->ap_id));
    ListIndex &x = wait_index;
    auto it = x.valid && x.seen_head == tp_root.tpr_wait ? x.nodes.find(p) : x.nodes.end();
    if (it == x.nodes.end()) {
        x.clear();
        p->ap_tpdir = lb;
        copy_id(p->ap_id, lb->tpl_id);
        return;
    }
    const Node node = it->second;
    unfile(x, p, node);
    x.nodes.erase(it);
    p->ap_tpdir = lb;
    copy_id(p->ap_id, lb->tpl_id);
    try {
        file(x, p, node.pred, node.stamp);
    } catch (...) {
        x.clear();
    }
}

}  // namespace

void requests_push(tp_actparms **head, tp_actparms *p) {
    ListIndex *x = index_of(head);
    const bool tracked = x != nullptr && ready(*x);
    p->ap_next = *head;
    *head = p;
    if (!tracked) return;
    try {
        file(*x, p, nullptr, x->next_stamp++);
        if (p->ap_next != nullptr) x->nodes.at(p->ap_next).pred = p;
        x->seen_head = p;
    } catch (...) {
        x->clear();
    }
}

tp_actparms *requests_unlink_at(tp_actparms **head, tp_actparms **link) {
    ListIndex *x = index_of(head);
    const bool tracked = x != nullptr && ready(*x);
    tp_actparms *p = *link;
    *link = p->ap_next;
    if (tracked) {
        auto it = x->nodes.find(p);
        auto next = p->ap_next != nullptr ? x->nodes.find(p->ap_next) : x->nodes.end();
        if (it == x->nodes.end() || (p->ap_next != nullptr && next == x->nodes.end())) {
            x->clear();
        } else {
            if (next != x->nodes.end()) next->second.pred = it->second.pred;
            unfile(*x, p, it->second);
            x->nodes.erase(it);
            x->seen_head = *head;
        }
    }
    p->ap_next = nullptr;
    return p;
}

bool requests_unlink(tp_actparms **head, tp_actparms *p) {
    tp_actparms **link = nullptr;
    if (ListIndex *x = index_of(head); x != nullptr && ready(*x)) {
        if (auto it = x->nodes.find(p); it != x->nodes.end()) {
            tp_actparms *pred = it->second.pred;
            link = pred != nullptr ? &pred->ap_next : head;
        }
        if (link == nullptr || *link != p) return false;
    } else {
        for (link = head; *link != nullptr && *link != p; link = &(*link)->ap_next) {
        }
        if (*link == nullptr) return false;
    }
    requests_unlink_at(head, link);
    return true;
}

tp_actparms *requests_find(tp_actparms **head, uint32_t handle, const char *id, int32_t mode) {
    if (ListIndex *x = index_of(head); x != nullptr && ready(*x)) {
        try {
            return find(*x, handle, id, mode);
        } catch (...) {
            x->clear();
        }
    }
    for (tp_actparms *p = *head; p != nullptr; p = p->ap_next)
        if (p->ap_handle == handle &&
            (mode == TP_LIST_EXACT ? tp_match(TP_MATCH_REQ, id, p->ap_id) == 2
                                   : tp_match(TP_MATCH_REQPREFIX, id, p->ap_id) >= 1))
            return p;
    return nullptr;
}

void requests_bind_waiting(uint32_t handle, tp_listblk *lb) {
    std::vector<tp_actparms *> binding;
    bool listed = false;
    if (ready(wait_index)) {
        try {
            binding = candidates(wait_index, handle, lb->tpl_id);
            listed = true;
        } catch (...) {
            wait_index.clear();
        }
    }
    if (listed) {
        for (tp_actparms *p : binding) bind(p, lb);
        return;
    }
    for (tp_actparms *p = tp_root.tpr_wait; p != nullptr; p = p->ap_next)
        if (p->ap_handle == handle && tp_match(TP_MATCH_TPPREFIX, p->ap_id, lb->tpl_id) != 0)
            bind(p, lb);
}

int32_t requests_unbound_waiting(uint32_t handle) {
    if (ready(wait_index)) {
        auto w = wait_index.waiting.find(handle);
        return w != wait_index.waiting.end() ? w->second.unbound : 0;
    }
    int32_t n = 0;
    for (const tp_actparms *p = tp_root.tpr_wait; p != nullptr; p = p->ap_next)
        n += p->ap_handle == handle && p->ap_tpdir == nullptr;
    return n;
}

void requests_forget(const tp_actparms *p) {
    for (ListIndex *x : {&wait_index, &active_index})
        if (x->valid && x->nodes.count(p) != 0) x->clear();
}

}  // namespace ruved::detail

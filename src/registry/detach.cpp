// What deregistration leaves behind: after tp_deregister nothing in the
// registry points into the registrant's own memory. Requests bound to the
// actions of a deregistered table are released and index blocks drop the
// table as their default action; list entries that still name a
// deregistered list's texts get copies of their own, kept on a private list
// and released with the automatic directory array that holds the entry.
// Everything here runs under tpr_lock.
#include "platform/atomics.h"
#include "platform/debug.h"
#include "registry/entry_index.h"
#include "registry/registry.h"
#include "registry/request_index.h"

#include <cstdint>
#include <cstring>

using namespace ruved::detail;

namespace {

// One entry's copied texts, laid out after the header: id, then the default
// action id and the description when the entry had them of its own.
struct TextCopy {
    TextCopy *next;
    const tp_listblk *entry;  // the entry whose pointers name the copies
    uint32_t size;            // of the whole block, for tp_mfree
    char *text() { return reinterpret_cast<char *>(this + 1); }
};

TextCopy *text_copies GUARDED_BY(registry_mutex) = nullptr;

bool in_table(const tp_actblk *a, const tp_actblk *acts, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
        if (a == &acts[i]) return true;
    return false;
}

size_t text_room(const char *s) { return s != nullptr ? std::strlen(s) + 1 : 0; }

// Appends s at *at and returns where it went (null for a null text).
const char *put_text(char *&at, const char *s) {
    if (s == nullptr) return nullptr;
    const size_t n = std::strlen(s) + 1;
    std::memcpy(at, s, n);
    const char *copy = at;
    at += n;
    return copy;
}

// Points lb at copies of its texts; false when memory is exhausted. The
// library's own description tp_auto_desc is not copied.
bool copy_texts(tp_listblk *lb) REQUIRES(registry_mutex) {
    const char *desc = lb->tpl_desc != tp_auto_desc ? lb->tpl_desc : nullptr;
    const size_t size =
        sizeof(TextCopy) + text_room(lb->tpl_id) + text_room(lb->tpl_actid) + text_room(desc);
    auto *c = static_cast<TextCopy *>(tp_malloc(static_cast<uint32_t>(size), kMkindText));
    if (c == nullptr) return false;
    c->entry = lb;
    c->size = static_cast<uint32_t>(size);
    char *at = c->text();
    lb->tpl_id = put_text(at, lb->tpl_id);
    lb->tpl_actid = put_text(at, lb->tpl_actid);
    if (desc != nullptr) lb->tpl_desc = put_text(at, desc);
    c->next = text_copies;
    text_copies = c;
    return true;
}

// Gives lb copies of its texts when it was filed from src (it holds the
// registrant's own pointer); false when memory is exhausted.
bool detach_entry(uint32_t handle, tp_listblk *lb, const tp_listblk *src, int32_t *copied)
    REQUIRES(registry_mutex) {
    if (lb->tpl_id != src->tpl_id) return true;
    if (!copy_texts(lb)) {
        TP_DBG(7, "dreg %xh no mem to copy %s\n", handle, src->tpl_id);
        return false;
    }
    ++*copied;
    return true;
}

}  // namespace

namespace ruved::detail {

int32_t forget_actions(uint32_t handle, const tp_actblk *acts, int32_t count) {
    for (tp_iblk *&head : tp_root.tpr_index)
        for (tp_iblk *b = load_relaxed(head); b != nullptr; b = load_relaxed(b->tpi_next))
            if (b->tpi_handle == handle && in_table(b->tpi_action, acts, count))
                b->tpi_action = nullptr;
    int32_t released = 0;
    for (tp_actparms **head : {&tp_root.tpr_wait, &tp_root.tpr_active}) {
        for (tp_actparms **link = head; *link != nullptr;) {
            tp_actparms *p = *link;
            if (p->ap_handle != handle || !in_table(p->ap_action, acts, count)) {
                link = &p->ap_next;
                continue;
            }
            TP_DBG(4, "dreg %xh release req %s act %s\n", handle, p->ap_id, p->ap_action->tpa_name);
            tp_actparms_free(requests_unlink_at(head, link));
            ++released;
        }
    }
    return released;
}

int32_t detach_list_texts(uint32_t handle, const tp_listblk *list) {
    int32_t copied = 0;
    for (const tp_listblk *src = list; src->tpl_id != nullptr; ++src) {
        if (std::span<const EntryRef> refs; entries_with_id(handle, src->tpl_id, &refs)) {
            for (const EntryRef &r : refs)
                if (!detach_entry(handle, r.lb, src, &copied)) return TP_ERR_NOMEM;
            continue;
        }
        for (tp_tpdir *d = tp_root.tpr_tpdirs; d != nullptr; d = d->tpd_next) {
            if (d->tpd_handle != handle || d->tpd_dirtype != TP_DIR_TPAUTO ||
                d->tpd_tplist == nullptr)
                continue;
            for (int32_t i = 0; i < d->tpd_count; ++i)
                if (!detach_entry(handle, &d->tpd_tplist[i], src, &copied)) return TP_ERR_NOMEM;
        }
    }
    return copied;
}

void release_list_texts(const tp_listblk *entries, int32_t n) {
    const auto first = reinterpret_cast<uintptr_t>(entries);
    const auto end = first + static_cast<uintptr_t>(n < 0 ? 0 : n) * sizeof(tp_listblk);
    for (TextCopy **link = &text_copies; *link != nullptr;) {
        TextCopy *c = *link;
        const auto at = reinterpret_cast<uintptr_t>(c->entry);
        if (at < first || at >= end) {
            link = &c->next;
            continue;
        }
        *link = c->next;
        tp_mfree(c, c->size, kMkindText);
    }
}

void count_list_texts(int32_t *blocks, int32_t *bytes) NO_THREAD_SAFETY_ANALYSIS {
    for (const TextCopy *c = text_copies; c != nullptr; c = c->next) {
        ++*blocks;
        *bytes += static_cast<int32_t>(c->size);
    }
}

}  // namespace ruved::detail

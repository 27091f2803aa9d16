// The commands on one test point: disarm (drop the point's requests and
// nothing else, so that scopes arming different points of one target nest)
// and query (how the point and an action id resolve, the point's request,
// its counts since its newest request was armed and in all, and the actions
// the handle sees). Both run with tpr_lock held and resolve the id as the
// activation does: a registered or passed point by its full id or a single
// abbreviation, anything else as given.
#include "command/commands.h"
#include "command/printers.h"

#include "platform/debug.h"
#include "registry/registry.h"

#include <cstring>

using namespace ruved::detail;

namespace {

// The operator's id and the full id it resolves to.
struct PointId {
    const char *given;
    const tp_listblk *entry;  // the point's list entry, or null
    const char *full() const { return entry != nullptr ? entry->tpl_id : given; }
};

// Whether the block's id field is a non-empty id; a failure is reported with
// the verify kind (the block comes from another process).
bool id_ok(const tp_cmdblk *cmd) {
    return TP_VERIFY(strnlen(cmd->tpc_tpid, TP_SSIZE) < TP_SSIZE && cmd->tpc_tpid[0] != '\0' &&
                         tp_valid_id(cmd->tpc_tpid),
                     "tpid && tp_valid_id(tpid) && (strlen(tpid) < TP_SSIZE)");
}

PointId resolve(uint32_t hndl, const char *tpid) REQUIRES(registry_mutex) {
    return PointId{tpid, tp_tpid_find(hndl, tpid, TP_FIND_PREFIX)};
}

// Whether the request is one of the handle's for the point.
bool names(const tp_actparms *p, uint32_t hndl, const PointId &id) {
    return p->ap_handle == hndl &&
           (std::strcmp(p->ap_id, id.full()) == 0 || std::strcmp(p->ap_id, id.given) == 0);
}

// Unlinks and releases the handle's requests for the point on one list.
int32_t drop(tp_actparms **head, uint32_t hndl, const PointId &id) REQUIRES(registry_mutex) {
    int32_t n = 0;
    for (tp_actparms **link = head; *link != nullptr;) {
        tp_actparms *p = *link;
        if (!names(p, hndl, id)) {
            link = &p->ap_next;
            continue;
        }
        *link = p->ap_next;
        p->ap_next = nullptr;
        tp_actparms_free(p);
        ++n;
    }
    return n;
}

bool has_request(const tp_actparms *list, uint32_t hndl, const PointId &id)
    REQUIRES(registry_mutex) {
    for (const tp_actparms *p = list; p != nullptr; p = p->ap_next)
        if (names(p, hndl, id)) return true;
    return false;
}

// Whether d is an action directory the handle sees.
bool visible(const tp_tpdir *d, uint32_t hndl) {
    return d->tpd_dirtype == TP_DIR_ACTION && d->tpd_actlist != nullptr &&
           (d->tpd_handle == hndl || d->tpd_handle == TP_HNDL_ALL);
}

// Whether an action named name comes before entry a of directory at in the
// order tp_action_find meets them for the handle.
bool named_earlier(uint32_t hndl, const tp_tpdir *at, const tp_actblk *a) REQUIRES(registry_mutex) {
    for (const tp_tpdir *d = tp_root.tpr_actdirs; d != nullptr; d = d->tpd_next) {
        if (!visible(d, hndl)) continue;
        for (const tp_actblk *b = d->tpd_actlist; b->tpa_name != nullptr; ++b) {
            if (d == at && b == a) return false;
            if (std::strcmp(a->tpa_name, b->tpa_name) == 0) return true;
        }
    }
    return false;
}

// " %s" for every action name visible to the handle, each once (the same
// tables are filed under every handle of a process).
void put_actions(ClampRuleBuf &reply, uint32_t hndl) REQUIRES(registry_mutex) {
    reply.put("actions");
    for (const tp_tpdir *d = tp_root.tpr_actdirs; d != nullptr; d = d->tpd_next)
        if (visible(d, hndl))
            for (const tp_actblk *a = d->tpd_actlist; a->tpa_name != nullptr; ++a)
                if (!named_earlier(hndl, d, a)) reply.put(" %s", a->tpa_name);
    reply.put("\n");
}

// What a request that names no action fires at the point, as activation
// and the firing settle it: the default of the call site it is armed on,
// else the default its list entry names (found exactly); "unresolved" is
// the null action, which injects nothing. Before a call site has passed the
// point, its first pass decides ("unknown").
void put_default(ClampRuleBuf &reply, uint32_t hndl, const PointId &id) REQUIRES(registry_mutex) {
    const tp_iblk *b = id.entry != nullptr ? index_match_locked(hndl, id.entry) : nullptr;
    if (b == nullptr) {
        reply.put("action - default unknown\n");
        return;
    }
    const tp_actblk *a = b->tpi_action;
    const char *dflt = b->tpi_tpdir->tpl_actid;
    if (a == nullptr && dflt != nullptr && *dflt != '\0')
        a = tp_action_find(b->tpi_handle, dflt, TP_FIND_EXACT);
    if (a != nullptr)
        reply.put("action - default resolved %s\n", a->tpa_name);
    else
        reply.put("action - default unresolved\n");
}

int32_t parameter_problem(char *sbuf, uint32_t bsize) {
    ClampRuleBuf reply(sbuf, bsize);
    reply.put("Request failed: parameter problem\n");
    return reply.result();
}

}  // namespace

namespace ruved::detail {

int32_t tp_disarm_cmd(char *sbuf, uint32_t bsize, tp_cmdblk *cmd) REQUIRES(registry_mutex) {
    const uint32_t hndl = cmd->tpc_hndl;
    TP_DBG(4, "disarm %p %.*s\n", as_ptr(hndl), TP_SSIZE, cmd->tpc_tpid);
    if (!id_ok(cmd)) return parameter_problem(sbuf, bsize);
    const PointId id = resolve(hndl, cmd->tpc_tpid);
    const int32_t n = drop(&tp_root.tpr_wait, hndl, id) + drop(&tp_root.tpr_active, hndl, id);
    ClampRuleBuf reply(sbuf, bsize);
    if (n > 0)
        reply.put("Test point %s disabled\n", id.full());
    else if (id.entry != nullptr)
        reply.put("No request for test point %s\n", id.full());
    else
        reply.put("Unknown test point %s\n", id.given);
    return reply.result();
}

int32_t tp_query_cmd(char *sbuf, uint32_t bsize, tp_cmdblk *cmd) REQUIRES(registry_mutex) {
    const uint32_t hndl = cmd->tpc_hndl;
    TP_DBG(4, "query %p %.*s %.*s\n", as_ptr(hndl), TP_SSIZE, cmd->tpc_tpid, TP_SSIZE,
           cmd->tpc_actid);
    const char *actid = cmd->tpc_actid;
    if (!id_ok(cmd) ||
        !TP_VERIFY(strnlen(actid, TP_SSIZE) < TP_SSIZE && tp_valid_id(actid),
                   "(actid == NULL) || (tp_valid_id(actid) && (strlen(actid) < TP_SSIZE))"))
        return parameter_problem(sbuf, bsize);
    const PointId id = resolve(hndl, cmd->tpc_tpid);
    ClampRuleBuf reply(sbuf, bsize);
    reply.put("point %s %s\n", id.full(), id.entry != nullptr ? "known" : "unknown");
    if (*actid == '\0') {
        put_default(reply, hndl, id);
    } else if (const tp_actblk *a = tp_action_find(hndl, actid, TP_FIND_PREFIX)) {
        reply.put("action %s resolved %s\n", actid, a->tpa_name);
    } else {
        reply.put("action %s unresolved\n", actid);
    }
    const bool active = has_request(tp_root.tpr_active, hndl, id);
    const bool waiting = !active && has_request(tp_root.tpr_wait, hndl, id);
    reply.put("request %s\n", active ? "active" : waiting ? "waiting" : "none");
    const PointCounts c = point_counts(hndl, id.full());
    if (c.armed || active || waiting)
        reply.put("armed %d %d\n", c.armhits, c.armtrigs);
    else
        reply.put("armed never\n");
    reply.put("total %d %d\n", c.hits, c.trigs);
    put_actions(reply, hndl);
    return reply.result();
}

}  // namespace ruved::detail

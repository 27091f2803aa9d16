// The show command: composes the sections the sub-command selects (targets,
// run-time index, requests, test points, actions, memory) from the report
// printers. Runs with tpr_lock held, so the lists it walks stay still; the
// pattern of the block is carried into traces only and filters nothing.
#include "command/commands.h"
#include "command/printers.h"

#include "platform/atomics.h"
#include "platform/debug.h"
#include "registry/registry.h"

#include <cstring>

using namespace ruved::detail;

namespace {

// Sections and the sub-commands that print them.
enum Section : uint32_t {
    // Each section is one bit, so a sub-command can select several by or-ing them and tp_show_cmd
    // tests each bit on its own.
    kTargets = 1u << 0,
    kIndex = 1u << 1,
    kRequests = 1u << 2,
    kPoints = 1u << 3,
    kActions = 1u << 4,
    kMemory = 1u << 5,
};

// Indexed by the sub-command's number, so the order of the rows matters. Row 0 prints the memory
// section alone, and row 6 selects nothing.
constexpr uint32_t kSectionsOf[] = {
    /* notused  */ kMemory,
    /* all      */ kTargets | kIndex | kRequests | kPoints | kActions | kMemory,
    /* requests */ kRequests,
    /* points   */ kPoints,
    /* index    */ kIndex,
    /* actions  */ kActions,
    /* 6        */ 0,
    /* targets  */ kTargets,
};
// The bound test in sections_of relies on this: a sub-command added without a row here would
// otherwise read past the table.
static_assert(sizeof kSectionsOf / sizeof kSectionsOf[0] == TP_SCMD_MAX);

// The cast lets one comparison reject both ends of the range: -1 becomes 4294967295, which is not
// below TP_SCMD_MAX, and so selects no section.
uint32_t sections_of(int32_t scmd) {
    const uint32_t code = static_cast<uint32_t>(scmd);
    return code < TP_SCMD_MAX ? kSectionsOf[code] : 0;
}

// Passing a null pointer to a %s conversion is undefined, so traces go through this.
const char *or_none(const char *s, const char *none) { return s != nullptr ? s : none; }

// The printer gets sbuf and bsize directly because nothing has been put into the reply before it.
int32_t tp_targets_cmd(char *sbuf, uint32_t bsize, const char *pattern) REQUIRES(registry_mutex) {
    TP_DBG(4, "tgt=%s\n", or_none(pattern, "none"));
    ClampRuleBuf reply(sbuf, bsize);
    reply.add(targetdir_show(sbuf, bsize, pattern, TP_STYPE_FULL));
    reply.put("\n");
    return reply.result();
}

int32_t tp_list_cmd(char *buf, uint32_t room, uint32_t hndl, const char *pattern)
    REQUIRES(registry_mutex) {
    TP_DBG(4, "hndl=%p tp=%s list\n", as_ptr(hndl), or_none(pattern, "none"));
    if (buf == nullptr || room == 0) {
        TP_DBG(7, "Invalid buf");
        return 0;
    }
    // Reports the whole room as its result here, not 0 as for a missing buffer.
    if (ReserveRuleBuf::lacks_reserve(room)) return static_cast<int32_t>(room);
    ReserveRuleBuf b(buf, room);
    if (!b.put("\n")) return b.result();
    // Stops as soon as a step used up the room (or, oddly, wrote nothing).
    auto added = [&](int32_t n) {
        if (b.add(n) && b.used() != 0) return true;
        TP_DBG(7, "Not enough show buf");
        return false;
    };
    // The || keeps the headers in order and skips the second one when the first fails to fit.
    if (!added(tpdir_show(b.rest(), b.rest_room(), hndl, nullptr, TP_STYPE_HEADER)) ||
        !added(listblk_show(b.rest(), b.rest_room(), hndl, nullptr, TP_STYPE_HEADER)))
        return b.result();
    // A specific handle lists only directories filed under exactly that handle; TP_HNDL_ALL lists
    // them all.
    for (const tp_tpdir *d = tp_root.tpr_tpdirs; d != nullptr; d = d->tpd_next) {
        if (hndl != TP_HNDL_ALL && d->tpd_handle != hndl) continue;
        if (!added(tpdir_show(b.rest(), b.rest_room(), hndl, d, TP_STYPE_ROW))) return b.result();
    }
    TP_DBG(5, "return sz=%d\n", b.result());
    return b.result();
}

// Unlike tp_list_cmd, this ignores what add returns and walks the directory list to its end.
int32_t tp_actions_cmd(char *buf, uint32_t room, uint32_t hndl, const char *pattern)
    REQUIRES(registry_mutex) {
    TP_DBG(4, "hndl=%p actid=%s\n", as_ptr(hndl), or_none(pattern, "none"));
    ClampRuleBuf reply(buf, room);
    reply.put("\n");
    reply.add(actdir_show(reply.rest(), reply.rest_room(), hndl, nullptr, TP_STYPE_HEADER));
    reply.add(actblk_show(reply.rest(), reply.rest_room(), 0, nullptr, TP_STYPE_HEADER));
    for (const tp_tpdir *d = tp_root.tpr_actdirs; d != nullptr; d = d->tpd_next) {
        // For a specific handle this skips directories filed under TP_HNDL_ALL, whereas the query
        // command's action line includes them.
        if (hndl != TP_HNDL_ALL && d->tpd_handle != hndl) continue;
        reply.add(actdir_show(reply.rest(), reply.rest_room(), hndl, d, TP_STYPE_ROW));
    }
    return reply.result();
}

}  // namespace

namespace ruved::detail {

int32_t tp_show_cmd(char *sbuf, uint32_t bsize, tp_cmdblk *cmd) REQUIRES(registry_mutex) {
    // The pattern comes from another process: keep it within its field.
    char pattern[TP_SSIZE + 1];
    copy_id(pattern, cmd->tpc_tpid);
    const uint32_t hndl = cmd->tpc_hndl;
    TP_DBG(4, "buf=%p bsz=%d hndl=%p scmd=%s pattern=%s\n", static_cast<void *>(sbuf),
           static_cast<int32_t>(bsize), as_ptr(hndl), tp_scmdname(cmd->tpc_scmd), pattern);
    const uint32_t sections = sections_of(cmd->tpc_scmd);
    // All sections share this reply: each printer writes at rest() within rest_room(), and add()
    // then accounts for its result before the next one starts. The order of the tests below is
    // therefore the order of the output.
    ClampRuleBuf reply(sbuf, bsize);
    if (sections & kTargets) reply.add(tp_targets_cmd(reply.rest(), reply.rest_room(), pattern));
    if (sections & kIndex)
        reply.add(index_show(reply.rest(), reply.rest_room(), hndl, TP_STYPE_FULL, 1));
    // These printers are given no handle, so the command's handle does not narrow this section.
    if (sections & kRequests) {
        reply.add(parms_show(reply.rest(), reply.rest_room(), TP_STYPE_HEADER));
        reply.add(parms_show(reply.rest(), reply.rest_room(), TP_STYPE_LONG));
        reply.put("\n");
        reply.add(parms_active_show(reply.rest(), reply.rest_room(), TP_STYPE_HEADER));
        reply.add(parms_active_show(reply.rest(), reply.rest_room(), TP_STYPE_LONG));
    }
    if (sections & kPoints) reply.add(tp_list_cmd(reply.rest(), reply.rest_room(), hndl, pattern));
    if (sections & kActions)
        reply.add(tp_actions_cmd(reply.rest(), reply.rest_room(), hndl, pattern));
    if (sections & kMemory)
        reply.put("\nTest points memory blocks, bytes: %d, %d\n", load_relaxed(tp_root.tpr_nblocks),
                  load_relaxed(tp_root.tpr_nbytes));
    // Put for every sub-command, so one that selects no section, such as 6 or a number out of
    // range, still gets a reply of one newline.
    reply.put("\n");
    return reply.result();
}

}  // namespace ruved::detail

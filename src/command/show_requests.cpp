// Printers of the run-time state: an argument vector, an activation request,
// the run-time index with its hit and trigger counts (the hits summed over
// every thread's counters), and the waiting and active request lists. Index links are read with
// acquire loads and the counters and request links as relaxed atomics, as the trigger path writes
// them without the lock. The exported index and list printers take tpr_lock
// unless their caller holds it (the show command, which holds it, calls
// their inner forms), so a request
// they print cannot be freed under them; tp_actparms_show prints the request
// it is given, which its caller keeps alive.
#include "command/printers.h"

#include "platform/atomics.h"
#include "platform/debug.h"
#include "registry/hit_counts.h"

#include <cstdio>

using namespace ruved::detail;

namespace {

int32_t show_list(char *buf, uint32_t size, int32_t stype, const tp_actparms *head,
                  const char *title) {
    if (ReserveRuleBuf::lacks_reserve(size)) return static_cast<int32_t>(size);
    ReserveRuleBuf b(buf, size);
    if (is_full_or_header(stype)) {
        if (!b.put("%s", title) || stype == TP_STYPE_HEADER) return b.result();
    }
    for (const tp_actparms *ap = head; ap != nullptr; ap = ap->ap_next)
        if (!b.add(tp_actparms_show(b.rest(), b.rest_room(), ap, stype)) || b.used() == 0) break;
    return b.result();
}

}  // namespace

extern "C" {

RUVED_API int32_t tp_argv_show(char *buf, uint32_t size, int32_t argc, char **argv) {
    if (ReserveRuleBuf::lacks_reserve(size)) return static_cast<int32_t>(size);
    ReserveRuleBuf b(buf, size);
    if (argc <= 0) return 0;
    TP_ASSERT_OR_RETURN(argv, 0);
    for (int32_t i = 0; i < argc; ++i) {
        if (!TP_ASSERT(argv[i])) continue;
        if (!b.put(" \"%s\"", argv[i])) break;
    }
    return b.result();
}

RUVED_API int32_t tp_actparms_show(char *buf, uint32_t size, const tp_actparms *ap, int32_t stype) {
    TP_DBG(5, "buf=%p sz=%u ap=%p stype=%d\n", static_cast<void *>(buf), size,
           static_cast<const void *>(ap), stype);
    if (ReserveRuleBuf::lacks_reserve(size)) return static_cast<int32_t>(size);
    ReserveRuleBuf b(buf, size);
    if (ap == nullptr) {
        put_placeholder(b, stype, "[no parms block]\n");
        return b.result();
    }
    if (stype == TP_STYPE_LONG || stype == TP_STYPE_FULL) {
        if (!b.put("tpid: %s  actid: %s  target: %s  handle: %p\n", or_empty(ap->ap_id),
                   or_empty(ap->ap_actid), or_empty(ap->ap_target), as_ptr(ap->ap_handle)) ||
            !b.put("     current d,c,r: %d,%d,%d  request d,c,r: %d,%d,%d\n", ap->ap_delay,
                   ap->ap_count, ap->ap_repeat, ap->ap_rdelay, ap->ap_rcount, ap->ap_rrepeat) ||
            !b.put("     argc: %d  args:", ap->ap_argc))
            return b.result();
    }
    // A short-form request without arguments prints nothing at all.
    if (!b.add(tp_argv_show(b.rest(), b.rest_room(), ap->ap_argc, ap->ap_argv)) || b.used() == 0)
        return b.result();
    b.put("\n");
    return b.result();
}

}  // extern "C"

namespace ruved::detail {

int32_t index_show(char *buf, uint32_t size, uint32_t hndl, int32_t stype, int32_t hits) {
    TP_DBG(4, "buf=%p sz=%u hndl=%x stype=%d hits=%d\n", static_cast<void *>(buf), size, hndl,
           stype, hits);
    if (ReserveRuleBuf::lacks_reserve(size)) return static_cast<int32_t>(size);
    ReserveRuleBuf b(buf, size);
    if (is_full_or_header(stype)) {
        if (!b.put("\nRun-time Index - Target %s\n",
                   hndl == TP_HNDL_ALL ? "all" : target_name(hndl)))
            return b.result();
        if (hits != 0 && !b.put("%-10s ", "Hit/Trig")) return b.result();
        if (!b.add(listblk_show(b.rest(), b.rest_room(), hndl, nullptr, TP_STYPE_HEADER)) ||
            b.used() == 0 || stype == TP_STYPE_HEADER)
            return b.result();
    }
    const int32_t row_style = stype == TP_STYPE_FULL ? TP_STYPE_ROW : stype;
    for (tp_iblk *&head : tp_root.tpr_index) {
        for (tp_iblk *ib = load_acquire(head); ib != nullptr; ib = load_acquire(ib->tpi_next)) {
            if (hndl != TP_HNDL_ALL && ib->tpi_handle != hndl) continue;
            if (hits != 0) {
                char counts[19];
                std::snprintf(counts, sizeof counts, "%d/%d", block_hits(ib),
                              load_relaxed(ib->tpi_trigs));
                if (!b.put("%-10s ", counts)) return b.result();
            }
            if (!b.add(listblk_show(b.rest(), b.rest_room(), ib->tpi_handle, ib->tpi_tpdir,
                                    row_style)) ||
                b.used() == 0)
                return b.result();
            if (const tp_actparms *ap = load_relaxed(ib->tpi_parms)) {
                if (!b.put("     ") ||
                    !b.add(tp_actparms_show(b.rest(), b.rest_room(), ap, TP_STYPE_LONG)))
                    return b.result();
            }
        }
    }
    return b.result();
}

int32_t parms_show(char *buf, uint32_t size, int32_t stype) {
    TP_DBG(4, "buf=%p sz=%u stype=%d\n", static_cast<void *>(buf), size, stype);
    return show_list(buf, size, stype, tp_root.tpr_wait, "\nWaiting Activation Requests\n");
}

int32_t parms_active_show(char *buf, uint32_t size, int32_t stype) {
    TP_DBG(4, "buf=%p sz=%u stype=%d\n", static_cast<void *>(buf), size, stype);
    return show_list(buf, size, stype, tp_root.tpr_active, "\nActive Activation Requests\n");
}

}  // namespace ruved::detail

extern "C" {

RUVED_API int32_t tp_index_show(char *buf, uint32_t size, uint32_t hndl, int32_t stype,
                                int32_t hits) {
    RegistryLock lock;
    return index_show(buf, size, hndl, stype, hits);
}

RUVED_API int32_t tp_parms_show(char *buf, uint32_t size, int32_t stype) {
    RegistryLock lock;
    return parms_show(buf, size, stype);
}

RUVED_API int32_t tp_parms_active_show(char *buf, uint32_t size, int32_t stype) {
    RegistryLock lock;
    return parms_active_show(buf, size, stype);
}

}  // extern "C"

// Printers of the directory records: a test point list entry, a test point
// directory, an action table entry, an action directory and the list of
// target directories. The exported printers take tpr_lock unless their
// caller holds it; the show command, which holds it, calls the inner forms
// of printers.h.
#include "command/printers.h"

#include "platform/debug.h"

using namespace ruved::detail;

namespace {

// The entry and directory printers need more than a header's worth of room.
constexpr uint32_t kRowRoom = 64;

// True when an entry or directory printer must give up before writing; exactly 64 bytes is still
// refused. Such a printer returns its room unchanged, which the calling printer's add() takes as
// room used up, so its walk can end there.
bool lacks_row_room(uint32_t size) {
    if (size > kRowRoom) return false;
    TP_DBG(7, "No enough show buf");
    return true;
}

}  // namespace

namespace ruved::detail {

// Prints one list entry in two padded columns and an action column. The header style returns
// before blk is looked at, so index_show can pass a null blk to get the column titles alone. The
// long style prints nothing for an entry that exists.
int32_t listblk_show(char *buf, uint32_t size, uint32_t hndl, const tp_listblk *blk,
                     int32_t stype) {
    TP_DBG(5, "buf=%p sz=%u hndl=%x blk=%p stype=%d\n", static_cast<void *>(buf), size, hndl,
           static_cast<const void *>(blk), stype);
    if (lacks_row_room(size)) return static_cast<int32_t>(size);
    ReserveRuleBuf b(buf, size);
    const char *t = target_name(hndl);
    if (is_full_or_header(stype)) {
        if (!b.put("%-15.15s %-25.25s %-15.15s %s\n", "Target", "Test Point ID", "Default Action",
                   "Description"))
            return b.result();
        if (stype == TP_STYPE_HEADER) return b.result();
    }
    if (blk == nullptr) {
        put_placeholder(b, stype, "[no list block]\n");
    } else if (is_row_or_full(stype)) {
        // The id column is padded but never cut: a long id stays readable.
        b.put("%-15.15s %-25s %-15.15s\n", t, or_null(blk->tpl_id), or_null(blk->tpl_actid));
    }
    return b.result();
}

// Walks a directory's test points through listblk_show, handing each call what is left of the
// buffer. With 120 bytes in row style and ids of at most 25 characters, the first row takes 58;
// the remaining 62 are too few for another entry, so the result is 120.
int32_t tpdir_show(char *buf, uint32_t size, uint32_t hndl, const tp_tpdir *tpdir, int32_t stype) {
    TP_DBG(5, "buf=%p sz=%u hndl=%x dir=%p stype=%d\n", static_cast<void *>(buf), size, hndl,
           static_cast<const void *>(tpdir), stype);
    if (lacks_row_room(size)) return static_cast<int32_t>(size);
    ReserveRuleBuf b(buf, size);
    // A mismatch is only reported: printing goes on, and the lines below use the directory's own
    // handle instead of hndl. TP_HNDL_ALL goes with any directory.
    if (hndl != TP_HNDL_ALL && tpdir != nullptr && tpdir->tpd_handle != hndl)
        (void)TP_ASSERT_FAILED("handle == tpdir->tpd_handle");
    // Answered before the directory is checked, so the title can be had with a null tpdir.
    if (stype == TP_STYPE_HEADER) {
        b.put("Test Point List\n");
        return b.result();
    }
    TP_ASSERT_OR_RETURN(tpdir != nullptr && tpdir->tpd_tplist != nullptr, 0,
                        "tpdir && tpdir->tpd_tplist");
    int32_t entry_style = stype;
    if (stype == TP_STYPE_FULL) {
        if (!b.put("Test Point List address %p, list address %p, handle %p, target %p\n",
                   static_cast<const void *>(tpdir), static_cast<const void *>(tpdir->tpd_tplist),
                   as_ptr(tpdir->tpd_handle),
                   static_cast<const void *>(target_name(tpdir->tpd_handle))))
            return b.result();
        entry_style = TP_STYPE_LONG;
    }
    // The list has no count; an entry with a null tpl_id ends it.
    for (const tp_listblk *e = tpdir->tpd_tplist; e->tpl_id != nullptr; ++e) {
        // Besides a full buffer, an entry that adds nothing while the text is still empty ends the
        // walk.
        if (!b.add(listblk_show(b.rest(), b.rest_room(), tpdir->tpd_handle, e, entry_style)) ||
            b.used() == 0) {
            TP_DBG(7, "Not enough show buf");
            break;
        }
    }
    return b.result();
}

// The full style prints header and row, 32 characters each, and both must fit ahead of the
// reserve. With 65 bytes the header fits its limit of 33, the row is left a limit of 1, and the
// notice takes its place; 97 bytes are enough for both.
int32_t actblk_show(char *buf, uint32_t size, uint32_t hndl, const tp_actblk *act, int32_t stype) {
    TP_DBG(5, "buf=%p sz=%u hndl=%x act=%p stype=%d\n", static_cast<void *>(buf), size, hndl,
           static_cast<const void *>(act), stype);
    if (lacks_row_room(size)) return static_cast<int32_t>(size);
    ReserveRuleBuf b(buf, size);
    const char *t = target_name(hndl);
    if (is_full_or_header(stype)) {
        if (!b.put("%-15.15s %-15.15s\n", "Target", "Action ID")) return b.result();
        if (stype == TP_STYPE_HEADER) return b.result();
    }
    if (act == nullptr) {
        put_placeholder(b, stype, "[no action block]\n");
    } else if (stype == TP_STYPE_LONG) {
        // The function pointer goes through uintptr_t because %p wants an object pointer.
        b.put("target: %s  actid: %s  address: %p\n", t, or_null(act->tpa_name),
              reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(act->tpa_func)));
    } else if (is_row_or_full(stype)) {
        b.put("%-15.15s %-15.15s\n", t, or_null(act->tpa_name));
    }
    return b.result();
}

// Here hndl only selects the target name in the address line; the entries are printed with the
// directory's own handle.
int32_t actdir_show(char *buf, uint32_t size, uint32_t hndl, const tp_tpdir *tpdir, int32_t stype) {
    TP_DBG(5, "buf=%p sz=%u hndl=%x dir=%p stype=%d\n", static_cast<void *>(buf), size, hndl,
           static_cast<const void *>(tpdir), stype);
    if (lacks_row_room(size)) return static_cast<int32_t>(size);
    ReserveRuleBuf b(buf, size);
    if (stype == TP_STYPE_HEADER) {
        b.put("Action List\n");
        return b.result();
    }
    TP_ASSERT_OR_RETURN(tpdir != nullptr && tpdir->tpd_actlist != nullptr, 0,
                        "tpdir && tpdir->tpd_actlist");
    const char *t = hndl == TP_HNDL_ALL ? kUnknownTarget : target_name(hndl);
    int32_t entry_style = stype;
    if (stype == TP_STYPE_FULL) {
        if (!b.put("Action List address %p, list address %p, handle %p, target %s\n",
                   static_cast<const void *>(tpdir), static_cast<const void *>(tpdir->tpd_actlist),
                   as_ptr(tpdir->tpd_handle), t))
            return b.result();
        // Passing the full style on would repeat the column header for every action; the long
        // style gives one labelled line each.
        entry_style = TP_STYPE_LONG;
    }
    // No early stop: once the room is used up every further entry adds 0.
    for (const tp_actblk *e = tpdir->tpd_actlist; e->tpa_name != nullptr; ++e)
        b.add(actblk_show(b.rest(), b.rest_room(), tpdir->tpd_handle, e, entry_style));
    return b.result();
}

// Prints one line per target directory, following tpd_next from the registry root.
int32_t targetdir_show(char *buf, uint32_t size, const char *pattern, int32_t stype) {
    TP_DBG(5, "buf=%p sz=%u pattern=%s stype=%d\n", static_cast<void *>(buf), size,
           or_null(pattern), stype);
    // Room of exactly 32 passes this check but leaves the first piece a limit of 0, so the text
    // becomes the notice and the result is 32.
    if (ReserveRuleBuf::lacks_reserve(size)) return static_cast<int32_t>(size);
    ReserveRuleBuf b(buf, size);
    if (is_full_or_header(stype)) {
        if (!b.put("\nTarget List\nHandle   TargetID\n")) return b.result();
        if (stype == TP_STYPE_HEADER) return b.result();
    }
    // The long style has no form here and yields empty text with a result of 0.
    if (!is_row_or_full(stype)) return b.result();
    for (const tp_tpdir *d = tp_root.tpr_tgtdirs; d != nullptr; d = d->tpd_next) {
        // A directory without a target list is passed over, and the ones after it are still
        // printed.
        if (!TP_ASSERT(d->tpd_tgtlist != nullptr, "tpdir->tpd_tgtlist")) continue;
        // The precision bounds the read of the id buffer. When a line does not fit, put() has
        // already marked the buffer full, so the result is the whole size.
        if (!b.put("%p %.*s\n", as_ptr(d->tpd_handle), TP_TARGET_SSIZE, d->tpd_tgtlist->tpt_idbuf))
            break;
    }
    return b.result();
}

}  // namespace ruved::detail

extern "C" {

RUVED_API int32_t tp_listblk_show(char *buf, uint32_t size, uint32_t hndl, const tp_listblk *blk,
                                  int32_t stype) {
    // The lock object lives until the inner form has returned, so the name lookup and the
    // formatting both run under it.
    RegistryLock lock;
    return listblk_show(buf, size, hndl, blk, stype);
}

RUVED_API int32_t tp_tpdir_show(char *buf, uint32_t size, uint32_t hndl, const tp_tpdir *tpdir,
                                int32_t stype) {
    // The caller obtained tpdir before this lock was taken and must make sure it is still valid
    // here.
    RegistryLock lock;
    return tpdir_show(buf, size, hndl, tpdir, stype);
}

RUVED_API int32_t tp_actblk_show(char *buf, uint32_t size, uint32_t hndl, const tp_actblk *act,
                                 int32_t stype) {
    RegistryLock lock;
    return actblk_show(buf, size, hndl, act, stype);
}

RUVED_API int32_t tp_actdir_show(char *buf, uint32_t size, uint32_t hndl, const tp_tpdir *tpdir,
                                 int32_t stype) {
    RegistryLock lock;
    return actdir_show(buf, size, hndl, tpdir, stype);
}

RUVED_API int32_t tp_targetdir_show(char *buf, uint32_t size, const char *pattern, int32_t stype) {
    // The head of the directory list is read only after this, inside the inner form.
    RegistryLock lock;
    return targetdir_show(buf, size, pattern, stype);
}

}  // extern "C"

// Pieces that several report printers share: the target name of a handle,
// the style tests, the placeholder texts of missing records and of empty
// texts, and the inner forms of the printers that read the registry's lists.
// An exported printer takes tpr_lock unless the calling thread holds it and
// calls its inner form; the show command, which runs with tpr_lock held,
// calls the inner forms directly.
#pragma once

#include <ruved/tp_cmd.h>
#include <ruved/tp_registry.h>

#include "command/reply_rules.h"
#include "registry/registry.h"

#include <cstdint>

namespace ruved::detail {

inline constexpr const char kUnknownTarget[] = "<unknown>";
inline constexpr const char kNullText[] = "<null>";

// The target id of the handle's target directory, or "<unknown>". The
// address is printed by the directory address line, so it is a stable one.
inline const char *target_name(uint32_t hndl) REQUIRES(registry_mutex) {
    const char *t = tp_target_find(hndl, nullptr);
    return t != nullptr ? t : kUnknownTarget;
}

// "<null>" in place of a null text.
inline const char *or_null(const char *s) { return s != nullptr ? s : kNullText; }

// "<null>" in place of a null or empty text.
inline const char *or_empty(const char *s) { return s != nullptr && *s != '\0' ? s : kNullText; }

// The styles that print a header, and those that print the record's row.
inline bool is_full_or_header(int32_t stype) {
    return stype == TP_STYPE_FULL || stype == TP_STYPE_HEADER;
}
inline bool is_row_or_full(int32_t stype) {
    return stype == TP_STYPE_ROW || stype == TP_STYPE_FULL;
}

// The placeholder of a missing record ("[no list block]\n" and the like),
// printed through "%s\n" and indented by three blanks in the long style.
inline bool put_placeholder(ReserveRuleBuf &b, int32_t stype, const char *text) {
    return b.put("%s%s\n", stype == TP_STYPE_LONG ? "   " : "", text);
}

// The printers of ruved/tp_cmd.h that read the lists, with tpr_lock held.
int32_t listblk_show(char *buf, uint32_t size, uint32_t hndl, const tp_listblk *blk, int32_t stype)
    REQUIRES(registry_mutex);
int32_t tpdir_show(char *buf, uint32_t size, uint32_t hndl, const tp_tpdir *tpdir, int32_t stype)
    REQUIRES(registry_mutex);
int32_t actblk_show(char *buf, uint32_t size, uint32_t hndl, const tp_actblk *act, int32_t stype)
    REQUIRES(registry_mutex);
int32_t actdir_show(char *buf, uint32_t size, uint32_t hndl, const tp_tpdir *tpdir, int32_t stype)
    REQUIRES(registry_mutex);
int32_t targetdir_show(char *buf, uint32_t size, const char *pattern, int32_t stype)
    REQUIRES(registry_mutex);
int32_t index_show(char *buf, uint32_t size, uint32_t hndl, int32_t stype, int32_t hits)
    REQUIRES(registry_mutex);
int32_t parms_show(char *buf, uint32_t size, int32_t stype) REQUIRES(registry_mutex);
int32_t parms_active_show(char *buf, uint32_t size, int32_t stype) REQUIRES(registry_mutex);

}  // namespace ruved::detail

// Pieces that several report printers share: the target name of a handle,
// the style tests, the placeholder texts of missing records and of empty texts.
#pragma once

#include <ruved/tp_cmd.h>
#include <ruved/tp_registry.h>

#include "command/outbuf.h"

#include <cstdint>

namespace ruved::detail {

inline constexpr const char kUnknownTarget[] = "<unknown>";
inline constexpr const char kNullText[] = "<null>";

// The target id of the handle's target directory, or "<unknown>". The
// address is printed by the directory address line, so it is a stable one.
inline const char *target_name(uint32_t hndl) {
    const char *t = tp_target_find(hndl, nullptr);
    return t != nullptr ? t : kUnknownTarget;
}

// "<null>" in place of a null text.
inline const char *or_null(const char *s) { return s != nullptr ? s : kNullText; }

// "<null>" in place of a null or empty text.
inline const char *or_empty(const char *s) { return s != nullptr && *s != '\0' ? s : kNullText; }

// The styles that print a header, and those that print the record's row.
inline bool is_full_or_header(int32_t stype) { return stype == TP_STYPE_FULL || stype == TP_STYPE_HEADER; }
inline bool is_row_or_full(int32_t stype) { return stype == TP_STYPE_ROW || stype == TP_STYPE_FULL; }

// The placeholder of a missing record ("[no list block]\n" and the like),
// printed through "%s\n" and indented by three blanks in the long style.
inline bool put_placeholder(ShowBuf &b, int32_t stype, const char *text) {
    return b.put("%s%s\n", stype == TP_STYPE_LONG ? "   " : "", text);
}

}  // namespace ruved::detail

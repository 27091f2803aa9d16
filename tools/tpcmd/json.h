// A few helpers for the JSON tpcmd prints: quoted texts (the tools' shared
// quoting), null for the texts a report shows as "<null>", handles.
#pragma once

#include "json_text.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace tpcmd {

using tools::json_text;

// An empty text as null.
inline std::string json_opt(const std::string &s) { return s.empty() ? "null" : json_text(s); }

inline std::string json_handle(uint32_t h) {
    char b[16];
    std::snprintf(b, sizeof b, "\"0x%x\"", h);
    return b;
}

}  // namespace tpcmd

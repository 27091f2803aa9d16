// A few helpers for the JSON tpcmd prints: quoted texts, and null for the
// texts a report shows as "<null>".
#pragma once

#include <cstdio>
#include <string>

namespace tpcmd {

inline std::string json_text(const std::string &s) {
    std::string o = "\"";
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            o += '\\';
            o += ch;
        } else if (c == '\n') {
            o += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += ch;
        }
    }
    return o + "\"";
}

// An empty text as null.
inline std::string json_opt(const std::string &s) { return s.empty() ? "null" : json_text(s); }

inline std::string json_handle(uint32_t h) {
    char b[16];
    std::snprintf(b, sizeof b, "\"0x%x\"", h);
    return b;
}

}  // namespace tpcmd

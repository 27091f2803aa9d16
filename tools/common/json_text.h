// Quoting texts as JSON string literals for the tools that print --json:
// quote and backslash escaped, control and non-ASCII bytes as \u00XX.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tools {

inline std::string json_text(std::string_view s) {
    std::string o = "\"";
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            o += '\\';
            o += ch;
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

}  // namespace tools

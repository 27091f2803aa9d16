// Quoting texts as JSON string literals, the one way every tool does it:
// quote and backslash escaped, every control byte and every byte from 0x7f
// up as \u00XX. A text therefore comes back byte for byte (each byte is one
// code point below 256), whatever a peer put in it.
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

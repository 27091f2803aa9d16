// Text that came from another process (a producer's identity, a trace
// record), made safe to show on a terminal: printable ASCII as it is, a
// backslash doubled, every other byte as \xNN. No peer can then move the
// cursor, retitle the window, ring the bell or forge a line of output, and
// the text shown still says exactly which bytes came.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tools {

inline std::string terminal_text(std::string_view s) {
    std::string o;
    o.reserve(s.size());
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            o += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            o += b;
        } else {
            o += ch;
        }
    }
    return o;
}

}  // namespace tools

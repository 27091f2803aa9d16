// What the on-demand data fuzz targets share: a process without a bus (every
// send fails at once, so the handlers' failure paths run), debug prints at
// every level into /dev/null so that each trace text is formatted, and a
// reader that touches every byte a handler hands to a callback, so that a
// length that overstates the message shows under AddressSanitizer.
#pragma once

#include "od/od.h"
#include "platform/debug.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace odfuzz {

inline void quiet_process() {
    setenv("ISC_SOCKET", "/nonexistent/isc.sock", 1);
    ruved::detail::set_dbg_level(0);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

// Sums len bytes from p (the callback's view of a message).
inline uint32_t touch(const void *p, uint32_t len) {
    uint32_t sum = 0;
    const auto *b = static_cast<const uint8_t *>(p);
    for (uint32_t i = 0; i < len; ++i) sum += b[i];
    return sum;
}

// An isc header over a private copy of the input (so that a read past the
// payload is past an allocation).
struct Input {
    std::vector<uint8_t> copy;
    isc_msg_t msg{};
    Input(uint32_t ty, const uint8_t *data, size_t size) : copy(data, data + size) {
        msg = {ty, 7, 0, static_cast<uint32_t>(size), {}, copy.empty() ? nullptr : copy.data()};
    }
};

}  // namespace odfuzz

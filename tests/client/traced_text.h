// Whether the library's own trace module received a text: the check the
// client tests make on what the host trace service recorded.
#pragma once

#include "platform/debug.h"

#include <tvo/host_control.h>

#include <string>

namespace clienttest {

// True when a text record of the library's trace module contains text.
inline bool traced(const std::string &text) {
    const int n = tvo_host_trace_count(ruved::detail::kTraceModuleTP);
    for (int i = 0; i < n; ++i) {
        tvo_trace_rec r{};
        if (tvo_host_trace_get(ruved::detail::kTraceModuleTP, i, &r) == 0 &&
            std::string(reinterpret_cast<const char *>(r.data)).find(text) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace clienttest

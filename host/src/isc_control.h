// Failures that tests inject into the client half of the message bus and
// its I/O loop (isc_host_set_fail).
#pragma once

#include <tvo/isc_host.h>

#include <cstdint>

namespace tvo::isc {

// The result op was told to return, or 0 when it should run.
int32_t injected(isc_host_op_t op);

}  // namespace tvo::isc

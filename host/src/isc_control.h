// Failures that tests inject into the client half of the message bus and
// its I/O loop (isc_host_set_fail, isc_host_fail_send), the count of what
// ran (isc_host_calls), the bound on waits for the broker
// (isc_host_set_broker_wait) and the hooks that stand in for the broker when
// sending (isc_host_set_send_hooks).
#pragma once

#include <tvo/isc_host.h>

#include <cstdint>

namespace tvo::isc {

// The result op was told to return, or 0 when it should run.
int32_t injected(isc_host_op_t op);
// The result the next isc_send_request was told to return, or 0 when it
// should send (isc_host_fail_send).
int32_t injected_send();
// Counts one successful run of op.
void counted(isc_host_op_t op);
// The client's bound on a wait for the broker, in milliseconds.
int32_t broker_wait_ms();
// The send hooks a test set; false (and *out untouched) when none are set.
bool send_hooks(isc_host_send_hooks_t *out);

}  // namespace tvo::isc

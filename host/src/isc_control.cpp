// Injected failures of the client half of the message bus.
#include "isc_control.h"

#include <atomic>

namespace tvo::isc {
namespace {

std::atomic<int32_t> fail_rc[ISC_OP_COUNT];

}  // namespace

int32_t injected(isc_host_op_t op) {
    return op < ISC_OP_COUNT ? fail_rc[op].load(std::memory_order_relaxed) : 0;
}

}  // namespace tvo::isc

extern "C" void isc_host_set_fail(isc_host_op_t op, int32_t rc) {
    if (op < ISC_OP_COUNT) tvo::isc::fail_rc[op].store(rc, std::memory_order_relaxed);
}

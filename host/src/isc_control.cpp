// Injected failures of the client half of the message bus, the counts of
// the operations that ran, the broker wait bound and the send hooks.
#include "isc_control.h"

#include "thread_safety.h"

#include <atomic>

using ruved::detail::Mutex;
using ruved::detail::MutexLock;

namespace tvo::isc {
namespace {

constexpr int32_t kDefaultBrokerWaitMs = 5000;

std::atomic<int32_t> fail_rc[ISC_OP_COUNT];
std::atomic<int32_t> calls[ISC_OP_COUNT];
std::atomic<int32_t> broker_wait{kDefaultBrokerWaitMs};
// isc_host_fail_send: sends still to go through, and the result of the one
// after them (0: none armed).
std::atomic<int32_t> send_skip{0};
std::atomic<int32_t> send_rc{0};

Mutex hooks_mu;
bool hooks_set GUARDED_BY(hooks_mu) = false;
isc_host_send_hooks_t hooks GUARDED_BY(hooks_mu){};

}  // namespace

int32_t injected(isc_host_op_t op) {
    return op < ISC_OP_COUNT ? fail_rc[op].load(std::memory_order_relaxed) : 0;
}

int32_t injected_send() {
    if (send_rc.load(std::memory_order_relaxed) == 0) return 0;
    if (send_skip.fetch_sub(1, std::memory_order_relaxed) > 0) return 0;
    return send_rc.exchange(0, std::memory_order_relaxed);
}

void counted(isc_host_op_t op) {
    if (op < ISC_OP_COUNT) calls[op].fetch_add(1, std::memory_order_relaxed);
}

int32_t broker_wait_ms() { return broker_wait.load(std::memory_order_relaxed); }

bool send_hooks(isc_host_send_hooks_t *out) {
    MutexLock g(hooks_mu);
    if (hooks_set) *out = hooks;
    return hooks_set;
}

}  // namespace tvo::isc

extern "C" void isc_host_set_fail(isc_host_op_t op, int32_t rc) {
    if (op < ISC_OP_COUNT) tvo::isc::fail_rc[op].store(rc, std::memory_order_relaxed);
}

extern "C" void isc_host_fail_send(uint32_t after, int32_t rc) {
    tvo::isc::send_rc.store(0, std::memory_order_relaxed);
    tvo::isc::send_skip.store(static_cast<int32_t>(after), std::memory_order_relaxed);
    tvo::isc::send_rc.store(rc, std::memory_order_relaxed);
}

extern "C" int32_t isc_host_calls(isc_host_op_t op) {
    return op < ISC_OP_COUNT ? tvo::isc::calls[op].load(std::memory_order_relaxed) : 0;
}

extern "C" void isc_host_set_broker_wait(int32_t ms) {
    tvo::isc::broker_wait.store(ms > 0 ? ms : tvo::isc::kDefaultBrokerWaitMs,
                                std::memory_order_relaxed);
}

extern "C" void isc_host_set_send_hooks(const isc_host_send_hooks_t *h) {
    MutexLock g(tvo::isc::hooks_mu);
    tvo::isc::hooks_set = h != nullptr;
    tvo::isc::hooks = h != nullptr ? *h : isc_host_send_hooks_t{};
}

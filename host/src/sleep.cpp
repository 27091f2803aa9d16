// The sleep stand-in: records each request of the library's timed sleep and
// sleeps for it, at most for the cap a test set, so that fuzzers and tests
// can run a long sleep action without waiting for it.
#include "call_record.h"
#include "settings.h"

#include <tvo/host_control.h>
#include <tvo/host_os.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tvo::host {
namespace {
// The argument is the milliseconds asked; the control is the cap (negative: none).
CallRecord<int32_t, int32_t> sleeps(-1, -1);
}  // namespace

void sleep_reset() { sleeps.reset(); }

}  // namespace tvo::host

using namespace tvo::host;

extern "C" {

void tvo_host_sleep_ms(int32_t ms) {
    const int32_t cap = sleeps.record(ms);
    const int32_t sleep = cap < 0 ? ms : std::min(ms, cap);
    if (sleep > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
}

void tvo_host_sleep_set_cap(int32_t ms) { sleeps.set_control(ms); }

int tvo_host_sleep_count(void) { return sleeps.count(); }

int32_t tvo_host_sleep_last_ms(void) { return sleeps.last(); }

}  // extern "C"

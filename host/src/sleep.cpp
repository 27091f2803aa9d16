// The sleep stand-in: records each request of the library's timed sleep and
// sleeps for it, at most for the cap a test set, so that fuzzers and tests
// can run a long sleep action without waiting for it.
#include "settings.h"
#include "thread_safety.h"

#include <tvo/host_control.h>
#include <tvo/host_os.h>

#include <algorithm>
#include <chrono>
#include <thread>

using ruved::detail::Mutex;
using ruved::detail::MutexLock;

namespace tvo::host {
namespace {
Mutex mu;
int count GUARDED_BY(mu) = 0;
int32_t last_ms GUARDED_BY(mu) = -1;
int32_t cap_ms GUARDED_BY(mu) = -1;  // negative: none
}  // namespace

void sleep_reset() {
    MutexLock g(mu);
    count = 0;
    last_ms = -1;
    cap_ms = -1;
}

}  // namespace tvo::host

using namespace tvo::host;

extern "C" {

void tvo_host_sleep_ms(int32_t ms) {
    int32_t cap;
    {
        MutexLock g(mu);
        ++count;
        last_ms = ms;
        cap = cap_ms;
    }
    const int32_t sleep = cap < 0 ? ms : std::min(ms, cap);
    if (sleep > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
}

void tvo_host_sleep_set_cap(int32_t ms) {
    MutexLock g(mu);
    cap_ms = ms;
}

int tvo_host_sleep_count(void) {
    MutexLock g(mu);
    return count;
}

int32_t tvo_host_sleep_last_ms(void) {
    MutexLock g(mu);
    return last_ms;
}

}  // extern "C"

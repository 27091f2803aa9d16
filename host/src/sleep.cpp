// The sleep stand-in: records each request of the library's timed sleep and
// sleeps for it, at most for the cap a test set, so that fuzzers and tests
// can run a long sleep action without waiting for it.
#include "settings.h"

#include <tvo/host_control.h>
#include <tvo/host_os.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace tvo::host {
namespace {
std::mutex mu;
int count = 0;         // guarded by mu
int32_t last_ms = -1;  // guarded by mu
int32_t cap_ms = -1;   // guarded by mu; negative: none
}  // namespace

void sleep_reset() {
    std::lock_guard<std::mutex> g(mu);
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
        std::lock_guard<std::mutex> g(mu);
        ++count;
        last_ms = ms;
        cap = cap_ms;
    }
    const int32_t sleep = cap < 0 ? ms : std::min(ms, cap);
    if (sleep > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
}

void tvo_host_sleep_set_cap(int32_t ms) {
    std::lock_guard<std::mutex> g(mu);
    cap_ms = ms;
}

int tvo_host_sleep_count(void) {
    std::lock_guard<std::mutex> g(mu);
    return count;
}

int32_t tvo_host_sleep_last_ms(void) {
    std::lock_guard<std::mutex> g(mu);
    return last_ms;
}

}  // extern "C"

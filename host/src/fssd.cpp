// The fabric state synchronisation service stand-in: the said and identity
// behind a handle, as a test set them or, by default, derived from the
// handle so that every run answers the same.
#include "settings.h"

#include <tvo/fssd.h>
#include <tvo/host_control.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace tvo::host {
namespace {

constexpr size_t kIdentSize = 52;
constexpr size_t kNumOffset = 32;  // class 16, unit 16, num, instance 16
constexpr size_t kInstanceOffset = 36;

struct Answer {
    uint32_t said;
    std::array<uint8_t, kIdentSize> ident;
};

std::mutex mu;
std::map<uint32_t, Answer> answers;  // guarded by mu
bool failing = false;                // guarded by mu
int calls = 0;                       // guarded by mu

Answer default_answer(uint32_t handle) {
    Answer a{(handle & 0x0FFFFFFFu) | 0x00100000u, {}};
    char *id = reinterpret_cast<char *>(a.ident.data());
    std::memcpy(id, "fss", 3);
    std::snprintf(id + 16, 16, "%x", handle);
    const int32_t num = static_cast<int32_t>(handle);
    std::memcpy(id + kNumOffset, &num, sizeof num);
    id[kInstanceOffset] = '0';
    return a;
}

}  // namespace

void fssd_reset() {
    std::lock_guard<std::mutex> g(mu);
    answers.clear();
    failing = false;
    calls = 0;
}

}  // namespace tvo::host

using namespace tvo::host;

extern "C" {

int fssd_get_said(uint32_t handle, uint32_t *said, void *ident) {
    Answer a;
    {
        std::lock_guard<std::mutex> g(mu);
        ++calls;
        if (failing || !said || !ident) return -1;
        const auto it = answers.find(handle);
        a = it != answers.end() ? it->second : default_answer(handle);
    }
    *said = a.said;
    std::memcpy(ident, a.ident.data(), kIdentSize);
    return 0;
}

void tvo_host_fssd_set(uint32_t handle, uint32_t said, const void *ident52) {
    Answer a{said, {}};
    if (ident52) std::memcpy(a.ident.data(), ident52, kIdentSize);
    std::lock_guard<std::mutex> g(mu);
    answers[handle] = a;
}

void tvo_host_fssd_set_fail(int fail) {
    std::lock_guard<std::mutex> g(mu);
    failing = fail != 0;
}

int tvo_host_fssd_calls(void) {
    std::lock_guard<std::mutex> g(mu);
    return calls;
}

}  // extern "C"

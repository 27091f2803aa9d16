// The fabric state synchronisation service stand-in: the said and identity
// behind a handle, as a test set them or, by default, derived from the
// handle so that every run answers the same.
//
// fssd_get_said runs on every pass of a test point under a fabric-state
// handle, from any number of threads, so its path takes no lock and writes
// no shared line: the answers a test set live in an immutable snapshot that
// readers load with acquire ordering, and each thread counts its calls in a
// counter of its own. Writers (the controls, rare) serialise on a mutex,
// publish a new snapshot and keep the old ones, since a reader may still
// hold any snapshot it loaded; a control that changes nothing publishes
// nothing, so a reset per fuzz input or test costs no memory.
#include "settings.h"
#include "thread_safety.h"

#include <tvo/fssd.h>
#include <tvo/host_control.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <vector>

using ruved::detail::Mutex;
using ruved::detail::MutexLock;

namespace tvo::host {
namespace {

constexpr size_t kIdentSize = 52;
constexpr size_t kUnitOffset = 16;  // class 16, unit 16, num, instance 16
constexpr size_t kNumOffset = 32;
constexpr size_t kInstanceOffset = 36;

struct Answer {
    uint32_t said;
    std::array<uint8_t, kIdentSize> ident;
};

// What the controls set; never changed once published.
struct Snapshot {
    bool failing = false;
    std::vector<std::pair<uint32_t, Answer>> answers;  // sorted by handle
};

Mutex mu;  // the writers' lock

// One thread's calls: written by that thread alone (relaxed load and store),
// read by tvo_host_fssd_calls. Linked while the thread lives; at its exit the
// count moves to retired_calls and the node is freed.
struct alignas(64) CallCount {
    std::atomic<int> n{0};
    CallCount *next GUARDED_BY(mu) = nullptr;
};

std::atomic<const Snapshot *> current{nullptr};                    // null: no answers, not failing
std::vector<std::unique_ptr<const Snapshot>> kept GUARDED_BY(mu);  // every snapshot published
CallCount *counts GUARDED_BY(mu) = nullptr;
int retired_calls GUARDED_BY(mu) = 0;
// Made once (pthread_once) and never changed.
pthread_key_t count_key;
pthread_once_t count_key_once = PTHREAD_ONCE_INIT;
[[gnu::tls_model("initial-exec")]] thread_local CallCount *my_count = nullptr;

void retire_count(void *p) {
    auto *c = static_cast<CallCount *>(p);
    MutexLock g(mu);
    retired_calls += c->n.load(std::memory_order_relaxed);
    for (CallCount **link = &counts; *link != nullptr; link = &(*link)->next)
        if (*link == c) {
            *link = c->next;
            break;
        }
    delete c;
}

void make_count_key() { pthread_key_create(&count_key, retire_count); }

// The calling thread's counter, made at its first call.
[[gnu::noinline]] CallCount *new_count() {
    pthread_once(&count_key_once, make_count_key);
    auto *c = new CallCount;
    {
        MutexLock g(mu);
        c->next = counts;
        counts = c;
    }
    pthread_setspecific(count_key, c);
    return my_count = c;
}

void count_call() {
    CallCount *c = my_count != nullptr ? my_count : new_count();
    c->n.store(c->n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Publishes next in place of the current snapshot (null when it holds
// nothing).
void publish(Snapshot next) REQUIRES(mu) {
    if (!next.failing && next.answers.empty()) {
        current.store(nullptr, std::memory_order_release);
        return;
    }
    kept.push_back(std::make_unique<const Snapshot>(std::move(next)));
    current.store(kept.back().get(), std::memory_order_release);
}

Snapshot copy_current() {
    const Snapshot *s = current.load(std::memory_order_relaxed);
    return s != nullptr ? *s : Snapshot{};
}

// class "fss", unit the handle in lower-case hex, num the handle, instance "0".
void default_answer(uint32_t handle, uint32_t *said, uint8_t *ident) {
    *said = (handle & 0x0FFFFFFFu) | 0x00100000u;
    std::memset(ident, 0, kIdentSize);
    std::memcpy(ident, "fss", 3);
    // Every pass of a fabric-state handle asks: the digits are counted, not
    // searched for.
    const int digits = std::max(1, (static_cast<int>(std::bit_width(handle)) + 3) / 4);
    uint32_t v = handle;
    for (int i = digits - 1; i >= 0; --i, v >>= 4)
        ident[kUnitOffset + i] = static_cast<uint8_t>("0123456789abcdef"[v & 0xF]);
    const int32_t num = static_cast<int32_t>(handle);
    std::memcpy(ident + kNumOffset, &num, sizeof num);
    ident[kInstanceOffset] = '0';
}

}  // namespace

void fssd_reset() {
    MutexLock g(mu);
    if (current.load(std::memory_order_relaxed) != nullptr) publish(Snapshot{});
    retired_calls = 0;
    for (CallCount *c = counts; c != nullptr; c = c->next) c->n.store(0, std::memory_order_relaxed);
}

}  // namespace tvo::host

using namespace tvo::host;

extern "C" {

int fssd_get_said(uint32_t handle, uint32_t *said, void *ident) {
    count_call();
    const Snapshot *s = current.load(std::memory_order_acquire);
    if (s == nullptr) [[likely]] {
        if (!said || !ident) return -1;
        default_answer(handle, said, static_cast<uint8_t *>(ident));
        return 0;
    }
    if (s->failing || !said || !ident) return -1;
    const auto it = std::lower_bound(s->answers.begin(), s->answers.end(), handle,
                                     [](const auto &e, uint32_t h) { return e.first < h; });
    if (it == s->answers.end() || it->first != handle) {
        default_answer(handle, said, static_cast<uint8_t *>(ident));
        return 0;
    }
    *said = it->second.said;
    std::memcpy(ident, it->second.ident.data(), kIdentSize);
    return 0;
}

void tvo_host_fssd_set(uint32_t handle, uint32_t said, const void *ident52) {
    Answer a{said, {}};
    if (ident52) std::memcpy(a.ident.data(), ident52, kIdentSize);
    MutexLock g(mu);
    Snapshot next = copy_current();
    const auto it = std::lower_bound(next.answers.begin(), next.answers.end(), handle,
                                     [](const auto &e, uint32_t h) { return e.first < h; });
    if (it != next.answers.end() && it->first == handle)
        it->second = a;
    else
        next.answers.insert(it, {handle, a});
    publish(std::move(next));
}

void tvo_host_fssd_set_fail(int fail) {
    MutexLock g(mu);
    Snapshot next = copy_current();
    if (next.failing == (fail != 0)) return;
    next.failing = fail != 0;
    publish(std::move(next));
}

int tvo_host_fssd_calls(void) {
    MutexLock g(mu);
    int n = retired_calls;
    for (const CallCount *c = counts; c != nullptr; c = c->next)
        n += c->n.load(std::memory_order_relaxed);
    return n;
}

}  // extern "C"

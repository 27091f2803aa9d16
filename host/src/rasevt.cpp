// The event log stand-in: hands out a handle value naming this process and
// keeps every entry logged (the newest 65536), texts cut to their fields;
// a test can make both calls fail.
#include "settings.h"
#include "thread_safety.h"

#include <tvo/host_control.h>
#include <tvo/rasevt.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <unistd.h>

using ruved::detail::Mutex;
using ruved::detail::MutexLock;

namespace tvo::host {
namespace {

constexpr size_t kKeep = 65536;

Mutex mu;
std::deque<tvo_rasevt_entry> entries GUARDED_BY(mu);
bool failing GUARDED_BY(mu) = false;

}  // namespace

void rasevt_reset() {
    MutexLock g(mu);
    entries.clear();
    failing = false;
}

}  // namespace tvo::host

using namespace tvo::host;

extern "C" {

int rasevt_gethndl_internal(rasevt_hndl_t *hndl) {
    if (!hndl) return -1;
    {
        MutexLock g(mu);
        if (failing) return -1;
    }
    std::memset(hndl->bytes, 0, sizeof hndl->bytes);
    std::snprintf(reinterpret_cast<char *>(hndl->bytes), sizeof hndl->bytes, "rasevt:%ld",
                  static_cast<long>(getpid()));
    return 0;
}

int rasevt_log2(const char *file, const char *function, int line, const char *product,
                rasevt_hndl_t *hndl, int32_t w1, int32_t w2, uint32_t evid, const char *text) {
    if (!hndl) return -1;
    tvo_rasevt_entry e{};
    copy_text(e.file, sizeof e.file, file);
    copy_text(e.function, sizeof e.function, function);
    e.line = line;
    copy_text(e.product, sizeof e.product, product);
    e.w1 = w1;
    e.w2 = w2;
    e.evid = evid;
    copy_text(e.text, sizeof e.text, text);
    MutexLock g(mu);
    if (failing) return -1;
    // A long-running daemon (a load run) may keep fewer.
    const size_t keep = static_cast<size_t>(setting_int("TVO_RASEVT_KEEP", 1, kKeep, kKeep));
    while (entries.size() >= keep) entries.pop_front();
    entries.push_back(e);
    return 0;
}

void tvo_host_rasevt_set_fail(int fail) {
    MutexLock g(mu);
    failing = fail != 0;
}

int tvo_host_rasevt_count(void) {
    MutexLock g(mu);
    return static_cast<int>(entries.size());
}

int tvo_host_rasevt_get(int i, tvo_rasevt_entry *out) {
    MutexLock g(mu);
    if (!out || i < 0 || static_cast<size_t>(i) >= entries.size()) return -1;
    *out = entries[static_cast<size_t>(i)];
    return 0;
}

}  // extern "C"

// The platform trace service stand-in: one ring per module holding its
// newest 4096 records as stored. Text records (identifier 100) are copied up
// to and including their NUL, at most 64 bytes; the resource monitor's
// records (module 222, identifiers 1 to 3) by their fixed sizes, whose
// words are address-sized (56 to 64 bytes on the 32-bit controller). With
// TVO_TRACE_DIR set, every record is also appended to <dir>/<module>.trc.
// Trace configuration notices are counted, with the header words of the last
// one of each kind kept for tests, which can also make them fail.
#include "settings.h"
#include "thread_safety.h"

#include <tvo/host_control.h>
#include <tvo/isc.h>
#include <tvo/trace.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using ruved::detail::Mutex;
using ruved::detail::MutexLock;

namespace tvo::host {
namespace {

constexpr size_t kRingMax = 4096;
constexpr int32_t kTextId = 100;
constexpr size_t kTextMax = 64;
constexpr int32_t kModuleRM = 222;

// The newest kRingMax records of one module. The slots are allocated when
// the buffer is made, so storing a record never allocates (the library's
// hit path stores trace records and must not allocate).
class Records {
public:
    Records() { slots_.resize(kRingMax); }
    size_t size() const { return count_; }
    // The slot of a new record, which replaces the oldest when full.
    tvo_trace_rec &push() {
        tvo_trace_rec &r = slots_[(first_ + count_) % kRingMax];
        if (count_ < kRingMax)
            ++count_;
        else
            first_ = (first_ + 1) % kRingMax;
        return r;
    }
    const tvo_trace_rec &operator[](size_t i) const { return slots_[(first_ + i) % kRingMax]; }

private:
    std::vector<tvo_trace_rec> slots_;
    size_t first_ = 0;
    size_t count_ = 0;
};

struct Ring {
    int32_t hndl;
    std::string name;
    Records recs;
};

Mutex mu;

// Set while this thread holds mu. The service allocates under its lock
// (a new ring); with allocation tracing on, that allocation stores a record
// on the same thread, which is dropped rather than waiting on the lock this
// thread already holds.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool holding_mu = false;

class SCOPED_CAPABILITY ServiceLock {
public:
    ServiceLock() ACQUIRE(mu) : g_(mu) { holding_mu = true; }
    ~ServiceLock() RELEASE() { holding_mu = false; }
    ServiceLock(const ServiceLock &) = delete;
    ServiceLock &operator=(const ServiceLock &) = delete;

private:
    MutexLock g_;
};

// By module. Never destroyed: with allocation tracing on, a process's exit
// (its static destructors, other threads still running) keeps storing
// records after this file's destructors would have run.
std::map<int32_t, Ring> &rings GUARDED_BY(mu) = *new std::map<int32_t, Ring>;
int32_t next_hndl GUARDED_BY(mu) = 1;
bool init_fail GUARDED_BY(mu) = false;
int notices[2] GUARDED_BY(mu) = {0, 0};  // config, debug
int32_t notice_fail GUARDED_BY(mu) = 0;  // what a notice answers instead of 0

// The header words of the last notice of each kind.
struct Notice {
    bool seen = false;
    uint32_t ty = 0, tid = 0;
};
Notice last_notice[2] GUARDED_BY(mu);

int32_t take_notice(int kind, const void *msg) {
    ServiceLock g;
    ++notices[kind];
    last_notice[kind] = Notice{};
    if (const auto *m = static_cast<const isc_msg_t *>(msg))
        last_notice[kind] = Notice{true, m->ty, m->tid};
    return notice_fail;
}

// Copies record id of module into its slot as the service knows it and
// returns its length: a text record up to and including its NUL (at most 64
// bytes, the last one made a NUL), the resource monitor's records by their
// fixed sizes (pid, id + 1 address-sized words, the 44-character name).
// What lies past the length is left as it was. Word by word, since the
// compiler's string instructions for a copy of variable size cost more than
// these short copies.
uint32_t copy_record(uint8_t (&dst)[sizeof(tvo_trace_rec::data)], int32_t module, int32_t id,
                     const void *rec) {
    const auto *from = static_cast<const uint8_t *>(rec);
    size_t n = 0;
    if (id == kTextId)
        n = strnlen(static_cast<const char *>(rec), kTextMax - 1);
    else if (module == kModuleRM && id >= 1 && id <= 3)
        n = 4 + (static_cast<size_t>(id) + 1) * sizeof(void *) + 44;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) std::memcpy(dst + i, from + i, 8);
    for (; i < n; ++i) dst[i] = from[i];
    if (id != kTextId) return static_cast<uint32_t>(n);
    dst[n] = '\0';
    return static_cast<uint32_t>(n + 1);
}

// Appends one record to the module's file: big-endian id, level word and
// length, then the bytes. A new file starts with the magic line. Allocates
// nothing, since it runs for every record under the lock.
void append_file(const char *dir, int32_t module, const tvo_trace_rec &r) {
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s/%d.trc", dir, module) >= static_cast<int>(sizeof path))
        return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    uint8_t buf[12 + sizeof r.data];
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size == 0) {
        static const char magic[] = TVO_TRACE_FILE_MAGIC;
        (void)!::write(fd, magic, sizeof magic - 1);
    }
    put_be32(buf, static_cast<uint32_t>(r.id));
    put_be32(buf + 4, r.lvl);
    put_be32(buf + 8, r.len);
    std::memcpy(buf + 12, r.data, r.len);
    (void)!::write(fd, buf, 12 + r.len);
    ::close(fd);
}

}  // namespace

void trace_reset_all() {
    ServiceLock g;
    rings.clear();
    init_fail = false;
    notices[0] = notices[1] = 0;
    notice_fail = 0;
    last_notice[0] = last_notice[1] = Notice{};
}

}  // namespace tvo::host

using namespace tvo::host;

extern "C" {

int32_t trace_attach(int32_t module, int32_t, int32_t) {
    ServiceLock g;
    const auto it = rings.find(module);
    return it == rings.end() ? -1 : it->second.hndl;
}

int32_t trace_module_init(int32_t *hndl, int32_t module, int32_t, const char *name,
                          const uint32_t *) {
    ServiceLock g;
    int32_t h = -1;
    if (!init_fail) {
        auto it = rings.find(module);
        if (it == rings.end())
            it = rings.emplace(module, Ring{next_hndl++, name ? name : "", {}}).first;
        h = it->second.hndl;
    }
    if (hndl) *hndl = h;
    return h;
}

int32_t trace_module_store_lvl(int32_t hndl, int32_t module, int32_t id, uint32_t lvl,
                               const void *rec) {
    if (!rec || holding_mu) return -1;
    // Filled in its slot: a record is copied once.
    ServiceLock g;
    const auto it = rings.find(module);
    if (it == rings.end() || it->second.hndl != hndl) return -1;
    tvo_trace_rec &r = it->second.recs.push();
    r.id = id;
    r.lvl = lvl;
    r.len = copy_record(r.data, module, id, rec);
    if (const char *dir = setting("TVO_TRACE_DIR")) append_file(dir, module, r);
    return 0;
}

int32_t trace_config_notify(const void *msg) { return take_notice(0, msg); }

int32_t trace_debug_notify(const void *msg) { return take_notice(1, msg); }

int tvo_host_trace_count(int32_t module) {
    ServiceLock g;
    const auto it = rings.find(module);
    return it == rings.end() ? 0 : static_cast<int>(it->second.recs.size());
}

int tvo_host_trace_get(int32_t module, int i, tvo_trace_rec *out) {
    ServiceLock g;
    const auto it = rings.find(module);
    if (!out || it == rings.end() || i < 0 || static_cast<size_t>(i) >= it->second.recs.size())
        return -1;
    *out = it->second.recs[static_cast<size_t>(i)];
    return 0;
}

void tvo_host_trace_reset(void) {
    ServiceLock g;
    rings.clear();
}

void tvo_host_trace_set_init_fail(int fail) {
    ServiceLock g;
    init_fail = fail != 0;
}

void tvo_host_trace_set_notify_fail(int32_t rc) {
    ServiceLock g;
    notice_fail = rc;
}

int tvo_host_trace_notify_count(int debug) {
    ServiceLock g;
    return notices[debug ? 1 : 0];
}

int tvo_host_trace_notify_last(int debug, uint32_t *ty, uint32_t *tid) {
    ServiceLock g;
    const Notice &n = last_notice[debug ? 1 : 0];
    if (!n.seen) return -1;
    if (ty) *ty = n.ty;
    if (tid) *tid = n.tid;
    return 0;
}

}  // extern "C"

// The platform trace service stand-in: one ring per module holding its
// newest 4096 records as stored. Text records (identifier 100) are copied up
// to and including their NUL, at most 64 bytes; the resource monitor's
// records (module 222, identifiers 1 to 3) by their fixed sizes, whose
// words are address-sized (56 to 64 bytes on the 32-bit controller). With
// TVO_TRACE_DIR set, every record is also appended to <dir>/<module>.trc.
// Trace configuration notices are counted, with the header words of the last
// one of each kind kept for tests, which can also make them fail.
//
// Storing takes no lock, since the library stores on its hot paths (debug
// messages of a firing, every allocation while tracing): a record takes a
// ticket from its ring's counter, waits for the slot's record of one lap
// before to be complete (only ever when 4096 stores are in flight), writes
// the slot and publishes it by the slot's stamp. Readers wait for the stamp
// of the record they read and check it again after the copy. Rings are made
// under the service's lock and never freed: a reset empties them and takes
// their handles away. At most 64 modules have a ring.
#include "settings.h"
#include "thread_safety.h"

#include <tvo/host_control.h>
#include <tvo/isc.h>
#include <tvo/trace.h>

#include <atomic>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

using ruved::detail::Mutex;
using ruved::detail::MutexLock;

namespace tvo::host {
namespace {

constexpr uint64_t kRingMax = 4096;
constexpr int32_t kTextId = 100;
constexpr size_t kTextMax = 64;
constexpr int32_t kModuleRM = 222;
constexpr int kMaxModules = 64;
// Words of the host's size, so that every slot word is one plain store on
// the 32-bit controller as well.
using Word = uintptr_t;
constexpr size_t kWords = sizeof(tvo_trace_rec::data) / sizeof(Word);

// One record's place. Every field is a relaxed atomic word so that a reader
// copying a slot that a writer of a later lap overwrites is no data race; the
// stamp says which record the slot holds and whether it is complete.
struct Slot {
    std::atomic<uint64_t> stamp;  // 0 never written; 2t + 1 ticket t writing; 2t + 2 ticket t done
    std::atomic<int32_t> id;
    std::atomic<uint32_t> lvl;
    std::atomic<uint32_t> len;
    std::atomic<Word> words[kWords];  // the record's len bytes; the rest is stale
};

constexpr uint64_t done_stamp(uint64_t ticket) { return 2 * ticket + 2; }

// The buffer of one module.
struct Ring {
    int32_t module = 0;              // set before the ring is published, never changed
    std::atomic<int32_t> hndl{-1};   // -1 while dropped by a reset
    std::atomic<uint64_t> next{0};   // tickets handed out
    std::atomic<uint64_t> first{0};  // the oldest ticket kept since the ring was (re)made
    Slot slots[kRingMax] = {};
};

Mutex mu;       // making rings and the controls' state
Mutex file_mu;  // appends to the trace files; held by no code that allocates

// Rings by order of creation; the first ring_count are published.
std::atomic<Ring *> ring_at[kMaxModules];
std::atomic<int> ring_count{0};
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

Ring *find_ring(int32_t module) {
    const int n = ring_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        Ring *r = ring_at[i].load(std::memory_order_relaxed);
        if (r->module == module) return r;
    }
    return nullptr;
}

// The module's ring if it has a live handle.
Ring *live_ring(int32_t module) {
    Ring *r = find_ring(module);
    return r != nullptr && r->hndl.load(std::memory_order_relaxed) != -1 ? r : nullptr;
}

// Empties r: the records stored so far are no longer kept.
void empty_ring(Ring &r) { r.first.store(r.next.load(std::memory_order_relaxed)); }

int32_t take_notice(int kind, const void *msg) {
    MutexLock g(mu);
    ++notices[kind];
    last_notice[kind] = Notice{};
    if (const auto *m = static_cast<const isc_msg_t *>(msg))
        last_notice[kind] = Notice{true, m->ty, m->tid};
    return notice_fail;
}

// The length the service keeps of record id of module: a text record up to
// and including its NUL (at most 64 bytes, the last one made a NUL), the
// resource monitor's records by their fixed sizes (pid, id + 1
// address-sized words, the 44-character name), nothing of any other.
size_t record_len(int32_t module, int32_t id, const void *rec) {
    if (id == kTextId) return strnlen(static_cast<const char *>(rec), kTextMax - 1) + 1;
    if (module == kModuleRM && id >= 1 && id <= 3)
        return 4 + (static_cast<size_t>(id) + 1) * sizeof(void *) + 44;
    return 0;
}

// The bytes of a record of length len taken from the caller: all but a text
// record's last, which the service makes a NUL.
size_t bytes_taken(int32_t id, size_t len) { return id == kTextId ? len - 1 : len; }

// The shift that puts byte j of a word in its place in memory.
constexpr unsigned byte_shift(size_t j) {
    return 8 * static_cast<unsigned>(
                   std::endian::native == std::endian::little ? j : sizeof(Word) - 1 - j);
}

// Writes a record of len bytes into the slot's words: the n bytes of rec,
// then zeros (a text record's NUL among them). Reads nothing of rec past n
// and writes no word past len.
void put_words(Slot &s, const uint8_t *rec, size_t n, size_t len) {
    size_t i = 0, w = 0;
    Word word;
    for (; i + sizeof word <= n; i += sizeof word, ++w) {
        std::memcpy(&word, rec + i, sizeof word);
        s.words[w].store(word, std::memory_order_relaxed);
    }
    if (i >= len) return;
    // The last bytes put together in a register: a copy through memory
    // would stall the load of the whole word.
    word = 0;
    for (size_t j = 0; i + j < n; ++j) word |= Word{rec[i + j]} << byte_shift(j);
    s.words[w].store(word, std::memory_order_relaxed);
}

// Takes a ticket of r and stores the record in its slot.
void store(Ring &r, int32_t id, uint32_t lvl, const void *rec, size_t n) {
    const uint64_t t = r.next.fetch_add(1, std::memory_order_relaxed);
    Slot &s = r.slots[t % kRingMax];
    // The record of one lap before goes first; a ring's first lap finds 0.
    const uint64_t before = t >= kRingMax ? done_stamp(t - kRingMax) : 0;
    while (s.stamp.load(std::memory_order_acquire) != before) sched_yield();
    s.stamp.store(2 * t + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    s.id.store(id, std::memory_order_relaxed);
    s.lvl.store(lvl, std::memory_order_relaxed);
    s.len.store(static_cast<uint32_t>(n), std::memory_order_relaxed);
    put_words(s, static_cast<const uint8_t *>(rec), bytes_taken(id, n), n);
    s.stamp.store(done_stamp(t), std::memory_order_release);
}

// The tickets r keeps: [*from, end).
uint64_t kept(const Ring &r, uint64_t *from) {
    const uint64_t end = r.next.load(std::memory_order_acquire);
    const uint64_t first = r.first.load(std::memory_order_acquire);
    *from = end - first > kRingMax ? end - kRingMax : first;
    return end;
}

// Copies record t of r into out once it is complete; false when a later
// record has taken its slot.
bool read_slot(const Ring &r, uint64_t t, tvo_trace_rec *out) {
    const Slot &s = r.slots[t % kRingMax];
    uint64_t st;
    while ((st = s.stamp.load(std::memory_order_acquire)) < done_stamp(t)) sched_yield();
    if (st != done_stamp(t)) return false;
    out->id = s.id.load(std::memory_order_relaxed);
    out->lvl = s.lvl.load(std::memory_order_relaxed);
    out->len = s.len.load(std::memory_order_relaxed);
    std::memset(out->data, 0, sizeof out->data);
    for (size_t w = 0; w * sizeof(Word) < out->len && w < kWords; ++w) {
        const Word word = s.words[w].load(std::memory_order_relaxed);
        std::memcpy(out->data + sizeof word * w, &word, sizeof word);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return s.stamp.load(std::memory_order_relaxed) == done_stamp(t);
}

// Appends one record to the module's file: big-endian id, level word and
// length, then the bytes. A new file starts with the magic line. Allocates
// nothing, since a record stored while tracing allocations may come from
// inside the allocator.
void append_file(const char *dir, int32_t module, int32_t id, uint32_t lvl, const void *rec,
                 size_t n) {
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof path, "%s/%d.trc", dir, module) >= static_cast<int>(sizeof path))
        return;
    MutexLock g(file_mu);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    uint8_t buf[12 + sizeof(tvo_trace_rec::data)];
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size == 0) {
        static const char magic[] = TVO_TRACE_FILE_MAGIC;
        (void)!::write(fd, magic, sizeof magic - 1);
    }
    put_be32(buf, static_cast<uint32_t>(id));
    put_be32(buf + 4, lvl);
    put_be32(buf + 8, static_cast<uint32_t>(n));
    std::memset(buf + 12, 0, n);
    std::memcpy(buf + 12, rec, bytes_taken(id, n));
    (void)!::write(fd, buf, 12 + n);
    ::close(fd);
}

void drop_rings() REQUIRES(mu) {
    const int n = ring_count.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        Ring &r = *ring_at[i].load(std::memory_order_relaxed);
        r.hndl.store(-1);
        empty_ring(r);
    }
}

}  // namespace

void trace_reset_all() {
    MutexLock g(mu);
    drop_rings();
    init_fail = false;
    notices[0] = notices[1] = 0;
    notice_fail = 0;
    last_notice[0] = last_notice[1] = Notice{};
}

}  // namespace tvo::host

using namespace tvo::host;

extern "C" {

int32_t trace_attach(int32_t module, int32_t, int32_t) {
    const Ring *r = live_ring(module);
    return r != nullptr ? r->hndl.load(std::memory_order_relaxed) : -1;
}

int32_t trace_module_init(int32_t *hndl, int32_t module, int32_t, const char *, const uint32_t *) {
    MutexLock g(mu);
    int32_t h = -1;
    Ring *r = find_ring(module);
    const int n = ring_count.load(std::memory_order_relaxed);
    if (!init_fail && r == nullptr && n < kMaxModules) {
        r = new Ring;
        r->module = module;
        ring_at[n].store(r, std::memory_order_relaxed);
        ring_count.store(n + 1, std::memory_order_release);
    }
    if (!init_fail && r != nullptr) {
        h = r->hndl.load(std::memory_order_relaxed);
        if (h == -1) {
            empty_ring(*r);
            h = next_hndl++;
            r->hndl.store(h);
        }
    }
    if (hndl) *hndl = h;
    return h;
}

int32_t trace_module_store_lvl(int32_t hndl, int32_t module, int32_t id, uint32_t lvl,
                               const void *rec) {
    if (!rec) return -1;
    Ring *r = find_ring(module);
    if (r == nullptr || hndl == -1 || r->hndl.load(std::memory_order_relaxed) != hndl) return -1;
    const size_t n = record_len(module, id, rec);
    store(*r, id, lvl, rec, n);
    if (const char *dir = setting("TVO_TRACE_DIR")) append_file(dir, module, id, lvl, rec, n);
    return 0;
}

int32_t trace_config_notify(const void *msg) { return take_notice(0, msg); }

int32_t trace_debug_notify(const void *msg) { return take_notice(1, msg); }

int tvo_host_trace_count(int32_t module) {
    const Ring *r = live_ring(module);
    if (r == nullptr) return 0;
    uint64_t from;
    return static_cast<int>(kept(*r, &from) - from);
}

int tvo_host_trace_get(int32_t module, int i, tvo_trace_rec *out) {
    const Ring *r = live_ring(module);
    if (!out || r == nullptr || i < 0) return -1;
    uint64_t from;
    const uint64_t end = kept(*r, &from);
    if (static_cast<uint64_t>(i) >= end - from) return -1;
    return read_slot(*r, from + static_cast<uint64_t>(i), out) ? 0 : -1;
}

void tvo_host_trace_reset(void) {
    MutexLock g(mu);
    drop_rings();
}

void tvo_host_trace_set_init_fail(int fail) {
    MutexLock g(mu);
    init_fail = fail != 0;
}

void tvo_host_trace_set_notify_fail(int32_t rc) {
    MutexLock g(mu);
    notice_fail = rc;
}

int tvo_host_trace_notify_count(int debug) {
    MutexLock g(mu);
    return notices[debug ? 1 : 0];
}

int tvo_host_trace_notify_last(int debug, uint32_t *ty, uint32_t *tid) {
    MutexLock g(mu);
    const Notice &n = last_notice[debug ? 1 : 0];
    if (!n.seen) return -1;
    if (ty) *ty = n.ty;
    if (tid) *tid = n.tid;
    return 0;
}

}  // extern "C"

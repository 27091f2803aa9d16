// Trace file records from a byte buffer: see trace_file.h. Allocation
// records (ruved/tp_client.h) come in either word width: a controller's
// file holds 4-byte words, a 64-bit host's 8-byte ones; the length tells.
#include "trace_file.h"

#include "be_words.h"
#include "terminal_text.h"

#include <ruved/tp_client.h>
#include <tvo/host_control.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace tracedump {
namespace {

// Splits a byte buffer into trace records and renders each one as a text line or a JSON object.
// parse_record reads one big-endian header and reports the bytes used, so a caller can step to the
// next record. record_text and record_json then try the same three forms in order: allocation
// record, text message, hex dump. Parsed records and the names taken from them point into the
// caller's buffer, which must outlive them.
constexpr char kMagic[] = TVO_TRACE_FILE_MAGIC;

// A fixed-size field up to its first NUL.
std::string_view field(const uint8_t *p, size_t n) {
    if (n == 0) return {};
    // A field filled to its last byte has no NUL, so the search is bounded by n and the whole
    // field is then returned.
    const void *nul = std::memchr(p, 0, n);
    return {reinterpret_cast<const char *>(p),
            nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - p) : n};
}

std::string hex(const uint8_t *p, size_t n) {
    std::string o;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        o += b;
    }
    return o;
}

std::string hexword(uint64_t v) {
    // The longest result is "0x", 16 digits and the NUL, 19 bytes.
    char b[24];
    std::snprintf(b, sizeof b, "0x%" PRIx64, v);
    return b;
}

// One allocation-tracing record, decoded.
struct AllocRec {
    const char *call;
    int32_t pid;
    bool has_oldptr, has_size;
    uint64_t oldptr, ptr, size, caller;
    std::string_view name;  // at most the 44 bytes of the field
};

// Decodes a record of module 222; false when its id is not an allocation
// record's or its length fits neither word width.
bool decode_alloc(const Record &rec, AllocRec &r) {
    // Indexed directly by record id, so the order must match the RAS_MTRACE ids; the range test
    // below keeps id inside the table.
    static const char *const calls[] = {nullptr, "free", "malloc", "realloc"};
    const int32_t id = rec.id;
    if (id < RAS_MTRACE_FREE || id > RAS_MTRACE_REALLOC) return false;
    uint32_t word = 0;
    for (const uint32_t w : {4u, 8u})
        if (rec.len == static_cast<uint32_t>(RAS_MTRACE_RECSIZE(id, static_cast<int32_t>(w))))
            word = w;
    if (word == 0) return false;
    const uint8_t *p = rec.data;
    // Reads one big-endian word of the detected width and advances p, so the calls below must stay
    // in the record's field order. With 4-byte words a realloc record has its words at offsets 4,
    // 8, 12 and 16 and its name at 20.
    auto next = [&p, word] {
        uint64_t v = 0;
        for (uint32_t i = 0; i < word; ++i) v = v << 8 | p[i];
        p += word;
        return v;
    };
    r.call = calls[id];
    r.pid = static_cast<int32_t>(tools::get_be32(p));
    p += 4;
    r.has_oldptr = id == RAS_MTRACE_REALLOC;
    r.has_size = id != RAS_MTRACE_FREE;
    r.oldptr = r.has_oldptr ? next() : 0;
    r.ptr = next();
    r.size = r.has_size ? next() : 0;
    r.caller = next();
    r.name = field(p, RAS_MTRACE_FNAME_LEN);
    return true;
}

bool alloc_of(long module, const Record &r, AllocRec &a) {
    return module == RAS_MTRACE_MODULE && decode_alloc(r, a);
}

}  // namespace

size_t magic_size() { return sizeof kMagic - 1; }

bool has_magic(const uint8_t *buf, size_t n) {
    return n >= magic_size() && std::memcmp(buf, kMagic, magic_size()) == 0;
}

Parse parse_record(const uint8_t *buf, size_t n, Record *r, size_t *used) {
    if (n < kHeaderSize) return Parse::kNeedMore;
    const uint32_t len = tools::get_be32(buf + 8);
    // Tested before the wait for the body; otherwise a corrupt length would ask for more input
    // instead of being reported as damage.
    if (len > kMaxRecord) return Parse::kDamaged;
    if (n < kHeaderSize + len) return Parse::kNeedMore;
    // The outputs are written only from here on, so *r and *used keep their old values unless
    // kRecord is returned.
    r->id = static_cast<int32_t>(tools::get_be32(buf));
    r->level = tools::get_be32(buf + 4);
    r->data = buf + kHeaderSize;
    r->len = len;
    *used = kHeaderSize + len;
    return Parse::kRecord;
}

std::string record_text(long module, const Record &r) {
    char head[96];
    AllocRec a;
    if (alloc_of(module, r, a)) {
        std::snprintf(head, sizeof head, "%ld id=%d lvl=0x%x ", module, r.id, r.level);
        std::string o = head + std::string(a.call) + " pid=" + std::to_string(a.pid);
        if (a.has_oldptr) o += " oldptr=" + hexword(a.oldptr);
        o += " ptr=" + hexword(a.ptr);
        if (a.has_size) o += " size=" + std::to_string(a.size);
        return o + " caller=" + hexword(a.caller) + " name=" + tools::terminal_text(a.name);
    }
    if (r.id == kTextId) {
        // Messages usually end in a newline of their own.
        std::string_view t = field(r.data, r.len);
        if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
        // The level word packs the switch in bits 8 to 15 and the level in bits 0 to 7: 0x0305
        // prints as sw=3 lvl=5.
        std::snprintf(head, sizeof head, "%ld id=%d sw=%u lvl=%u ", module, r.id,
                      r.level >> 8 & 0xff, r.level & 0xff);
        return head + tools::terminal_text(t);
    }
    std::snprintf(head, sizeof head, "%ld id=%d lvl=0x%x len=%u ", module, r.id, r.level, r.len);
    return head + hex(r.data, r.len);
}

void record_json(tools::JsonWriter &w, long module, const Record &r) {
    w.begin_object()
        .field("module", module)
        .field("id", r.id)
        .field("switch", r.level >> 8 & 0xff)
        .field("level", r.level & 0xff)
        .field("len", r.len);
    AllocRec a;
    if (alloc_of(module, r, a)) {
        w.field("call", a.call).field("pid", a.pid);
        if (a.has_oldptr) w.field("oldptr", hexword(a.oldptr));
        w.field("ptr", hexword(a.ptr));
        if (a.has_size) w.field("size", a.size);
        w.field("caller", hexword(a.caller)).field("name", a.name);
    } else if (r.id == kTextId) {
        // Unlike record_text, this passes the message on with its trailing newline and without
        // terminal_text.
        w.field("text", field(r.data, r.len));
    } else {
        w.field("hex", hex(r.data, r.len));
    }
    w.end_object();
}

}  // namespace tracedump

// Assembling OD streams into files: see odstream.h. Every stream's state
// changes inside feed, restart and cut_idle, each under the lock, and a
// Tally around each change keeps the totals true (a DID end that comes
// twice makes a complete stream bad, and it is counted once, as bad).
#include "odstream.h"

#include "be_words.h"

#include <ruved/rasod.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace odstream {
namespace {

using Clock = std::chrono::steady_clock;

uint32_t word(const uint8_t *hdr, size_t off) { return tools::get_be32(hdr + off); }

// A fixed-size text field up to its first NUL.
std::string field(const uint8_t *p, size_t n) {
    // A text that fills all n bytes has no NUL, so the search stops at n and the whole field is
    // taken.
    const void *nul = std::memchr(p, 0, n);
    return {reinterpret_cast<const char *>(p),
            nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - p) : n};
}

// No '/' survives, so the result is a single path component, and ".." becomes "_.". The mapping is
// not one to one: "a/b" and "a_b" both give "a_b", which is why begin records who owns each stem.
std::string file_safe(const std::string &name) {
    std::string s = name.empty() ? "_" : name;
    for (char &c : s) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!keep) c = '_';
    }
    if (s[0] == '.') s[0] = '_';
    return s;
}

}  // namespace

Producer producer_of(const uint8_t *hdr) {
    const uint8_t *id = hdr + offsetof(rasod_dhdr, id);
    Producer p;
    p.cls = field(id + offsetof(rasod_ident, class_), 16);
    p.unit = field(id + offsetof(rasod_ident, unit), 16);
    // The word is read unsigned and then made signed: 0xFFFFFFFF becomes -1.
    p.num = static_cast<int32_t>(tools::get_be32(id + offsetof(rasod_ident, num)));
    p.instance = field(id + offsetof(rasod_ident, instance), 16);
    return p;
}

// A non-null z has been through a successful inflateInit, as data resets it otherwise. The
// unique_ptr frees only the struct; inflateEnd has to release what zlib allocated behind it.
Stream::~Stream() {
    if (file != nullptr) std::fclose(file);
    if (z) inflateEnd(z.get());
}

// Keeps the collector's counts of complete and bad streams true across one
// change to a stream.
class Tally {
public:
    // Takes the state before the change; the destructor compares it with the state after. cut has
    // a Tally of its own, so calling it inside another Tally on the same stream would count one
    // change twice.
    Tally(Collector::Totals &t, const Stream &s)
        : t_(t), s_(s), complete_(s.complete()), bad_(!s.error.empty()) {}
    ~Tally() {
        // The differences are unsigned on purpose: going from complete to not complete gives 0 -
        // 1, which wraps, and adding it wraps back to one less.
        t_.complete += static_cast<size_t>(s_.complete()) - static_cast<size_t>(complete_);
        t_.bad += static_cast<size_t>(!s_.error.empty()) - static_cast<size_t>(bad_);
    }

private:
    Collector::Totals &t_;
    const Stream &s_;
    const bool complete_, bad_;
};

Collector::Collector(std::string dir, std::string suffix, Limits limits)
    : dir_(std::move(dir)), suffix_(std::move(suffix)), limits_(limits) {
    totals_.last = Clock::now();
}

Collector::~Collector() {
    streams_.clear();
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

// The first call settles the outcome for good: later ones return the same descriptor, or -1 with
// dir_error_ set, and the error is queued just once. Files are then made relative to this
// descriptor, so renaming or replacing the folder's path later does not redirect them.
int Collector::folder() {
    if (dir_fd_ >= 0 || !dir_error_.empty()) return dir_fd_;
    if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
        dir_error_ = "cannot create the output folder " + dir_ + ": " + std::strerror(errno);
    } else if ((dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) <
               0) {
        // Saved first, because lstat may overwrite errno before the message is built.
        const int e = errno;
        struct stat st;
        const bool link = ::lstat(dir_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        dir_error_ = "cannot use the output folder " + dir_ + ": " +
                     (link ? "it is a symbolic link" : std::strerror(e));
    }
    if (!dir_error_.empty()) errors_.push_back(dir_error_);
    return dir_fd_;
}

Collector::Held *Collector::held_of(const Producer &p) {
    auto it = held_.find(p);
    if (it != held_.end()) return &it->second;
    // The bound stops new producers only; one already held was returned above and goes on being
    // collected.
    if (held_.size() >= limits_.producers) {
        if (!over_producers_)
            errors_.push_back("more than " + std::to_string(limits_.producers) +
                              " producers at once: the others are not collected");
        over_producers_ = true;
        return nullptr;
    }
    // Map nodes do not move, so the pointer stays good while other producers come and go, until
    // forget erases this entry.
    return &held_[p];
}

Stream *Collector::stream_of(const Key &k, Held &h) {
    auto it = streams_.find(k);
    if (it != streams_.end()) return it->second.get();
    // Streams set aside by restart still count here; forget is what lowers dids.
    if (h.dids >= limits_.dids) {
        if (!h.over_dids)
            errors_.push_back(k.producer.name() + ": more than " + std::to_string(limits_.dids) +
                              " data ids: the others are not collected");
        h.over_dids = true;
        return nullptr;
    }
    auto s = std::make_unique<Stream>();
    s->producer = k.producer;
    s->mid = k.mid;
    s->did = k.did;
    char name[64];
    // The data id is in hex: mid 3 and did 31 give ".m3.d1f.".
    std::snprintf(name, sizeof name, ".m%u.d%x.", k.mid, k.did);
    s->path = dir_ + "/" + file_safe(k.producer.name()) + name + suffix_;
    ++h.dids;
    ++totals_.streams;
    return streams_.emplace(k, std::move(s)).first->second.get();
}

// Drops what the collector counts of s; the caller then drops s itself.
void Collector::forget(Stream &s) {
    {
        // With error and begun cleared the stream is neither complete nor bad, so the Tally takes
        // off whatever it had counted for. The open counts need no change, since forget_finished
        // passes only streams that are over.
        Tally t(totals_, s);
        s.error.clear();
        s.begun = false;
    }
    const auto h = held_.find(s.producer);
    // With its last stream the producer's whole entry goes, so its byte count, sequence numbers
    // and bounds start afresh if it returns. The stem is released only by its owner; a producer
    // refused for a clash must not free the other's name.
    if (h != held_.end() && --h->second.dids == 0) {
        const auto n = names_.find(file_safe(s.producer.name()));
        if (n != names_.end() && n->second == s.producer) names_.erase(n);
        held_.erase(h);
    }
    --totals_.streams;
}

// Only the first reason is kept. A failed stream stays open and keeps its place in the open counts
// until its end or a cut.
void Collector::fail(Stream &s, const std::string &why) {
    if (s.error.empty()) s.error = why;
}

void Collector::fail_output(Stream &s, const std::string &why) {
    // Tested before fail fills in error, so the flag is set only when the output fault is the
    // first one.
    if (s.error.empty()) s.output_fault = true;
    fail(s, why);
}

void Collector::close_file(Stream &s) {
    if (s.file == nullptr) return;
    // fclose flushes what stdio still buffers, so a full disk may show up only here. The pointer
    // is cleared even on failure, because the FILE is gone either way.
    if (std::fclose(s.file) != 0)
        fail_output(s, "cannot write " + s.path + ": " + std::strerror(errno));
    s.file = nullptr;
}

void Collector::begin(Stream &s, Held &h) {
    if (h.open >= limits_.open) {
        if (!h.over_open)
            errors_.push_back(s.producer.name() + ": more than " + std::to_string(limits_.open) +
                              " data ids open at once");
        h.over_open = true;
        return fail(s, "more than " + std::to_string(limits_.open) +
                           " data ids of its producer open at once");
    }
    // Counted as open before the file is tried: a stream whose file is refused still gets its DID
    // end, which lowers these counts. One refused above for too many open never sets begun and is
    // never counted.
    s.begun = true;
    ++h.open;
    ++totals_.open;
    if (s.file != nullptr) return;
    // One file name stem per producer: a second producer whose name makes
    // the same stem is refused rather than mixed into the first one's files.
    const std::string stem = file_safe(s.producer.name());
    // emplace leaves an existing owner in place and returns it. Two producers that differ only in
    // num have the same stem, and the comparison of all the fields tells them apart.
    const auto owner = names_.emplace(stem, s.producer).first;
    if (owner->second != s.producer)
        return fail_output(s, "not written: its file name " + s.path + " is taken by producer " +
                                  owner->second.name() + " (class " + owner->second.cls +
                                  ", unit " + owner->second.unit + ", num " +
                                  std::to_string(owner->second.num) + ")");
    const int dir = folder();
    if (dir < 0) return fail_output(s, dir_error_);
    const std::string name = s.path.substr(dir_.size() + 1);
    // Whatever has the name (an earlier dump's file, a planted link) is
    // replaced, never written through; a folder of that name stays.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
        return fail_output(s, "cannot create " + s.path + ": " + std::strerror(errno));
    // O_EXCL makes the open fail if something took the name again after the unlink, instead of
    // writing into it.
    const int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 || (s.file = ::fdopen(fd, "wb")) == nullptr) {
        const int e = errno;
        // When fdopen fails the descriptor still belongs to this function; errno was saved because
        // close may change it.
        if (fd >= 0) ::close(fd);
        return fail_output(s, "cannot create " + s.path + ": " + std::strerror(e));
    }
}

bool Collector::write(Stream &s, Held &h, const uint8_t *d, size_t n) {
    // A piece that would pass the bound is refused whole: with 100 bytes left, 101 write nothing.
    // It is not added to h.bytes either. On false the stream has its error and its file is closed,
    // so the caller must stop.
    if (h.bytes + n > limits_.bytes) {
        if (!h.over_bytes)
            errors_.push_back(s.producer.name() + ": more than " + std::to_string(limits_.bytes) +
                              " bytes: the rest is not written");
        h.over_bytes = true;
        fail(s, "more than " + std::to_string(limits_.bytes) + " bytes from its producer");
        close_file(s);
        return false;
    }
    if (n != 0 && std::fwrite(d, 1, n, s.file) != n) {
        fail_output(s, "cannot write " + s.path + ": " + std::strerror(errno));
        close_file(s);
        return false;
    }
    h.bytes += n;
    s.bytes += n;
    return true;
}

void Collector::data(Stream &s, Held &h, const uint8_t *d, uint32_t dsz, uint32_t zdsz,
                     uint32_t flags) {
    const bool z = (flags & RASOD_DSEQ_Z) != 0;
    // feed has already counted this block, so blocks is 1 for the first, which sets the kind for
    // the rest.
    if (s.blocks > 1 && z != s.compressed) return fail(s, "plain and compressed blocks mixed");
    s.compressed = z;
    if (!s.error.empty() || s.file == nullptr) return;  // nothing more is written
    if (!z) {
        if (dsz != zdsz) return fail(s, "plain block whose sizes differ");
        write(s, h, d, dsz);
        return;
    }
    if ((flags & RASOD_DSEQ_FIRST) != 0) {
        if (s.z) return fail(s, "a second first block");
        s.z = std::make_unique<z_stream>();
        // Zeroed fields tell zlib to use its own allocator and that no input is there yet.
        std::memset(s.z.get(), 0, sizeof(z_stream));
        if (inflateInit(s.z.get()) != Z_OK) {
            s.z.reset();
            return fail(s, "zlib cannot start");
        }
    }
    if (!s.z) return fail(s, "compressed block before the first block");
    if (s.finished) return fail(s, "block after the last block");
    s.z->next_in = const_cast<Bytef *>(d);
    s.z->avail_in = dsz;
    // However far a block expands, it passes through this buffer in pieces, each checked against
    // the byte bound by write.
    uint8_t out[65536];
    int rc = Z_OK;
    // A last block goes on after its input is used up, to drain output zlib still holds. For other
    // blocks that output comes with the next one.
    while (rc == Z_OK && (s.z->avail_in > 0 || (flags & RASOD_DSEQ_LAST) != 0)) {
        s.z->next_out = out;
        s.z->avail_out = sizeof out;
        rc = inflate(s.z.get(), Z_NO_FLUSH);
        if (!write(s, h, out, sizeof out - s.z->avail_out)) return;
        // Without input this means only that zlib can go no further, not that the data is bad.
        // Made Z_OK, it reaches the check below, which reports a last block that ends no stream.
        if (rc == Z_BUF_ERROR && s.z->avail_in == 0) {
            rc = Z_OK;
            break;
        }
    }
    if (rc == Z_STREAM_END) {
        s.finished = true;
        if (s.z->avail_in != 0) return fail(s, "bytes after the end of the zlib stream");
    } else if (rc != Z_OK) {
        return fail(s, std::string("zlib: ") + (s.z->msg != nullptr ? s.z->msg : "bad data"));
    }
    if ((flags & RASOD_DSEQ_LAST) != 0 && !s.finished)
        return fail(s, "last block ends no zlib stream");
}

// feed calls this only for an open stream, so the counts cannot drop below zero. A stream without
// any data block ends complete, with an empty file.
void Collector::end(Stream &s, Held &h) {
    s.ended = true;
    --h.open;
    --totals_.open;
    close_file(s);
    if (s.compressed && !s.finished) fail(s, "DID end before the zlib stream ended");
}

// The caller must have checked that the stream is open. begun stays true, so a later begin for the
// same key is refused until the stream is forgotten or set aside.
void Collector::cut(Stream &s, Held &h, const std::string &why) {
    Tally t(totals_, s);
    fail(s, why);
    s.cut = true;
    --h.open;
    --totals_.open;
    close_file(s);
}

void Collector::feed(const uint8_t *hdr, size_t len) {
    ruved::detail::MutexLock g(mu_);
    ++totals_.messages;
    totals_.last = Clock::now();
    if (len < sizeof(rasod_dhdr) || hdr[0] != 1 || hdr[1] != 0x12) return;  // not a data header
    const Producer producer = producer_of(hdr);
    Held *h = held_of(producer);
    if (h == nullptr) return;
    const uint32_t mid = tools::get_be16(hdr + offsetof(rasod_dhdr, mid));
    const uint32_t did = word(hdr, offsetof(rasod_dhdr, did));
    const uint32_t dseq = word(hdr, offsetof(rasod_dhdr, dseq));
    const uint32_t dsz = word(hdr, offsetof(rasod_dhdr, dsz));
    const uint32_t dsz4 = word(hdr, offsetof(rasod_dhdr, dsz4));
    const uint8_t att = hdr[offsetof(rasod_dhdr, att)];
    const auto last = h->last_seq.find(mid);
    // The counter is the low 16 bits, kept per module and not per data id. The mask drops the flag
    // bits above it and handles the wrap: 0xFFFF to 0 is a step of 1, while 5 to 7 is 2, a gap. A
    // module's first message has nothing to be compared with.
    const bool gap = last != h->last_seq.end() && ((dseq - last->second) & 0xFFFF) != 1;
    // Stored before meta records return, as they use up sequence numbers too.
    h->last_seq[mid] = dseq;
    if (att == RASOD_ATT_META_BEGIN || att == RASOD_ATT_META_END) return;
    Stream *sp = stream_of({producer, mid, did}, *h);
    if (sp == nullptr) return;
    Stream &s = *sp;
    // Declared after the lock, so it is destroyed first and updates the totals while the lock is
    // still held; it covers every return below.
    Tally t(totals_, s);
    s.last = totals_.last;
    // No return here: the begin or end must still be acted on to keep the open counts right.
    if (gap) fail(s, "a message is missing before sequence " + std::to_string(dseq & 0xFFFF));
    // Keeps data's reads inside the message: with the 92-byte header, dsz 5 and dsz4 8 need len
    // 100. The sum is done in 64 bits so that a huge dsz4 cannot wrap.
    if (len != sizeof(rasod_dhdr) + uint64_t{dsz4} || dsz4 < dsz) return fail(s, "sizes disagree");
    switch (att) {
        case RASOD_ATT_DID_BEGIN:
            if (s.begun) return fail(s, "DID begin twice");
            return begin(s, *h);
        case RASOD_ATT_DATA:
            ++s.blocks;
            // Counted before the open check, so refused data still shows in the wire totals.
            s.wire_bytes += dsz;
            totals_.bytes += dsz;
            if (!s.open()) return fail(s, "data outside its DID begin and end");
            return data(s, *h, hdr + sizeof(rasod_dhdr), dsz, word(hdr, offsetof(rasod_dhdr, zdsz)),
                        dseq >> 16 & 0x7);
        case RASOD_ATT_DID_END:
            if (!s.open()) return fail(s, s.ended ? "DID end twice" : "DID end without its begin");
            return end(s, *h);
        default:
            return fail(s, "unknown att " + std::to_string(att));
    }
}

void Collector::restart(const Producer &producer) {
    ruved::detail::MutexLock g(mu_);
    const auto h = held_.find(producer);
    if (h == held_.end()) return;
    // Keys sort by producer first, so {producer, 0, 0} is at or before its first stream and all of
    // them follow in one run.
    for (auto it = streams_.lower_bound({producer, 0, 0});
         it != streams_.end() && it->first.producer == producer;) {
        // Has to come before the move, which leaves it->second null.
        if (it->second->open()) cut(*it->second, h->second, "cut short: a new stream began");
        aside_.push_back(std::move(it->second));
        it = streams_.erase(it);
    }
}

void Collector::cut_idle(Clock::duration idle) {
    ruved::detail::MutexLock g(mu_);
    const auto now = Clock::now();
    for (auto &kv : streams_) {
        Stream &s = *kv.second;
        // The clock is steady, so setting the system time cuts nothing.
        if (s.open() && now - s.last >= idle)
            cut(s, held_[s.producer],
                "cut short: nothing came for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) +
                    " s");
    }
}

Collector::Totals Collector::totals() {
    ruved::detail::MutexLock g(mu_);
    Totals t = totals_;
    // Filled in only on the copy; totals_ itself does not keep this number.
    t.producers = held_.size();
    return t;
}

std::vector<std::string> Collector::take_errors() {
    ruved::detail::MutexLock g(mu_);
    std::vector<std::string> e;
    // The swap empties the queue, but the over_ flags stay set, so a bound already reported is not
    // queued again.
    e.swap(errors_);
    return e;
}

}  // namespace odstream

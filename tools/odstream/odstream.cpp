// Assembling OD streams into files: see odstream.h.
#include "odstream.h"

#include <arpa/inet.h>

#include <cstring>

namespace odstream {
namespace {

std::string field(const char *p, size_t n) { return std::string(p, strnlen(p, n)); }

std::string file_safe(std::string s) {
    for (char &c : s)
        if (c == ':' || c == '/' || c == ' ') c = '_';
    return s.empty() ? "_" : s;
}

}  // namespace

Stream::~Stream() {
    if (file != nullptr) std::fclose(file);
    if (z) inflateEnd(z.get());
}

std::string producer_of(const rasod_dhdr *hdr) {
    return field(hdr->id.class_, 16) + field(hdr->id.unit, 16) + ":" + field(hdr->id.instance, 16);
}

Collector::Collector(std::string dir, std::string suffix)
    : dir_(std::move(dir)), suffix_(std::move(suffix)) {}

Stream &Collector::stream_of(const std::string &producer, uint32_t mid, uint32_t did) {
    const std::string key = producer + "\x1f" + std::to_string(mid) + "\x1f" + std::to_string(did);
    std::unique_ptr<Stream> &s = streams_[key];
    if (!s) {
        s = std::make_unique<Stream>();
        s->producer = producer;
        s->mid = mid;
        s->did = did;
        char name[64];
        std::snprintf(name, sizeof name, ".m%u.d%x.", mid, did);
        s->path = dir_ + "/" + file_safe(producer) + name + suffix_;
        ++totals_.streams;
    }
    return *s;
}

void Collector::fail(Stream &s, const std::string &why) {
    if (s.error.empty()) {
        s.error = why;
        ++totals_.bad;
    }
}

void Collector::restart(const std::string &producer) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &kv : streams_) {
        Stream &s = *kv.second;
        if (s.producer == producer && s.begun && !s.ended) fail(s, "cut short: a new stream began");
    }
    for (auto it = streams_.begin(); it != streams_.end();) {
        if (it->second->producer == producer) {
            if (it->second->complete()) --totals_.complete;
            if (!it->second->error.empty()) --totals_.bad;
            it = streams_.erase(it);
            --totals_.streams;
        } else {
            ++it;
        }
    }
}

void Collector::data(Stream &s, const uint8_t *d, uint32_t dsz, uint32_t zdsz, uint32_t flags) {
    const bool z = (flags & RASOD_DSEQ_Z) != 0;
    if (s.blocks > 1 && z != s.compressed) return fail(s, "plain and compressed blocks mixed");
    s.compressed = z;
    if (!z) {
        if (dsz != zdsz) return fail(s, "plain block whose sizes differ");
        if (std::fwrite(d, 1, dsz, s.file) != dsz) return fail(s, "cannot write " + s.path);
        s.bytes += dsz;
        return;
    }
    if ((flags & RASOD_DSEQ_FIRST) != 0) {
        if (s.z) return fail(s, "a second first block");
        s.z = std::make_unique<z_stream>();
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
    uint8_t out[65536];
    int rc = Z_OK;
    while (rc == Z_OK && (s.z->avail_in > 0 || (flags & RASOD_DSEQ_LAST) != 0)) {
        s.z->next_out = out;
        s.z->avail_out = sizeof out;
        rc = inflate(s.z.get(), Z_NO_FLUSH);
        const size_t n = sizeof out - s.z->avail_out;
        if (n != 0 && std::fwrite(out, 1, n, s.file) != n) return fail(s, "cannot write " + s.path);
        s.bytes += n;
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

void Collector::feed(const rasod_dhdr *hdr, uint32_t len) {
    std::lock_guard<std::mutex> g(mu_);
    ++totals_.messages;
    const std::string producer = producer_of(hdr);
    const uint32_t mid = ntohs(hdr->mid), did = ntohl(hdr->did);
    const uint32_t dseq = ntohl(hdr->dseq), dsz = ntohl(hdr->dsz);
    const std::string seq_key = producer + "\x1f" + std::to_string(mid);
    const auto last = last_seq_.find(seq_key);
    const bool gap = last != last_seq_.end() && ((dseq - last->second) & 0xFFFF) != 1;
    last_seq_[seq_key] = dseq;
    if (hdr->att == RASOD_ATT_META_BEGIN || hdr->att == RASOD_ATT_META_END) return;
    Stream &s = stream_of(producer, mid, did);
    if (gap) fail(s, "a message is missing before sequence " + std::to_string(dseq & 0xFFFF));
    if (len != sizeof(rasod_dhdr) + ntohl(hdr->dsz4) || ntohl(hdr->dsz4) < dsz)
        return fail(s, "sizes disagree");
    const auto *d = reinterpret_cast<const uint8_t *>(hdr) + sizeof(rasod_dhdr);
    switch (hdr->att) {
        case RASOD_ATT_DID_BEGIN:
            if (s.begun && !s.ended) return fail(s, "DID begin twice");
            s.begun = true;
            s.ended = false;
            if (s.file == nullptr) s.file = std::fopen(s.path.c_str(), "wb");
            if (s.file == nullptr) return fail(s, "cannot create " + s.path);
            return;
        case RASOD_ATT_DATA:
            ++s.blocks;
            s.wire_bytes += dsz;
            totals_.bytes += dsz;
            if (!s.begun || s.ended) return fail(s, "data outside its DID begin and end");
            return data(s, d, dsz, ntohl(hdr->zdsz), dseq >> 16 & 0x7);
        case RASOD_ATT_DID_END:
            if (!s.begun || s.ended) return fail(s, "DID end without its begin");
            s.ended = true;
            if (s.file != nullptr) {
                std::fclose(s.file);
                s.file = nullptr;
            }
            if (s.compressed && !s.finished) fail(s, "DID end before the zlib stream ended");
            if (s.complete()) ++totals_.complete;
            return;
        default:
            return fail(s, "unknown att " + std::to_string(hdr->att));
    }
}

Collector::Totals Collector::totals() {
    std::lock_guard<std::mutex> g(mu_);
    return totals_;
}

}  // namespace odstream

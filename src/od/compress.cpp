// Sending a data id's bytes: compressed into 28672-byte windows of one of
// two static message buffers (on-demand data, real-time trace), or plainly
// from a block buffer allocated per call. The compression level is the
// process-wide rasod_zl that the last dump request set.
//
// Where libdeflate is built in, a call's whole zlib stream is made in one go
// by libdeflate (some twice as fast as zlib at the same level, the same
// format): straight into the window when it fits one, else into a buffer of
// at most half the data (up to 64 MiB), which the windows then carry in
// turn, each one's share of the uncompressed bytes counted in proportion to
// its share of the stream. When the stream does not fit that buffer, or no
// buffer or compressor can be had, nothing has been sent and zlib streams
// the data window by window as before.
//
// The buffers are meant for the serving thread only; should two threads
// compress into the same buffer at once, the second does not wait (waiting
// would hold the buffer across another thread's bus round trips): its
// compression stage fails before touching the buffer and its caller sends
// plainly instead.
#include "od/od.h"

#include "platform/debug.h"
#include "platform/thread_safety.h"
#include "platform/atomics.h"

#include <zlib.h>
#if RUVED_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cstring>

namespace ruved::detail {
namespace {

int32_t rasod_zl = -1;

struct ZBuf {
    Mutex lock;  // taken with try_lock for one whole rasod_def
    alignas(4) uint8_t msg[kOdMaxMsg] GUARDED_BY(lock);
#if RUVED_HAVE_LIBDEFLATE
    libdeflate_compressor *whole GUARDED_BY(lock) = nullptr;  // at whole_level, made once
    int whole_level GUARDED_BY(lock) = -1;
#endif
};
ZBuf od_zbuf;  // every OD handle
ZBuf rt_zbuf;  // real-time trace

// The deflate loop of rasod_def into msg (the locked buffer); *sent counts
// the blocks sent.
int32_t deflate_blocks(rasod_app *app, const rasod_od *od, uint8_t *msg, uint32_t *sent) {
    z_stream zs{};
    const int32_t zl = zl_get();
    int rc = deflateInit_(&zs, zl, "1.2.11", static_cast<int>(sizeof(z_stream)));
    if (rc != Z_OK) {
        TP_DBG(7, "ODZ error deflateInit rc=%d zl=%xh", rc, static_cast<uint32_t>(zl));
        return -1;
    }
    zs.next_in = static_cast<Bytef *>(const_cast<void *>(od->data));
    zs.avail_in = static_cast<uInt>(od->dsize);
    uint32_t total = 0;
    for (bool first = true;; first = false) {
        zs.next_out = msg + kOdHsz;
        zs.avail_out = kOdMaxData;
        const uInt in_before = zs.avail_in;
        rc = deflate(&zs, Z_FINISH);
        if (rc < 0) {
            TP_DBG(7, "ZRC Fail rc=%d a_in=%lxh a_out=%lxh\n", rc,
                   static_cast<unsigned long>(zs.avail_in),
                   static_cast<unsigned long>(zs.avail_out));
            deflateEnd(&zs);
            return rc;
        }
        const uint32_t produced = kOdMaxData - zs.avail_out;
        const uint32_t consumed = in_before - zs.avail_in;
        const bool last = zs.avail_out != 0;
        const uint32_t flags =
            RASOD_DSEQ_Z | (first ? RASOD_DSEQ_FIRST : 0u) | (last ? RASOD_DSEQ_LAST : 0u);
        RASOD_DHDR(msg + kMsgHdrSize, app, od->did, produced, RASOD_ATT_DATA, flags, consumed);
        if (od_send(app, msg, produced) != 0) {
            TP_DBG(5, "ZRC isc error rc=%d\n", -1);
            deflateEnd(&zs);
            return -1;
        }
        ++*sent;
        total += produced;
        if (last) break;
    }
    deflateEnd(&zs);
    TP_DBG(5, "ODZ-E mid=%d did=%xh tdsz=%xh tzdsz=%xh", app->reg.mid, od->did,
           static_cast<uint32_t>(od->dsize), total);
    return 0;
}

#if RUVED_HAVE_LIBDEFLATE

constexpr int32_t kNotSent = 1;  // whole_stream sent nothing: stream with zlib
constexpr size_t kWholeMax = size_t{64} << 20;

// The compressor of zb for zlib level zl (-1: zlib's default, 6), or null
// for a level zlib refuses or when none can be made.
libdeflate_compressor *compressor(ZBuf &zb, int32_t zl) REQUIRES(zb.lock) {
    if (zl < -1 || zl > 9) return nullptr;
    const int level = zl == -1 ? 6 : zl;
    if (zb.whole != nullptr && zb.whole_level == level) return zb.whole;
    libdeflate_free_compressor(zb.whole);
    zb.whole = libdeflate_alloc_compressor(level);
    zb.whole_level = level;
    return zb.whole;
}

// The whole zlib stream of od by libdeflate, sent in windows of zb.msg; 0
// when all went, -1 when a send failed, kNotSent when nothing was sent (no
// compressor, no buffer, or a stream larger than the buffer).
int32_t whole_stream(rasod_app *app, const rasod_od *od, ZBuf &zb, uint32_t *sent)
    REQUIRES(zb.lock) {
    libdeflate_compressor *c = compressor(zb, zl_get());
    if (c == nullptr) return kNotSent;
    const auto dsize = static_cast<size_t>(od->dsize);
    uint8_t *window = zb.msg + kOdHsz;
    uint8_t *stream = window;
    size_t room = kOdMaxData;
    if (libdeflate_zlib_compress_bound(c, dsize) > kOdMaxData) {
        room = std::min(libdeflate_zlib_compress_bound(c, dsize), dsize / 2 + 65536);
        if (room > kWholeMax || (stream = static_cast<uint8_t *>(OD_MALLOC(room))) == nullptr)
            return kNotSent;
    }
    const size_t total = libdeflate_zlib_compress(c, od->data, dsize, stream, room);
    int32_t rc = total != 0 ? 0 : kNotSent;
    for (size_t off = 0; rc == 0 && off < total;) {
        const auto chunk = static_cast<uint32_t>(std::min<size_t>(total - off, kOdMaxData));
        if (stream != window) std::memcpy(window, stream + off, chunk);
        // This window's share of the data, by its share of the stream; the
        // shares add up to dsize.
        const auto share = [&](size_t at) {
            return static_cast<uint32_t>(uint64_t{dsize} * at / total);
        };
        const uint32_t consumed = share(off + chunk) - share(off);
        const bool last = off + chunk == total;
        const uint32_t flags =
            RASOD_DSEQ_Z | (off == 0 ? RASOD_DSEQ_FIRST : 0u) | (last ? RASOD_DSEQ_LAST : 0u);
        RASOD_DHDR(zb.msg + kMsgHdrSize, app, od->did, chunk, RASOD_ATT_DATA, flags, consumed);
        if (od_send(app, zb.msg, chunk) != 0) {
            TP_DBG(5, "ZRC isc error rc=%d\n", -1);
            rc = -1;
            break;
        }
        ++*sent;
        off += chunk;
    }
    if (stream != window) OD_FREE(stream);
    if (rc == 0)
        TP_DBG(5, "ODZ-E mid=%d did=%xh tdsz=%xh tzdsz=%xh", app->reg.mid, od->did,
               static_cast<uint32_t>(od->dsize), static_cast<uint32_t>(total));
    return rc;
}

#endif

}  // namespace

int32_t zl_get() { return load_relaxed(rasod_zl); }
void zl_set(int32_t v) { store_relaxed(rasod_zl, v); }

int32_t rasod_def(rasod_app *app, const rasod_od *od, uint32_t ty, uint32_t *sent) {
    *sent = 0;
    // zlib would read dsize bytes from data: a negative size or a missing
    // buffer is refused before anything is sent.
    if (od->dsize < 0 || (od->dsize > 0 && od->data == nullptr)) {
        TP_DBG(7, "ODZ invalid data dsize=%d\n", od->dsize);
        return -1;
    }
    const bool trace = ty == ISC_RASTRACE_OD;
    ZBuf &zb = trace ? rt_zbuf : od_zbuf;
    if (!zb.lock.try_lock()) {
        TP_DBG(7, "ODZ buffer in use by another thread, did=%xh\n", od->did);
        return -1;
    }
    if (trace)
        TP_DBG(5, "ODZ-B RT mid=%d did=%xh dsz=%d %p", app->reg.mid, od->did, od->dsize,
               static_cast<void *>(zb.msg));
    else
        TP_DBG(5, "ODZ-B TD mid=%d did=%xh tdsz=%d %p", app->reg.mid, od->did, od->dsize,
               static_cast<void *>(zb.msg));
    int32_t rc = 1;
#if RUVED_HAVE_LIBDEFLATE
    rc = whole_stream(app, od, zb, sent);
#endif
    if (rc > 0) rc = deflate_blocks(app, od, zb.msg, sent);
    zb.lock.unlock();
    return rc;
}

int32_t od_send_plain(rasod_app *app, const rasod_od *od, const char *who) {
    const auto *src = static_cast<const uint8_t *>(od->data);
    if (od->dsize < 0 || (od->dsize > 0 && src == nullptr)) return -1;
    auto *msg = static_cast<uint8_t *>(OD_MALLOC(kOdMaxMsg));
    if (msg == nullptr) return -2;
    int32_t rc = 0;
    for (int32_t off = 0; off < od->dsize;) {
        const uint32_t chunk =
            std::min<uint32_t>(static_cast<uint32_t>(od->dsize - off), kOdMaxData);
        TP_DBG(5, "%sbuf=%p hsize=%zd dsize=%d\n", who, static_cast<void *>(msg), kOdHsz, chunk);
        std::memcpy(msg + kOdHsz, src + off, chunk);
        RASOD_DHDR(msg + kMsgHdrSize, app, od->did, chunk, RASOD_ATT_DATA, 0, chunk);
        if (od_send(app, msg, chunk) != 0) {
            rc = -1;
            break;
        }
        off += static_cast<int32_t>(chunk);
    }
    OD_FREE(msg);
    return rc;
}

}  // namespace ruved::detail

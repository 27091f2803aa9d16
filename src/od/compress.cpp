// Sending a data id's bytes: compressed with zlib into 28672-byte windows of
// one of two static message buffers (on-demand data, real-time trace), or
// plainly from a block buffer allocated per call. The compression level is
// the process-wide rasod_zl that the last dump request set.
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

#include <algorithm>
#include <cstring>

namespace ruved::detail {
namespace {

int32_t rasod_zl = -1;

struct ZBuf {
    Mutex lock;  // taken with try_lock for one whole rasod_def
    alignas(4) uint8_t msg[kOdMaxMsg] GUARDED_BY(lock);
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
    const int32_t rc = deflate_blocks(app, od, zb.msg, sent);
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

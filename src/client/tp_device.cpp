// Requests to the kernel test point device: handles for names and target
// ids, announcing and withdrawing targets, arming the fabric-state debug
// point and the verify/assert option. Every operation builds its 16,696-byte
// big-endian record on the caller's stack, opens the device, issues one
// request and closes it again; no descriptor is kept and no lock is needed.
#include "client/device.h"
#include "platform/be32.h"
#include "platform/debug.h"
#include "platform/os.h"
#include "registry/registry.h"

#include <ruved/tp_client.h>
#include <tvo/tpdev.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace ruved::detail {
namespace {

constexpr size_t kNameField = 64;

// Copies a name into the 64-character field: at most 64 characters, and a
// terminator only when the text is shorter (the rest of the record is zero).
void put_name(uint8_t *field, const char *name) {
    std::memcpy(field, name, strnlen(name, kNameField));
}

// The target record as the device reads it: texts byte for byte, the two
// words big-endian, the reserved word as stored.
void put_tgtrec(uint8_t *p, const tp_tgtrec *rec) {
    std::memcpy(p + offsetof(tp_tgtrec, class_), rec->class_, sizeof rec->class_);
    std::memcpy(p + offsetof(tp_tgtrec, unit), rec->unit, sizeof rec->unit);
    put_be32(p + offsetof(tp_tgtrec, num), static_cast<uint32_t>(rec->num));
    std::memcpy(p + offsetof(tp_tgtrec, instance), rec->instance, sizeof rec->instance);
    put_be32(p + offsetof(tp_tgtrec, tgr_handle), rec->tgr_handle);
    std::memcpy(p + offsetof(tp_tgtrec, tgr_rsvd), &rec->tgr_rsvd, sizeof rec->tgr_rsvd);
    std::memcpy(p + offsetof(tp_tgtrec, tgr_id), rec->tgr_id, sizeof rec->tgr_id);
}

// Body bytes an operation does not set are cleared, so the device never
// sees stale stack contents.
struct DevReq {
    uint8_t b[TP_DEVREQ_SIZE] = {};
    explicit DevReq(uint32_t op) { put_be32(b + TP_DEVREQ_OP, op); }
};

// The operations, by code: how a request is traced and how its failure is.
struct DevOp {
    const char *name;
    const char *errfmt;
};
constexpr DevOp kOps[] = {
    {"?", "Err op %d err=%d %s\n"},
    {"TP_TARGET2FSSH", "Err get fssh err=%d %s\n"},
    {"TP_SET_TARGET2FSSH", "Err TP_SET_TARGET2FSSH err=%d %s\n"},
    {"TP_DEL_TARGET2FSSH", "Err TP_DEL_TARGET2FSSH err=%d %s\n"},
    {"TP_GET_FSSH", "Err get fssh err=%d %s\n"},
    {"TP_SET_FSSTP", "Err TP_SET_FSSTP err=%d %s\n"},
};
static_assert(sizeof kOps / sizeof kOps[0] == TP_SET_FSSTP + 1, "one row per operation code");

// Opens the device, issues req and closes the device. trace_level is the
// level of the request's own trace. Returns 0, or -1 when the device cannot
// be opened or refuses the request.
int32_t dev_request(DevReq &req, int32_t trace_level) {
    const uint32_t op = get_be32(req.b + TP_DEVREQ_OP);
    const DevOp &ops = kOps[op < sizeof kOps / sizeof kOps[0] ? op : 0];
    const char *path = platform::device_path();
    const int fd = platform::dev_open(path, O_RDWR);
    if (fd < 0) {
        const int err = errno;
        TP_DBG(7, "fail to open %s rc=%d %s\n", path, err, strerror(err));
        return -1;
    }
    TP_DBG(trace_level, "%s request op=%u\n", ops.name, op);
    if (platform::dev_ioctl(fd, TP_IOCTL, req.b) < 0) {
        const int err = errno;
        TP_DBG(7, ops.errfmt, err, strerror(err));
        platform::dev_close(fd);
        return -1;
    }
    platform::dev_close(fd);
    return 0;
}

// Codes 1 and 4: a name in, the handle the device left in the record out.
uint32_t dev_handle_for(uint32_t op, const char *name) {
    TP_ASSERT_OR_RETURN(name, kNoHandle);
    DevReq req(op);
    put_name(req.b + TP_DEVREQ_NAME, name);
    put_be32(req.b + TP_DEVREQ_HANDLE, kNoHandle);
    if (dev_request(req, 4) != 0) return kNoHandle;
    const uint32_t h = get_be32(req.b + TP_DEVREQ_HANDLE);
    TP_DBG(4, "fssh=%08xh\n", h);
    return h;
}

int32_t dev_target(uint32_t op, const tp_tgtrec *rec) {
    TP_ASSERT_OR_RETURN(rec, -1);
    DevReq req(op);
    put_tgtrec(req.b + TP_DEVREQ_TGTREC, rec);
    return dev_request(req, 4);
}

int32_t dev_set_fsstp(uint32_t said, uint32_t select, uint32_t value, int32_t trace_level) {
    DevReq req(TP_SET_FSSTP);
    put_be32(req.b + TP_DEVREQ_SAID, said);
    put_be32(req.b + TP_DEVREQ_SELECT, select);
    put_be32(req.b + TP_DEVREQ_VALUE, value);
    return dev_request(req, trace_level);
}

}  // namespace

void dev_arm_fsstp(uint32_t said, int32_t value) {
    (void)dev_set_fsstp(said, 1, static_cast<uint32_t>(value), 6);
}

}  // namespace ruved::detail

using namespace ruved::detail;

extern "C" {

RUVED_API uint32_t tp_get_tp_handle(const char *name) { return dev_handle_for(TP_GET_FSSH, name); }

RUVED_API uint32_t tp_target2fssh(const char *targetid) {
    return dev_handle_for(TP_TARGET2FSSH, targetid);
}

RUVED_API int32_t tp_set_target2fssh(const tp_tgtrec *rec) {
    return dev_target(TP_SET_TARGET2FSSH, rec);
}

RUVED_API int32_t tp_del_target2fssh(const tp_tgtrec *rec) {
    return dev_target(TP_DEL_TARGET2FSSH, rec);
}

RUVED_API int32_t tp_verifyassert(int32_t option) {
    return dev_set_fsstp(0, 0, static_cast<uint32_t>(option), 4);
}

}  // extern "C"

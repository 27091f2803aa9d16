// Fuzzes the dump request handler with arbitrary 160-byte requests (shorter
// inputs are padded with zeros, longer ones refused as the dispatcher
// refuses them): the selection of the registered producers, their callbacks,
// which begin and send data ids taken from the request, and the closing of
// what they left open, with every send failing.
#include "od_fuzz_support.h"

namespace {

uint8_t dump_data[40000];

int32_t server_cb(void *arg, const rasod_req *req) {
    const uint32_t odh = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    const auto *rsvd = req->rsvd;
    rasod_app *app = RASOD_ODH2APP(odh);
    for (int i = 0; i < 4; ++i) (void)rasod_od_begin(app, static_cast<int8_t>(rsvd[i]));
    const rasod_od od = {static_cast<int32_t>((rsvd[4] << 8 | rsvd[5]) % sizeof dump_data),
                         dump_data, rsvd[6]};
    (void)rasod_send_od(odh, &od);
    (void)rasod_od_end(app, static_cast<int8_t>(rsvd[7]));
    return rsvd[8];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    odfuzz::quiet_process();
    const int32_t mids[] = {175, 176, 0};
    for (int i = 0; i < 3; ++i) {
        rasod_regrec r{};
        std::strcpy(r.class_, "prod");
        std::strcpy(r.unit, i == 1 ? "2" : "1");
        r.num = i;
        r.mid = mids[i];
        r.server_cb = server_cb;
        r.cb_arg = reinterpret_cast<void *>(static_cast<uintptr_t>(i));
        if (rasod_register(&r) != i) return 1;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > RASOD_REQ_SIZE) return 0;
    uint8_t req[RASOD_REQ_SIZE] = {};
    std::memcpy(req, data, size);
    odfuzz::Input in(RASOD_REQ_DUMP, req, sizeof req);
    (void)ruved::detail::rasod_req_dump(&in.msg);
    return 0;
}

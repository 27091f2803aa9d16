// Fuzzes the requester's data handler with arbitrary RASOD_DATA payloads:
// the checks, the client callback (which reads every byte it is told of)
// and the transaction table's bookkeeping across inputs.
#include "od_fuzz_support.h"

namespace {

volatile uint32_t sink;

int32_t client_cb(void *, const rasod_cbinfo *info) {
    sink = odfuzz::touch(info->hdr, info->len);
    return info->did == 0xBAD ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    odfuzz::quiet_process();
    rasod_regrec r{};
    std::strcpy(r.class_, "fuzz");
    std::strcpy(r.unit, "1");
    r.mid = 300;
    r.client_cb = client_cb;
    return rasod_register(&r) == 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    odfuzz::Input in(RASOD_DATA, data, size);
    (void)ruved::detail::rasod_recv_data(&in.msg);
    sink = static_cast<uint32_t>(rasod_wait_tid());
    return 0;
}

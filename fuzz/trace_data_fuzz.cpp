// Fuzzes the trace handler with arbitrary ISC_RASTRACE_DATA payloads as a
// trace daemon receives them: the validation and the record handed to the
// daemon's callback, whose length and header must stay inside the message.
#include "od_fuzz_support.h"

namespace {

volatile uint32_t sink;

int32_t daemon_cb(uint32_t, const trace_rt_rec *rec) {
    if (rec->hdr != nullptr) sink = odfuzz::touch(rec->hdr, rec->len);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    odfuzz::quiet_process();
    rasod_regrec r{};
    std::strcpy(r.class_, "trcd");
    r.mid = 175;
    r.trace_client_cb = daemon_cb;
    return trace_rt_register(&r) == 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    odfuzz::Input in(ISC_RASTRACE_DATA, data, size);
    (void)ruved::detail::trace_rt_cmd(&in.msg);
    return 0;
}

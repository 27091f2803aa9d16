// Fuzzes the trace handler with the record kinds a traced process receives
// (the first input byte picks the kind, the rest is the payload): a request
// runs the trace library's callback, which answers with trace_rt_resp, so
// the whole answer stream runs with every send failing.
#include "od_fuzz_support.h"

namespace {

const uint32_t kKinds[] = {5, 0x105, 0x205, ISC_RASTRACE_OD, ISC_RASTRACE_OPEN, ISC_RASTRACE_CLOSE};
uint8_t trace_data[3000];

int32_t library_cb(uint32_t, const trace_rt_rec *rec) {
    rasod_od od = {static_cast<int32_t>(rec->len % sizeof trace_data), trace_data, 0};
    trace_rt_resp(rec, &od);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    odfuzz::quiet_process();
    for (size_t i = 0; i < sizeof trace_data; ++i) trace_data[i] = static_cast<uint8_t>(i * 7);
    rasod_regrec r{};
    std::strcpy(r.class_, "trclib");
    r.mid = 175;
    r.kind = RASOD_KIND_TRACE;
    r.trace_server_cb = library_cb;
    return trace_rt_register(&r) == 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    odfuzz::Input in(kKinds[data[0] % (sizeof kKinds / sizeof kKinds[0])], data + 1, size - 1);
    (void)ruved::detail::trace_rt_cmd(&in.msg);
    return 0;
}

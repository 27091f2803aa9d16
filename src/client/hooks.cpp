// What the client serves to the layers below it, installed when the library
// is loaded so that it is in place before any exported call: a target filed
// by the registry is announced to the test point device (and, when the filer
// asks, registered with the RAS channel) and withdrawn from the device when
// removed; the interpreter passes its own test point through the trigger
// path; the resource-monitor command switches memory-allocation tracing.
#include "channel/route_handlers.h"
#include "command/own_point.h"
#include "registry/target_hooks.h"

#include <ruved/rasc.h>
#include <ruved/tp_client.h>

namespace ruved::detail {
namespace {

void target_filed(tp_tgtrec *rec, int32_t reg) {
    (void)tp_set_target2fssh(rec);
    if (reg != 0) (void)rastp_register(rec->tgr_handle, rec);
}

void target_removed(tp_tgtrec *rec) { (void)tp_del_target2fssh(rec); }

constexpr TargetHooks kTargetHooks = {target_filed, target_removed};
constexpr MtraceSwitch kMtraceSwitch = {ras_mtrace, ras_unmtrace};

[[gnu::constructor]] void install_client_hooks() {
    set_target_hooks(&kTargetHooks);
    set_own_point_pass(testpoint);
    set_mtrace_switch(&kMtraceSwitch);
}

}  // namespace
}  // namespace ruved::detail

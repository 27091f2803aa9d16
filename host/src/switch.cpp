// The logical switch number: what a test set with tvo_host_set_switch,
// else the TVO_SWITCH setting (0 to 15), else 0.
#include "settings.h"

#include <tvo/host_control.h>
#include <tvo/switch.h>

#include <atomic>

namespace tvo::host {
namespace {
std::atomic<int> override_sw{-1};  // -1: follow the setting
}
void switch_reset() { override_sw.store(-1); }
}  // namespace tvo::host

using namespace tvo::host;

extern "C" {

int getMySwitch(void) {
    const int sw = override_sw.load(std::memory_order_relaxed);
    if (sw >= 0) return sw;
    return static_cast<int>(setting_int("TVO_SWITCH", 0, 15, 0));
}

// 0..15 fixes the number; any other value returns to the setting.
void tvo_host_set_switch(int sw) { override_sw.store(sw >= 0 && sw <= 15 ? sw : -1); }

}  // extern "C"

// The channel's own registration records for tests that look at them from a
// child process whose registrations have all returned. They are guarded by
// channel_mutex; a look taken under it would be the same, but the lock
// analysis cannot see that nothing else runs, so these accessors say it.
#pragma once

#include "channel/channel.h"

namespace channeltest {

inline rasc_ctxt &tp_record() NO_THREAD_SAFETY_ANALYSIS { return ruved::detail::rasc_tp_ctxt; }
inline rasc_ctxt &rm_record() NO_THREAD_SAFETY_ANALYSIS { return ruved::detail::rasc_rm_ctxt; }
inline rasc_ctxt &slot_record(int h) NO_THREAD_SAFETY_ANALYSIS {
    return ruved::detail::rasc_slots[h];
}
inline rasc_ctxt &trace_cfg_record() NO_THREAD_SAFETY_ANALYSIS {
    return ruved::detail::rasc_trace_ctxt;
}

}  // namespace channeltest

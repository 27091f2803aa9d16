// Temporary stand-ins so that callers link before the channel lands; the
// channel's owner deletes this file in the commit that adds the real code.
#include <ruved/rasc.h>

extern "C" {
RUVED_API int32_t rasc_iscfd = 256;
RUVED_API int32_t isc_ready = 0;
RUVED_API uint32_t rastp_register(uint32_t, const void *) { return RASC_CTXT_TP; }
}

// Temporary stand-in so that callers link before the trigger path lands; the
// client API's owner deletes this file in the commit that adds the real code.
#include <ruved/tp_client.h>

extern "C" {
RUVED_API int32_t testpoint(uint32_t, const char *, const char *, void *) { return 0; }
}

// The registry's exported data: the root with its lock, the per-switch
// handles of the first registration, the enable flag of the command
// interpreter and the description given to test points filed without one.
#include <ruved/tp_types.h>

extern "C" {

// Zero-filled but for the lock, which starts in its static initial state so
// that the registry is usable even before tp_init re-initialises it; of the
// error-checking kind tp_init gives it, so that a function taking it unless
// its caller holds it behaves the same before tp_init.
// Its lists are tpr_lock's; the lock-free words among them follow
// registry/registry.h.
RUVED_API tp_root_t tp_root = {
    nullptr, nullptr, nullptr, PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP, nullptr, nullptr, 0, 0, {}};
// Relaxed words (platform/atomics.h): registration writes the handles once
// per switch, commands switch tp_enabled, any thread reads them.
RUVED_API uint32_t tp_hndl[TP_SWITCH_SLOTS] = {};
RUVED_API uint32_t tp_target_hndl[TP_SWITCH_SLOTS] = {};
RUVED_API int32_t tp_enabled = 0;
// Never written by the library, which reads it without a lock.
RUVED_API const char *tp_auto_desc = " ";
// Nothing of the library reads or writes it.
RUVED_API char mpproc_name[32] = {};

}  // extern "C"

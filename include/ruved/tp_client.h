/* ruved/tp_client.h: what a registering process calls: lifecycle and
 * registration, the testpoint trigger, the fabric-state actions and device
 * requests, and memory-allocation tracing.
 *
 * tp_init runs once before any other call. testpoint may run on any number of
 * threads at once, also while registration and remote commands happen; an
 * action runs on the thread that called testpoint with no registry lock held.
 */
#ifndef RUVED_TP_CLIENT_H
#define RUVED_TP_CLIENT_H

#include <ruved/tp_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Debug point values of the fabric-state service (tp_set_fsstp). */
#define FSS_DBG_NONE 0
#define FSS_DBG_AFTER 1
#define FSS_DBG_BEFORE 2

/* ---- Lifecycle and registration ------------------------------------- */

/* Zero-fills tp_root and initialises tpr_lock as an error-checking mutex
 * (not recursive: its owner's second lock fails with EDEADLK, which is how
 * the functions documented "either" know that their caller holds it).
 * Returns 0, or TP_ERR_ARGS (reported, nothing changed) when the registry
 * still holds records or tpr_lock is held: what it would clear may be in
 * use. Run it before any other thread uses the library. */
RUVED_API int32_t tp_init(void);
/* Marks the end of use (traces only). */
RUVED_API void tp_exit(void);
/* Registers desc's test points, actions and target. Returns 0, -1 when no
 * handle could be obtained, or TP_ERR_NOMEM. May write desc->trd_handle.
 * The filing happens under tpr_lock; a new target is registered with the RAS
 * channel after the lock is released, once everything is filed, so a
 * stalled message service holds up no testpoint.
 *
 * Ownership: the descriptor and the target record are read during the call
 * only. The registry keeps pointers to the test point list's texts
 * (tpl_id, tpl_actid, tpl_desc) and to the action table with its names and
 * functions; keep them valid until tp_deregister of the same list and table
 * has returned. */
RUVED_API int32_t tp_register(tp_regdesc *desc);
/* Removes desc's action directory and target. Returns 0, TP_ERR_NOTFOUND,
 * TP_ERR_NOMEM (a text copy, see below) or the target deletion's code; null
 * desc returns 0.
 *
 * Once it returns, the registry holds nothing of what desc names: requests
 * bound to an action of the table are released (a show no longer lists
 * them), index blocks drop the table's actions as their default, and the
 * filed entries of the list keep copies of its texts. So the registrant may
 * then free the table, the list and its texts (a table registered under
 * several handles: once deregistered under each). An action that was
 * already firing on another thread may still be running its function. */
RUVED_API int32_t tp_deregister(tp_regdesc *desc);
/* Files a test point list for handle; 0 or TP_ERR_NOMEM. Needs tpr_lock. */
RUVED_API int32_t tp_reg_list(uint32_t handle, tp_listblk *list);
/* Files an action table for handle; 0 or TP_ERR_NOMEM. Needs tpr_lock. */
RUVED_API int32_t tp_reg_act(uint32_t handle, tp_actblk *acts);
/* A handle from the test point device for name, or -1 (all ones). */
RUVED_API uint32_t tp_get_tp_handle(const char *name);

/* ---- Trigger --------------------------------------------------------- */

/* The call placed at an instrumented spot. tpid must stay at the same address
 * for the life of the process (it is the index key). Returns 1 when the
 * action fired on this call, else 0. */
RUVED_API int32_t testpoint(uint32_t handle, const char *tpid, const char *actid, void *actarg);

/* ---- Test point device and fabric-state actions ---------------------- */

RUVED_API extern const tp_actblk fss_actions[];

/* Arms (or clears with FSS_DBG_NONE) the fabric-state debug point. */
RUVED_API void tp_set_fsstp(uint32_t handle, int32_t value);
/* Records the reason and reboots; returns only if the reboot did not happen. */
RUVED_API void tp_failnow(const char *reason);
/* Handle the device maps target id to, or -1 (all ones). */
RUVED_API uint32_t tp_target2fssh(const char *targetid);
/* Tells the device that rec->tgr_id names rec->tgr_handle; 0 or -1. */
RUVED_API int32_t tp_set_target2fssh(const tp_tgtrec *rec);
/* Tells the device to forget rec's mapping; 0 or -1. */
RUVED_API int32_t tp_del_target2fssh(const tp_tgtrec *rec);
/* Sets the device's verify/assert option; 0 or -1. */
RUVED_API int32_t tp_verifyassert(int32_t option);

RUVED_API void fss_act_no_op(uint32_t fssh, const char *tpid, const char *actid, void *actarg,
                             int32_t argc, char **argv);
RUVED_API void fss_act_failbefore(uint32_t fssh, const char *tpid, const char *actid, void *actarg,
                                  int32_t argc, char **argv);
RUVED_API void fss_act_failafter(uint32_t fssh, const char *tpid, const char *actid, void *actarg,
                                 int32_t argc, char **argv);
RUVED_API void fss_act_failnow(uint32_t fssh, const char *tpid, const char *actid, void *actarg,
                               int32_t argc, char **argv);
RUVED_API void fss_act_stopdata(uint32_t fssh, const char *tpid, const char *actid, void *actarg,
                                int32_t argc, char **argv);
RUVED_API void fss_act_trace(uint32_t fssh, const char *tpid, const char *actid, void *actarg,
                             int32_t argc, char **argv);

/* ---- Memory-allocation tracing --------------------------------------- */

/* While tracing is on, every allocation call of the process stores one
 * record in module 222's trace buffer at level 6. Records are big-endian:
 * pid is 4 bytes; ptr, oldptr, size and caller are address-sized words
 * (RAS_MTRACE_WORD bytes: 4 on the 32-bit controller, 8 on a 64-bit host, so
 * that no address is cut short); fname is the caller's dynamic symbol name,
 * or "unknown", in 44 characters, NUL-padded and not terminated when full.
 *   RAS_MTRACE_FREE    1  pid, ptr, caller, fname               56 / 64 bytes
 *   RAS_MTRACE_MALLOC  2  pid, ptr, size, caller, fname         60 / 72 bytes
 *   RAS_MTRACE_REALLOC 3  pid, oldptr, ptr, size, caller, fname 64 / 80 bytes
 * Fields follow each other without padding. calloc, memalign, aligned_alloc,
 * posix_memalign, valloc and pvalloc are recorded as malloc (ptr 0 when they
 * fail, calloc's size the product), reallocarray as realloc. */
#define RAS_MTRACE_MODULE 222
#define RAS_MTRACE_FREE 1
#define RAS_MTRACE_MALLOC 2
#define RAS_MTRACE_REALLOC 3
#define RAS_MTRACE_LEVEL 6
#define RAS_MTRACE_FNAME_LEN 44
#define RAS_MTRACE_WORD ((int)sizeof(void *))
/* Bytes of record id when its words are word bytes wide. */
#define RAS_MTRACE_RECSIZE(id, word) (4 + ((id) + 1) * (word) + RAS_MTRACE_FNAME_LEN)

/* Starts recording every malloc, realloc and free of this process into the
 * resource monitor's trace buffer (module 222), created under name on the
 * first call. A second call while tracing is on only traces. The library
 * defines the C allocation functions (forwarding to the C library's
 * allocator) so that it sees every call; in a build with AddressSanitizer or
 * ThreadSanitizer, whose runtimes own those functions, nothing is recorded.
 * Safe on any thread, also while others allocate: a call that overlaps a
 * switch is recorded whole or not at all. */
RUVED_API void ras_mtrace(const char *name);
/* Stops the recording; without a ras_mtrace before it, only traces. */
RUVED_API void ras_unmtrace(void);

#ifdef __cplusplus
}
#endif

#endif /* RUVED_TP_CLIENT_H */

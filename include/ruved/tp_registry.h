/* ruved/tp_registry.h: operations on the test point registry: accounting,
 * identifier rules and matching, directories, handles and targets, the
 * run-time index and activation requests.
 *
 * Lock contract of each function, stated at it: "Takes tpr_lock" (call it
 * without the lock), "Called with tpr_lock held" (the caller holds it), or
 * "Either" (it takes the lock unless the calling thread already holds it:
 * tp_index_free, tp_free_iblk, tp_free_autodir). The others take no lock; the
 * callers that read or change the lists hold it (registration, the command
 * interpreter, the trigger path). Null arguments are reported to the
 * platform's assertion handler and give the function's no-result value.
 *
 * Lifetimes: testpoint, tp_index_lookup and tp_index_match read index blocks
 * without the lock, so a block that was ever linked on a chain is released
 * only by tp_index_free, for a registry no other thread uses any more. The
 * releasers of what such readers can reach check their own precondition
 * (the record unreachable) under the lock and refuse, reported, otherwise.
 */
#ifndef RUVED_TP_REGISTRY_H
#define RUVED_TP_REGISTRY_H

#include <ruved/tp_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Accounting ----------------------------------------------------- */

/* Returns a new uninitialised block of size bytes, or null when the system
 * allocator fails; on success tpr_nblocks grows by 1 and tpr_nbytes by size. */
RUVED_API void *tp_malloc(uint32_t size, int32_t kind);
/* Releases ptr (null does nothing); the caller passes the size it allocated. */
RUVED_API void tp_mfree(void *ptr, uint32_t size, int32_t kind);

/* ---- Identifiers and matching --------------------------------------- */

/* 1 plus the number of ':' in id. */
RUVED_API int32_t tp_fieldcnt(const char *id);
/* Length of the first field, -1 for a bad character, -2 for a misplaced '*'. */
RUVED_API int32_t tp_fieldlen(const char *id);
/* 1 if every character is an identifier character, ':' or '*', else 0. */
RUVED_API int32_t tp_valid_id(const char *id);
/* Match type 0..7 of id1 against id2: 0 none, 1 partial, 2 full. */
RUVED_API int32_t tp_match(int32_t type, const char *id1, const char *id2);
/* The handle's test point entry matching tpid (TP_FIND_EXACT/PREFIX), or null. */
RUVED_API tp_listblk *tp_tpid_find(uint32_t handle, const char *tpid, int32_t mode);
/* The action visible to handle matching actid (TP_FIND_EXACT/PREFIX), or null. */
RUVED_API tp_actblk *tp_action_find(uint32_t handle, const char *actid, int32_t mode);
/* Unlinks and returns the first request of handle on *head matching id
 * (TP_LIST_EXACT/PREFIX), or null. */
RUVED_API tp_actparms *tp_actparms_listget(uint32_t handle, tp_actparms **head, const char *id,
                                           int32_t mode);
/* Splits input in place into at most maxargv blank-separated tokens.
 * Returns 0, TP_ERR_ARGS or TP_ERR_ARGFULL; the count goes to *argcp. */
RUVED_API int32_t tp_argvbuf_to_argv(int32_t *argcp, char **argv, int32_t maxargv, char *input);
/* Copies argc texts into one new block stored in *pmyargv; returns its size
 * (0 and a null block when argc is 0 or memory is exhausted). */
RUVED_API uint32_t tp_alloc_argv(int32_t argc, char **argv, char ***pmyargv);

/* ---- Directories, handles, targets ---------------------------------- */

/* A new zero-filled directory record for handle, on no list, or null. */
RUVED_API tp_tpdir *tp_new_direntry(uint32_t handle);
/* Releases the record alone (it must be off its list). */
RUVED_API void tp_free_direntry(tp_tpdir *dir);
/* A local handle for desc (TP_HNDL_NONFSS set), or -1 (all ones) when desc is
 * null or the table is full. Different descriptions get different handles,
 * whatever their length (the table keeps its own copy of a description longer
 * than 63 characters), and a description whose handle was given out gets that
 * handle again. The table takes no lock: two callers racing with one new
 * description may each be given a handle of their own. */
RUVED_API uint32_t tp_handle_get(const char *desc);
/* 0 and *handlep (and *dirp) for the target directory of targetid, else -1
 * with *handlep 0 and *dirp null. */
RUVED_API int32_t tp_handle_find(const char *targetid, uint32_t *handlep, tp_tpdir **dirp);
/* The target id of the first target directory of handle, or null. */
RUVED_API const char *tp_target_find(uint32_t handle, tp_tpdir **dirp);
/* Files rec's target id under handle, tells the device and, when reg is
 * non-zero, registers with the RAS channel. Returns 0, TP_TARGET_EXISTS (the
 * existing directory in *dirp), TP_ERR_HNDLMISMATCH, TP_ERR_NOMEM (also for
 * an id of 64 characters or more) or TP_ERR_ARGS (null rec, empty id).
 * Called with tpr_lock held; a non-zero reg then waits on the message service
 * with the lock held, so tp_register passes 0 and registers the new target
 * after releasing it. */
RUVED_API int32_t tp_target_add(uint32_t handle, tp_tgtrec *rec, tp_tpdir **dirp, int32_t reg);
/* Removes rec's target directory; 0 or TP_ERR_NOTFOUND. Called with tpr_lock held. */
RUVED_API int32_t tp_target_delete(tp_tgtrec *rec);

/* ---- Run-time index and activation requests ------------------------- */

/* The index block of (handle, tpid pointer), or null. No lock. */
RUVED_API tp_iblk *tp_index_lookup(uint32_t handle, const char *tpid);
/* The index block of (handle, tpid), made on first hit; null when out of
 * memory. Takes tpr_lock. */
RUVED_API tp_iblk *tp_index_new(uint32_t handle, const char *tpid, const char *actid,
                                const char *desc);
/* The first index block of handle whose list entry is lstblk, or null. */
RUVED_API tp_iblk *tp_index_match(uint32_t handle, const tp_listblk *lstblk);
/* Either: takes tpr_lock unless the calling thread holds it. Unlinks every
 * index block and releases it; requests stay active, detached. Returns 0.
 * Only for a registry that no other thread uses any more (no testpoint,
 * tp_index_lookup or tp_index_match may run during or after the call): those
 * read the blocks without the lock. */
RUVED_API int32_t tp_index_free(void);
/* Releases one index block, detaching its request. Either: takes tpr_lock
 * unless the calling thread holds it. For a block that no chain links (never
 * linked, or unlinked by tp_index_free); otherwise reported and nothing is
 * released. */
RUVED_API void tp_free_iblk(tp_iblk *iblk);
/* The entry of test point tpid of handle, filed if new; null when out of
 * memory. Called with tpr_lock held. */
RUVED_API tp_listblk *tp_auto_direntry(uint32_t handle, const char *tpid, const char *actid,
                                       const char *desc);
/* Releases the entry array of an automatic directory (the record stays),
 * with the registry's copies of deregistered texts in it. Either: takes
 * tpr_lock unless the calling thread holds it. For a directory off
 * tpr_tpdirs that no index block or request names; otherwise reported and
 * nothing is released. */
RUVED_API void tp_free_autodir(tp_tpdir *dir);
/* Releases one request (already off its list) and its argument block. */
RUVED_API void tp_actparms_free(tp_actparms *pblk);
/* Removes and releases every request of handle (TP_HNDL_ALL: all) on *head;
 * returns how many. */
RUVED_API int32_t tp_actparms_listfree(uint32_t handle, tp_actparms **head);
/* The same over tpr_wait, then tpr_active; returns the total. */
RUVED_API int32_t tp_actparms_freelists(uint32_t handle);

#ifdef __cplusplus
}
#endif

#endif /* RUVED_TP_REGISTRY_H */

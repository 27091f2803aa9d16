/* ruved/tp_types.h: records, constants and result codes of the test point
 * registry, and the process-wide data the library exports.
 *
 * In-memory records use native types and pointers. The two records that
 * cross a process or device boundary, the target record tp_tgtrec and the
 * command block tp_cmdblk (ruved/tp_cmd.h), have a fixed byte layout that is
 * checked at compile time.
 *
 * The identity field the documentation calls `class` is spelled `class_` in
 * C and in C++ alike, because C++ reserves the word; its place in the layout
 * is unchanged (offset 0, 16 characters).
 */
#ifndef RUVED_TP_TYPES_H
#define RUVED_TP_TYPES_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define RUVED_API __attribute__((visibility("default")))
#else
#define RUVED_API
#endif

#ifdef __cplusplus
#define RUVED_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define RUVED_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Constants ------------------------------------------------------ */

#define TP_SSIZE 32                /* test point / action id buffer; ids are shorter */
#define TP_TARGET_SSIZE 64         /* target id buffer; target ids are shorter */
#define TP_AUTO_MAX 10             /* entries of one automatic test point directory */
#define TP_INDEX_BUCKETS 64        /* run-time index buckets: (id address >> 3) & 63 */
#define TP_HNDLTAB_SLOTS 32        /* local handle table slots (31 usable) */
#define TP_SWITCH_SLOTS 16         /* entries of tp_hndl and tp_target_hndl */
#define TP_HNDL_NONFSS 0x10000000u /* handle not issued by the fabric-state service */
#define TP_HNDL_ALL 0xFFFF0000u    /* every handle */

/* Directory types (tpd_dirtype). */
#define TP_DIR_TPAUTO 2
#define TP_DIR_ACTION 3
#define TP_DIR_TARGET 4

/* Result codes of registry operations; 0 is success everywhere. */
#define TP_TARGET_EXISTS 11
#define TP_ERR_ARGS (-2)
#define TP_ERR_ARGFULL (-3)
#define TP_ERR_NOMEM (-5)
#define TP_ERR_NOTFOUND (-6)
#define TP_ERR_HNDLMISMATCH (-12)

/* Allocation kinds of tp_malloc / tp_mfree. */
#define TP_MKIND_IBLK 0
#define TP_MKIND_PARMS 1
#define TP_MKIND_DIR 2
#define TP_MKIND_AUTOLIST 3
#define TP_MKIND_TGTID 4
#define TP_MKIND_ARGV 5

/* Match types of tp_match; results are 0 none, 1 partial, 2 full. */
#define TP_MATCH_TPID 0
#define TP_MATCH_TPPREFIX 1
#define TP_MATCH_EXACT 2
#define TP_MATCH_REQ 3
#define TP_MATCH_REQPREFIX 4
#define TP_MATCH_ACTPREFIX 5
#define TP_MATCH_WILD 6
#define TP_MATCH_NONE 7

/* Search modes: tp_tpid_find / tp_action_find, and tp_actparms_listget. */
#define TP_FIND_EXACT 2
#define TP_FIND_PREFIX 3
#define TP_LIST_EXACT 0
#define TP_LIST_PREFIX 1

/* ---- Records -------------------------------------------------------- */

/* Test point list entry. The registry stores the three pointers, never the
 * texts: the registrant keeps them valid until tp_deregister of its list
 * returns, after which the filed entry points at the registry's own copies. */
typedef struct tp_listblk {
    const char *tpl_id;    /* test point id, one or two ':' fields, < TP_SSIZE */
    const char *tpl_actid; /* default action id; null or empty for none */
    const char *tpl_desc;  /* description; tp_auto_desc when none was given */
} tp_listblk;

/* An action: called by testpoint with the handle as resolved, the test point
 * and action ids as passed to testpoint, the caller's opaque argument and the
 * operator's arguments of the armed request. */
typedef void (*tp_actfunc)(uint32_t handle, const char *tpid, const char *actid, void *actarg,
                           int32_t argc, char **argv);

/* Action table entry; a table ends with an entry whose tpa_name is null. */
typedef struct tp_actblk {
    const char *tpa_name; /* action id, e.g. "TP:sleepms" */
    tp_actfunc tpa_func;  /* the action */
} tp_actblk;

/* Target entry: the target id of a target directory, owned by the registry. */
typedef struct tp_target {
    char tpt_idbuf[TP_TARGET_SSIZE]; /* non-empty, NUL-terminated target id */
} tp_target;

/* Directory record of the three directory lists of tp_root. */
typedef struct tp_tpdir {
    struct tp_tpdir *tpd_next;  /* next directory of the same list */
    uint32_t tpd_handle;        /* owning registrant's handle */
    int32_t tpd_count;          /* entries in use */
    int32_t tpd_max;            /* capacity of the entry array */
    int32_t tpd_dirtype;        /* TP_DIR_TPAUTO, TP_DIR_ACTION or TP_DIR_TARGET */
    union {                     /* meaning follows tpd_dirtype */
        tp_listblk *tpd_tplist; /* TP_DIR_TPAUTO: registry-owned array of 11 */
        tp_actblk *tpd_actlist; /* TP_DIR_ACTION: the registrant's own table */
        tp_target *tpd_tgtlist; /* TP_DIR_TARGET: one registry-owned target */
    };
} tp_tpdir;

struct tp_actparms;

/* Run-time index block, one per (handle, call site). Blocks are linked at the
 * tail of their bucket chain only after every field is set (release store of
 * the link, acquire load by readers) and are never unlinked while the
 * registry is in use, so lookups take no lock. testpoint finds a block
 * through a lookup table of the library's own beside the chains and counts
 * its passes in counters of each thread's own, so that threads never write a
 * shared line: tpi_hits holds what threads that have ended counted, and the
 * index report and tp_index_show print it plus every live thread's count
 * (as do the arming bases, tpi_armhits). tpi_trigs is bumped under tpr_lock
 * as a relaxed atomic. tpi_parms is written under tpr_lock and read without
 * it (atomic); the unarmed path only tests it, and a request is read and
 * released only under tpr_lock. The other fields are read under tpr_lock;
 * the arming bases are also written under it, so that counts since an
 * arming never take in a firing of the request it replaced. */
typedef struct tp_iblk {
    struct tp_iblk *tpi_next;      /* next block of the same bucket chain */
    const char *tpi_id;            /* the caller's id pointer: the key */
    uint32_t tpi_handle;           /* handle of the test point */
    int32_t tpi_hits;              /* passes counted by ended threads (see above) */
    int32_t tpi_trigs;             /* calls that fired the action */
    tp_listblk *tpi_tpdir;         /* the test point's list entry */
    const tp_actblk *tpi_action;   /* default action found at creation, or null */
    struct tp_actparms *tpi_parms; /* attached request, null when unarmed */
    int32_t tpi_armhits;           /* tpi_hits when its point's newest request was armed */
    int32_t tpi_armtrigs;          /* tpi_trigs at that moment */
    int32_t tpi_armed;             /* non-zero once a request of its point was armed while
                                      the block existed; a later block counts from 0 */
} tp_iblk;

/* Activation request: waiting on tpr_wait or active on tpr_active. */
typedef struct tp_actparms {
    struct tp_actparms *ap_next;              /* next request of its list */
    uint32_t ap_handle;                       /* handle of the target */
    char ap_target[TP_TARGET_SSIZE];          /* target id text; empty when none */
    char ap_id[TP_SSIZE];                     /* requested id, then the bound full id */
    char ap_actid[TP_SSIZE];                  /* requested action id; empty for default */
    tp_listblk *ap_tpdir;                     /* bound list entry, or null */
    const tp_actblk *ap_action;               /* resolved action, or null */
    tp_iblk *ap_index;                        /* attached index block, or null */
    int32_t ap_delay, ap_count, ap_repeat;    /* current delay, count, repeat */
    int32_t ap_rdelay, ap_rcount, ap_rrepeat; /* requested delay, count, repeat */
    int32_t ap_argc;                          /* number of action arguments */
    char **ap_argv;                           /* one tp_alloc_argv block, or null */
    uint32_t ap_argvsize;                     /* byte size of that block */
    uint32_t ap_draws;                        /* TP:chance draws made; 0 at activation */
} tp_actparms;

/* The identity block's fields, shared by tp_tgtrec and rasc_ctxt so that each
 * field is reachable by name in both; 52 bytes. */
#define TP_IDENT_FIELDS \
    char class_[16];    \
    char unit[16];      \
    int32_t num;        \
    char instance[16]

#define TP_IDENT_SIZE 52

/* Target record, handed byte for byte to the test point device (its 32-bit
 * words go big-endian on the wire). 124 bytes. */
typedef struct tp_tgtrec {
    TP_IDENT_FIELDS;              /* 0: identity (class_, unit, num, instance) */
    uint32_t tgr_handle;          /* 52: target handle of the registration */
    uint32_t tgr_rsvd;            /* 56: reserved, neither set nor read */
    char tgr_id[TP_TARGET_SSIZE]; /* 60: "%s%s:%s" of class, unit, instance */
} tp_tgtrec;

RUVED_STATIC_ASSERT(sizeof(tp_tgtrec) == 124, "tp_tgtrec is 124 bytes");
RUVED_STATIC_ASSERT(offsetof(tp_tgtrec, unit) == 16, "unit at 16");
RUVED_STATIC_ASSERT(offsetof(tp_tgtrec, num) == 32, "num at 32");
RUVED_STATIC_ASSERT(offsetof(tp_tgtrec, instance) == 36, "instance at 36");
RUVED_STATIC_ASSERT(offsetof(tp_tgtrec, tgr_handle) == 52, "tgr_handle at 52");
RUVED_STATIC_ASSERT(offsetof(tp_tgtrec, tgr_rsvd) == 56, "tgr_rsvd at 56");
RUVED_STATIC_ASSERT(offsetof(tp_tgtrec, tgr_id) == 60, "tgr_id at 60");

/* Registration descriptor passed to tp_register and tp_deregister. */
typedef struct tp_regdesc {
    uint32_t trd_handle;    /* handle; all ones asks the device for one */
    tp_listblk *trd_tplist; /* test point list, or null */
    tp_actblk *trd_actlist; /* action table, or null */
    tp_tgtrec *trd_tgtrec;  /* target record, or null */
} tp_regdesc;

/* Registry root. tpr_lock is the registry's only lock; it guards the
 * directory lists, the request lists and the index chains' links. The
 * counters are relaxed atomics, exact while allocations are serialised. */
typedef struct tp_root {
    tp_tpdir *tpr_tpdirs;                 /* test point directories, newest first */
    tp_tpdir *tpr_actdirs;                /* action directories, newest first */
    tp_tpdir *tpr_tgtdirs;                /* target directories, newest first */
    pthread_mutex_t tpr_lock;             /* error-checking, not recursive (tp_init) */
    tp_actparms *tpr_active;              /* active requests, newest first */
    tp_actparms *tpr_wait;                /* waiting requests, newest first */
    int32_t tpr_nblocks;                  /* registry blocks allocated */
    int32_t tpr_nbytes;                   /* bytes in those blocks */
    tp_iblk *tpr_index[TP_INDEX_BUCKETS]; /* run-time index buckets */
} tp_root_t;

/* ---- Exported data -------------------------------------------------- */

RUVED_API extern tp_root_t tp_root;                        /* the registry */
RUVED_API extern uint32_t tp_hndl[TP_SWITCH_SLOTS];        /* first handle per switch */
RUVED_API extern uint32_t tp_target_hndl[TP_SWITCH_SLOTS]; /* its target handle */
RUVED_API extern int32_t tp_enabled;                       /* set by activate/enable */
RUVED_API extern const char *tp_auto_desc;                 /* " " */
RUVED_API extern int32_t tp_dbglevel;                      /* debug level, initially 6 */
RUVED_API extern int32_t tp_trace_hndl;                    /* trace handle, initially -1 */
RUVED_API extern char mpproc_name[32];                     /* unused by the library */

#ifdef __cplusplus
}
#endif

#endif /* RUVED_TP_TYPES_H */

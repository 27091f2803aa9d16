/* ruved/tp_cmd.h: the test point command language: the command block, the
 * keyword tables and codes, the interpreter and the report printers.
 *
 * Every command and printer writes NUL-terminated text into a caller's buffer
 * and returns the bytes written, or the whole room when the text was cut
 * (then the buffer ends with "Not enough show buf\n" or the cut piece).
 * Commands run on the thread that serves the message service; they and the
 * printers may run while registrant threads call testpoint. The printers
 * that read the registry's lists (all but tp_cmdblk_show, tp_argv_show and
 * tp_actparms_show) may be called with tpr_lock held or not: they take it
 * unless the calling thread already holds it (a registrant that files with
 * tp_reg_list / tp_reg_act under the lock may print before it unlocks).
 * They take no other lock. tp_actparms_show reads only the request it is given, which
 * its caller keeps from being released during the call (for a request of
 * the registry: by holding tpr_lock). A record passed to tp_listblk_show,
 * tp_tpdir_show, tp_actblk_show or tp_actdir_show is likewise the caller's
 * to keep valid.
 */
#ifndef RUVED_TP_CMD_H
#define RUVED_TP_CMD_H

#include <ruved/tp_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Requests of one target that may wait for test points it has not
 * registered (yet); an activate past it is refused with "Request failed: %d
 * requests already wait for test points not registered\n" and changes
 * nothing. Requests for registered points do not count (one per point). */
#define TP_WAIT_UNREGISTERED_MAX 1024

/* Command codes (tpc_cmd). */
#define TP_CMD_NOTUSED 0
#define TP_CMD_ACTIVATE 1
#define TP_CMD_ENABLE 2
#define TP_CMD_DISABLE 3
#define TP_CMD_SHOW 4
#define TP_CMD_MAX 5
/* Commands on one test point (tpc_tpid, a full id or an abbreviation of one
 * of the handle's points). No keyword stands for them, so tp_cmd_match never
 * yields them; a library that predates them reports the code and answers
 * with no reply text.
 *
 * TP_CMD_DISARM drops the handle's requests for the point, waiting or
 * active, and nothing else (tp_enabled stays). Reply: "Test point %s
 * disabled\n" (the full id), "No request for test point %s\n" when the
 * point had none, "Unknown test point %s\n" when no list names it and no
 * call site passed it and no request named it.
 *
 * TP_CMD_QUERY changes nothing and replies with six lines:
 *   "point %s known" or "point %s unknown": the full id the activation would
 *       arm (a registered or passed point), or the id as given;
 *   "action %s resolved %s" (given, full name) or "action %s unresolved":
 *       what tpc_actid resolves to for the handle; for an empty tpc_actid
 *       "action - default resolved %s", "action - default unresolved" or
 *       "action - default unknown": what a request naming no action fires
 *       there (the call site's default, else the list's; unresolved: the
 *       null action), unknown while no call site has passed the point;
 *   "request active", "request waiting" or "request none";
 *   "armed %d %d": hits and triggers since the point's newest request was
 *       armed, or "armed never";
 *   "total %d %d": hits and triggers over the point's call sites;
 *   "actions" and " %s" per action name visible to the handle (each once). */
#define TP_CMD_DISARM 6
/* The most arguments an activation keeps of tpc_argvbuf; further ones are
 * dropped (with a verify-kind report). */
#define TP_ARGC_MAX 16
#define TP_CMD_QUERY 7

/* Show sub-command codes (tpc_scmd). */
#define TP_SCMD_NOTUSED 0
#define TP_SCMD_ALL 1
#define TP_SCMD_REQUESTS 2
#define TP_SCMD_POINTS 3
#define TP_SCMD_INDEX 4
#define TP_SCMD_ACTIONS 5
#define TP_SCMD_TARGETS 7
#define TP_SCMD_MAX 8

/* Report styles. */
#define TP_STYPE_LONG 1
#define TP_STYPE_ROW 2
#define TP_STYPE_FULL 3
#define TP_STYPE_HEADER 4

/* Command block, 232 bytes, in the host's byte order; texts are
 * NUL-terminated within their fields. */
typedef struct tp_cmdblk {
    int32_t tpc_cmd;               /* 0: command code */
    int32_t tpc_scmd;              /* 4: show sub-command code */
    uint32_t tpc_hndl;             /* 8: handle; 0 resolves tpc_tid */
    uint32_t tpc_rsvd0;            /* 12: reserved, not read */
    char tpc_tid[TP_TARGET_SSIZE]; /* 16: target id */
    char tpc_tpid[TP_SSIZE];       /* 80: test point id or pattern */
    char tpc_actid[TP_SSIZE];      /* 112: action id; empty for default */
    int32_t tpc_delay;             /* 144 */
    int32_t tpc_count;             /* 148 */
    int32_t tpc_repeat;            /* 152 */
    uint32_t tpc_flags;            /* 156: bits 0..3 a debug level */
    int32_t tpc_argc;              /* 160: arguments in tpc_argvbuf (TP_ARGC_MAX kept) */
    uint32_t tpc_rsvd1;            /* 164: reserved, not read */
    char tpc_argvbuf[64];          /* 168: arguments separated by blanks */
} tp_cmdblk;

RUVED_STATIC_ASSERT(sizeof(tp_cmdblk) == 232, "tp_cmdblk is 232 bytes");
RUVED_STATIC_ASSERT(offsetof(tp_cmdblk, tpc_scmd) == 4, "tpc_scmd at 4");
RUVED_STATIC_ASSERT(offsetof(tp_cmdblk, tpc_hndl) == 8, "tpc_hndl at 8");
RUVED_STATIC_ASSERT(offsetof(tp_cmdblk, tpc_tid) == 16, "tpc_tid at 16");
RUVED_STATIC_ASSERT(offsetof(tp_cmdblk, tpc_tpid) == 80, "tpc_tpid at 80");
RUVED_STATIC_ASSERT(offsetof(tp_cmdblk, tpc_actid) == 112, "tpc_actid at 112");
RUVED_STATIC_ASSERT(offsetof(tp_cmdblk, tpc_delay) == 144, "tpc_delay at 144");
RUVED_STATIC_ASSERT(offsetof(tp_cmdblk, tpc_count) == 148, "tpc_count at 148");
RUVED_STATIC_ASSERT(offsetof(tp_cmdblk, tpc_repeat) == 152, "tpc_repeat at 152");
RUVED_STATIC_ASSERT(offsetof(tp_cmdblk, tpc_flags) == 156, "tpc_flags at 156");
RUVED_STATIC_ASSERT(offsetof(tp_cmdblk, tpc_argc) == 160, "tpc_argc at 160");
RUVED_STATIC_ASSERT(offsetof(tp_cmdblk, tpc_argvbuf) == 168, "tpc_argvbuf at 168");

/* Keyword table row; a table ends with a row whose keyword is null and whose
 * code is the no-match code. */
typedef struct tp_cmdtab {
    int32_t code;
    const char *keyword;
} tp_cmdtab;

RUVED_API extern const tp_cmdtab tp_cmdtable[];
RUVED_API extern const tp_cmdtab tp_scmdtable[];

/* Executes one command block into sbuf (bsize bytes). Returns the reply
 * length, exactly bsize when the reply was cut; never negative. Writes
 * cmd->tpc_hndl (resolved handle) and, for activate, splits tpc_argvbuf. */
RUVED_API int32_t tp_command(char *sbuf, uint32_t bsize, tp_cmdblk *cmd);
/* Command code of the only keyword that begins with cmd, or TP_CMD_MAX. */
RUVED_API int32_t tp_cmd_match(const char *cmd);
/* Sub-command code of the only keyword that begins with scmd, or TP_SCMD_MAX. */
RUVED_API int32_t tp_scmd_match(const char *scmd);
/* Keyword of a command code, "<none>" for codes no row carries. */
RUVED_API const char *tp_cmdname(int32_t code);
/* Keyword of a sub-command code, "<none>" for codes no row carries. */
RUVED_API const char *tp_scmdname(int32_t code);
/* Sets tp_dbglevel from tpc_flags & 0xF when that is 9 or less. */
RUVED_API void tp_dotrace(const tp_cmdblk *cmdblk);

/* ---- Report printers: each returns bytes written or its room ---------- */

RUVED_API int32_t tp_listblk_show(char *buf, uint32_t size, uint32_t hndl, const tp_listblk *blk,
                                  int32_t stype);
RUVED_API int32_t tp_tpdir_show(char *buf, uint32_t size, uint32_t hndl, const tp_tpdir *tpdir,
                                int32_t stype);
RUVED_API int32_t tp_actblk_show(char *buf, uint32_t size, uint32_t hndl, const tp_actblk *act,
                                 int32_t stype);
RUVED_API int32_t tp_actdir_show(char *buf, uint32_t size, uint32_t hndl, const tp_tpdir *tpdir,
                                 int32_t stype);
RUVED_API int32_t tp_targetdir_show(char *buf, uint32_t size, const char *pattern, int32_t stype);
RUVED_API int32_t tp_cmdblk_show(char *buf, uint32_t size, const tp_cmdblk *cmd, int32_t stype);
RUVED_API int32_t tp_argv_show(char *buf, uint32_t size, int32_t argc, char **argv);
RUVED_API int32_t tp_actparms_show(char *buf, uint32_t size, const tp_actparms *ap, int32_t stype);
RUVED_API int32_t tp_index_show(char *buf, uint32_t size, uint32_t hndl, int32_t stype,
                                int32_t hits);
RUVED_API int32_t tp_parms_show(char *buf, uint32_t size, int32_t stype);
RUVED_API int32_t tp_parms_active_show(char *buf, uint32_t size, int32_t stype);

#ifdef __cplusplus
}
#endif

#endif /* RUVED_TP_CMD_H */

/* tvo/host_control.h: controls of the host platform stand-ins, for tests and
 * tools: read what each stand-in received, make it fail, reset it.
 *
 * Settings (environment variables, read at each use so a test may change
 * them):
 *   TVO_SWITCH        logical switch number 0..15 returned by getMySwitch (0)
 *   TVO_ASSERT_ABORT  "1": an assert-kind report aborts the process (unset)
 *   TVO_HOST_REBOOT   "really": tvo_host_reboot calls reboot(2) (unset: only
 *                     recorded and reported on standard error)
 *   TVO_TRACE_DIR     when set, each module's trace ring is also appended to
 *                     TVO_TRACE_DIR/<module>.trc for the trace reader tool
 *   TVO_RASEVT_KEEP   event-log entries kept, the newest (1..65536, 65536)
 * Every control is thread-safe.
 */
#ifndef TVO_HOST_CONTROL_H
#define TVO_HOST_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Resets every stand-in to its initial state (records, failure modes). */
void tvo_host_reset_all(void);

/* ---- do_assert --------------------------------------------------------- */
typedef struct tvo_assert_report {
    char expr[160];     /* expression text, cut to fit */
    char file[64];      /* source file name */
    uint32_t kind_line; /* kind | line as passed */
    int32_t nvals;      /* value arguments that followed (0..2) */
    int32_t vals[2];
} tvo_assert_report;

int tvo_host_assert_count(void);
/* Copies report i (0 = oldest); 0, or -1 when there is none. */
int tvo_host_assert_get(int i, tvo_assert_report *out);
void tvo_host_assert_clear(void);
/* What do_assert returns from now on (initially 0). */
void tvo_host_assert_set_result(int result);

/* ---- getMySwitch --------------------------------------------------------- */
/* 0..15 fixes the number; any other value returns to TVO_SWITCH. */
void tvo_host_set_switch(int sw);

/* ---- trace service ------------------------------------------------------- */
typedef struct tvo_trace_rec {
    int32_t id;        /* record identifier */
    uint32_t lvl;      /* level word */
    uint32_t len;      /* bytes in data */
    uint8_t data[128]; /* the record, len bytes (a text record includes its NUL) */
} tvo_trace_rec;

/* Records kept in module's ring (the newest 4096 at most). */
int tvo_host_trace_count(int32_t module);
/* Copies record i of module (0 = oldest kept); 0 or -1. */
int tvo_host_trace_get(int32_t module, int i, tvo_trace_rec *out);
/* Drops every buffer: trace_attach answers -1 again for every module. */
void tvo_host_trace_reset(void);
/* Non-zero: trace_module_init fails (stores -1). */
void tvo_host_trace_set_init_fail(int fail);
/* Non-zero: trace_config_notify and trace_debug_notify take the notice
 * (counted, kept as the last) and answer rc. */
void tvo_host_trace_set_notify_fail(int32_t rc);
/* trace_config_notify (debug 0) or trace_debug_notify (debug 1) calls. */
int tvo_host_trace_notify_count(int debug);
/* The ty and tid words of the message header the last such call received;
 * 0, or -1 when none came (or it came without a header). */
int tvo_host_trace_notify_last(int debug, uint32_t *ty, uint32_t *tid);

/* Layout of TVO_TRACE_DIR/<module>.trc: the magic line once, then per record
 * a big-endian id, level word and length (4 bytes each) and length bytes. */
#define TVO_TRACE_FILE_MAGIC "TVOTRC1\n"

/* ---- fabric-state service -------------------------------------------------- */
/* Sets what fssd_get_said answers for handle. Without a setting the answer
 * is deterministic: said = (handle & 0x0FFFFFFF) | 0x00100000, identity
 * class "fss", unit "<handle in hex>", num = handle, instance "0". */
void tvo_host_fssd_set(uint32_t handle, uint32_t said, const void *ident52);
/* Non-zero: fssd_get_said returns -1 and leaves its outputs unchanged. */
void tvo_host_fssd_set_fail(int fail);
int tvo_host_fssd_calls(void);

/* ---- event log ------------------------------------------------------------- */
typedef struct tvo_rasevt_entry {
    char file[32];
    char function[32];
    int line;
    char product[8];
    int32_t w1, w2;
    uint32_t evid;
    char text[128];
} tvo_rasevt_entry;

/* Non-zero: rasevt_gethndl_internal and rasevt_log2 return -1 and keep
 * nothing. */
void tvo_host_rasevt_set_fail(int fail);
int tvo_host_rasevt_count(void);
int tvo_host_rasevt_get(int i, tvo_rasevt_entry *out);

/* ---- test point device ----------------------------------------------------- */
#define TVO_DEV_PRESENT 0 /* opens and answers */
#define TVO_DEV_ABSENT 1  /* open fails with ENOENT */
#define TVO_DEV_FAILING 2 /* opens; every request fails with EIO */
void tvo_host_dev_set_mode(int mode);
/* Queues the answer of a later request, for a device that answers anything
 * at all: each request that opens and reaches the device takes the oldest
 * queued answer, before the mode and the decoding, and gets the first len
 * bytes of its record replaced by bytes (at most 16,696; the rest stays as
 * sent), then fails with errno err (0: succeeds). Without a queued answer
 * requests are decoded as usual. tvo_host_reset_all drops the queue. */
void tvo_host_dev_push_answer(const void *bytes, size_t len, int err);
/* Requests received, and a copy of request i (16,696 bytes, as sent; the
 * newest 1024 are kept). Requests are counted in every mode. */
int tvo_host_dev_count(void);
int tvo_host_dev_get(int i, void *rec16696);
/* Descriptors open right now (a library that leaks one shows here). */
int tvo_host_dev_open_count(void);
/* The handle the device issues for a name in TP_GET_FSSH: in one process
 * the same name always gets the same handle, TP_HNDL_NONFSS | pid << 6 | n
 * for the n-th new name (n from 1 to 63; the 64th fails with ENOSPC), so
 * that handles are unique across the processes of a host, as a kernel
 * device's are. TP_TARGET2FSSH answers the handle set for the target id
 * by TP_SET_TARGET2FSSH, or leaves the field untouched. */
/* The debug point value and said of the last TP_SET_FSSTP (selector 1), and
 * the last verify/assert option (selector 0); -1 when none came yet. */
int32_t tvo_host_dev_fsstp_value(void);
/* The handle TP_SET_TARGET2FSSH mapped to target id tgtid; 0, or -1 when
 * it is not mapped (never set, or withdrawn by TP_DEL_TARGET2FSSH). */
int tvo_host_dev_target_handle(const char *tgtid, uint32_t *handle);
int32_t tvo_host_dev_fsstp_said(void);
int32_t tvo_host_dev_verifyassert(void);

/* ---- command runner -------------------------------------------------------- */
/* Runs tvo_infra_system's commands for real (1) or only records them (0,
 * initially). Recorded: the argument vector joined with '\x1f'. */
void tvo_host_infra_set_run(int run);
/* What a recorded-only call returns (initially 0). */
void tvo_host_infra_set_result(int result);
int tvo_host_infra_count(void);
/* Copies call i's joined vector (cut to size) and its argument count;
 * 0, or -1 when there is no call i. */
int tvo_host_infra_get(int i, char *buf, uint32_t size, int *argc);

/* ---- reboot ---------------------------------------------------------------- */
/* Requests made, and the argument of the last (-1 when none came yet). */
/* Non-zero: a simulated reboot fails with EPERM, as for a process without
 * the privilege (still recorded). */
void tvo_host_reboot_set_fail(int fail);
int tvo_host_reboot_count(void);
int tvo_host_reboot_last_how(void);

/* ---- sleep ------------------------------------------------------------------ */
/* Caps every later tvo_host_sleep_ms at ms milliseconds (0: no sleeping at
 * all, for fuzzers and tests that only look at what was asked); a negative
 * value removes the cap (initially none). */
void tvo_host_sleep_set_cap(int32_t ms);
/* Sleeps requested, and the duration of the last as requested (-1 when none
 * came yet). */
int tvo_host_sleep_count(void);
int32_t tvo_host_sleep_last_ms(void);

#ifdef __cplusplus
}
#endif

#endif /* TVO_HOST_CONTROL_H */

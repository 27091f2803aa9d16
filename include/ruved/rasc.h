/* ruved/rasc.h: the RAS client channel: registration records, the message
 * header, requests and replies, and the remote test point command.
 *
 * The process has one connection to the platform's message service. Records
 * registered while the service is down are held back and subscribed at the
 * next successful registration. Requests reach one callback on the thread
 * that serves the service; rasc_req may be called from any thread, also from
 * inside a handler on that thread.
 */
#ifndef RUVED_RASC_H
#define RUVED_RASC_H

#include <ruved/tp_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Client types (low byte of a message type and of rasc_ctxt.type). */
#define RASC_TY_TP 1
#define RASC_TY_OD 2
#define RASC_TY_RM 4
#define RASC_TY_TRC 5
#define RASC_TY_TRCCFG 6
#define RASC_TY_TRCDBG 8

/* Registration values of the library's own records. */
#define RASC_CTXT_TP 0x00010001u
#define RASC_CTXT_RM 0x00010002u

/* Test point command payload (tp_cmdreq), 16692 bytes: 64 bytes the library
 * leaves untouched, `len` (big-endian signed 32-bit: on arrival the room of
 * sbuf the sender grants, on return the characters written), sbuf (the reply
 * text), and the command block (tp_cmdblk, in the host's byte order). */
#define RASC_TPCMD_SIZE 16692
#define RASC_TPCMD_LEN_OFF 64
#define RASC_TPCMD_SBUF_OFF 68
#define RASC_TPCMD_SBUF_SIZE 16392
#define RASC_TPCMD_CMDBLK_OFF 16460

/* Resource-monitor command payload (rasc_rmcmd), 24 bytes: big-endian `pid`
 * (the process meant) and `op`, then the 16-byte process name handed to
 * ras_mtrace (NUL-terminated unless it fills the field). */
#define RASC_RMCMD_SIZE 24
#define RASC_RMCMD_PID_OFF 0
#define RASC_RMCMD_OP_OFF 4
#define RASC_RMCMD_NAME_OFF 8
#define RASC_RMCMD_NAME_SIZE 16
#define RASC_RM_START 1 /* start memory-allocation tracing */
#define RASC_RM_STOP 2  /* stop it */

/* One subscription entry; its layout is shared with the message service. */
typedef struct rasc_tarr {
    uint32_t ty;  /* message type */
    uint32_t flg; /* subscription flags */
    uint32_t id1; /* object ids */
    uint32_t id2;
} rasc_tarr;

/* Registration record of a RAS client, filled by its registrant. */
typedef struct rasc_ctxt {
    uint32_t ctxt;     /* registration value; non-zero marks the record in use */
    TP_IDENT_FIELDS;   /* identity: class_, unit, num, instance (52 bytes) */
    uint32_t oid;      /* object id of the client */
    int32_t isch;      /* -1 while unconnected, then the process handle */
    uint32_t type;     /* client type; only the low byte counts */
    uint32_t rsvd;     /* neither set nor read by registration */
    rasc_tarr tarr[4]; /* subscription entries */
    uint32_t cnt;      /* entries of tarr in use, 0..4 */
} rasc_ctxt;

/* Message header. Its words are native in memory; `data` is the payload's
 * address (a native pointer, so the record is 24 bytes on a 32-bit target). */
typedef struct rasc_msg {
    uint32_t ty;   /* message type: client type | operation << 8 */
    uint32_t tid;  /* transaction id chosen by the sender */
    uint32_t cop;  /* command operation; 0 in every reply */
    uint32_t sz;   /* payload size; in a reply the reply payload size */
    uint8_t rsvd0; /* the word at 0x10 is 0 in every header rasc_req builds */
    uint8_t pad0;  /* shown in the dispatcher's reply trace */
    uint8_t rsvd1[2];
    void *data; /* payload, or null */
} rasc_msg;

/* The registration record has no pointer: one layout on every host. */
RUVED_STATIC_ASSERT(offsetof(rasc_ctxt, class_) == 4, "identity at 4");
RUVED_STATIC_ASSERT(offsetof(rasc_ctxt, oid) == 56, "oid at 56");
RUVED_STATIC_ASSERT(offsetof(rasc_ctxt, isch) == 60, "isch at 60");
RUVED_STATIC_ASSERT(offsetof(rasc_ctxt, type) == 64, "type at 64");
RUVED_STATIC_ASSERT(offsetof(rasc_ctxt, tarr) == 72, "tarr at 72");
RUVED_STATIC_ASSERT(offsetof(rasc_ctxt, cnt) == 136, "cnt at 136");
RUVED_STATIC_ASSERT(sizeof(rasc_tarr) == 16, "a subscription entry is 16 bytes");
RUVED_STATIC_ASSERT(offsetof(rasc_msg, sz) == 0xC, "sz at 0xC");
RUVED_STATIC_ASSERT(offsetof(rasc_msg, pad0) == 0x11, "pad0 at 0x11");
#if UINTPTR_MAX == 0xFFFFFFFFu
/* With 32-bit pointers the header is exactly the service's 24 bytes. */
RUVED_STATIC_ASSERT(offsetof(rasc_msg, data) == 0x14, "data at 0x14");
RUVED_STATIC_ASSERT(sizeof(rasc_msg) == 24, "rasc_msg is 24 bytes");
#endif

/* Request record read by rasc_req. */
typedef struct rasc_reqblk {
    uint32_t ty;   /* message type */
    uint32_t tid;  /* transaction id */
    void *data;    /* request payload */
    uint32_t sz;   /* request payload size */
    void *rpbuf;   /* buffer receiving the reply payload */
    uint32_t rpsz; /* its size; 0 means no reply is wanted */
    uint32_t cop;  /* command operation */
} rasc_reqblk;
#if UINTPTR_MAX == 0xFFFFFFFFu
RUVED_STATIC_ASSERT(sizeof(rasc_reqblk) == 28, "rasc_reqblk is seven 32-bit words");
#endif

/* 256: the host process serves the connection; -1: the next rasc_register
 * starts the library's service thread; >= 0: the descriptor it serves. */
RUVED_API extern int32_t rasc_iscfd;
/* 0 nothing held back, 1 a record held back, 2 catch-up done. */
RUVED_API extern int32_t isc_ready;

/* Registers rec with the message service (or holds it back). Returns
 * rec->ctxt, or 0 when a service thread was wanted and could not be started
 * (no descriptor, or a later step failed): rec is then held back, and the
 * next registration tries the start again. */
RUVED_API uint32_t rasc_register(rasc_ctxt *rec);
/* Registers the process as a test point client for oid with the 52-byte
 * identity at ident; returns rasc_register's result. */
RUVED_API uint32_t rastp_register(uint32_t oid, const void *ident);
/* Registers the process as a resource-monitor client named name. */
RUVED_API uint32_t rasrm_register(const char *name);
/* Sets rec's oid and isch to -1. */
RUVED_API void RASC_FREE_OPP(rasc_ctxt *rec);

/* Sends req: one-way when rpsz is 0, else waits for the reply into rpbuf.
 * Returns -2 when isch is negative, else the message service's result. */
RUVED_API int32_t rasc_req(int32_t isch, const rasc_reqblk *req);
/* malloc and free, for on-demand data buffers. */
RUVED_API void *OD_MALLOC(size_t size);
RUVED_API void OD_FREE(void *ptr);

/* Runs the remote test point command carried by msg (a test point command
 * payload): tp_command writes its reply into sbuf, with the room the payload's
 * len grants when it lies within 0..16392, else 16392, and len becomes the
 * reply's length. Returns 16692 and stores msg->data through reply_data
 * (unless reply_data is null); returns -1, touching nothing, when msg is
 * null, msg->sz is not 16692 or the payload is missing. */
RUVED_API int32_t tp_cmd(rasc_msg *msg, void **reply_data);

#ifdef __cplusplus
}
#endif

#endif /* RUVED_RASC_H */

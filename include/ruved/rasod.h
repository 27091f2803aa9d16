/* ruved/rasod.h: on-demand data (a producer streams a dump of its data to a
 * requester over the RAS channel) and real-time trace (a traced process
 * streams its trace to a trace daemon the same way).
 *
 * Wire records (rasod_msghdr, rasod_dhdr, rasod_meta, rasod_req and the
 * messages built from them) are byte-exact and big-endian on every host:
 * their 16- and 32-bit words hold big-endian values (read them with ntohl /
 * ntohs, fill them with htonl / htons). The records that live only in memory
 * (rasod_regrec, rasod_cbinfo, rasod_od, rasod_app, trace_rt_rec) use native
 * words and pointers.
 *
 * Threads: producers send from their server callback, which runs on the
 * thread that serves the message service; a requester waits in
 * rasod_request_od on its own thread while its client callback runs on the
 * serving thread. The application and transaction tables take no lock: one
 * dump at a time per process.
 */
#ifndef RUVED_RASOD_H
#define RUVED_RASOD_H

#include <ruved/tp_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message kinds (the whole rasc_msg.ty word). */
#define RASOD_REQ_DUMP 0x102u     /* requester to producers: dump request, 160 bytes */
#define RASOD_DATA 0x202u         /* producer to requester: OD message */
#define ISC_RASTRACE_OD 0x305u    /* trace requester to traced process: trace_rt wire record */
#define ISC_RASTRACE_OPEN 0x405u  /* traced process to trace daemon: trace_rt wire record */
#define ISC_RASTRACE_CLOSE 0x505u /* traced process to trace daemon: trace_rt wire record */
#define ISC_RASTRACE_DATA 0x605u  /* traced process to trace daemon: OD message */

#define RASOD_HSZ 152       /* rasod_msghdr + rasod_dhdr: where an OD message's data starts */
#define RASOD_MAXDATA 28672 /* most data bytes in one message */
#define RASOD_MAXMSG 28824  /* RASOD_HSZ + RASOD_MAXDATA */
#define RASOD_REQ_SIZE 160  /* a dump request message */
#define RASOD_NAPPS 32      /* handles 0..30 on-demand data, 31 real-time trace */
#define RASOD_TRACE_ODH 31
#define RASOD_NDIDS 32     /* data ids open at once per handle */
#define RASOD_KIND_TRACE 8 /* rasod_regrec.kind of trace data */

/* rasod_dhdr.att: what an OD message is. */
#define RASOD_ATT_META_BEGIN 0
#define RASOD_ATT_META_END 1
#define RASOD_ATT_DID_BEGIN 2
#define RASOD_ATT_DATA 3
#define RASOD_ATT_DID_END 4

/* Flags in bits 16..31 of rasod_dhdr.dseq (compressed data only). */
#define RASOD_DSEQ_Z 0x1u     /* compressed */
#define RASOD_DSEQ_FIRST 0x2u /* first block of the zlib stream */
#define RASOD_DSEQ_LAST 0x4u  /* last block of the zlib stream */

/* rasod_req.flg */
#define RASOD_FLG_ANYSVR 0x1u                          /* match any producer identity */
#define RASOD_FLG_ANYMID 0x2u                          /* match any module number */
#define RASOD_FLG_ZL(zl) (((uint32_t)(zl)&0xFFu) << 8) /* compression level, 0: default */

/* Identity on the wire: num is big-endian. */
typedef struct rasod_ident {
    char class_[16];
    char unit[16];
    int32_t num;
    char instance[16];
} rasod_ident;

/* OD message header, 60 bytes, at offset 0 of every OD message and dump request. */
typedef struct rasod_msghdr {
    uint32_t ver;   /* 1 */
    rasod_ident id; /* the sender's registered identity */
    uint32_t ty;    /* the message kind, equal to rasc_msg.ty */
} rasod_msghdr;

/* Data header, 92 bytes, at offset 60 of every OD message. */
typedef struct rasod_dhdr {
    uint8_t dh_ver;   /* 1 */
    uint8_t dh_magic; /* 0x12 */
    uint16_t mid;     /* sender's module number, low 16 bits */
    rasod_ident id;   /* sender's registered identity */
    uint32_t did;     /* data id */
    uint32_t dseq;    /* flags << 16 | per-registration message counter */
    uint32_t sec;     /* creation time: real-time clock seconds */
    uint32_t usec;    /* and microseconds */
    uint32_t dsz;     /* data bytes following the header in this message */
    uint32_t dsz4;    /* dsz rounded up to a multiple of 4 */
    uint32_t zdsz;    /* uncompressed bytes this message represents */
    uint32_t zdsz4;   /* zdsz rounded up to a multiple of 4 */
    uint8_t att;      /* RASOD_ATT_* */
    uint8_t rsvd[3];  /* not written */
} rasod_dhdr;

/* Meta record, 20 bytes: the data of meta begin, meta end and DID begin. */
typedef struct rasod_meta {
    char name[10]; /* "RASOD_MB", "RASOD_ME" or a module tag; NUL-padded, maybe full */
    uint8_t mver;  /* 1 */
    uint8_t kind;  /* registration kind, request cause, or 2 for a DID begin */
    uint32_t sec;
    uint32_t usec;
} rasod_meta;

/* Dump request record, 100 bytes, supplied by the requester. */
typedef struct rasod_req {
    uint32_t flg;     /* RASOD_FLG_* */
    rasod_ident svr;  /* producer wanted: class_, unit, num compared */
    uint32_t mid;     /* module number wanted */
    uint32_t cause;   /* the requester's reason code */
    int32_t to;       /* time-out in seconds */
    uint8_t rsvd[32]; /* passed on unchanged */
} rasod_req;

/* An OD message's headers, 152 bytes; the data follows at RASOD_HSZ. */
typedef struct rasod_odhdr {
    rasod_msghdr mh;
    rasod_dhdr dh;
} rasod_odhdr;

/* A dump request message, 160 bytes. */
typedef struct rasod_reqmsg {
    rasod_msghdr mh;
    rasod_req req;
} rasod_reqmsg;

RUVED_STATIC_ASSERT(sizeof(rasod_ident) == 52, "identity is 52 bytes");
RUVED_STATIC_ASSERT(offsetof(rasod_ident, num) == 32, "num at 32");
RUVED_STATIC_ASSERT(sizeof(rasod_msghdr) == 60, "rasod_msghdr is 60 bytes");
RUVED_STATIC_ASSERT(offsetof(rasod_msghdr, id) == 4, "identity at 4");
RUVED_STATIC_ASSERT(offsetof(rasod_msghdr, ty) == 56, "ty at 56");
RUVED_STATIC_ASSERT(sizeof(rasod_dhdr) == 92, "rasod_dhdr is 92 bytes");
RUVED_STATIC_ASSERT(offsetof(rasod_dhdr, mid) == 2, "mid at 2");
RUVED_STATIC_ASSERT(offsetof(rasod_dhdr, id) == 4, "identity at 4");
RUVED_STATIC_ASSERT(offsetof(rasod_dhdr, did) == 56, "did at 56");
RUVED_STATIC_ASSERT(offsetof(rasod_dhdr, dseq) == 60, "dseq at 60");
RUVED_STATIC_ASSERT(offsetof(rasod_dhdr, sec) == 64, "sec at 64");
RUVED_STATIC_ASSERT(offsetof(rasod_dhdr, usec) == 68, "usec at 68");
RUVED_STATIC_ASSERT(offsetof(rasod_dhdr, dsz) == 72, "dsz at 72");
RUVED_STATIC_ASSERT(offsetof(rasod_dhdr, dsz4) == 76, "dsz4 at 76");
RUVED_STATIC_ASSERT(offsetof(rasod_dhdr, zdsz) == 80, "zdsz at 80");
RUVED_STATIC_ASSERT(offsetof(rasod_dhdr, zdsz4) == 84, "zdsz4 at 84");
RUVED_STATIC_ASSERT(offsetof(rasod_dhdr, att) == 88, "att at 88");
RUVED_STATIC_ASSERT(sizeof(rasod_meta) == 20, "rasod_meta is 20 bytes");
RUVED_STATIC_ASSERT(offsetof(rasod_meta, mver) == 10, "mver at 10");
RUVED_STATIC_ASSERT(offsetof(rasod_meta, kind) == 11, "kind at 11");
RUVED_STATIC_ASSERT(offsetof(rasod_meta, sec) == 12, "sec at 12");
RUVED_STATIC_ASSERT(offsetof(rasod_meta, usec) == 16, "usec at 16");
RUVED_STATIC_ASSERT(sizeof(rasod_req) == 100, "rasod_req is 100 bytes");
RUVED_STATIC_ASSERT(offsetof(rasod_req, svr) == 4, "svr at 4");
RUVED_STATIC_ASSERT(offsetof(rasod_req, mid) == 56, "mid at 56");
RUVED_STATIC_ASSERT(offsetof(rasod_req, cause) == 60, "cause at 60");
RUVED_STATIC_ASSERT(offsetof(rasod_req, to) == 64, "to at 64");
RUVED_STATIC_ASSERT(offsetof(rasod_req, rsvd) == 68, "rsvd at 68");
RUVED_STATIC_ASSERT(sizeof(rasod_odhdr) == RASOD_HSZ, "an OD message's headers are 152 bytes");
RUVED_STATIC_ASSERT(offsetof(rasod_odhdr, dh) == 60, "data header at 60");
RUVED_STATIC_ASSERT(sizeof(rasod_reqmsg) == RASOD_REQ_SIZE, "a dump request is 160 bytes");
RUVED_STATIC_ASSERT(offsetof(rasod_reqmsg, req) == 60, "request record at 60");

/* The real-time trace record as a trace callback sees it (native words).
 * On the wire (ISC_RASTRACE_OD, _OPEN, _CLOSE) it is five big-endian words,
 * 20 bytes, with len and hdr 0. */
typedef struct trace_rt_rec {
    uint32_t ty;           /* message kind */
    uint32_t mid;          /* module number */
    uint32_t subid;        /* sub-identifier */
    uint32_t len;          /* data callbacks: rasc_msg.sz - 60; 0 otherwise */
    const rasod_dhdr *hdr; /* data callbacks: the received data header; null otherwise */
} trace_rt_rec;
#define TRACE_RT_REC_WIRE_SIZE 20

/* What a requester's client callback receives for each message. */
typedef struct rasod_cbinfo {
    uint32_t len;          /* header plus data: rasc_msg.sz - 60 (112 for local meta records) */
    const rasod_dhdr *hdr; /* the data header; the data follows it */
    uint32_t did;          /* the header's did (0 for local meta records) */
} rasod_cbinfo;

/* Data a producer sends. */
typedef struct rasod_od {
    int32_t dsize;    /* bytes */
    const void *data; /* the bytes */
    uint32_t did;     /* data id (set by trace_rt_resp) */
} rasod_od;

/* Callbacks. OD roles get cb_arg; trace roles get the message kind. Results:
 * 0 success (the trace roles' results are ignored). */
typedef int32_t (*rasod_server_fn)(void *cb_arg, const rasod_req *req);
typedef int32_t (*rasod_client_fn)(void *cb_arg, const rasod_cbinfo *info);
typedef int32_t (*trace_rt_fn)(uint32_t ty, const trace_rt_rec *rec);

/* Registration record handed to rasod_register (OD callbacks) and to
 * trace_rt_register (trace callbacks); both keep a copy. A record with a
 * server callback is a producer (trace library), one with only a client
 * callback a requester (trace daemon), one with neither is neither (the
 * trace command line). */
typedef struct rasod_regrec {
    TP_IDENT_FIELDS; /* identity: class_, unit, num (native), instance */
    int32_t mid;     /* module number; 0 is never selected by a dump request */
    int32_t kind;    /* RASOD_KIND_TRACE: messages travel as ISC_RASTRACE_DATA */
    union {
        rasod_server_fn server_cb;   /* rasod_register */
        trace_rt_fn trace_server_cb; /* trace_rt_register: called with ISC_RASTRACE_OD */
    };
    union {
        rasod_client_fn client_cb;   /* rasod_register */
        trace_rt_fn trace_client_cb; /* trace_rt_register: open, close and data */
    };
    void *cb_arg; /* handed to the OD callbacks */
} rasod_regrec;

/* One registration, in the library's table of RASOD_NAPPS. */
typedef struct rasod_app {
    uint32_t odh;              /* its own handle */
    uint32_t rasch;            /* rasc_register's result (kept, not read) */
    rasod_regrec reg;          /* copy of the registration record */
    uint32_t dseq;             /* message counter of the data headers */
    uint32_t sid;              /* registering process id; 0: handle free */
    uint32_t tid;              /* transaction being served; 0 idle */
    int32_t dids[RASOD_NDIDS]; /* open data ids; -1 free */
} rasod_app;

/* The record of handle odh, or null when odh is above 30 (unsigned). */
RUVED_API rasod_app *RASOD_ODH2APP(uint32_t odh);
/* Fills a meta record at dst: name (at most 10 characters, NUL-padded),
 * mver 1, kind, and the current time. */
RUVED_API void RASOD_DMETA(rasod_meta *dst, uint8_t kind, const char *name);

/* Registers a producer or requester; the handle 0..30 (an existing one for
 * the same class_, unit, num and mid), or -1 when all are taken. */
RUVED_API int32_t rasod_register(const rasod_regrec *reg);
/* Sends od: DID begin when the did is new, then the data compressed at the
 * level of the last dump request. When compression fails before its first
 * block went out (a level zlib refuses, the buffer busy on another thread),
 * the data is sent plainly instead. 0: the data arrived whole, compressed or
 * plainly. -1: a bad handle or data, a failed send, or a compressed stream
 * cut after some of its blocks went out (the data id is then incomplete and
 * is not sent again); -2: no block buffer for the plain send. */
RUVED_API int32_t rasod_send_od(uint32_t odh, const rasod_od *od);
/* DID begin for did: 0 sent (or already open), -1 failure. */
RUVED_API int32_t rasod_od_begin(rasod_app *app, int32_t did);
/* DID end for an open did: 0 sent, -1 failure (the did is closed anyway). */
RUVED_API int32_t rasod_od_end(rasod_app *app, int32_t did);
/* Meta begin / end messages: 0 sent, -1 failure. */
RUVED_API int32_t rasod_meta_begin(rasod_app *app, int32_t did);
RUVED_API int32_t rasod_meta_end(rasod_app *app, int32_t did);
/* Sends msg, whose data header and dsz data bytes the caller filled in; the
 * message header is written here. msg must hold RASOD_HSZ + dsz rounded up
 * to 4 bytes. 0 sent, -1 failure. */
RUVED_API int32_t rasod_send_isc_data(rasod_app *app, uint32_t dsz, void *msg);

/* Asks every matching producer for its data and waits (4 s, then polling
 * once a second for req->to seconds) until every data id begun has ended.
 * 0: complete and the meta end accepted by the client callback; -1 otherwise
 * (bad handle, not a requester, callback refused, time-out, or the request
 * could not be sent at all: then -1 at once, after the meta begin). A request
 * the message service took but no producer subscribes to completes after
 * the first look, nothing having begun. */
RUVED_API int32_t rasod_request_od(uint32_t odh, const rasod_req *req);
/* 1 while a data id of the current request is pending, else 0. */
RUVED_API int32_t rasod_wait_tid(void);
/* Sleeps n seconds. */
RUVED_API void DO_WAIT(uint32_t n);

/* Registers the process's real-time trace role (handle 31): trace library
 * (trace_server_cb), trace daemon (trace_client_cb only) or command line
 * (neither). 0 registered now; 31 when already registered. */
RUVED_API int32_t trace_rt_register(const rasod_regrec *reg);
/* Asks the traced processes for the trace of mid and subid: 0 sent, -1 not. */
RUVED_API int32_t trace_rt_req(uint32_t mid, uint32_t subid);
/* From the trace library's server callback: streams od as the answer to rec
 * (open, meta begin, DID begin, data, DID end, meta end, close). od->did is
 * overwritten with subid << 16 | mid. */
RUVED_API void trace_rt_resp(const trace_rt_rec *rec, rasod_od *od);
/* Registers for the platform's trace configuration notifications (once);
 * rasc_register's result, or 0 when already registered. */
RUVED_API uint32_t rastrace_register(void);

#ifdef __cplusplus
}
#endif

#endif /* RUVED_RASOD_H */

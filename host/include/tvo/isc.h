/* tvo/isc.h: the platform's inter-service message service, its I/O loop and
 * its worker threads.
 *
 * A process registers once (isc_register) with a descriptor naming its three
 * callbacks, subscribes message types, and has the service's requests and
 * replies dispatched by isc_serve on whichever thread serves its connection.
 * Records here live in the caller's memory and use native words and pointers,
 * except the two fixed words of the registration descriptor, which are
 * big-endian.
 *
 * Host implementation (libtvo_host): a broker (tools/iscd, or embedded, see
 * tvo/isc_host.h) on an AF_UNIX SOCK_SEQPACKET socket named by ISC_SOCKET,
 * by default $XDG_RUNTIME_DIR/isc/isc.sock, or /tmp/isc-<uid>/isc.sock
 * without a runtime directory. A call that has to connect to the broker
 * gives up after 5 s (ISC_ERR_TIMEOUT) when the broker does not take the
 * connection, and refuses (ISC_ERR_NOBROKER, with a line on stderr) a
 * broker, or a socket directory, that belongs to anyone but the caller's
 * uid, root or the uid ISC_BROKER_UID names. The process's serving connection is
 * the descriptor isc_get_fd returns; every call that waits for an answer
 * (isc_register, isc_subscribe, isc_send_request) reads it on a connection of
 * its own, so no caller ever waits for the serving thread, and the serving
 * thread itself may send and wait from inside a handler.
 *
 * Routing: a request reaches every registered process holding a subscription
 * entry of the request's type whose id1..id2 covers the request's object id;
 * object id 0 (every request without options, and options with w4 = 0)
 * reaches every subscriber of the type. A process is delivered a request once
 * however many of its entries match. Subscription flags are kept and listed,
 * not interpreted.
 */
#ifndef TVO_ISC_H
#define TVO_ISC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message header (the channel's rasc_msg has the same layout). */
typedef struct isc_msg {
    uint32_t ty;
    uint32_t tid;
    uint32_t cop;
    uint32_t sz;
    uint8_t w10[4];
    void *data;
} isc_msg_t;

/* Subscription entry. */
typedef struct isc_subent {
    uint32_t ty;
    uint32_t flg;
    uint32_t id1;
    uint32_t id2;
} isc_subent_t;

/* Request callback: context, received header, reply handle (-1: no reply
 * wanted). Reply callback: context, received header, request context. */
typedef int32_t (*isc_rreq_fn)(void *ctxt, isc_msg_t *msg, int32_t reqh);
typedef int32_t (*isc_rrep_fn)(void *ctxt, isc_msg_t *msg, void *reqx);
typedef int32_t (*isc_none_fn)(void);

typedef struct isc_ops {
    isc_rreq_fn rreq;
    isc_rrep_fn rrep;
    isc_none_fn none;
} isc_ops_t;

/* Registration descriptor: 64 bytes on a 32-bit target. */
typedef struct isc_regdesc {
    uint8_t ident[52];    /* identity; "rasc" over the first bytes of class */
    uint32_t w34;         /* 4, big-endian */
    const isc_ops_t *ops; /* callback table */
    uint32_t w3c;         /* 0x53, big-endian */
} isc_regdesc_t;

/* Options of a request. */
typedef struct isc_reqopt {
    uint32_t w0;       /* seconds to wait for the reply; 0: ISC_REPLY_WAIT_S */
    uint32_t w4;       /* destination object id; 0: every subscriber */
    isc_msg_t *rpdesc; /* reply descriptor: sz = room, data = buffer; null:
                          one-way request to object id w4 */
} isc_reqopt_t;

#define ISC_REPLY_WAIT_S 10

/* Negative results of the operations below. */
#define ISC_ERR_NOBROKER (-1) /* no broker at the socket, or it went away */
#define ISC_ERR_ARGS (-3)     /* bad argument (null record, count too large) */
#define ISC_ERR_NOPEER (-4)   /* no subscriber matches the request */
#define ISC_ERR_PEERGONE (-5) /* every addressed peer left without replying */
#define ISC_ERR_TIMEOUT (-6)  /* no reply within the wait */
#define ISC_ERR_TOOBIG (-7)   /* payload beyond the frame limit (128 KiB) */
#define ISC_ERR_REFUSED (-8)  /* the broker refused the frame */
#define ISC_ERR_BUSY (-9)     /* a limit: a full queue, or the caller's share of one */
#define ISC_ERR_NOTREG (-10)  /* the process is not registered / wrong handle */
#define ISC_ERR_SYS (-11)     /* a system call failed */
#define ISC_ERR_PARTIAL                                 \
    (-12) /* one-way request passed to some matching    \
             subscribers only: the others' connections  \
             overflowed and were closed, or their queue \
             held the caller's share */

/* Registers the process; returns its handle (>= 0) or a negative failure,
 * at once when no broker listens. kind is kept; flags must be 0. A process
 * registers once: a second call returns the same handle. When the broker has
 * gone, a call registers again with the new broker (see isc_serve). */
int32_t isc_register(int32_t kind, const isc_regdesc_t *desc, int32_t flags);
/* Subscribes cnt entries (at most 256 distinct per process); returns 0 once
 * the broker has filed them, negative on failure. Never waits for the serving
 * thread. */
int32_t isc_subscribe(int32_t isch, uint32_t cnt, const isc_subent_t *ents);
/* The descriptor of the process's serving connection; ISC_ERR_NOTREG before
 * isc_register. The number stays the same for the life of the process. */
int32_t isc_get_fd(void);
/* Dispatches what is pending on fd: each request reaches the request
 * callback (reply handle -1 when no reply is wanted), each reply whose waiter
 * has gone reaches the reply callback (request context null), and so does
 * every reply after the first to a request that reached several processes. The callbacks'
 * context is the registration descriptor. When the broker goes away, the
 * descriptor turns into a timer and each later call (once a second) tries to
 * register again and subscribe the process's entries anew. a and b, from the
 * I/O loop, are not used. */
int32_t isc_serve(int32_t fd, intptr_t a, intptr_t b);
/* Sends msg (payload msg->data, msg->sz bytes). Without opt, or with
 * opt->rpdesc null, returns 0 once the broker has passed it to every matching
 * subscriber, ISC_ERR_PARTIAL when it reached only some of them (the broker
 * closed the others' connections, whose queues were full, or held it back
 * from a subscriber that reads slower than this process sends: its queue
 * already held this process's share), ISC_ERR_BUSY when it reached none (a
 * waited request too). With opt->rpdesc, waits for the first reply, at most
 * opt->w0 seconds (the other processes' replies, when the request reached
 * several, reach the reply callback through isc_serve): its payload lands in rpdesc->data, at most
 * rpdesc->sz bytes, and rpdesc gets the reply's ty, tid, cop and the stored size (or the replier's
 * negative size word, for a reply sent without payload and such a size). A peer that dies is
 * answered ISC_ERR_PEERGONE at once; no subscriber, ISC_ERR_NOPEER. The broker forgets a request
 * nobody answered a few seconds after the wait. */
int32_t isc_send_request(int32_t isch, isc_msg_t *msg, const isc_reqopt_t *opt);
/* Sends the answer to request reqh (nothing when reqh is negative): the
 * payload msg->data of msg->sz bytes, or, with msg->data null, no payload
 * and msg->sz as a size word of 0 or below (as a signed word), which the
 * requester receives as it stands. */
int32_t isc_send_reply(int32_t isch, isc_msg_t *msg, int32_t reqh);

/* I/O loop and worker threads. giot_run polls every registered service's
 * descriptor (asked anew from its getfd callback before each wait, with the
 * smallest of their timeouts in milliseconds) and calls the service's op
 * callback with (data, fd, poll events) when the descriptor is readable. */
typedef void *giot_t;
typedef void *ioss_t;
typedef int32_t (*ioss_getfd_fn)(void *data, int32_t *fd, int32_t *timeout);
typedef int32_t (*ioss_op_fn)(void *data, intptr_t a, intptr_t b);

int32_t giot_create(giot_t *giot);
int32_t ioss_create(ioss_t *ioss, ioss_getfd_fn getfd, ioss_op_fn op, int32_t flags, void *data);
int32_t giot_register(giot_t giot, ioss_t ioss);
/* The loop's body; only handed to wt_exec. */
int32_t giot_run(void *giot);
/* Runs fn(arg) on a new worker thread; 0 on success. */
int32_t wt_exec(int32_t (*fn)(void *), void *arg);

#ifdef __cplusplus
}
#endif

#endif /* TVO_ISC_H */

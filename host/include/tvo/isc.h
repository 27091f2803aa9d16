/* tvo/isc.h: the platform's inter-service message service, its I/O loop and
 * its worker threads.
 *
 * A process registers once (isc_register) with a descriptor naming its three
 * callbacks, subscribes message types, and has the service's requests and
 * replies dispatched by isc_serve on whichever thread serves its connection.
 * Records here live in the caller's memory and use native words and pointers.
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
    uint32_t w34;         /* 4 */
    const isc_ops_t *ops; /* callback table */
    uint32_t w3c;         /* 0x53 */
} isc_regdesc_t;

/* Options of a request that waits for its reply. */
typedef struct isc_reqopt {
    uint32_t w0;          /* 10 */
    uint32_t w4;          /* 0 */
    isc_msg_t *rpdesc;    /* reply descriptor: cop, sz = room, data = buffer */
} isc_reqopt_t;

/* Process handle (>= 0) or a negative failure. */
int32_t isc_register(int32_t kind, const isc_regdesc_t *desc, int32_t flags);
/* Subscribes cnt entries; negative on failure. */
int32_t isc_subscribe(int32_t isch, uint32_t cnt, const isc_subent_t *ents);
/* The descriptor of the process's connection, negative on failure. */
int32_t isc_get_fd(void);
/* Dispatches what is pending on fd; a and b come from the I/O loop. */
int32_t isc_serve(int32_t fd, intptr_t a, intptr_t b);
/* Sends msg; with opt, waits for the reply into opt->rpdesc. 0 on success. */
int32_t isc_send_request(int32_t isch, isc_msg_t *msg, const isc_reqopt_t *opt);
/* Sends the answer to request reqh. */
int32_t isc_send_reply(int32_t isch, isc_msg_t *msg, int32_t reqh);

/* I/O loop and worker threads. */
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

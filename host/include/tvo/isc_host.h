/* tvo/isc_host.h: the host message bus beyond the platform interface: the
 * broker (run by tools/iscd, or embedded in a thread of a test or tool), the
 * listing of subscribers an operator's tool uses, and test controls.
 *
 * Socket path: ISC_SOCKET, or by default $XDG_RUNTIME_DIR/isc/isc.sock
 * (when that variable names an absolute path), else /tmp/isc-<uid>/isc.sock.
 * The broker creates the socket's directory with mode 0700 (0750 and the
 * group's ownership with a group) and refuses to start when the directory
 * exists with wider permissions or another owner. The socket itself is 0600
 * (0660 and the group's with a group), whatever the umask. The broker admits
 * a peer only when its credentials name the broker's own uid, root, or, with
 * a group, a process having that group as its primary or one of its
 * supplementary groups. A client connects only to a broker running as its
 * own uid, root or the uid in ISC_BROKER_UID, on a socket whose directory
 * belongs to one of those.
 *
 * Starting and stopping: a lock file next to the socket (<path>.lock),
 * held for the broker's life, makes the check for a live broker and the
 * bind one step, so of two brokers started at once exactly one listens. A
 * stopping broker removes the socket only while it is still the one it
 * bound, and its lock file.
 *
 * Bounds: each connection may have frames queued up to a cost (its queue
 * bound), all connections together up to a budget; a frame costs its bytes
 * plus what keeping it costs. A connection whose queue would pass its bound
 * is closed; when the budget runs out, the connections holding the most are
 * closed first. Limits per peer process: a few registered processes, a few
 * hundred connections, and a share of the table of requests waiting for a
 * reply. When the broker runs out of descriptors it accepts and at once
 * closes new connections instead of spinning.
 */
#ifndef TVO_ISC_HOST_H
#define TVO_ISC_HOST_H

#include <stddef.h>
#include <stdint.h>

#include <tvo/isc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The socket path clients use: ISC_SOCKET or the default. Fills buf[size]
 * and returns buf, or null when it does not fit. */
const char *isc_socket_path(char *buf, size_t size);

typedef struct isc_broker isc_broker_t;

/* Starts a broker on path (null: isc_socket_path) in a thread of its own.
 * group: the group whose members may connect as well, or -1. Returns null
 * with errno set when the socket cannot be made (for example EEXIST when a
 * live broker holds it, EPERM for a directory with wrong permissions or
 * another owner, EINVAL for an empty path). A stale socket of a dead broker
 * is replaced. */
isc_broker_t *isc_broker_start(const char *path, int group);

typedef struct isc_broker_opts {
    int group;          /* as for isc_broker_start; -1: none */
    uint64_t budget;    /* bytes all queued frames may cost; 0: 64 MiB */
    uint64_t queue_max; /* bytes one connection's queued frames may cost; 0: 8 MiB */
} isc_broker_opts_t;
/* isc_broker_start with bounds of the caller's choosing. */
isc_broker_t *isc_broker_start_opts(const char *path, const isc_broker_opts_t *opts);
/* Stops the broker: closes every connection and removes its socket (when it
 * is still the one this broker bound) and its lock file. */
void isc_broker_stop(isc_broker_t *b);

typedef struct isc_broker_stats {
    uint64_t frames;        /* frames received and accepted */
    uint64_t refused;       /* frames refused (malformed, unknown kind, wrong role) */
    uint64_t peers_refused; /* connections refused on their credentials */
    uint64_t late;          /* replies whose request was no longer pending */
    uint64_t overflows;     /* connections closed because their queue overflowed
                               or the budget ran out */
    uint64_t queued;        /* what the frames queued right now cost, in bytes */
    uint64_t queued_peak;   /* the most they ever cost at once */
    uint32_t processes;     /* registered processes right now */
    uint32_t connections;   /* open connections right now */
    uint64_t held_back;     /* deliveries refused to a sender past its share of a
                               reading peer's queue */
} isc_broker_stats_t;

/* Reads the counters from any thread. Each counts a frame before its answer
 * or delivery goes out, so a peer that has seen an answer reads counters that
 * include its frame. */
void isc_broker_get_stats(isc_broker_t *b, isc_broker_stats_t *out);

/* One subscription entry of a registered process, as listed by the broker. */
typedef struct isc_subinfo {
    int32_t proc;      /* the broker's process number */
    int32_t pid;       /* process id from its credentials */
    uint8_t ident[52]; /* identity from its registration descriptor */
    uint32_t ty, flg, id1, id2;
} isc_subinfo_t;

/* Lists the subscription entries of type ty (0: every type) of every process
 * on the bus, whether or not the caller registered. Copies at most max into
 * out and returns how many there are, or a negative ISC_ERR_* result:
 * ISC_ERR_TOOBIG when max asks for more entries than the broker's one
 * answer could hold (about 1,700), which are then not copied at all. */
int32_t isc_list_subscribers(uint32_t ty, isc_subinfo_t *out, uint32_t max);

/* Test controls of the client half: make the named operation return rc
 * (0 clears) instead of running. */
typedef enum isc_host_op {
    ISC_OP_GET_FD,
    ISC_OP_GIOT_CREATE,
    ISC_OP_IOSS_CREATE,
    ISC_OP_GIOT_REGISTER,
    ISC_OP_WT_EXEC,
    ISC_OP_SUBSCRIBE,
    ISC_OP_COUNT
} isc_host_op_t;
void isc_host_set_fail(isc_host_op_t op, int32_t rc);
/* Makes one isc_send_request fail with rc instead of sending: the one after
 * `after` more calls have gone through (0: the next). rc 0 cancels. */
void isc_host_fail_send(uint32_t after, int32_t rc);
/* How many times op ran to success in this process (a loop made, a service
 * made or registered, a worker started, a descriptor handed out, entries
 * subscribed). */
int32_t isc_host_calls(isc_host_op_t op);
/* Bounds the client's wait for an answer of the broker (registration,
 * subscription, listing) to ms milliseconds; 0 restores the default of 5 s. */
void isc_host_set_broker_wait(int32_t ms);

/* Test control: the client half forgets its registration as a new process
 * would (its connections closed, no handle, no subscriptions), so that a
 * test or fuzzer registers again from the start. No other thread may be in
 * the client meanwhile. */
void isc_host_client_reset(void);

/* Test control of the sending side: with hooks set, isc_send_request and
 * isc_send_reply check their arguments as usual and then hand the message
 * to the hook instead of the broker (no registration or connection needed)
 * and return what the hook returns; a request's hook answers in
 * opt->rpdesc as a reply would. The table is copied; null restores the
 * broker. For tests and fuzzers that capture what a process sends. */
typedef struct isc_host_send_hooks {
    int32_t (*request)(void *ctx, int32_t isch, isc_msg_t *msg, const isc_reqopt_t *opt);
    int32_t (*reply)(void *ctx, int32_t isch, isc_msg_t *msg, int32_t reqh);
    void *ctx;
} isc_host_send_hooks_t;
void isc_host_set_send_hooks(const isc_host_send_hooks_t *hooks);

#ifdef __cplusplus
}
#endif

#endif /* TVO_ISC_HOST_H */

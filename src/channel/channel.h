// The RAS client channel's internal interface: the library's registration
// records, the process-wide connection state, the service thread and the
// callbacks handed to the platform's message service. Shared by the files of
// src/channel; a subsystem that declares it uses the channel may include it.
//
// Thread safety: the channel's process-wide state (the registration
// descriptor, the process handle, the library's records, the service
// thread's start, the retry thread) changes under channel_mutex, so that
// registrations on several threads register the process once and start one
// service thread. Read without the lock, as relaxed 32-bit words: rasc_isch,
// isc_ready, rasc_iscfd and the isch of every record (the senders of
// src/od read their slot's with slot_isch). The other fields of a slot are
// filled before its on-demand data record is published (src/od) and read
// outside the lock only after that. The lock is held across the message
// service's calls of a registration, so the thread serving the service
// never takes it, and nothing that holds it takes tpr_lock (the registry
// never waits on the bus).
#pragma once

#include <ruved/rasc.h>
#include <tvo/isc.h>

#include "platform/thread_safety.h"

#include <cstddef>
#include <cstdint>

namespace ruved::detail {

inline constexpr int kRascSlots = 32;

// The lock of the channel's process-wide state.
inline Mutex channel_mutex;

// The library's records: filled by their registrants, walked by catch-up in
// this order (the trace configuration record is not caught up).
extern rasc_ctxt rasc_tp_ctxt GUARDED_BY(channel_mutex);
extern rasc_ctxt rasc_rm_ctxt GUARDED_BY(channel_mutex);
extern rasc_ctxt rasc_slots[kRascSlots] GUARDED_BY(channel_mutex);
extern rasc_ctxt rasc_trace_ctxt GUARDED_BY(channel_mutex);

// The isch of rasc_slots[h] (-1 beyond the table), read without the lock.
int32_t slot_isch(uint32_t h);

// Process handle from isc_register: -1 at start, then the negative result of
// a failed attempt or the handle (set once). The setters need channel_mutex.
int32_t isch_get();
void isch_set(int32_t v) REQUIRES(channel_mutex);
int32_t iscfd_get();
void iscfd_set(int32_t v) REQUIRES(channel_mutex);
int32_t ready_get();
void ready_set(int32_t v) REQUIRES(channel_mutex);

// Client type name of the low byte of ty ("UNKNOWN" beyond 5).
const char *rasc_tyname(uint32_t ty);

// The registration descriptor handed to isc_register and its callbacks.
extern isc_regdesc_t rasc_iscreg GUARDED_BY(channel_mutex);
extern const isc_ops_t rasc_iscops;
int32_t rasc_isc_rreq(void *ctxt, isc_msg_t *msg, int32_t reqh);
int32_t rasc_isc_rrep(void *ctxt, isc_msg_t *msg, void *reqx);
int32_t rasc_isc_none();

// rasc_register with channel_mutex held: for a registrant that fills one of
// the library's records under the lock, so that no registration on another
// thread reads it half-filled.
uint32_t rasc_register_locked(rasc_ctxt *rec) REQUIRES(channel_mutex);

// The resource-monitor command (ty 4): switches memory-allocation tracing
// on or off when the payload names this process. Reply size 0; *reply is the
// received payload unless the request was refused.
int32_t rasc_rm_cmd(isc_msg_t *msg, void **reply);

// Makes sure the process handle exists, registering with rec's identity;
// stores it in rec->isch. 0, or -1 when the service is not available.
int32_t rasc_isc(rasc_ctxt *rec) REQUIRES(channel_mutex);
// Subscribes one held-back record; it stays held back when the service
// refuses the subscription.
void rasc_catchup_isc_register(rasc_ctxt *rec) REQUIRES(channel_mutex);

// One background attempt for the records held back while the service was
// down (isc_ready 1) or whose subscription it refused: registers the
// process with the first of them, starts the service thread when it is
// wanted, and catches them all up. True when nothing is left for the
// background to retry: caught up, or held back because no service thread
// could be started (the next registration tries the start again, as after a registration's own
// failed start). False while the service is down or refuses.
bool rasc_retry_held() REQUIRES(channel_mutex);
// Starts the retry thread (retry.cpp) unless it runs.
void start_retry() REQUIRES(channel_mutex);

// Starts the library's service thread; sets rasc_iscfd, negative (-1 when a
// later step failed) unless the worker serving it runs. What a failed start
// made (the loop, the service) is kept for the next.
void rasc_start_service() REQUIRES(channel_mutex);

// Callback data of the service thread's I/O service: filled under
// channel_mutex before the worker starts (wt_exec) and only read by the
// worker's loop afterwards, through the pointer the service was given.
struct rasc_ioss_data_t {
    int32_t fd;
    int32_t (*isc_op)(int32_t fd, intptr_t a, intptr_t b);
};
extern rasc_ioss_data_t rasc_ioss_data GUARDED_BY(channel_mutex);
int32_t rasc_ioss_getfd(void *data, int32_t *fd, int32_t *timeout);
int32_t rasc_ioss_op(void *data, intptr_t a, intptr_t b);

// Identity shown as "%s%s:%s"; the fields may fill their arrays, so they are
// printed bounded.
#define RASC_IDENT_FMT "%.16s%.16s:%.16s"
#define RASC_IDENT_ARGS(r) (r)->class_, (r)->unit, (r)->instance

}  // namespace ruved::detail

// The on-demand data subsystem's internal interface: the application table
// and its registration (registration.cpp), the wire formats and the
// receiver's checks (formats.cpp), sending (send.cpp), the compressor, the
// module tag table and the handlers the dispatcher reaches through
// channel/route_handlers.h.
//
// Thread safety: each record of rasod_apps is published once. Registration
// (under channel_mutex) fills the record and its channel slot, then stores
// sid with release ordering; every reader on another thread (the serving
// thread's handlers, a requester, the senders) loads sid with acquire
// ordering and touches nothing of a record whose sid is 0. Identity,
// registration copy and handle never change afterwards (a repeated
// trace_rt_register keeps the published record). The words that change
// afterwards have one thread each: tid, dids and dseq of a producer or of
// handle 31 the serving thread's (one dump or stream at a time, as
// documented), dseq of a requester its requesting thread's. A slot's isch is
// read with slot_isch. rasod_zl is a relaxed word; the compression buffers
// have locks of their own (compress.cpp).
#pragma once

#include <ruved/rasc.h>
#include <ruved/rasod.h>
#include <tvo/isc.h>

#include <cstddef>
#include <cstdint>

namespace ruved::detail {

inline constexpr uint32_t kOdVer = 1;
inline constexpr uint8_t kDhMagic = 0x12;
inline constexpr size_t kMsgHdrSize = sizeof(rasod_msghdr);  // 60
inline constexpr size_t kOdHsz = RASOD_HSZ;                  // 152
inline constexpr uint32_t kOdMaxData = RASOD_MAXDATA;
inline constexpr size_t kOdMaxMsg = RASOD_MAXMSG;
inline constexpr size_t kMetaMsgSize = kOdHsz + sizeof(rasod_meta);  // 172
inline constexpr int kOdHandles = 31;                                // 0..30; 31 is real-time trace
inline constexpr int kModTags = 331;

extern rasod_app rasod_apps[RASOD_NAPPS];

// Compression level of the last dump request; -1 the compressor's default.
int32_t zl_get();
void zl_set(int32_t v);

// Module tag of mid: "UNKN" outside 1..330.
const char *rasod_modtag(int32_t mid);

inline uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

// The message kind of app's data: ISC_RASTRACE_DATA for trace data.
uint32_t od_msg_ty(const rasod_app *app);

// Writes the rasod_msghdr of an OD message for app at msg.
void od_fill_msghdr(uint8_t *msg, const rasod_app *app, uint32_t ty);
// RASOD_DHDR: fills the data header at dh for app; advances app->dseq.
void RASOD_DHDR(uint8_t *dh, rasod_app *app, uint32_t did, uint32_t dsz, uint8_t att,
                uint32_t flags, uint32_t zdsz);
// Writes the message header of msg (whose data header is filled) and sends
// it on app's channel record, waiting for the receiver's acknowledgement.
// 0 or the negative result of rasc_req (traced "Fail=%d to OD data").
int32_t od_send(rasod_app *app, uint8_t *msg, uint32_t dsz);
// Builds and sends a message of att with the given meta record as data.
int32_t od_send_meta(rasod_app *app, uint32_t did, uint8_t att, uint32_t zdsz, uint8_t kind,
                     const char *name);
// Builds and sends the 152-byte DID end of did.
int32_t od_send_did_end(rasod_app *app, uint32_t did);
// rasod_od_begin's steps after the duplicate test: takes a slot and sends
// the DID begin. 0, or -1 (the slot stays taken when the send fails).
int32_t od_begin_new(rasod_app *app, int32_t did);
// Whether app's record has been published (its sid set): the acquire load
// that makes its registration visible to this thread.
bool published(rasod_app *app);
// Frees every data id slot of app.
void od_clear_dids(rasod_app *app);
// True when did is in one of app's slots (free ones included).
bool od_has_did(const rasod_app *app, int32_t did);

// The receiver's checks, in their order.
enum class OdCheck { Ok, Short, SizeMismatch, BadHeader, NoMid };
OdCheck od_check(const isc_msg_t *msg);

// rasod_def: compresses od into blocks and sends them; the trace buffer when
// ty is ISC_RASTRACE_OD. 0 all sent; negative otherwise. *sent counts the
// compressed blocks that went out: after a failure with blocks out, the
// receiver holds part of a zlib stream for od->did, so the data id cannot
// be sent again plainly.
int32_t rasod_def(rasod_app *app, const rasod_od *od, uint32_t ty, uint32_t *sent);
// The plain path: od from its first byte in blocks of at most 28672 bytes,
// each traced with the prefix who. 0 sent; -1 a send failed (or the size is
// negative, or data is missing); -2 no block buffer.
int32_t od_send_plain(rasod_app *app, const rasod_od *od, const char *who);

// Big-endian fields of a received message, read by byte offset so that the
// payload's alignment never matters.
uint32_t dh_word(const uint8_t *dh, size_t off);

// Frees every entry of the requester's transaction table, as each new
// request does; tests and fuzzers start each case from an empty table.
void od_clear_tids();

// The handlers installed into the dispatcher's hook table.
bool rasod_req_dump(isc_msg_t *msg);   // ty 0x102, the dump request
bool rasod_recv_data(isc_msg_t *msg);  // ty 0x202, a data message
bool trace_rt_cmd(isc_msg_t *msg);     // trace kinds

// The identity of a wire record equals the registration's (class_, unit, num).
bool ident_matches(const rasod_ident *wire, const rasod_regrec *reg);

}  // namespace ruved::detail

// The frames the host message bus carries between its clients and the
// broker, one frame per SOCK_SEQPACKET message. Shared by the client half
// (isc_client.cpp) and the broker (isc_broker.cpp); the broker validates every
// frame with frame_parse before it reads a field.
//
// Layout (every word big-endian; a frame never carries an address):
//
//   off size field
//    0   2   magic    0x4953 ("IS")
//    2   1   version  1
//    3   1   kind     FrameKind
//    4   4   seq      sender's sequence number, echoed in the answer
//    8   4   arg      kind-specific signed word: process id, reply handle,
//                     entry count, status
//   12   4   oid      destination object id of a request (0: every subscriber)
//   16   4   ty       message type            } the rasc_msg / isc_msg words
//   20   4   tid      transaction id          }
//   24   4   cop      command operation       }
//   28   4   sz       payload bytes following }
//   32   4   w10      the header word at 0x10, copied as bytes
//   36  sz   payload
//
// Words by kind where they differ from the above:
//   REQUEST    arg bit 0: a reply is wanted; bits 1..31: the caller's wait in
//              seconds (0: ISC_REPLY_WAIT_S), which bounds how long the
//              broker keeps the request pending
//   REPLY      oid: the size word the replier stated; it differs from sz
//              only for a reply without payload whose stated size is
//              negative (for example -1 for "your request had a wrong size")
//
// Payloads by kind:
//   REGISTER   52-byte identity, then kind and flags words of isc_register
//   SUBSCRIBE  arg entries of 16 bytes: ty, flg, id1, id2
//   LIST_ANS   arg = total matches; SubRecordSize-byte records, as many as fit
//   others     the message payload as sent
#pragma once

#include "be32.h"

#include <tvo/isc.h>

#include <cstddef>
#include <cstdint>

namespace tvo::isc {

inline constexpr uint16_t kMagic = 0x4953;
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 36;
// Largest payload a frame may carry; the socket buffers are sized for it.
inline constexpr uint32_t kMaxPayload = 128 * 1024;
inline constexpr size_t kMaxFrame = kHeaderSize + kMaxPayload;
inline constexpr size_t kIdentSize = 52;
inline constexpr size_t kRegisterPayload = kIdentSize + 8;
inline constexpr size_t kSubEntrySize = 16;
// A process may hold at most this many distinct subscription entries.
inline constexpr uint32_t kMaxSubs = 256;
// A SUBSCRIBE frame carries at most this many entries.
inline constexpr uint32_t kMaxSubsPerFrame = 64;
// LIST_ANS record: process id, pid, identity, ty, flg, id1, id2.
inline constexpr size_t kSubRecordSize = 8 + kIdentSize + 16;

enum class FrameKind : uint8_t {
    Register = 1,   // client -> broker on a new connection: become a process
    Result = 2,     // broker -> client: arg is the status or the process id
    Attach = 3,     // client -> broker on a new connection: arg names its process
    Subscribe = 4,  // client -> broker (attached connection)
    Request = 5,    // client -> broker (attached connection); arg bit 0: reply wanted
    Deliver = 6,    // broker -> serving connection; arg is the reply handle or -1
    Reply = 7,      // serving connection -> broker (arg = reply handle);
                    // broker -> waiting connection (seq of its request)
    LateReply = 8,  // broker -> requester's serving connection: its waiter left
    List = 9,       // client -> broker: ty = type to list, 0 = every type
    ListAnswer = 10,
};
inline constexpr uint8_t kKindMax = 10;

inline constexpr int32_t kReqWantReply = 1;

// The wait a request's arg word names, in seconds.
inline uint32_t request_wait_s(int32_t arg) {
    const uint32_t s = static_cast<uint32_t>(arg) >> 1;
    return s != 0 ? s : ISC_REPLY_WAIT_S;
}

struct FrameHeader {
    FrameKind kind;
    uint32_t seq;
    int32_t arg;
    uint32_t oid;
    uint32_t ty, tid, cop, sz;
    uint8_t w10[4];
};

// Writes h into out[kHeaderSize].
void frame_encode(const FrameHeader &h, uint8_t *out);

enum class ParseError { None, Short, Magic, Version, Kind, Size, TooBig };

// Decodes the header of a len-byte frame and checks the fixed rules: length,
// magic, version, a known kind, sz equal to the bytes that follow and within
// kMaxPayload. On ParseError::None *h is filled in.
ParseError frame_parse(const uint8_t *buf, size_t len, FrameHeader *h);

}  // namespace tvo::isc

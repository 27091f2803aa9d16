// The broker's routing core: connections, registered processes, their
// subscriptions and the requests waiting for a reply. It takes whole frames
// as bytes with the connection they came from and writes its answers through
// the connections' descriptors, so the socket loop (isc_broker.cpp) and the
// fuzz target drive the same code; a connection with descriptor -1 swallows
// what is sent to it. Single-threaded: only the loop's thread calls it.
#pragma once

#include "isc_frame.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>
#include <vector>

namespace tvo::isc {

struct PeerCred {
    pid_t pid;
    uid_t uid;
    gid_t gid;
};

struct Sub {
    uint32_t ty, flg, id1, id2;
};

class BrokerCore {
public:
    using ConnId = uint32_t;

    // Adds a connection whose peer passed the credential check.
    ConnId add_conn(int fd, const PeerCred &cred);
    // Forgets a connection (its descriptor stays the caller's to close):
    // a serving connection takes its process off the bus, and every request
    // waiting only on that process is answered ISC_ERR_PEERGONE.
    void remove_conn(ConnId id);
    // Handles one frame of len bytes received on id. buf is writable and is
    // reused to forward the frame. A frame that breaks any rule is refused,
    // counted and answered ISC_ERR_REFUSED when its sequence word is there.
    void handle_frame(ConnId id, uint8_t *buf, size_t len);
    // Writes queued frames of id; false when the connection has failed.
    bool flush(ConnId id);
    bool has_queue(ConnId id) const;
    // Connections whose peer failed or whose queue overflowed; the loop
    // closes and removes them.
    std::vector<ConnId> take_doomed();

    std::atomic<uint64_t> frames{0}, refused{0}, late{0};
    size_t process_count() const { return procs_.size(); }
    size_t conn_count() const { return conns_.size(); }

private:
    enum class Role { New, Serve, Call };
    struct Conn {
        int fd;
        PeerCred cred;
        Role role = Role::New;
        int32_t proc = -1;                      // process served by or attached to
        std::deque<std::vector<uint8_t>> outq;  // frames not yet written
        size_t outq_bytes = 0;
    };
    struct Proc {
        ConnId serve;
        pid_t pid;
        uint8_t ident[kIdentSize];
        std::vector<Sub> subs;
    };
    struct Pending {
        ConnId caller;                 // connection waiting for the reply; 0 once gone
        uint32_t caller_seq;           // its request's sequence number
        int32_t requester;             // process of the caller; -1 once gone
        std::vector<int32_t> targets;  // processes that may still answer
    };

    // Writes (or queues) the frame made of hdr[hlen] and rest[n].
    bool post(ConnId to, const uint8_t *hdr, size_t hlen, const uint8_t *rest, size_t n);
    bool send(ConnId to, const FrameHeader &h, const uint8_t *payload, size_t n);
    // Sends a frame whose header bytes start buf (already encoded).
    bool send_raw(ConnId to, const uint8_t *buf, size_t len);
    void answer(ConnId to, uint32_t seq, int32_t status);
    void refuse(ConnId id, const uint8_t *buf, size_t len);

    void on_register(ConnId id, Conn &c, const FrameHeader &h, const uint8_t *payload);
    void on_attach(ConnId id, Conn &c, const FrameHeader &h);
    void on_subscribe(ConnId id, Conn &c, const FrameHeader &h, const uint8_t *payload);
    void on_request(ConnId id, Conn &c, const FrameHeader &h, uint8_t *buf);
    void on_reply(ConnId id, Conn &c, const FrameHeader &h, uint8_t *buf);
    void on_list(ConnId id, const FrameHeader &h);
    int32_t new_reqh();

    std::unordered_map<ConnId, Conn> conns_;
    std::map<int32_t, Proc> procs_;
    std::unordered_map<int32_t, Pending> pending_;
    std::vector<ConnId> doomed_;
    ConnId next_conn_ = 1;
    int32_t next_proc_ = 1;
    int32_t next_reqh_ = 1;
};

// Queue bound per connection: frames beyond it are not accepted for it.
inline constexpr size_t kMaxQueueBytes = 8u * 1024 * 1024;
// Registered processes at once.
inline constexpr size_t kMaxProcs = 4096;
// Requests waiting for replies at once, over all processes.
inline constexpr size_t kMaxPending = 65536;

}  // namespace tvo::isc

// The broker's routing core: connections, registered processes, their
// subscriptions and the requests waiting for a reply. It takes whole frames
// as bytes with the connection they came from and writes its answers through
// the connections' descriptors, so the socket loop (isc_broker.cpp) and the
// fuzz target drive the same code; a connection with descriptor -1 swallows
// what is sent to it. Memory is bounded: what a queued frame costs is counted
// per connection and over all of them, and a connection that would go past
// either bound is closed (its peer sees the loss) rather than quietly
// missing frames. A peer that reads, only slower than its senders send, is
// not closed for that: each sending process has a share of its queue, and a
// request past the share is held back (its sender is told) instead. Single-
// threaded: only the loop's thread calls it, except for the counters, which
// other threads may read.
#pragma once

#include "isc_frame.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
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

// Cost of queued frames one connection may hold, and all connections
// together (a frame costs its bytes plus kFrameOverhead).
inline constexpr size_t kMaxQueueBytes = 8u * 1024 * 1024;
inline constexpr size_t kDefaultBudget = 64u * 1024 * 1024;
// What the queue spends on a frame beyond its bytes: the vector, the
// deque's slot and the allocator's header.
inline constexpr size_t kFrameOverhead = sizeof(std::vector<uint8_t>) + 32;
// Requests of one sending process may take this part of a reading peer's
// queue bound (1 MiB of 8), and at most this many frames of it: one flooder
// cannot fill the queue alone, and what others send waits behind at most
// that much of it (the frame count bounds the wait for small requests,
// which cost the peer its time more than their bytes).
inline constexpr size_t kSenderShareDivisor = 8;
inline constexpr size_t kSenderShareFrames = 128;
// A peer counts as reading while it took queued frames this recently.
inline constexpr int64_t kReadingWindowMs = 5000;
// Registered processes at once, in all and per peer process id.
inline constexpr size_t kMaxProcs = 4096;
inline constexpr size_t kMaxProcsPerPeer = 4;
// Open connections of one peer process id.
inline constexpr size_t kMaxConnsPerPeer = 256;
// Requests waiting for replies at once, in all and per requesting process.
inline constexpr size_t kMaxPending = 65536;
inline constexpr size_t kMaxPendingPerProc = 1024;
// A waiting request is forgotten this long after its caller's wait ended.
inline constexpr int64_t kPendingMarginMs = 5000;

struct BrokerLimits {
    size_t queue_max = kMaxQueueBytes;
    size_t budget = kDefaultBudget;
};

class BrokerCore {
public:
    using ConnId = uint32_t;

    explicit BrokerCore(const BrokerLimits &limits = {}) : limits_(limits) {}

    // Adds a connection whose peer passed the credential check. One beyond
    // kMaxConnsPerPeer of its process answers its first frame ISC_ERR_BUSY
    // and is closed, so that its peer can tell "too many" from "no broker".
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

    // The loop's monotonic clock in milliseconds, set before each round.
    void set_now(int64_t ms) { now_ms_ = ms; }
    // Forgets waiting requests whose time is up (their caller, if still
    // there, is answered ISC_ERR_TIMEOUT); returns the next such time, or -1.
    int64_t expire();

    std::atomic<uint64_t> frames{0}, refused{0}, late{0};
    std::atomic<uint64_t> overflows{0};    // connections closed for their queue
    std::atomic<uint64_t> held_back{0};    // deliveries refused: sender past its share
    std::atomic<uint64_t> queued{0};       // cost of every queued frame now
    std::atomic<uint64_t> queued_peak{0};  // the most that was ever queued
    // Registered processes and open connections, set as they change (before
    // any answer that shows the change).
    std::atomic<uint32_t> processes{0}, connections{0};
    size_t process_count() const { return procs_.size(); }
    size_t conn_count() const { return conns_.size(); }

private:
    enum class Role { New, Serve, Call };
    static constexpr int64_t kNever = INT64_MIN / 2;
    static constexpr pid_t kNoSender = -1;  // a frame charged to no sender's share
    // What one sender's requests take of a connection's queue.
    struct Share {
        size_t cost = 0, frames = 0;
    };
    // A frame waiting for room in its connection's socket.
    struct Queued {
        std::vector<uint8_t> bytes;
        pid_t sender;  // the process whose request it delivers, or kNoSender
    };
    struct Conn {
        int fd;
        PeerCred cred;
        Role role = Role::New;
        bool dead = false;                          // doomed: nothing more is sent
        bool over_limit = false;                    // beyond kMaxConnsPerPeer
        int32_t proc = -1;                          // process served by or attached to
        std::deque<Queued> outq;                    // frames not yet written
        size_t outq_cost = 0;                       // their cost (see kFrameOverhead)
        int64_t drained_ms = kNever;                // when the peer last took queued frames
        std::unordered_map<pid_t, Share> share_of;  // what each sender has in outq
    };
    // Where a delivery went: written or queued, refused for the sender's
    // share (the connection stays), or lost with the connection.
    enum class Post { Sent, HeldBack, Lost };
    struct Proc {
        ConnId serve;
        pid_t pid;
        uint8_t ident[kIdentSize];
        std::vector<Sub> subs;
    };
    struct Pending {
        ConnId caller;                  // connection waiting for the reply; 0 once gone
        uint32_t caller_seq;            // its request's sequence number
        int32_t requester;              // process of the caller; -1 once gone
        int32_t owner;                  // process it is counted against
        int64_t deadline;               // forgotten at this time of the clock
        std::vector<int32_t> targets;   // processes that may still answer
        std::vector<int32_t> answered;  // processes that have answered
    };
    using PendingMap = std::unordered_map<int32_t, Pending>;

    // Writes (or queues) the frame made of hdr[hlen] and rest[n]. A frame
    // delivering a request of process sender is held back when
    // the peer reads and sender's part of its queue is full; a frame that
    // can be neither written nor queued dooms the connection.
    Post post(ConnId to, const uint8_t *hdr, size_t hlen, const uint8_t *rest, size_t n,
              pid_t sender = kNoSender);
    bool send(ConnId to, const FrameHeader &h, const uint8_t *payload, size_t n);
    // Sends a frame whose header bytes start buf (already encoded).
    bool send_raw(ConnId to, const uint8_t *buf, size_t len);
    void answer(ConnId to, uint32_t seq, int32_t status);
    // Counts a refused frame and answers it with status.
    void reject(ConnId id, uint32_t seq, int32_t status);
    void refuse(ConnId id, const uint8_t *buf, size_t len);
    // Writes what c's socket takes of its queue; false when it failed.
    bool write_queue(Conn &c);
    void pop_queued(Conn &c);
    // Whether a frame of cost from sender goes past sender's share of c's
    // queue while c is reading.
    bool past_share(const Conn &c, pid_t sender, size_t cost) const;
    // Stops sending to c: drops its queue and hands it to the loop.
    void doom(ConnId id, Conn &c);
    // Closes connections with the largest queues until cost more fits the
    // budget; false when to itself had to go.
    bool make_room(ConnId to, size_t cost);

    // Sets processes and connections from the tables.
    void recount();
    // The status a parsed frame of an allowed kind is refused with, or 0
    // when it is taken; decided before the frame has any effect.
    int32_t refusal(const Conn &c, const FrameHeader &h, const uint8_t *payload) const;
    // What a frame that was taken does.
    void on_register(ConnId id, Conn &c, const FrameHeader &h, const uint8_t *payload);
    void on_attach(ConnId id, Conn &c, const FrameHeader &h);
    void on_subscribe(ConnId id, Conn &c, const FrameHeader &h, const uint8_t *payload);
    void on_request(ConnId id, Conn &c, const FrameHeader &h, uint8_t *buf);
    void on_reply(const Conn &c, const FrameHeader &h, uint8_t *buf);
    void on_list(ConnId id, const FrameHeader &h);
    int32_t new_reqh();
    void add_pending(int32_t reqh, Pending p);
    PendingMap::iterator erase_pending(PendingMap::iterator it);

    BrokerLimits limits_;
    int64_t now_ms_ = 0;
    std::unordered_map<ConnId, Conn> conns_;
    std::unordered_map<pid_t, size_t> conns_of_pid_;  // open connections per peer
    std::map<int32_t, Proc> procs_;
    PendingMap pending_;
    std::unordered_map<int32_t, size_t> pending_of_;   // waiting requests per owner
    std::set<std::pair<int64_t, int32_t>> deadlines_;  // (deadline, reqh) of pending_
    std::vector<ConnId> doomed_;
    ConnId next_conn_ = 1;
    int32_t next_proc_ = 1;
    int32_t next_reqh_ = 1;
};

}  // namespace tvo::isc

// Fuzzes the message bus broker's frame handling over real connections
// without a listener. The input is a script of steps: a frame (one-byte
// opcode below 0xF0 naming the connection, a two-byte length and the
// frame's bytes) arriving on one of the open connections; a connection
// opening (for one of two processes' credentials) or closing; its peer
// reading a number of frames (after which the broker flushes its queue, as
// it does when the socket has room) or hanging up; the clock moving on so
// that waiting requests expire. Each connection is a socketpair with a small
// send buffer, and the broker's queue bound and memory budget are small (the
// budget less than two full queues, so two peers that do not read run it out
// before either reaches its own bound), so queueing, overflow, closing the
// biggest queue, holding back a sender past its share of a reading peer's
// queue and partial delivery all run. After every step the frames queued
// must fit the budget (which fails when the broker skips its eviction); after
// the script every connection closes, and the broker must then hold no
// process, no connection and no queued frame.
#include "isc_broker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace tvo::isc;

namespace {

struct Conn {
    BrokerCore::ConnId id;
    int broker_end;
    int peer_end;  // -1 once the peer hung up
};

enum Op : uint8_t {
    OpOpen = 0xF0,    // 0xF0..0xF2: open with credentials op & 3
    OpClose = 0xF4,   // next byte: which connection the broker closes
    OpDrain = 0xF5,   // next bytes: which connection, how many frames its peer reads
    OpHangUp = 0xF6,  // next byte: which connection's peer closes its end
    OpClock = 0xF7,   // next byte: tenths of a second that pass
};

void open_conn(BrokerCore &core, std::vector<Conn> &conns, const PeerCred &cred) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return;
    const int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    conns.push_back({core.add_conn(sv[0], cred), sv[0], sv[1]});
}

void close_conn(BrokerCore &core, std::vector<Conn> &conns, size_t at) {
    core.remove_conn(conns[at].id);
    ::close(conns[at].broker_end);
    if (conns[at].peer_end >= 0) ::close(conns[at].peer_end);
    conns.erase(conns.begin() + static_cast<long>(at));
}

// Closes what the broker gave up on, as its loop does.
void close_doomed(BrokerCore &core, std::vector<Conn> &conns) {
    for (BrokerCore::ConnId id : core.take_doomed()) {
        for (size_t i = 0; i < conns.size(); ++i) {
            if (conns[i].id == id) {
                close_conn(core, conns, i);
                break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    BrokerLimits limits;
    limits.queue_max = 16 * 1024;
    limits.budget = 24 * 1024;
    BrokerCore core(limits);
    std::vector<Conn> conns;
    const PeerCred creds[] = {{100, 1000, 1000}, {200, 1000, 1000}, {100, 1000, 1000}};
    for (const PeerCred &c : creds) open_conn(core, conns, c);

    int64_t now = 0;
    size_t at = 0;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> sink(kMaxFrame);
    auto pick = [&]() -> size_t { return at < size ? data[at++] % conns.size() : 0; };
    while (at < size && !conns.empty() && conns.size() < 64) {
        const uint8_t op = data[at++];
        if (op >= OpOpen && op < OpOpen + 3) {
            open_conn(core, conns, creds[op & 3]);
        } else if (op == OpClose) {
            close_conn(core, conns, pick());
        } else if (op == OpDrain) {
            const size_t i = pick();
            const int n = at < size ? data[at++] : 0;
            for (int k = 0; k < n && conns[i].peer_end >= 0; ++k)
                if (::recv(conns[i].peer_end, sink.data(), sink.size(), MSG_DONTWAIT) < 0) break;
            core.flush(conns[i].id);
        } else if (op == OpHangUp) {
            Conn &c = conns[pick()];
            if (c.peer_end >= 0) ::close(c.peer_end);
            c.peer_end = -1;
        } else if (op == OpClock) {
            now += 100 * static_cast<int64_t>(at < size ? data[at++] : 0);
            core.set_now(now);
            core.expire();
        } else if (op < OpOpen) {
            if (at + 2 > size) break;
            size_t len = static_cast<size_t>(data[at]) << 8 | data[at + 1];
            at += 2;
            if (len > size - at) len = size - at;
            // A private copy of exactly the frame's length, as recv leaves it.
            frame.assign(data + at, data + at + len);
            at += len;
            core.handle_frame(conns[op % conns.size()].id, frame.data(), frame.size());
        }
        close_doomed(core, conns);
        if (core.queued > limits.budget) std::abort();
    }
    while (!conns.empty()) close_conn(core, conns, conns.size() - 1);
    if (core.process_count() != 0 || core.conn_count() != 0 || core.queued != 0) std::abort();
    return 0;
}

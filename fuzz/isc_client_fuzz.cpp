// Fuzzes the client half of the host message bus against a hostile broker:
// a broker thread of the fuzzer listens on a private socket, answers
// registration and attachment as a broker does, and answers each request
// and listing with frames the input wrote, then closes that connection;
// the fuzzer writes the input's frames onto the process's serving
// connection and has them served. Every input starts from a client that
// never registered (isc_host_client_reset) and registers once. An input is
// a sequence of up to kMaxOps operations, each an op byte then its data:
//   0 deliver  a count (modulo 41) and that many frames, then the serving
//              connection is served until it is drained
//   1 request  a reply room (two bytes, modulo 4097), the status the
//              broker answers its attachment with (a signed byte, 0 as a
//              broker does), a count (modulo 5) and the frames that answer it
//   2 one-way  the attachment's status, a count (modulo 5) and the frames
//   3 list     a record room (modulo 8), a count (modulo 5) and frames
//   4 loss     the broker closes the serving connection; the client is
//              served once and learns of it (a later operation registers
//              again)
// A frame is kFrameBytes bytes: kind, flags (bit 0: the answer's seq is the
// request's; bit 1: one byte is patched, at the offset and value that
// follow the frame's fields; bit 2: the payload is one past the largest;
// bit 3: the frame is cut by one byte), arg, oid, ty, tid, cop (two bytes),
// w10 and the payload's size (two bytes, modulo 4097; its bytes a pattern);
// words are little-endian.
//
// Checked against the frame layout (isc_frame.h): the request callback is
// called exactly for each well-formed Deliver frame and the reply callback
// for each well-formed LateReply, in order, with the frame's words and a
// payload equal to the frame's; a request returns 0 only for a Reply frame
// with its seq, whose words and payload (cut to the room) land in the
// reply descriptor and nothing past the room; otherwise a Result frame's
// negative status (or 0 for a one-way request), the attachment's negative
// status, ISC_ERR_REFUSED or ISC_ERR_NOBROKER; a listing copies at most its room
// of the ListAnswer's records and returns the total it names, or
// ISC_ERR_TOOBIG (nothing copied) when the records asked for are not all there.
#include "isc_frame.h"
#include "isc_path.h"
#include "thread_safety.h"

#include <tvo/isc.h>
#include <tvo/isc_host.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tvo::isc;

constexpr size_t kMaxOps = 12;
constexpr size_t kFrameBytes = 24;
constexpr int32_t kProc = 3;  // the broker's number for the process
constexpr uint8_t kGuard = 0xA5;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "isc_client fuzz: %s\n", what);
    std::abort();
}

// One frame as the input describes it, encoded.
struct Frame {
    std::vector<uint8_t> bytes;
    bool patch_seq = false;  // answers: seq becomes the request's
};

// Reads kFrameBytes bytes (zero-padded) at data[*at] into a frame.
Frame read_frame(const uint8_t *data, size_t size, size_t *at) {
    uint8_t f[kFrameBytes + 2] = {};
    std::memcpy(f, data + *at, std::min(size - *at, sizeof f));
    *at = std::min(size, *at + kFrameBytes + ((f[1] & 2) ? 2 : 0));
    auto word = [&](int off) {  // little-endian, so a seed means the same on every host
        return uint32_t{f[off]} | uint32_t{f[off + 1]} << 8 | uint32_t{f[off + 2]} << 16 |
               uint32_t{f[off + 3]} << 24;
    };
    FrameHeader h{};
    h.kind = static_cast<FrameKind>(f[0] % (kKindMax + 2));  // 0 and 11: unknown
    h.arg = static_cast<int32_t>(word(2));
    h.oid = word(6);
    h.ty = word(10);
    h.tid = static_cast<uint32_t>(f[14] | f[15] << 8);
    h.cop = static_cast<uint32_t>(f[16] | f[17] << 8);
    std::memcpy(h.w10, f + 18, 4);
    uint32_t sz = static_cast<uint32_t>(f[22] | f[23] << 8) % 4097;
    if (f[1] & 4) sz = kMaxPayload + 1;
    h.sz = sz;
    Frame fr;
    fr.bytes.resize(kHeaderSize + sz);
    frame_encode(h, fr.bytes.data());
    for (uint32_t i = 0; i < sz; ++i)
        fr.bytes[kHeaderSize + i] = static_cast<uint8_t>(i * 13 + f[2]);
    if (f[1] & 8) fr.bytes.pop_back();
    if (f[1] & 2) fr.bytes[f[kFrameBytes] % fr.bytes.size()] = f[kFrameBytes + 1];
    fr.patch_seq = (f[1] & 1) != 0;
    return fr;
}

std::vector<Frame> read_frames(const uint8_t *data, size_t size, size_t *at, size_t n) {
    std::vector<Frame> v;
    for (size_t i = 0; i < n && *at < size; ++i) v.push_back(read_frame(data, size, at));
    return v;
}

uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The header of a frame that follows the layout's fixed rules, as a
// receiver must take it.
bool well_formed(const std::vector<uint8_t> &b, FrameHeader *h) {
    if (b.size() < kHeaderSize || b[0] != 0x49 || b[1] != 0x53 || b[2] != kVersion || b[3] < 1 ||
        b[3] > kKindMax)
        return false;
    h->kind = static_cast<FrameKind>(b[3]);
    h->seq = be32(&b[4]);
    h->arg = static_cast<int32_t>(be32(&b[8]));
    h->oid = be32(&b[12]);
    h->ty = be32(&b[16]);
    h->tid = be32(&b[20]);
    h->cop = be32(&b[24]);
    h->sz = be32(&b[28]);
    std::memcpy(h->w10, &b[32], 4);
    return h->sz == b.size() - kHeaderSize && h->sz <= kMaxPayload;
}

// ---- the broker thread ----------------------------------------------------

struct Broker {
    ruved::detail::Mutex mu;
    int listen_fd = -1;
    std::vector<int> conns GUARDED_BY(mu);
    int serve_conn GUARDED_BY(mu) = -1;         // the connection that registered
    std::vector<Frame> answers GUARDED_BY(mu);  // for the next request or listing
    uint32_t answered_seq GUARDED_BY(mu) = 0;   // that request's seq
    int answered GUARDED_BY(mu) = 0;            // requests answered and closed
    int32_t attach_status GUARDED_BY(mu) = 0;   // the next attachment's answer
    std::atomic<bool> stop{false};
} broker;

void send_all(int fd, const std::vector<uint8_t> &b) {
    (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
}

std::vector<uint8_t> result(uint32_t seq, int32_t arg) {
    FrameHeader h{};
    h.kind = FrameKind::Result;
    h.seq = seq;
    h.arg = arg;
    std::vector<uint8_t> b(kHeaderSize);
    frame_encode(h, b.data());
    return b;
}

void close_conn(int fd) {
    ruved::detail::MutexLock g(broker.mu);
    broker.conns.erase(std::remove(broker.conns.begin(), broker.conns.end(), fd),
                       broker.conns.end());
    if (broker.serve_conn == fd) broker.serve_conn = -1;
    ::close(fd);
}

// Answers one frame the client sent on fd.
void answer(int fd, const uint8_t *buf, size_t len) {
    FrameHeader h;
    if (frame_parse(buf, len, &h) != ParseError::None) return;
    switch (h.kind) {
        case FrameKind::Register: {
            {
                ruved::detail::MutexLock g(broker.mu);
                broker.serve_conn = fd;
            }
            send_all(fd, result(h.seq, kProc));
            return;
        }
        case FrameKind::Attach: {
            int32_t status;
            {
                ruved::detail::MutexLock g(broker.mu);
                status = broker.attach_status;
                broker.attach_status = 0;
            }
            send_all(fd, result(h.seq, status));
            return;
        }
        case FrameKind::Subscribe:
            send_all(fd, result(h.seq, 0));
            return;
        case FrameKind::Request:
        case FrameKind::List: {
            std::vector<Frame> frames;
            {
                ruved::detail::MutexLock g(broker.mu);
                frames.swap(broker.answers);
                broker.answered_seq = h.seq;
            }
            for (Frame &f : frames) {
                if (f.patch_seq && f.bytes.size() >= 8)
                    for (int i = 0; i < 4; ++i)
                        f.bytes[4 + i] = static_cast<uint8_t>(h.seq >> (24 - 8 * i));
                send_all(fd, f.bytes);
            }
            close_conn(fd);  // the client never waits for more
            ruved::detail::MutexLock g(broker.mu);
            ++broker.answered;
            return;
        }
        default:
            return;
    }
}

void broker_loop() {
    std::vector<uint8_t> buf(kMaxFrame + 64);
    while (!broker.stop.load()) {
        std::vector<pollfd> p{{broker.listen_fd, POLLIN, 0}};
        {
            ruved::detail::MutexLock g(broker.mu);
            for (int fd : broker.conns) p.push_back({fd, POLLIN, 0});
        }
        if (::poll(p.data(), p.size(), 20) <= 0) continue;
        if (p[0].revents & POLLIN) {
            const int fd = ::accept4(broker.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                set_buffers(fd);
                ruved::detail::MutexLock g(broker.mu);
                broker.conns.push_back(fd);
            }
        }
        for (size_t i = 1; i < p.size(); ++i) {
            if (p[i].revents == 0) continue;
            const ssize_t n = ::recv(p[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0)
                answer(p[i].fd, buf.data(), static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                close_conn(p[i].fd);
        }
    }
}

// ---- the process's callbacks ---------------------------------------------

struct Call {
    bool request;  // rreq, else rrep
    isc_msg_t msg;
    std::vector<uint8_t> payload;
    int32_t reqh;
    void *ctxt;
};
std::vector<Call> calls;

int32_t on_request(void *ctxt, isc_msg_t *msg, int32_t reqh) {
    const auto *p = static_cast<const uint8_t *>(msg->data);
    calls.push_back(
        {true, *msg, std::vector<uint8_t>(p, p + (p != nullptr ? msg->sz : 0)), reqh, ctxt});
    return 0;
}

int32_t on_reply(void *ctxt, isc_msg_t *msg, void *reqx) {
    if (reqx != nullptr) fail("a late reply with a request context");
    const auto *p = static_cast<const uint8_t *>(msg->data);
    const size_t n = p != nullptr && static_cast<int32_t>(msg->sz) > 0 ? msg->sz : 0;
    calls.push_back({false, *msg, std::vector<uint8_t>(p, p + n), 0, ctxt});
    return 0;
}

int32_t on_none() { return 0; }

const isc_ops_t ops = {on_request, on_reply, on_none};
isc_regdesc_t desc;
int32_t handle = -1;
bool lost = false;

void do_register() {
    handle = isc_register(4, &desc, 0);
    if (handle != kProc) fail("registration with an honest broker failed");
    lost = false;
}

// ---- operations -----------------------------------------------------------

int broker_serve_conn() {
    ruved::detail::MutexLock g(broker.mu);
    return broker.serve_conn;
}

void serve_until_drained() {
    const int fd = isc_get_fd();
    for (int i = 0; i < 1000; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return;
        (void)isc_serve(fd, 0, 0);
    }
    fail("the serving connection never drains");
}

void op_deliver(const std::vector<Frame> &frames) {
    if (lost) do_register();
    const int conn = broker_serve_conn();
    if (conn < 0) fail("no serving connection");
    calls.clear();
    for (const Frame &f : frames) {
        for (;;) {
            if (::send(conn, f.bytes.data(), f.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
                break;
            if (errno != EAGAIN) fail("cannot write to the serving connection");
            serve_until_drained();
        }
    }
    serve_until_drained();
    size_t k = 0;
    for (const Frame &f : frames) {
        FrameHeader h;
        if (!well_formed(f.bytes, &h)) continue;
        if (h.kind != FrameKind::Deliver && h.kind != FrameKind::LateReply) continue;
        if (k == calls.size()) fail("a well-formed frame reached no callback");
        const Call &c = calls[k++];
        const bool late = h.kind == FrameKind::LateReply;
        const uint32_t sz = late && h.sz == 0 && static_cast<int32_t>(h.oid) < 0 ? h.oid : h.sz;
        if (c.request == late || c.ctxt != &desc || c.msg.ty != h.ty || c.msg.tid != h.tid ||
            c.msg.cop != h.cop || c.msg.sz != sz || std::memcmp(c.msg.w10, h.w10, 4) != 0 ||
            (c.msg.data == nullptr) != (h.sz == 0) || (!late && c.reqh != (h.arg < 0 ? -1 : h.arg)))
            fail("a callback's header is not the frame's");
        if (c.payload.size() != h.sz ||
            (h.sz != 0 && std::memcmp(c.payload.data(), f.bytes.data() + kHeaderSize, h.sz) != 0))
            fail("a callback's payload is not the frame's");
    }
    if (k != calls.size()) fail("a callback for a frame that is not well formed");
}

int set_answers(std::vector<Frame> frames, int8_t attach = 0) {
    ruved::detail::MutexLock g(broker.mu);
    broker.answers = std::move(frames);
    broker.answered_seq = 0;
    broker.attach_status = attach;
    return broker.answered;
}

// Waits until the broker has closed the connection it answered on (so
// that the next call finds that connection gone, every time).
void await_answered(int before) {
    // Generous, for a loaded machine or an emulator: only a broken run waits.
    for (int i = 0; i < 50000; ++i) {
        {
            ruved::detail::MutexLock g(broker.mu);
            if (broker.answered != before || broker.answered_seq == 0) return;
        }
        ::usleep(100);
    }
    fail("the broker thread does not answer");
}

// The first answer a waiting call takes: well formed and carrying its seq.
const Frame *taken(const std::vector<Frame> &frames, uint32_t seq, FrameHeader *h) {
    for (const Frame &f : frames) {
        std::vector<uint8_t> b = f.bytes;
        if (f.patch_seq && b.size() >= 8)
            for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
        if (well_formed(b, h) && h->seq == seq) return &f;
    }
    return nullptr;
}

uint32_t answered_seq() {
    ruved::detail::MutexLock g(broker.mu);
    return broker.answered_seq;
}

void op_request(const std::vector<Frame> &frames, bool waits, uint32_t room, int8_t attach) {
    const int before = set_answers(frames, attach);
    char payload[16] = "question";
    isc_msg_t msg{7, 1, 2, sizeof payload, {}, payload};
    std::vector<uint8_t> buf(room + 64, kGuard);
    isc_msg_t rp{0, 0, 0, room, {}, buf.data()};
    const isc_reqopt_t opt{1, 0, waits ? &rp : nullptr};
    const int32_t rc = isc_send_request(handle, &msg, &opt);
    await_answered(before);
    lost = false;  // a request reconnects a client that lost its broker
    FrameHeader h;
    const Frame *f = answered_seq() != 0 ? taken(frames, answered_seq(), &h) : nullptr;
    int32_t want = ISC_ERR_NOBROKER;
    if (attach > 0)
        want = ISC_ERR_REFUSED;
    else if (attach < 0 && attach != ISC_ERR_NOTREG && attach != ISC_ERR_NOBROKER)
        want = attach;
    else if (f != nullptr)  // after a refusal that says the broker is gone, a second attempt
        want = h.kind == FrameKind::Reply && waits ? 0
               : h.kind == FrameKind::Result && (h.arg < 0 || (h.arg == 0 && !waits))
                   ? h.arg
                   : ISC_ERR_REFUSED;
    if (rc != want) fail("a request's result is not what its answer said");
    const size_t stored = rc == 0 && waits ? std::min<size_t>(room, h.sz) : 0;
    if (rc == 0 && waits) {
        const uint32_t sz =
            h.sz == 0 && static_cast<int32_t>(h.oid) < 0 ? h.oid : static_cast<uint32_t>(stored);
        if (rp.ty != h.ty || rp.tid != h.tid || rp.cop != h.cop || rp.sz != sz ||
            std::memcmp(rp.w10, h.w10, 4) != 0 ||
            std::memcmp(buf.data(), f->bytes.data() + kHeaderSize, stored) != 0)
            fail("the reply descriptor is not the reply's");
    }
    // A skipped answer's bytes may have landed within the room on the way.
    for (size_t i = room; i < buf.size(); ++i)
        if (buf[i] != kGuard) fail("a reply wrote past the room");
}

void op_list(const std::vector<Frame> &frames, uint32_t max) {
    const int before = set_answers(frames);
    std::vector<isc_subinfo_t> out(max + 1);
    std::memset(out.data(), kGuard, out.size() * sizeof out[0]);
    const int32_t rc = isc_list_subscribers(0, out.data(), max);
    await_answered(before);
    FrameHeader h;
    const Frame *f = answered_seq() != 0 ? taken(frames, answered_seq(), &h) : nullptr;
    int32_t want = ISC_ERR_NOBROKER;
    size_t copied = 0;
    if (f != nullptr && h.kind == FrameKind::ListAnswer) {
        // The records asked for that the total names must all be there.
        const size_t have = h.sz / kSubRecordSize;
        if (h.arg < 0) {
            want = h.arg;
        } else if (std::min<size_t>(static_cast<size_t>(h.arg), max) > have) {
            want = ISC_ERR_TOOBIG;
        } else {
            want = h.arg;
            copied = std::min<size_t>(have, max);
        }
    } else if (f != nullptr) {
        want = h.kind == FrameKind::Result ? h.arg : ISC_ERR_REFUSED;
    }
    if (rc != want) fail("a listing's result is not what its answer said");
    for (size_t i = 0; i < copied; ++i) {
        const uint8_t *r = f->bytes.data() + kHeaderSize + i * kSubRecordSize;
        const isc_subinfo_t &s = out[i];
        if (s.proc != static_cast<int32_t>(be32(r)) || s.pid != static_cast<int32_t>(be32(r + 4)) ||
            std::memcmp(s.ident, r + 8, kIdentSize) != 0 || s.ty != be32(r + 60) ||
            s.flg != be32(r + 64) || s.id1 != be32(r + 68) || s.id2 != be32(r + 72))
            fail("a listed record is not the answer's");
    }
    const auto *rest = reinterpret_cast<const uint8_t *>(out.data() + copied);
    for (size_t i = 0; i < (out.size() - copied) * sizeof out[0]; ++i)
        if (rest[i] != kGuard) fail("a listing wrote past what it copied");
}

void op_loss() {
    if (lost) return;
    const int conn = broker_serve_conn();
    if (conn < 0) fail("no serving connection");
    ::shutdown(conn, SHUT_RDWR);
    calls.clear();
    (void)isc_serve(isc_get_fd(), 0, 0);
    if (!calls.empty()) fail("a callback from a closed connection");
    lost = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *tmp = std::getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/isc-client-fuzz.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) fail("no private folder");
    const std::string path = dir + "/isc.sock";
    setenv("ISC_SOCKET", path.c_str(), 1);
    broker.listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (broker.listen_fd < 0 ||
        ::bind(broker.listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::listen(broker.listen_fd, 64) != 0)
        fail("cannot listen");
    // The socket and its folder go when the fuzzer ends.
    static const std::string keep_path = path, keep_dir = dir;
    std::atexit([] {
        broker.stop = true;
        ::unlink(keep_path.c_str());
        ::rmdir(keep_dir.c_str());
    });
    std::memcpy(desc.ident, "rasc\0fuzz", 9);
    desc.ops = &ops;
    std::thread(broker_loop).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    isc_host_client_reset();
    do_register();
    size_t at = 0;
    for (size_t n = 0; n < kMaxOps && at < size; ++n) {
        const uint8_t op = data[at++] % 5;
        auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
        switch (op) {
            case 0: {
                const size_t count = byte() % 41;
                op_deliver(read_frames(data, size, &at, count));
                break;
            }
            case 1: {
                const uint8_t lo = byte();
                const uint32_t room = static_cast<uint32_t>(lo | byte() << 8) % 4097;
                const auto attach = static_cast<int8_t>(byte());
                const size_t count = byte() % 5;
                op_request(read_frames(data, size, &at, count), true, room, attach);
                break;
            }
            case 2: {
                const auto attach = static_cast<int8_t>(byte());
                const size_t count = byte() % 5;
                op_request(read_frames(data, size, &at, count), false, 0, attach);
                break;
            }
            case 3: {
                const uint32_t max = byte() % 8;
                const size_t count = byte() % 5;
                op_list(read_frames(data, size, &at, count), max);
                break;
            }
            default:
                op_loss();
                break;
        }
    }
    isc_host_client_reset();
    calls = {};  // nothing of the input stays allocated
    return 0;
}

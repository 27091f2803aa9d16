// The client half of the host message bus: the process's registration and
// serving connection, the connections on which callers wait for answers, and
// recovery when the broker goes away. Each waiting call takes an idle
// connection from a small pool (or opens one and attaches it to the process),
// so the answer is read by the calling thread itself and never by the
// serving thread. When the serving connection closes, its descriptor number
// is kept and turned into a one-second timer; isc_serve, isc_register and
// any caller then register again with the next broker and replay the
// process's subscriptions onto the same descriptor number.
#include "isc_control.h"
#include "isc_frame.h"
#include "isc_path.h"
#include "thread_safety.h"

#include <tvo/isc.h>
#include <tvo/isc_host.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

using ruved::detail::Mutex;
using ruved::detail::MutexLock;

namespace tvo::isc {
namespace {

// Answers to registration, attachment, subscription and listing come from
// the broker alone; broker_wait_ms() (5 s unless a test sets it) bounds the
// wait on a stuck one.
constexpr size_t kPoolMax = 16;
// Granularity of every wait for an answer.
constexpr int kTickMs = 100;

struct Client {
    Mutex mu;                                // the client's state
    Mutex serve_mu;                          // one isc_serve at a time
    bool registered GUARDED_BY(mu) = false;  // isc_register succeeded once
    bool lost GUARDED_BY(mu) = false;        // the broker went away; serve_fd is a timer
    int32_t kind GUARDED_BY(mu) = 0;         // the kind isc_register was given
    int32_t handle GUARDED_BY(mu) = -1;      // process handle handed to callers
    int32_t proc GUARDED_BY(mu) = -1;        // the current broker's number for the process
    int serve_fd GUARDED_BY(mu) = -1;        // serving connection (or the timer)
    uint32_t gen GUARDED_BY(mu) = 0;         // bumped at every loss and reconnection
    const isc_regdesc_t *desc GUARDED_BY(mu) = nullptr;  // the caller's descriptor (context)
    isc_regdesc_t desc_copy GUARDED_BY(mu){};            // what registering again sends
    std::vector<isc_subent_t> subs GUARDED_BY(mu);       // entries filed, replayed on reconnection
    std::vector<int> pool GUARDED_BY(mu);  // idle attached connections of generation gen
    uint32_t seq GUARDED_BY(mu) = 1;
    // Frames received by isc_serve, which uses the bytes under serve_mu. The
    // buffer is made once, by the first isc_register under mu before it sets
    // registered, and isc_serve reads the pointer only after it has seen
    // registered under mu.
    std::unique_ptr<uint8_t[]> rbuf;
};

// Never destroyed: a serving thread may still run while the process exits.
Client &cl() {
    static Client *c = new Client;
    return *c;
}

uint32_t next_seq(Client &c) {
    MutexLock g(c.mu);
    return c.seq++;
}

// Whether uid may run the broker we talk to: ourselves, root, or the broker
// uid that ISC_BROKER_UID names. Nobody else, whoever owns the directory:
// in a shared directory such as /tmp anyone could have made it first.
bool trusted_uid(uid_t uid) {
    if (uid == ::getuid() || uid == 0) return true;
    const char *named = std::getenv("ISC_BROKER_UID");
    if (named == nullptr || *named == '\0') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(named, &end, 10);
    return errno == 0 && *end == '\0' && named[0] != '-' && v == uid;
}

// Says once per process why a bus was refused: the caller only sees
// ISC_ERR_NOBROKER, the person running it needs the path and the owner.
void tell_refusal(const char *what, const std::string &path, uid_t owner) {
    static std::atomic<bool> told{false};
    if (told.exchange(true)) return;
    std::fprintf(stderr,
                 "isc: not using the bus at %s: %s belongs to uid %u, not to uid %u, root or "
                 "ISC_BROKER_UID\n",
                 path.c_str(), what, static_cast<unsigned>(owner),
                 static_cast<unsigned>(::getuid()));
}

// The socket's directory must belong to a trusted uid, or another user
// could have put any socket there.
bool dir_trusted(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return true;  // connect will fail on its own
    if (trusted_uid(st.st_uid)) return true;
    tell_refusal(("its directory " + dir).c_str(), path, st.st_uid);
    return false;
}

bool broker_trusted(int fd, const std::string &path) {
    ucred uc{};
    socklen_t len = sizeof uc;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0 || len != sizeof uc) return false;
    if (trusted_uid(uc.uid)) return true;
    tell_refusal("its broker", path, uc.uid);
    return false;
}

int64_t now_ms() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A new connection to the broker, or a negative ISC_ERR_* result: at once
// when nothing listens, ISC_ERR_TIMEOUT when the broker has not taken the
// connection within broker_wait_ms() (its backlog stays full). A local
// connect never completes later, so a refused one is simply tried again.
int connect_broker() {
    const std::string path = socket_path();
    sockaddr_un sa{};
    if (path.size() >= sizeof sa.sun_path || !dir_trusted(path)) return ISC_ERR_NOBROKER;
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return ISC_ERR_SYS;
    const int32_t wait_ms = broker_wait_ms();
    const int64_t end = now_ms() + wait_ms;
    while (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        const int e = errno;
        if ((e == EAGAIN || e == EINTR) && now_ms() < end) {
            ::usleep(10 * 1000);
            continue;
        }
        ::close(fd);
        return e == EAGAIN ? ISC_ERR_TIMEOUT : ISC_ERR_NOBROKER;
    }
    if (!broker_trusted(fd, path)) {
        ::close(fd);
        return ISC_ERR_NOBROKER;
    }
    // From here on each read and write waits a bounded time of its own.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    set_buffers(fd);
    const timeval tick{0, kTickMs * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    const timeval stuck{wait_ms / 1000, (wait_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stuck, sizeof stuck);
    return fd;
}

int32_t send_frame(int fd, const FrameHeader &h, const void *payload, size_t n) {
    uint8_t hdr[kHeaderSize];
    FrameHeader out = h;
    out.sz = static_cast<uint32_t>(n);
    frame_encode(out, hdr);
    iovec iov[2] = {{hdr, kHeaderSize}, {const_cast<void *>(payload), n}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n != 0 ? 2 : 1;
    for (;;) {
        if (::sendmsg(fd, &m, MSG_NOSIGNAL) >= 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ISC_ERR_TIMEOUT;
        return errno == EMSGSIZE ? ISC_ERR_TOOBIG : ISC_ERR_NOBROKER;
    }
}

// What an answer brought: the header, and how many payload bytes landed in
// the destination buffer.
struct Answer {
    FrameHeader h{};
    size_t stored = 0;
};

// Waits up to wait_ms for the answer carrying seq on fd; its payload goes
// to dst, at most room bytes. Returns 0, ISC_ERR_TIMEOUT or ISC_ERR_NOBROKER.
int32_t await(int fd, uint32_t seq, void *dst, size_t room, int64_t wait_ms, Answer *a) {
    const int64_t end = now_ms() + wait_ms;
    for (;;) {
        // The descriptor's receive time-out (kTickMs) bounds each blocking
        // read, so the deadline is kept to within one tick.
        uint8_t hdr[kHeaderSize];
        iovec iov[2] = {{hdr, kHeaderSize}, {dst, room}};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = room != 0 ? 2 : 1;
        ssize_t n = ::recvmsg(fd, &m, MSG_TRUNC);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (now_ms() >= end) return ISC_ERR_TIMEOUT;
            continue;
        }
        if (n <= 0) return ISC_ERR_NOBROKER;
        if (frame_parse(hdr, static_cast<size_t>(n), &a->h) != ParseError::None ||
            a->h.seq != seq) {
            if (now_ms() >= end) return ISC_ERR_TIMEOUT;
            continue;
        }
        a->stored = std::min(room, static_cast<size_t>(a->h.sz));
        return 0;
    }
}

// One request and its Result answer on fd; returns the answer's arg.
int32_t exchange(int fd, const FrameHeader &h, const void *payload, size_t n) {
    if (int32_t rc = send_frame(fd, h, payload, n); rc != 0) return rc;
    Answer a;
    if (int32_t rc = await(fd, h.seq, nullptr, 0, broker_wait_ms(), &a); rc != 0) return rc;
    return a.h.kind == FrameKind::Result ? a.h.arg : ISC_ERR_REFUSED;
}

int32_t register_on(Client &c, int fd, const isc_regdesc_t &desc, int32_t kind) REQUIRES(c.mu) {
    uint8_t payload[kRegisterPayload];
    std::memcpy(payload, desc.ident, kIdentSize);
    put_be32(payload + kIdentSize, static_cast<uint32_t>(kind));
    put_be32(payload + kIdentSize + 4, 0);
    FrameHeader h{};
    h.kind = FrameKind::Register;
    h.seq = c.seq++;
    return exchange(fd, h, payload, sizeof payload);
}

// A new connection attached to process proc, or a negative result.
int open_attached(int32_t proc, uint32_t seq) {
    int fd = connect_broker();
    if (fd < 0) return fd;
    FrameHeader h{};
    h.kind = FrameKind::Attach;
    h.seq = seq;
    h.arg = proc;
    if (int32_t rc = exchange(fd, h, nullptr, 0); rc != 0) {
        ::close(fd);
        // Only 0 attaches: any other status the broker states is a refusal,
        // never a number to be taken for a descriptor.
        return rc < 0 ? rc : ISC_ERR_REFUSED;
    }
    return fd;
}

int32_t subscribe_on(int fd, uint32_t seq, uint32_t cnt, const isc_subent_t *ents) {
    for (uint32_t done = 0; done < cnt;) {
        const uint32_t n = std::min(cnt - done, kMaxSubsPerFrame);
        std::vector<uint8_t> payload(n * kSubEntrySize);
        for (uint32_t i = 0; i < n; ++i) {
            const isc_subent_t &e = ents[done + i];
            uint8_t *p = payload.data() + i * kSubEntrySize;
            put_be32(p, e.ty);
            put_be32(p + 4, e.flg);
            put_be32(p + 8, e.id1);
            put_be32(p + 12, e.id2);
        }
        FrameHeader h{};
        h.kind = FrameKind::Subscribe;
        h.seq = seq;
        h.arg = static_cast<int32_t>(n);
        if (int32_t rc = exchange(fd, h, payload.data(), payload.size()); rc != 0)
            return rc < 0 ? rc : ISC_ERR_REFUSED;
        done += n;
    }
    return 0;
}

void close_pool(Client &c) REQUIRES(c.mu) {
    for (int fd : c.pool) ::close(fd);
    c.pool.clear();
}

// The broker went away: keep the descriptor number, now a timer that makes
// the serving loop call isc_serve once a second to try again.
void handle_loss(Client &c) REQUIRES(c.mu) {
    c.lost = true;
    ++c.gen;
    close_pool(c);
    int t = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (t < 0) return;
    itimerspec its{{1, 0}, {1, 0}};
    ::timerfd_settime(t, 0, &its, nullptr);
    ::dup3(t, c.serve_fd, O_CLOEXEC);
    ::close(t);
}

// Registers the process with the broker now listening, replays its
// subscriptions and puts the new connection on the serving descriptor.
int32_t reconnect(Client &c) REQUIRES(c.mu) {
    int fd = connect_broker();
    if (fd < 0) return fd;
    const int32_t proc = register_on(c, fd, c.desc_copy, c.kind);
    if (proc < 0) {
        ::close(fd);
        return proc;
    }
    if (!c.subs.empty()) {
        int call = open_attached(proc, c.seq++);
        int32_t rc = call < 0 ? call
                              : subscribe_on(call, c.seq++, static_cast<uint32_t>(c.subs.size()),
                                             c.subs.data());
        if (call >= 0) ::close(call);
        if (rc != 0) {
            ::close(fd);
            return rc;
        }
    }
    ::dup3(fd, c.serve_fd, O_CLOEXEC);
    ::close(fd);
    c.proc = proc;
    c.lost = false;
    ++c.gen;
    return 0;
}

// An attached connection for one waiting call on behalf of isch.
struct CallConn {
    int fd = -1;
    uint32_t gen = 0;
    bool pooled = false;  // idle since an earlier call: its broker may be gone
};

// probe: make sure a pooled connection still has its broker (for callers
// that cannot simply try again when the first send fails).
int32_t acquire(Client &c, int32_t isch, CallConn *out, bool probe) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        MutexLock g(c.mu);
        if (!c.registered || isch != c.handle) return ISC_ERR_NOTREG;
        if (c.lost) {
            if (int32_t rc = reconnect(c); rc != 0) return rc;
        }
        out->gen = c.gen;
        while (!c.pool.empty()) {
            const int fd = c.pool.back();
            c.pool.pop_back();
            // An idle connection has nothing to read: one that does was
            // closed by a broker that went away.
            pollfd p{fd, POLLIN, 0};
            if (!probe || ::poll(&p, 1, 0) == 0) {
                out->fd = fd;
                out->pooled = true;
                return 0;
            }
            ::close(fd);
        }
        const int32_t proc = c.proc;
        const uint32_t seq = c.seq++;
        g.unlock();
        int fd = open_attached(proc, seq);
        if (fd >= 0) {
            out->fd = fd;
            return 0;
        }
        // The broker no longer knows the process: its serving connection has
        // closed although nobody has noticed yet.
        g.lock();
        if (fd != ISC_ERR_NOTREG && fd != ISC_ERR_NOBROKER) return fd;
        if (c.gen == out->gen && !c.lost) handle_loss(c);
    }
    return ISC_ERR_NOBROKER;
}

void release(Client &c, const CallConn &cc, bool healthy) {
    MutexLock g(c.mu);
    if (healthy && cc.gen == c.gen && c.pool.size() < kPoolMax) {
        c.pool.push_back(cc.fd);
        return;
    }
    ::close(cc.fd);
}

// The size a reply's receiver sees: the bytes stored, or the negative size
// word of a reply that came without payload.
uint32_t reply_size(const FrameHeader &h, size_t stored) {
    return h.sz == 0 && static_cast<int32_t>(h.oid) < 0 ? h.oid : static_cast<uint32_t>(stored);
}

void serve_frame(const isc_regdesc_t *ctx, const isc_ops_t *ops, uint8_t *buf, size_t len) {
    FrameHeader h;
    if (frame_parse(buf, len, &h) != ParseError::None) return;
    isc_msg_t msg{};
    msg.ty = h.ty;
    msg.tid = h.tid;
    msg.cop = h.cop;
    msg.sz = h.kind == FrameKind::LateReply ? reply_size(h, h.sz) : h.sz;
    std::memcpy(msg.w10, h.w10, 4);
    msg.data = h.sz != 0 ? buf + kHeaderSize : nullptr;
    void *context = const_cast<isc_regdesc_t *>(ctx);
    if (h.kind == FrameKind::Deliver && ops->rreq != nullptr)
        ops->rreq(context, &msg, h.arg < 0 ? -1 : h.arg);
    else if (h.kind == FrameKind::LateReply && ops->rrep != nullptr)
        ops->rrep(context, &msg, nullptr);
}

// Back to a process that never registered: its connections closed, no
// handle, no subscriptions.
void forget(Client &c) REQUIRES(c.mu) {
    if (c.serve_fd >= 0) ::close(c.serve_fd);
    close_pool(c);
    c.registered = false;
    c.lost = false;
    c.handle = c.proc = c.serve_fd = -1;
    c.subs.clear();
    ++c.gen;
}

// The client's lock is held across fork, from prepare to parent or child
// (which the analysis cannot follow from one function to another).
void atfork_prepare() NO_THREAD_SAFETY_ANALYSIS { cl().mu.lock(); }
void atfork_parent() NO_THREAD_SAFETY_ANALYSIS { cl().mu.unlock(); }
// A child starts unregistered: the parent's connections stay the parent's.
// Only the forking thread lives on, so a serving lock held by another thread
// of the parent is made anew.
void atfork_child() NO_THREAD_SAFETY_ANALYSIS {
    Client &c = cl();
    new (&c.serve_mu) Mutex;
    forget(c);
    c.mu.unlock();
}

[[maybe_unused]] const int atfork_registered =
    ::pthread_atfork(atfork_prepare, atfork_parent, atfork_child);

}  // namespace
}  // namespace tvo::isc

using namespace tvo::isc;
using tvo::get_be32;

extern "C" {

int32_t isc_register(int32_t kind, const isc_regdesc_t *desc, int32_t flags) {
    if (desc == nullptr || desc->ops == nullptr || flags != 0) return ISC_ERR_ARGS;
    Client &c = cl();
    MutexLock g(c.mu);
    if (c.registered) {
        if (c.lost) {
            if (int32_t rc = reconnect(c); rc != 0) return rc;
        }
        return c.handle;
    }
    int fd = connect_broker();
    if (fd < 0) return fd;
    const int32_t proc = register_on(c, fd, *desc, kind);
    if (proc < 0) {
        ::close(fd);
        return proc;
    }
    if (!c.rbuf) c.rbuf.reset(new uint8_t[kMaxFrame]);
    c.registered = true;
    c.kind = kind;
    c.handle = c.proc = proc;
    c.serve_fd = fd;
    c.desc = desc;
    c.desc_copy = *desc;
    ++c.gen;
    return c.handle;
}

int32_t isc_get_fd(void) {
    if (int32_t rc = injected(ISC_OP_GET_FD); rc != 0) return rc;
    Client &c = cl();
    MutexLock g(c.mu);
    return c.registered ? c.serve_fd : ISC_ERR_NOTREG;
}

int32_t isc_subscribe(int32_t isch, uint32_t cnt, const isc_subent_t *ents) {
    if (cnt > kMaxSubs || (cnt != 0 && ents == nullptr)) return ISC_ERR_ARGS;
    if (int32_t rc = injected(ISC_OP_SUBSCRIBE); rc != 0) return rc;
    Client &c = cl();
    CallConn cc;
    if (int32_t rc = acquire(c, isch, &cc, true); rc != 0) return rc;
    const int32_t rc = cnt != 0 ? subscribe_on(cc.fd, next_seq(c), cnt, ents) : 0;
    release(c, cc, rc != ISC_ERR_NOBROKER && rc != ISC_ERR_TIMEOUT);
    if (rc == 0) {
        MutexLock g(c.mu);
        for (uint32_t i = 0; i < cnt; ++i) {
            const isc_subent_t &e = ents[i];
            auto same = [&](const isc_subent_t &o) {
                return o.ty == e.ty && o.id1 == e.id1 && o.id2 == e.id2;
            };
            if (std::none_of(c.subs.begin(), c.subs.end(), same)) c.subs.push_back(e);
        }
        counted(ISC_OP_SUBSCRIBE);
    }
    return rc;
}

int32_t isc_serve(int32_t fd, intptr_t, intptr_t) {
    Client &c = cl();
    MutexLock sg(c.serve_mu);
    uint32_t gen;
    const isc_regdesc_t *ctx;
    isc_ops_t ops;
    {
        MutexLock g(c.mu);
        if (!c.registered) return ISC_ERR_NOTREG;
        if (c.lost) {
            uint64_t ticks;
            [[maybe_unused]] ssize_t n = ::read(c.serve_fd, &ticks, sizeof ticks);
            reconnect(c);
            return 0;
        }
        gen = c.gen;
        ctx = c.desc;
        ops = *c.desc_copy.ops;
    }
    for (int n = 0; n < 32; ++n) {
        ssize_t got = ::recv(fd, c.rbuf.get(), kMaxFrame, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (got <= 0) {
            MutexLock g(c.mu);
            if (c.gen == gen && fd == c.serve_fd) handle_loss(c);
            break;
        }
        if (static_cast<size_t>(got) > kMaxFrame) continue;
        serve_frame(ctx, &ops, c.rbuf.get(), static_cast<size_t>(got));
    }
    return 0;
}

int32_t isc_send_request(int32_t isch, isc_msg_t *msg, const isc_reqopt_t *opt) {
    if (msg == nullptr || (msg->sz != 0 && msg->data == nullptr)) return ISC_ERR_ARGS;
    if (msg->sz > kMaxPayload) return ISC_ERR_TOOBIG;
    isc_msg_t *rp = opt != nullptr ? opt->rpdesc : nullptr;
    if (rp != nullptr && rp->sz != 0 && rp->data == nullptr) return ISC_ERR_ARGS;
    if (int32_t rc = injected_send(); rc != 0) return rc;
    const uint32_t wait_s =
        opt != nullptr && opt->w0 != 0 ? std::min<uint32_t>(opt->w0, 86400) : ISC_REPLY_WAIT_S;
    if (isc_host_send_hooks_t hooks; send_hooks(&hooks) && hooks.request != nullptr)
        return hooks.request(hooks.ctx, isch, msg, opt);

    Client &c = cl();
    FrameHeader h{};
    h.kind = FrameKind::Request;
    h.seq = next_seq(c);
    // The broker keeps a waited request pending for about as long as we wait.
    h.arg = rp != nullptr ? static_cast<int32_t>(wait_s << 1) | kReqWantReply : 0;
    h.oid = opt != nullptr ? opt->w4 : 0;
    h.ty = msg->ty;
    h.tid = msg->tid;
    h.cop = msg->cop;
    std::memcpy(h.w10, msg->w10, 4);
    CallConn cc;
    int32_t rc;
    for (;;) {
        if ((rc = acquire(c, isch, &cc, false)) != 0) return rc;
        rc = send_frame(cc.fd, h, msg->data, msg->sz);
        // A pooled connection whose broker went away refuses the send; the
        // request has gone nowhere, so another connection may carry it.
        if (rc != ISC_ERR_NOBROKER || !cc.pooled) break;
        ::close(cc.fd);
    }
    Answer a;
    if (rc == 0)
        rc = await(cc.fd, h.seq, rp != nullptr ? rp->data : nullptr, rp != nullptr ? rp->sz : 0,
                   static_cast<int64_t>(wait_s) * 1000, &a);
    if (rc == 0) {
        if (a.h.kind == FrameKind::Reply && rp != nullptr) {
            rp->ty = a.h.ty;
            rp->tid = a.h.tid;
            rp->cop = a.h.cop;
            rp->sz = reply_size(a.h, a.stored);
            std::memcpy(rp->w10, a.h.w10, 4);
        } else {
            // A status answers a one-way request (0: delivered) or refuses a
            // request; a waited request succeeds by its reply alone, so a
            // status of 0 or more there does not answer it.
            const bool status =
                a.h.kind == FrameKind::Result && (a.h.arg < 0 || (a.h.arg == 0 && rp == nullptr));
            rc = status ? a.h.arg : ISC_ERR_REFUSED;
        }
    }
    // After a time-out the reply may still come: that connection is closed
    // so that it never reaches another caller.
    release(c, cc, rc != ISC_ERR_TIMEOUT && rc != ISC_ERR_NOBROKER && rc != ISC_ERR_SYS);
    return rc;
}

int32_t isc_send_reply(int32_t isch, isc_msg_t *msg, int32_t reqh) {
    if (reqh < 0) return 0;
    if (msg == nullptr) return ISC_ERR_ARGS;
    // Without data the size word is only a statement, such as -1 for a
    // request of the wrong size; with data it is the payload's length.
    const bool stated = msg->data == nullptr;
    if (stated && static_cast<int32_t>(msg->sz) > 0) return ISC_ERR_ARGS;
    if (!stated && msg->sz > kMaxPayload) return ISC_ERR_TOOBIG;
    if (isc_host_send_hooks_t hooks; send_hooks(&hooks) && hooks.reply != nullptr)
        return hooks.reply(hooks.ctx, isch, msg, reqh);
    Client &c = cl();
    int fd;
    {
        MutexLock g(c.mu);
        if (!c.registered || isch != c.handle) return ISC_ERR_NOTREG;
        if (c.lost) return ISC_ERR_NOBROKER;
        fd = c.serve_fd;
    }
    FrameHeader h{};
    h.kind = FrameKind::Reply;
    h.arg = reqh;
    h.ty = msg->ty;
    h.tid = msg->tid;
    h.cop = msg->cop;
    h.oid = msg->sz;
    std::memcpy(h.w10, msg->w10, 4);
    return send_frame(fd, h, msg->data, stated ? 0 : msg->sz);
}

void isc_host_client_reset(void) {
    Client &c = cl();
    MutexLock sg(c.serve_mu);
    MutexLock g(c.mu);
    forget(c);
}

int32_t isc_list_subscribers(uint32_t ty, isc_subinfo_t *out, uint32_t max) {
    if (max != 0 && out == nullptr) return ISC_ERR_ARGS;
    int fd = connect_broker();
    if (fd < 0) return fd;
    FrameHeader h{};
    h.kind = FrameKind::List;
    h.seq = next_seq(cl());
    h.ty = ty;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kMaxPayload]);
    int32_t rc = send_frame(fd, h, nullptr, 0);
    Answer a;
    if (rc == 0) rc = await(fd, h.seq, buf.get(), kMaxPayload, broker_wait_ms(), &a);
    ::close(fd);
    if (rc != 0) return rc;
    if (a.h.kind != FrameKind::ListAnswer)
        return a.h.kind == FrameKind::Result ? a.h.arg : ISC_ERR_REFUSED;
    // One answer holds what fits in a frame; records past it were never
    // sent, so a caller asking for them gets an error, not zeros.
    const size_t have = a.stored / kSubRecordSize;
    if (a.h.arg < 0 || std::min<size_t>(static_cast<size_t>(a.h.arg), max) > have)
        return a.h.arg < 0 ? a.h.arg : ISC_ERR_TOOBIG;
    for (size_t i = 0; i < have && i < max; ++i) {
        const uint8_t *r = buf.get() + i * kSubRecordSize;
        isc_subinfo_t &s = out[i];
        s.proc = static_cast<int32_t>(get_be32(r));
        s.pid = static_cast<int32_t>(get_be32(r + 4));
        std::memcpy(s.ident, r + 8, kIdentSize);
        const uint8_t *w = r + 8 + kIdentSize;
        s.ty = get_be32(w);
        s.flg = get_be32(w + 4);
        s.id1 = get_be32(w + 8);
        s.id2 = get_be32(w + 12);
    }
    return a.h.arg;
}

}  // extern "C"

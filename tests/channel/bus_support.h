// Helpers of the bus and channel tests: an embedded broker on a private
// socket in a fresh directory, child processes with a bounded wait, a pipe
// that children report through, standard-output capture, and a minimal bus
// client (a peer) that records what reaches it and answers from a script.
#pragma once

#include <tvo/isc.h>
#include <tvo/isc_host.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bustest {

// Fails a child: prints where and exits with the line number.
#define CHILD_CHECK(cond)                                                                       \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::fflush(nullptr);                                                               \
            _exit(__LINE__ % 250 + 1);                                                          \
        }                                                                                       \
    } while (0)

inline double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Waits for pid at most limit seconds (then kills it); its exit code, or
// 1000 + signal when it was killed.
inline int wait_child(pid_t pid, double limit = 120) {
    const double end = now_s() + limit;
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) break;
        if (now_s() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            ADD_FAILURE() << "child " << pid << " did not finish in time";
            break;
        }
        usleep(2000);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
}

// Forks; the child runs fn and exits with its result.
inline pid_t spawn(const std::function<int()> &fn) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        std::fflush(nullptr);
        _exit(rc);
    }
    return pid;
}

inline int run_child(const std::function<int()> &fn, double limit = 120) {
    return wait_child(spawn(fn), limit);
}

// A broker on a socket in a private directory, run in a process of its own
// so that the test process stays single-threaded and may fork freely (also
// under ThreadSanitizer). ISC_SOCKET names the socket for this process and
// its children.
class Broker {
public:
    // opts: the broker's group and bounds; before: runs in the broker's
    // process just before it starts (to lower a limit, set a umask).
    explicit Broker(isc_broker_opts_t opts = {-1, 0, 0}, std::function<void()> before = {})
        : opts_(opts), before_(std::move(before)) {
        const char *tmp = std::getenv("TMPDIR");
        dir_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/bus.XXXXXX";
        if (mkdtemp(dir_.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
        path_ = dir_ + "/isc/isc.sock";
        setenv("ISC_SOCKET", path_.c_str(), 1);
    }
    ~Broker() {
        stop();
        rmdir((dir_ + "/isc").c_str());
        rmdir(dir_.c_str());
    }
    void start() {
        int cmd[2], resp[2];
        ASSERT_EQ(pipe(cmd), 0);
        ASSERT_EQ(pipe(resp), 0);
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) serve(cmd[0], resp[1]);
        close(cmd[0]);
        close(resp[1]);
        cmd_ = cmd[1];
        resp_ = resp[0];
        int err = -1;
        ASSERT_EQ(read(resp_, &err, sizeof err), static_cast<ssize_t>(sizeof err));
        ASSERT_EQ(err, 0) << std::strerror(err);
    }
    void stop() {
        if (pid_ <= 0) return;
        ask('q', nullptr);
        waitpid(pid_, nullptr, 0);
        close(cmd_);
        close(resp_);
        pid_ = -1;
    }
    isc_broker_stats_t stats() const {
        isc_broker_stats_t s{};
        ask('s', &s);
        return s;
    }
    const std::string &path() const { return path_; }
    const std::string &dir() const { return dir_; }
    // The broker's process, for tests that stall it (SIGSTOP, SIGCONT).
    pid_t pid() const { return pid_; }

private:
    [[noreturn]] void serve(int cmd, int resp) {
        if (before_) before_();
        isc_broker_t *b = isc_broker_start_opts(path_.c_str(), &opts_);
        int err = b != nullptr ? 0 : errno;
        [[maybe_unused]] ssize_t n = write(resp, &err, sizeof err);
        char c;
        while (b != nullptr && read(cmd, &c, 1) == 1 && c == 's') {
            isc_broker_stats_t s;
            isc_broker_get_stats(b, &s);
            n = write(resp, &s, sizeof s);
        }
        isc_broker_stop(b);
        _exit(0);
    }
    void ask(char c, isc_broker_stats_t *s) const {
        [[maybe_unused]] ssize_t n = write(cmd_, &c, 1);
        if (s != nullptr) n = read(resp_, s, sizeof *s);
    }
    isc_broker_opts_t opts_;
    std::function<void()> before_;
    std::string dir_, path_;
    pid_t pid_ = -1;
    int cmd_ = -1, resp_ = -1;
};

// A pipe that children write fixed-size records into.
class Pipe {
public:
    Pipe() {
        if (pipe(fd_) != 0) ADD_FAILURE() << "pipe";
    }
    ~Pipe() {
        close(fd_[0]);
        close(fd_[1]);
    }
    template <typename T>
    void put(const T &v) const {
        [[maybe_unused]] ssize_t n = write(fd_[1], &v, sizeof v);
    }
    // Reads one record within limit seconds; false on time-out.
    template <typename T>
    bool get(T *v, double limit = 30) const {
        pollfd p{fd_[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit * 1000)) != 1) return false;
        return read(fd_[0], v, sizeof *v) == static_cast<ssize_t>(sizeof *v);
    }

private:
    int fd_[2];
};

// Captures this process's standard output into a file until text() is read.
// Every stream is flushed at both ends: the library prints through a stream
// of its own.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(nullptr);
        file_ = std::tmpfile();
        saved_ = dup(1);
        dup2(fileno(file_), 1);
    }
    ~StdoutCapture() { restore(); }
    std::string text() {
        restore();
        std::string s;
        std::rewind(file_);
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
        return s;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(nullptr);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    std::FILE *file_;
    int saved_ = -1;
};

// What a peer received, as it reports it through its pipe.
struct Seen {
    uint32_t ty, tid, cop, sz;
    int32_t reqh;
    int32_t late;  // 1: came to the reply callback
    uint8_t head[8];
};

// How a peer answers a request: echoing its payload with cop 0, not at all,
// by dying, as Echo but two seconds late, with the reply to a waited request
// of its own to relay_ty sent from inside the handler, or with no payload
// and the size word -1 that tells a sender its request had the wrong size.
enum class Answer { Echo, Silent, Die, Relay, Late, Mismatch };

// A peer process's side: registers with ident, subscribes ents, and serves
// its connection on a loop thread of the platform; each request is reported
// through seen, answered by echoing its payload with cop 0 (Echo), left
// unanswered (Silent) or answered by dying (Die).
struct PeerCfg {
    std::string name = "peer";
    std::vector<isc_subent_t> ents;
    Answer answer = Answer::Echo;
    const Pipe *seen = nullptr;
    uint32_t relay_ty = 0;
};

namespace detail {
inline PeerCfg g_peer;
inline int32_t g_isch = -1;
inline int32_t peer_rreq(void *, isc_msg_t *msg, int32_t reqh) {
    Seen s{msg->ty, msg->tid, msg->cop, msg->sz, reqh, 0, {}};
    if (msg->data != nullptr) std::memcpy(s.head, msg->data, std::min<uint32_t>(msg->sz, 8));
    if (g_peer.seen != nullptr) g_peer.seen->put(s);
    if (g_peer.answer == Answer::Die) _exit(0);
    if (g_peer.answer == Answer::Relay && reqh >= 0) {
        char buf[256];
        isc_msg_t q{g_peer.relay_ty, msg->tid, 0, msg->sz, {}, msg->data};
        isc_msg_t rp{0, 0, 0, sizeof buf, {}, buf};
        isc_reqopt_t opt{10, 0, &rp};
        if (isc_send_request(g_isch, &q, &opt) == 0) {
            msg->sz = rp.sz;
            msg->data = buf;
        } else {
            msg->sz = 0;
        }
        msg->cop = 0;
        isc_send_reply(g_isch, msg, reqh);
    }
    if (g_peer.answer == Answer::Mismatch && reqh >= 0) {
        isc_msg_t r{msg->ty, msg->tid, 0, static_cast<uint32_t>(-1), {}, nullptr};
        isc_send_reply(g_isch, &r, reqh);
    }
    if (g_peer.answer == Answer::Late) usleep(2000 * 1000);
    if ((g_peer.answer == Answer::Echo || g_peer.answer == Answer::Late) && reqh >= 0) {
        msg->cop = 0;
        isc_send_reply(g_isch, msg, reqh);
    }
    return 0;
}
inline int32_t peer_rrep(void *, isc_msg_t *msg, void *) {
    Seen s{msg->ty, msg->tid, msg->cop, msg->sz, -1, 1, {}};
    if (msg->data != nullptr) std::memcpy(s.head, msg->data, std::min<uint32_t>(msg->sz, 8));
    if (g_peer.seen != nullptr) g_peer.seen->put(s);
    return 0;
}
inline int32_t peer_none() { return -1; }
inline const isc_ops_t peer_ops = {peer_rreq, peer_rrep, peer_none};
inline isc_regdesc_t peer_desc;
inline int32_t getfd(void *, int32_t *fd, int32_t *t) {
    *fd = isc_get_fd();
    *t = 500;
    return 0;
}
inline int32_t op(void *, intptr_t a, intptr_t b) { return isc_serve(isc_get_fd(), a, b); }
}  // namespace detail

// Registers this process as a bare bus client named name; its handle.
inline int32_t join_bus(const std::string &name, const isc_ops_t *ops = &detail::peer_ops) {
    std::memset(&detail::peer_desc, 0, sizeof detail::peer_desc);
    std::snprintf(reinterpret_cast<char *>(detail::peer_desc.ident), 16, "%s", name.c_str());
    detail::peer_desc.ops = ops;
    return detail::g_isch = isc_register(4, &detail::peer_desc, 0);
}

// Serves this process's connection on a worker thread of the platform loop.
inline bool serve_in_background() {
    giot_t g;
    ioss_t s;
    return giot_create(&g) == 0 && ioss_create(&s, detail::getfd, detail::op, 0, nullptr) == 0 &&
           giot_register(g, s) == 0 && wt_exec(giot_run, g) == 0;
}

// Runs a peer in a child until it is killed; ready is written once it has
// subscribed.
inline pid_t spawn_peer(const PeerCfg &cfg, const Pipe &ready) {
    return spawn([cfg, &ready] {
        detail::g_peer = cfg;
        const int32_t h = join_bus(cfg.name);
        CHILD_CHECK(h >= 0);
        if (!cfg.ents.empty())
            CHILD_CHECK(isc_subscribe(h, static_cast<uint32_t>(cfg.ents.size()), cfg.ents.data()) ==
                        0);
        CHILD_CHECK(serve_in_background());
        ready.put(h);
        for (;;) pause();
        return 0;
    });
}

inline void stop_peer(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A frame as bytes: kind, sequence, arg, type and object id, payload bytes
// of zeros, and a size word that differs from the payload's length when
// sz_word says so.
inline std::vector<uint8_t> raw_frame(uint8_t kind, uint32_t seq, int32_t arg, uint32_t ty = 0x50,
                                      uint32_t oid = 0, size_t payload = 0, int64_t sz_word = -1) {
    std::vector<uint8_t> f(36 + payload, 0);
    auto put = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    f[0] = 0x49;
    f[1] = 0x53;
    f[2] = 1;
    f[3] = kind;
    put(4, seq);
    put(8, static_cast<uint32_t>(arg));
    put(12, oid);
    put(16, ty);
    put(28, static_cast<uint32_t>(sz_word >= 0 ? sz_word : static_cast<int64_t>(payload)));
    return f;
}

inline uint32_t word_at(const std::vector<uint8_t> &f, size_t off) {
    return uint32_t{f[off]} << 24 | uint32_t{f[off + 1]} << 16 | uint32_t{f[off + 2]} << 8 |
           f[off + 3];
}

// A connection straight to the broker's socket that speaks the frame format
// itself: a peer that may break every rule, or never read.
class RawConn {
public:
    explicit RawConn(const std::string &path) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawConn() {
        if (fd_ >= 0) close(fd_);
    }
    RawConn(const RawConn &) = delete;
    RawConn &operator=(const RawConn &) = delete;
    int fd() const { return fd_; }
    bool put(const std::vector<uint8_t> &f) const {
        return send(fd_, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
    }
    // The next frame within limit seconds; empty on time-out or at the end.
    std::vector<uint8_t> get(double limit = 5) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit * 1000)) != 1) return {};
        std::vector<uint8_t> f(36 + 128 * 1024);
        const ssize_t n = recv(fd_, f.data(), f.size(), 0);
        f.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return f;
    }
    // The status word of the next Result frame for seq, or 1 on time-out.
    int32_t result(uint32_t seq, double limit = 5) const {
        for (;;) {
            const std::vector<uint8_t> f = get(limit);
            if (f.size() < 36) return 1;
            if (f[3] == 2 && word_at(f, 4) == seq) return static_cast<int32_t>(word_at(f, 8));
        }
    }
    // Whether the broker closes the connection within limit seconds (what
    // it had queued is read and thrown away).
    bool closed_by_broker(double limit) const {
        const double end = now_s() + limit;
        while (now_s() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char buf[64];
            if (recv(fd_, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC) == 0) return true;
        }
        return false;
    }
    // Registers as a process (the result: its number, or a negative one),
    // attaches to one, subscribes one type.
    int32_t register_proc(uint32_t seq) const {
        std::vector<uint8_t> f = raw_frame(1, seq, 0, 0, 0, 60);
        std::memcpy(f.data() + 36, "raw", 3);
        return put(f) ? result(seq) : 1;
    }
    int32_t attach(int32_t proc, uint32_t seq) const {
        return put(raw_frame(3, seq, proc, 0)) ? result(seq) : 1;
    }
    int32_t subscribe(uint32_t ty, uint32_t seq) const {
        std::vector<uint8_t> f = raw_frame(4, seq, 1, 0, 0, 16);
        f[36] = static_cast<uint8_t>(ty >> 24);
        f[37] = static_cast<uint8_t>(ty >> 16);
        f[38] = static_cast<uint8_t>(ty >> 8);
        f[39] = static_cast<uint8_t>(ty);
        return put(f) ? result(seq) : 1;
    }

private:
    int fd_ = -1;
};

// A process of the bus made of raw connections: the serving one, which the
// test may leave unread, and an attached one to send requests on.
struct RawProc {
    explicit RawProc(const std::string &path, uint32_t sub_ty = 0) : serve(path), call(path) {
        proc = serve.register_proc(1);
        if (proc > 0 && call.attach(proc, 2) != 0) proc = -1;
        if (proc > 0 && sub_ty != 0 && call.subscribe(sub_ty, 3) != 0) proc = -1;
    }
    RawConn serve, call;
    int32_t proc = -1;
};

}  // namespace bustest

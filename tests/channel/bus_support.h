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
#define CHILD_CHECK(cond)                                                              \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            std::fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::fflush(nullptr);                                                      \
            _exit(__LINE__ % 250 + 1);                                                 \
        }                                                                              \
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

inline int run_child(const std::function<int()> &fn, double limit = 120) { return wait_child(spawn(fn), limit); }

// A broker on a socket in a private directory, run in a process of its own
// so that the test process stays single-threaded and may fork freely (also
// under ThreadSanitizer). ISC_SOCKET names the socket for this process and
// its children.
class Broker {
public:
    Broker() {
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
        isc_broker_t *b = isc_broker_start(path_.c_str(), -1);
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
    template <typename T> void put(const T &v) const {
        [[maybe_unused]] ssize_t n = write(fd_[1], &v, sizeof v);
    }
    // Reads one record within limit seconds; false on time-out.
    template <typename T> bool get(T *v, double limit = 30) const {
        pollfd p{fd_[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit * 1000)) != 1) return false;
        return read(fd_[0], v, sizeof *v) == static_cast<ssize_t>(sizeof *v);
    }

private:
    int fd_[2];
};

// Captures this process's standard output into a file until text() is read.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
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
        std::fflush(stdout);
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
// by dying, as Echo but two seconds late, or with the reply to a waited request of its own to relay_ty
// sent from inside the handler.
enum class Answer { Echo, Silent, Die, Relay, Late };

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
            CHILD_CHECK(isc_subscribe(h, static_cast<uint32_t>(cfg.ents.size()), cfg.ents.data()) == 0);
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

}  // namespace bustest

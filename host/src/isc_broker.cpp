// The broker's socket side: makes the private directory, the lock file and
// the listening SOCK_SEQPACKET socket, checks each peer's credentials, and
// runs the poll loop that feeds whole frames to BrokerCore on a thread of its
// own. The same code serves tools/iscd and brokers embedded in tests. A
// process that embeds a broker and forks keeps the broker's descriptors out
// of the child, or the child would hold every peer's connection open after
// the broker closed it.
#include "isc_broker.h"
#include "isc_path.h"
#include "thread_safety.h"

#include <tvo/isc_host.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

using ruved::detail::Mutex;
using ruved::detail::MutexLock;

using namespace tvo::isc;

struct isc_broker {
    explicit isc_broker(const BrokerLimits &l) : core(l) {}
    Mutex fd_mu;
    std::vector<int> conn_fds GUARDED_BY(fd_mu);  // closed in forked children
    // Set by isc_broker_start before the loop's thread starts, then read by
    // that thread and, once it has been joined, by isc_broker_stop.
    pid_t pid = 0;  // the process whose thread runs the broker
    std::string path;
    int listen_fd = -1;
    int wake_fd = -1;
    int lock_fd = -1;     // holds <path>.lock for the broker's life
    int reserve_fd = -1;  // given up to accept and close when out of descriptors
    dev_t sock_dev = 0;   // the socket file this broker bound
    ino_t sock_ino = 0;
    uid_t owner = 0;
    int group = -1;
    std::atomic<uint64_t> peers_refused{0};  // counters the stats read from any thread
    BrokerCore core;                         // the loop thread's alone, but for its atomic counters
    std::thread thread;                      // made by isc_broker_start, joined by isc_broker_stop
};

namespace {

Mutex brokers_mu;
std::vector<isc_broker *> brokers GUARDED_BY(brokers_mu);

// The locks are held across fork, from prepare to parent or child (which
// the analysis cannot follow from one function to another).
void atfork_prepare() NO_THREAD_SAFETY_ANALYSIS {
    brokers_mu.lock();
    for (isc_broker *b : brokers) b->fd_mu.lock();
}
void atfork_parent() NO_THREAD_SAFETY_ANALYSIS {
    for (isc_broker *b : brokers) b->fd_mu.unlock();
    brokers_mu.unlock();
}
void atfork_child() NO_THREAD_SAFETY_ANALYSIS {
    for (isc_broker *b : brokers) {
        for (int fd : b->conn_fds) ::close(fd);
        b->conn_fds.clear();
        for (int fd : {b->listen_fd, b->wake_fd, b->lock_fd, b->reserve_fd}) ::close(fd);
        b->fd_mu.unlock();
    }
    brokers.clear();
    brokers_mu.unlock();
}
[[maybe_unused]] const int atfork_registered =
    ::pthread_atfork(atfork_prepare, atfork_parent, atfork_child);

int64_t now_ms() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Whether the peer on fd has group among its supplementary groups: the
// groups the kernel recorded at connect time, or, where that option is not
// there (old kernels, user-mode emulators), the peer's status file.
bool peer_has_group(int fd, pid_t pid, gid_t group) {
    std::vector<gid_t> groups(64);
    for (int round = 0; round < 2; ++round) {
        socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return std::find(groups.begin(), groups.end(), group) != groups.end();
        }
        if (errno != ERANGE) break;
        groups.resize(len / sizeof(gid_t) + 1);
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Groups:", 0) != 0) continue;
        std::istringstream in(line.substr(7));
        for (unsigned long g; in >> g;)
            if (g == group) return true;
        return false;
    }
    return false;
}

bool peer_allowed(const isc_broker &b, int fd, const PeerCred &c) {
    if (c.uid == b.owner || c.uid == 0) return true;
    if (b.group < 0) return false;
    const auto g = static_cast<gid_t>(b.group);
    return c.gid == g || peer_has_group(fd, c.pid, g);
}

// Makes the socket's directory, or checks that an existing one is ours and
// closed to others: 0700, or 0750 and the group's with a group. A directory
// it made but could not give the group or the mode is removed again.
int prepare_dir(const std::string &dir, int group) {
    const mode_t mode = group >= 0 ? 0750 : 0700;
    const bool made = ::mkdir(dir.c_str(), mode) == 0;
    if (!made) {
        if (errno != EEXIST) return errno;
        struct stat st;
        if (::lstat(dir.c_str(), &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return EPERM;
        const mode_t open_to = group >= 0 ? 0027 : 0077;
        if ((st.st_mode & open_to) != 0) return EPERM;
        if (group < 0 || st.st_gid == static_cast<gid_t>(group)) return 0;
    }
    // mkdir's mode went through the umask, and a group needs its ownership.
    int err = 0;
    if (group >= 0 && ::chown(dir.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0)
        err = errno;
    else if (::chmod(dir.c_str(), mode) != 0)
        err = errno;
    if (err != 0 && made) ::rmdir(dir.c_str());
    return err;
}

// Takes <path>.lock for good; the descriptor, or -1 with *err (EEXIST when
// another broker holds it). A lock file that a stopping broker removed
// while we opened it is left for a fresh one.
int take_lock(const std::string &path, int *err) {
    const std::string lock = path + ".lock";
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            *err = errno;
            return -1;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            *err = errno == EWOULDBLOCK ? EEXIST : errno;
            ::close(fd);
            return -1;
        }
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::lstat(lock.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
    *err = EAGAIN;
    return -1;
}

// Probes, replaces a stale socket and binds, under the lock. Fills in the
// socket file's identity for the safe removal at stop.
int make_listener(isc_broker &b, int *err) {
    const std::string &path = b.path;
    sockaddr_un sa{};
    if (path.empty()) {
        // An empty name would make an abstract socket, which has no file
        // permissions at all.
        *err = EINVAL;
        return -1;
    }
    if (path.size() >= sizeof sa.sun_path) {
        *err = ENAMETOOLONG;
        return -1;
    }
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    // A socket that still answers belongs to a live broker (also one that
    // predates the lock file); one that does not is left over from a dead one.
    int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe >= 0) {
        const bool live =
            ::connect(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 || errno == EAGAIN;
        ::close(probe);
        if (live) {
            *err = EEXIST;
            return -1;
        }
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *err = EEXIST;
            return -1;
        }
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    const mode_t mode = b.group >= 0 ? 0660 : 0600;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        *err = errno;
        ::close(fd);
        return -1;
    }
    // The socket's mode follows the group, not the umask.
    if ((b.group >= 0 &&
         ::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(b.group)) != 0) ||
        ::chmod(path.c_str(), mode) != 0 || ::lstat(path.c_str(), &st) != 0 ||
        ::listen(fd, 128) != 0) {
        *err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return -1;
    }
    b.sock_dev = st.st_dev;
    b.sock_ino = st.st_ino;
    return fd;
}

constexpr uint64_t kWakeTag = uint64_t{1} << 40;
constexpr uint64_t kListenTag = uint64_t{2} << 40;
// How long the listener rests when no descriptor is left even to refuse a
// connection with.
constexpr int64_t kListenPauseMs = 100;

struct Loop {
    int ep;
    std::unordered_map<BrokerCore::ConnId, int> fds;  // open connections
    std::unordered_set<BrokerCore::ConnId> out;       // watched for POLLOUT
    int64_t listen_resume = -1;                       // listener paused until then
};

void watch(int ep, int op, int fd, uint64_t tag, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    ::epoll_ctl(ep, op, fd, &ev);
}

// Out of descriptors (which accept reports before it looks for a waiting
// connection): the waiting connection, if any, is taken with the reserve
// descriptor and closed at once, so the listener stops being readable and
// the peer learns that it was refused. Without a reserve the listener
// rests. Returns whether to go on accepting.
bool refuse_for_want_of_descriptors(isc_broker &b, Loop &l) {
    if (b.reserve_fd >= 0) {
        ::close(b.reserve_fd);
        int fd = ::accept4(b.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            ++b.peers_refused;
            ::close(fd);
        }
        b.reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (b.reserve_fd >= 0) return fd >= 0;
    }
    watch(l.ep, EPOLL_CTL_DEL, b.listen_fd, kListenTag, 0);
    l.listen_resume = now_ms() + kListenPauseMs;
    return false;
}

void accept_all(isc_broker &b, Loop &l) {
    for (;;) {
        int fd = ::accept4(b.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) &&
                refuse_for_want_of_descriptors(b, l))
                continue;
            return;
        }
        ucred uc{};
        socklen_t len = sizeof uc;
        PeerCred cred{};
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) == 0)
            cred = {uc.pid, uc.uid, uc.gid};
        if (len != sizeof uc || !peer_allowed(b, fd, cred)) {
            ++b.peers_refused;
            ::close(fd);
            continue;
        }
        set_buffers(fd);
        const BrokerCore::ConnId id = b.core.add_conn(fd, cred);
        l.fds.emplace(id, fd);
        watch(l.ep, EPOLL_CTL_ADD, fd, id, EPOLLIN | EPOLLRDHUP);
        MutexLock g(b.fd_mu);
        b.conn_fds.push_back(fd);
    }
}

void drop(isc_broker &b, Loop &l, BrokerCore::ConnId id) {
    auto it = l.fds.find(id);
    if (it == l.fds.end()) return;
    b.core.remove_conn(id);
    l.out.erase(id);
    {
        MutexLock g(b.fd_mu);
        std::erase(b.conn_fds, it->second);
        ::close(it->second);
    }
    l.fds.erase(it);
}

// Takes one frame from connection id, whose poll events were events.
void receive(isc_broker &b, Loop &l, BrokerCore::ConnId id, uint32_t events, uint8_t *buf) {
    const int fd = l.fds.at(id);
    ssize_t got = ::recv(fd, buf, kMaxFrame + 1, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // Zero bytes is the end of the connection, or an empty frame while the
    // peer is still there (which is refused like any short frame).
    if (got < 0 || (got == 0 && (events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) != 0)) {
        drop(b, l, id);
        return;
    }
    // A frame longer than the buffer is refused: the kernel reports its full
    // length and the rest is gone already.
    const size_t len =
        static_cast<size_t>(got) > kMaxFrame + 1 ? kMaxFrame + 1 : static_cast<size_t>(got);
    b.core.handle_frame(id, buf, len);
}

void run(isc_broker &b) {
    Loop l{::epoll_create1(EPOLL_CLOEXEC), {}, {}};
    watch(l.ep, EPOLL_CTL_ADD, b.wake_fd, kWakeTag, EPOLLIN);
    watch(l.ep, EPOLL_CTL_ADD, b.listen_fd, kListenTag, EPOLLIN);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kMaxFrame + 1]);
    epoll_event evs[64];
    int timeout = -1;
    for (bool stop = false; !stop;) {
        const int n = ::epoll_wait(l.ep, evs, 64, timeout);
        if (n < 0 && errno != EINTR) break;
        b.core.set_now(now_ms());
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = evs[i].data.u64;
            if (tag == kWakeTag) {
                stop = true;
                break;
            }
            if (tag == kListenTag) {
                accept_all(b, l);
                continue;
            }
            const auto id = static_cast<BrokerCore::ConnId>(tag);
            if (l.fds.count(id) == 0) continue;
            if ((evs[i].events & EPOLLOUT) && !b.core.flush(id)) {
                drop(b, l, id);
                continue;
            }
            // One frame per connection and round keeps everyone served; the
            // level-triggered wait comes back at once while more are queued.
            if ((evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR)) != 0)
                receive(b, l, id, evs[i].events, buf.get());
        }
        const int64_t now = now_ms();
        b.core.set_now(now);
        int64_t next = b.core.expire();
        if (l.listen_resume >= 0 && now >= l.listen_resume) {
            l.listen_resume = -1;
            watch(l.ep, EPOLL_CTL_ADD, b.listen_fd, kListenTag, EPOLLIN);
        }
        if (l.listen_resume >= 0 && (next < 0 || l.listen_resume < next)) next = l.listen_resume;
        timeout = next < 0 ? -1 : static_cast<int>(std::clamp<int64_t>(next - now, 0, 60000));
        for (BrokerCore::ConnId id : b.core.take_doomed()) drop(b, l, id);
        // Watch for room exactly on the connections with frames queued.
        for (const auto &[id, fd] : l.fds) {
            const bool queued = b.core.has_queue(id);
            if (queued == (l.out.count(id) != 0)) continue;
            watch(l.ep, EPOLL_CTL_MOD, fd, id,
                  queued ? EPOLLIN | EPOLLRDHUP | EPOLLOUT : EPOLLIN | EPOLLRDHUP);
            if (queued)
                l.out.insert(id);
            else
                l.out.erase(id);
        }
    }
    MutexLock g(b.fd_mu);
    for (const auto &[id, fd] : l.fds) ::close(fd);
    b.conn_fds.clear();
    ::close(l.ep);
}

// Closes what start made, removing the socket only while it is the file
// this broker bound (another broker may have replaced a socket that someone
// removed), then the lock file, while the lock is still held.
void release(isc_broker &b) {
    for (int *fd : {&b.listen_fd, &b.wake_fd, &b.reserve_fd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    struct stat st;
    if (b.sock_ino != 0 && ::lstat(b.path.c_str(), &st) == 0 && st.st_dev == b.sock_dev &&
        st.st_ino == b.sock_ino)
        ::unlink(b.path.c_str());
    if (b.lock_fd >= 0) {
        ::unlink((b.path + ".lock").c_str());
        ::close(b.lock_fd);
        b.lock_fd = -1;
    }
}

}  // namespace

extern "C" {

const char *isc_socket_path(char *buf, size_t size) {
    const std::string p = socket_path();
    if (p.size() + 1 > size) return nullptr;
    std::memcpy(buf, p.c_str(), p.size() + 1);
    return buf;
}

isc_broker_t *isc_broker_start_opts(const char *path, const isc_broker_opts_t *opts) {
    BrokerLimits limits;
    if (opts != nullptr && opts->budget != 0) limits.budget = static_cast<size_t>(opts->budget);
    if (opts != nullptr && opts->queue_max != 0)
        limits.queue_max = static_cast<size_t>(opts->queue_max);
    auto b = std::make_unique<isc_broker>(limits);
    b->path = path != nullptr ? path : socket_path();
    b->owner = ::geteuid();
    b->group = opts != nullptr ? opts->group : -1;
    if (b->path.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t slash = b->path.rfind('/');
    if (slash != std::string::npos && slash != 0) {
        if (int e = prepare_dir(b->path.substr(0, slash), b->group); e != 0) {
            errno = e;
            return nullptr;
        }
    }
    int err = 0;
    if ((b->lock_fd = take_lock(b->path, &err)) < 0 ||
        (b->listen_fd = make_listener(*b, &err)) < 0 ||
        (b->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0 ||
        (b->reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
        if (err == 0) err = errno;
        release(*b);
        errno = err;
        return nullptr;
    }
    b->pid = ::getpid();
    isc_broker *raw = b.get();
    {
        MutexLock g(brokers_mu);
        brokers.push_back(raw);
    }
    b->thread = std::thread([raw] { run(*raw); });
    return b.release();
}

isc_broker_t *isc_broker_start(const char *path, int group) {
    const isc_broker_opts_t opts{group, 0, 0};
    return isc_broker_start_opts(path, &opts);
}

void isc_broker_stop(isc_broker_t *b) {
    if (b == nullptr) return;
    // In a forked child the broker's thread and descriptors are gone
    // already, and the socket is the parent's.
    if (b->pid != ::getpid()) return;
    {
        MutexLock g(brokers_mu);
        std::erase(brokers, b);
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(b->wake_fd, &one, sizeof one);
    b->thread.join();
    release(*b);
    delete b;
}

void isc_broker_get_stats(isc_broker_t *b, isc_broker_stats_t *out) {
    if (out == nullptr) return;
    std::memset(out, 0, sizeof *out);
    if (b == nullptr) return;
    out->frames = b->core.frames;
    out->refused = b->core.refused;
    out->late = b->core.late;
    out->overflows = b->core.overflows;
    out->held_back = b->core.held_back;
    out->queued = b->core.queued;
    out->queued_peak = b->core.queued_peak;
    out->peers_refused = b->peers_refused;
    out->processes = b->core.processes;
    out->connections = b->core.connections;
}

}  // extern "C"

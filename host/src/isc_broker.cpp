// The broker's socket side: makes the private directory and the listening
// SOCK_SEQPACKET socket, checks each peer's SO_PEERCRED, and runs the poll
// loop that feeds whole frames to BrokerCore on a thread of its own. The same
// code serves tools/iscd and brokers embedded in tests. A process that embeds
// a broker and forks keeps the broker's descriptors out of the child, or the
// child would hold every peer's connection open after the broker closed it.
#include "isc_broker.h"
#include "isc_path.h"

#include <tvo/isc_host.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

using namespace tvo::isc;

struct isc_broker {
    pid_t pid = 0;  // the process whose thread runs the broker
    std::mutex fd_mu;
    std::vector<int> conn_fds;  // guarded by fd_mu; closed in forked children
    std::string path;
    int listen_fd = -1;
    int wake_fd = -1;
    uid_t owner = 0;
    int group = -1;
    std::atomic<uint64_t> peers_refused{0};
    std::atomic<uint32_t> processes{0}, connections{0};
    BrokerCore core;
    std::thread thread;
};

namespace {

std::mutex brokers_mu;
std::vector<isc_broker *> brokers;  // guarded by brokers_mu

void atfork_prepare() {
    brokers_mu.lock();
    for (isc_broker *b : brokers) b->fd_mu.lock();
}
void atfork_parent() {
    for (isc_broker *b : brokers) b->fd_mu.unlock();
    brokers_mu.unlock();
}
void atfork_child() {
    for (isc_broker *b : brokers) {
        for (int fd : b->conn_fds) ::close(fd);
        b->conn_fds.clear();
        ::close(b->listen_fd);
        ::close(b->wake_fd);
        b->fd_mu.unlock();
    }
    brokers.clear();
    brokers_mu.unlock();
}
[[maybe_unused]] const int atfork_registered =
    ::pthread_atfork(atfork_prepare, atfork_parent, atfork_child);

bool peer_allowed(const isc_broker &b, const PeerCred &c) {
    return c.uid == b.owner || c.uid == 0 || (b.group >= 0 && c.gid == static_cast<gid_t>(b.group));
}

// Makes the socket's directory, or checks that an existing one is ours and
// closed to others: 0700, or 0750 with a group.
int prepare_dir(const std::string &dir, int group) {
    const mode_t mode = group >= 0 ? 0750 : 0700;
    if (::mkdir(dir.c_str(), mode) == 0) {
        if (group >= 0 &&
            (::chown(dir.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0 ||
             ::chmod(dir.c_str(), mode) != 0))
            return errno;
        return 0;
    }
    if (errno != EEXIST) return errno;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return EPERM;
    const mode_t open_to = group >= 0 ? 0027 : 0077;
    if ((st.st_mode & open_to) != 0) return EPERM;
    return 0;
}

int make_listener(const std::string &path, int *err) {
    sockaddr_un sa{};
    if (path.size() >= sizeof sa.sun_path) {
        *err = ENAMETOOLONG;
        return -1;
    }
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    // A socket that still answers belongs to a live broker; one that does
    // not is left over from a dead one.
    int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        const bool live = ::connect(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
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
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
        *err = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

constexpr uint64_t kWakeTag = uint64_t{1} << 40;
constexpr uint64_t kListenTag = uint64_t{2} << 40;

struct Loop {
    int ep;
    std::unordered_map<BrokerCore::ConnId, int> fds;  // open connections
    std::unordered_set<BrokerCore::ConnId> out;       // watched for POLLOUT
};

void watch(int ep, int op, int fd, uint64_t tag, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    ::epoll_ctl(ep, op, fd, &ev);
}

void accept_all(isc_broker &b, Loop &l) {
    for (;;) {
        int fd = ::accept4(b.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ucred uc{};
        socklen_t len = sizeof uc;
        PeerCred cred{};
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) == 0)
            cred = {uc.pid, uc.uid, uc.gid};
        if (len != sizeof uc || !peer_allowed(b, cred)) {
            ++b.peers_refused;
            ::close(fd);
            continue;
        }
        set_buffers(fd);
        const BrokerCore::ConnId id = b.core.add_conn(fd, cred);
        l.fds.emplace(id, fd);
        watch(l.ep, EPOLL_CTL_ADD, fd, id, EPOLLIN);
        std::lock_guard<std::mutex> g(b.fd_mu);
        b.conn_fds.push_back(fd);
    }
}

void drop(isc_broker &b, Loop &l, BrokerCore::ConnId id) {
    auto it = l.fds.find(id);
    if (it == l.fds.end()) return;
    b.core.remove_conn(id);
    l.out.erase(id);
    {
        std::lock_guard<std::mutex> g(b.fd_mu);
        std::erase(b.conn_fds, it->second);
        ::close(it->second);
    }
    l.fds.erase(it);
}

void run(isc_broker &b) {
    Loop l{::epoll_create1(EPOLL_CLOEXEC), {}, {}};
    watch(l.ep, EPOLL_CTL_ADD, b.wake_fd, kWakeTag, EPOLLIN);
    watch(l.ep, EPOLL_CTL_ADD, b.listen_fd, kListenTag, EPOLLIN);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kMaxFrame + 1]);
    epoll_event evs[64];
    for (bool stop = false; !stop;) {
        const int n = ::epoll_wait(l.ep, evs, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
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
            auto it = l.fds.find(id);
            if (it == l.fds.end()) continue;
            const int fd = it->second;
            if ((evs[i].events & EPOLLOUT) && !b.core.flush(id)) {
                drop(b, l, id);
                continue;
            }
            if ((evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) continue;
            // One frame per connection and round keeps everyone served; the
            // level-triggered wait comes back at once while more are queued.
            ssize_t got = ::recv(fd, buf.get(), kMaxFrame + 1, MSG_DONTWAIT | MSG_TRUNC);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (got <= 0) {
                drop(b, l, id);
                continue;
            }
            // A frame longer than the buffer is refused: the kernel reports
            // its full length and the rest is gone already.
            const size_t len =
                static_cast<size_t>(got) > kMaxFrame + 1 ? kMaxFrame + 1 : static_cast<size_t>(got);
            b.core.handle_frame(id, buf.get(), len);
        }
        for (BrokerCore::ConnId id : b.core.take_doomed()) drop(b, l, id);
        // Watch for room exactly on the connections with frames queued.
        for (const auto &[id, fd] : l.fds) {
            const bool queued = b.core.has_queue(id);
            if (queued == (l.out.count(id) != 0)) continue;
            watch(l.ep, EPOLL_CTL_MOD, fd, id, queued ? EPOLLIN | EPOLLOUT : EPOLLIN);
            if (queued)
                l.out.insert(id);
            else
                l.out.erase(id);
        }
        b.processes = static_cast<uint32_t>(b.core.process_count());
        b.connections = static_cast<uint32_t>(b.core.conn_count());
    }
    std::lock_guard<std::mutex> g(b.fd_mu);
    for (const auto &[id, fd] : l.fds) ::close(fd);
    b.conn_fds.clear();
    ::close(l.ep);
}

}  // namespace

extern "C" {

const char *isc_socket_path(char *buf, size_t size) {
    const std::string p = socket_path();
    if (p.size() + 1 > size) return nullptr;
    std::memcpy(buf, p.c_str(), p.size() + 1);
    return buf;
}

isc_broker_t *isc_broker_start(const char *path, int group) {
    auto b = std::make_unique<isc_broker>();
    b->path = path != nullptr ? path : socket_path();
    b->owner = ::geteuid();
    b->group = group;
    const size_t slash = b->path.rfind('/');
    if (slash != std::string::npos && slash != 0) {
        if (int e = prepare_dir(b->path.substr(0, slash), group); e != 0) {
            errno = e;
            return nullptr;
        }
    }
    int err = 0;
    b->listen_fd = make_listener(b->path, &err);
    if (b->listen_fd < 0) {
        errno = err;
        return nullptr;
    }
    b->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (b->wake_fd < 0) {
        err = errno;
        ::close(b->listen_fd);
        ::unlink(b->path.c_str());
        errno = err;
        return nullptr;
    }
    b->pid = ::getpid();
    isc_broker *raw = b.get();
    {
        std::lock_guard<std::mutex> g(brokers_mu);
        brokers.push_back(raw);
    }
    b->thread = std::thread([raw] { run(*raw); });
    return b.release();
}

void isc_broker_stop(isc_broker_t *b) {
    if (b == nullptr) return;
    // In a forked child the broker's thread and descriptors are gone
    // already, and the socket is the parent's.
    if (b->pid != ::getpid()) return;
    {
        std::lock_guard<std::mutex> g(brokers_mu);
        std::erase(brokers, b);
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(b->wake_fd, &one, sizeof one);
    b->thread.join();
    ::close(b->listen_fd);
    ::close(b->wake_fd);
    ::unlink(b->path.c_str());
    delete b;
}

void isc_broker_get_stats(isc_broker_t *b, isc_broker_stats_t *out) {
    if (out == nullptr) return;
    std::memset(out, 0, sizeof *out);
    if (b == nullptr) return;
    out->frames = b->core.frames;
    out->refused = b->core.refused;
    out->late = b->core.late;
    out->peers_refused = b->peers_refused;
    out->processes = b->processes;
    out->connections = b->connections;
}

}  // extern "C"

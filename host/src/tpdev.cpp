// The kernel test point device stand-in. It accepts the path the library
// opens (it is the device), hands out descriptors of its own (each a real
// descriptor on /dev/null, so a leak shows and no number is shared), and
// decodes every request record: handles for names, target mappings, the
// fabric-state debug point and the verify/assert option. It keeps copies
// of the newest requests for tests, and a test may queue the answers of the
// next requests byte for byte instead (a device that answers nonsense). A
// kernel device numbers handles for the whole machine; this one lives in
// each process, so it puts the process id in the handle, and two daemons on
// one host never share one.
#include "settings.h"
#include "thread_safety.h"

#include <tvo/host_control.h>
#include <tvo/host_os.h>
#include <tvo/tpdev.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using ruved::detail::Mutex;
using ruved::detail::MutexLock;

namespace tvo::host {
namespace {

constexpr uint32_t kHndlNonFss = 0x10000000u;
constexpr size_t kNameLen = 64;
constexpr size_t kTgtHandle = TP_DEVREQ_TGTREC + 52;  // tgr_handle
constexpr size_t kTgtId = TP_DEVREQ_TGTREC + 60;      // tgr_id, 64 characters
constexpr size_t kKeep = 1024;                        // request copies kept
// A handle is TP_HNDL_NONFSS | pid << kNameBits | n for the n-th name a
// process asks for: the 28 bits below the flag hold any Linux process id
// (at most 2^22) and 63 names per process.
constexpr unsigned kNameBits = 6;
constexpr uint32_t kNamesPerProcess = (1u << kNameBits) - 1;

using Record = std::array<uint8_t, TP_DEVREQ_SIZE>;

// A queued answer: bytes laid over the start of the record, then errno err
// (0: the request succeeds).
struct Answer {
    std::vector<uint8_t> bytes;
    int err;
};

struct Device {
    int mode = TVO_DEV_PRESENT;
    std::set<int> open_fds;
    int received = 0;
    std::deque<Record> copies;  // the newest kKeep of `received`
    pid_t names_pid = 0;        // the process name_handles were issued to
    std::deque<Answer> answers;
    std::map<std::string, uint32_t> name_handles;
    std::map<std::string, uint32_t> target_handles;
    int32_t fsstp_value = -1, fsstp_said = -1, verifyassert = -1;
};

Mutex mu;
Device dev GUARDED_BY(mu);

std::string text_field(const uint8_t *p) {
    const char *s = reinterpret_cast<const char *>(p);
    return std::string(s, strnlen(s, kNameLen));
}

// Carries out one request on rec; 0, or an errno value.
int decode(uint8_t *rec) REQUIRES(mu) {
    switch (get_be32(rec + TP_DEVREQ_OP)) {
        case TP_GET_FSSH: {
            // A forked child is a process of its own: its parent's handles are
            // not its.
            const pid_t self = getpid();
            if (dev.names_pid != self) {
                dev.name_handles.clear();
                dev.names_pid = self;
            }
            const std::string name = text_field(rec + TP_DEVREQ_NAME);
            auto it = dev.name_handles.find(name);
            if (it == dev.name_handles.end()) {
                const uint32_t n = static_cast<uint32_t>(dev.name_handles.size()) + 1;
                if (n > kNamesPerProcess) return ENOSPC;
                const uint32_t h = kHndlNonFss | static_cast<uint32_t>(self) << kNameBits | n;
                it = dev.name_handles.emplace(name, h).first;
            }
            put_be32(rec + TP_DEVREQ_HANDLE, it->second);
            return 0;
        }
        case TP_TARGET2FSSH: {
            const auto it = dev.target_handles.find(text_field(rec + TP_DEVREQ_NAME));
            if (it != dev.target_handles.end()) put_be32(rec + TP_DEVREQ_HANDLE, it->second);
            return 0;
        }
        case TP_SET_TARGET2FSSH:
            dev.target_handles[text_field(rec + kTgtId)] = get_be32(rec + kTgtHandle);
            return 0;
        case TP_DEL_TARGET2FSSH:
            dev.target_handles.erase(text_field(rec + kTgtId));
            return 0;
        case TP_SET_FSSTP: {
            const int32_t said = static_cast<int32_t>(get_be32(rec + TP_DEVREQ_SAID));
            const int32_t value = static_cast<int32_t>(get_be32(rec + TP_DEVREQ_VALUE));
            switch (get_be32(rec + TP_DEVREQ_SELECT)) {
                case 1:
                    dev.fsstp_said = said;
                    dev.fsstp_value = value;
                    return 0;
                case 0:
                    dev.verifyassert = value;
                    return 0;
                default:
                    return EINVAL;
            }
        }
        default:
            return EINVAL;
    }
}

}  // namespace

void dev_reset() {
    MutexLock g(mu);
    std::set<int> still_open = std::move(dev.open_fds);
    dev = Device{};
    dev.open_fds = std::move(still_open);  // descriptors stay the caller's
}

}  // namespace tvo::host

using namespace tvo::host;

extern "C" {

int tvo_host_dev_open(const char *path, int) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    MutexLock g(mu);
    if (dev.mode == TVO_DEV_ABSENT) {
        errno = ENOENT;
        return -1;
    }
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    dev.open_fds.insert(fd);
    return fd;
}

int tvo_host_dev_ioctl(int fd, unsigned long request, void *arg) {
    MutexLock g(mu);
    if (dev.open_fds.count(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    if (request != TP_IOCTL) {
        errno = ENOTTY;
        return -1;
    }
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    auto *rec = static_cast<uint8_t *>(arg);
    ++dev.received;
    if (dev.copies.size() == kKeep) dev.copies.pop_front();
    dev.copies.emplace_back();
    std::memcpy(dev.copies.back().data(), rec, TP_DEVREQ_SIZE);
    int err;
    if (!dev.answers.empty()) {
        const Answer &a = dev.answers.front();
        if (!a.bytes.empty()) std::memcpy(rec, a.bytes.data(), a.bytes.size());
        err = a.err;
        dev.answers.pop_front();
    } else {
        err = dev.mode == TVO_DEV_FAILING ? EIO : decode(rec);
    }
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

int tvo_host_dev_close(int fd) {
    MutexLock g(mu);
    if (dev.open_fds.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return ::close(fd);
}

void tvo_host_dev_set_mode(int mode) {
    MutexLock g(mu);
    dev.mode = mode == TVO_DEV_ABSENT || mode == TVO_DEV_FAILING ? mode : TVO_DEV_PRESENT;
}

void tvo_host_dev_push_answer(const void *bytes, size_t len, int err) {
    if (!bytes) len = 0;
    if (len > TP_DEVREQ_SIZE) len = TP_DEVREQ_SIZE;
    const auto *p = static_cast<const uint8_t *>(bytes);
    MutexLock g(mu);
    dev.answers.push_back(Answer{std::vector<uint8_t>(p, p + len), err});
}

int tvo_host_dev_count(void) {
    MutexLock g(mu);
    return dev.received;
}

int tvo_host_dev_get(int i, void *rec16696) {
    MutexLock g(mu);
    const int first = dev.received - static_cast<int>(dev.copies.size());
    if (!rec16696 || i < first || i >= dev.received) return -1;
    std::memcpy(rec16696, dev.copies[static_cast<size_t>(i - first)].data(), TP_DEVREQ_SIZE);
    return 0;
}

int tvo_host_dev_open_count(void) {
    MutexLock g(mu);
    return static_cast<int>(dev.open_fds.size());
}

int tvo_host_dev_target_handle(const char *tgtid, uint32_t *handle) {
    if (!tgtid || !handle) return -1;
    MutexLock g(mu);
    const auto it = dev.target_handles.find(std::string(tgtid, strnlen(tgtid, kNameLen)));
    if (it == dev.target_handles.end()) return -1;
    *handle = it->second;
    return 0;
}

int32_t tvo_host_dev_fsstp_value(void) {
    MutexLock g(mu);
    return dev.fsstp_value;
}

int32_t tvo_host_dev_fsstp_said(void) {
    MutexLock g(mu);
    return dev.fsstp_said;
}

int32_t tvo_host_dev_verifyassert(void) {
    MutexLock g(mu);
    return dev.verifyassert;
}

}  // extern "C"

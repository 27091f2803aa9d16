// Lock annotations that clang's -Wthread-safety checks: which capability a
// function needs, takes or must not hold, and which lock guards a field of a
// C++ type. Under any other compiler they expand to nothing, so they cost
// nothing and change no layout. Also a std::mutex the analysis can see
// (libstdc++'s carries no annotations). The registry's own capability is in
// registry/registry.h.
#pragma once

#include <mutex>

#if defined(__clang__)
#define RUVED_TSA(x) __attribute__((x))
#else
#define RUVED_TSA(x)
#endif

#define CAPABILITY(x) RUVED_TSA(capability(x))
#define SCOPED_CAPABILITY RUVED_TSA(scoped_lockable)
#define GUARDED_BY(x) RUVED_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) RUVED_TSA(pt_guarded_by(x))
#define REQUIRES(...) RUVED_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) RUVED_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RUVED_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RUVED_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) RUVED_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS RUVED_TSA(no_thread_safety_analysis)

namespace ruved::detail {

// A std::mutex that fields can name in GUARDED_BY.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    std::mutex m_;
};

// Holds a Mutex for the life of the object, except where the holder lets it
// go for a while (unlock, then lock again).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) m_.unlock();
    }
    void unlock() RELEASE() {
        m_.unlock();
        held_ = false;
    }
    void lock() ACQUIRE() {
        m_.lock();
        held_ = true;
    }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    Mutex &m_;
    bool held_ = true;  // false between unlock and lock
};

}  // namespace ruved::detail

// The channel's retry thread: while records are held back because the
// message service was down or refused their subscription, it tries once a
// second and, once the service answers, catches them up as a registration would
// (rasc_retry_held), so that a process started before the bus becomes
// reachable without registering again. It starts with the first record held
// back and ends when nothing is left to retry. It only takes channel_mutex:
// it never reaches a test point, tpr_lock or a registrant's code. A fork
// waits for an attempt in progress to end, so that the child's copy of the
// lock is free; the child has no retry thread and starts one when it needs
// one.
#include "channel/channel.h"
#include "platform/debug.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

namespace ruved::detail {
namespace {

constexpr long kRetryMs = 1000;

bool retry_running GUARDED_BY(channel_mutex) = false;
bool fork_handlers_set GUARDED_BY(channel_mutex) = false;

void pause_ms(long ms) {
    timespec ts{ms / 1000, ms % 1000 * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void *retry_main(void *) {
    for (;;) {
        pause_ms(kRetryMs);
        MutexLock lock(channel_mutex);
        if (rasc_retry_held()) {
            retry_running = false;
            return nullptr;
        }
    }
}

// The prepare handler takes the lock and both others release it; the
// analysis cannot follow a lock across fork.
void fork_prepare() NO_THREAD_SAFETY_ANALYSIS { channel_mutex.lock(); }
void fork_parent() NO_THREAD_SAFETY_ANALYSIS { channel_mutex.unlock(); }
void fork_child() NO_THREAD_SAFETY_ANALYSIS {
    retry_running = false;
    channel_mutex.unlock();
}

}  // namespace

void start_retry() {
    if (retry_running) return;
    if (!fork_handlers_set) {
        fork_handlers_set = pthread_atfork(fork_prepare, fork_parent, fork_child) == 0;
    }
    // The thread takes no signal of the process's.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, retry_main, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        // The next registration held back tries again.
        TP_DBG(7, "Fail to start the isc retry thread rc=%d\n", rc);
        return;
    }
    retry_running = true;
}

}  // namespace ruved::detail

// The platform's I/O loop and worker threads on a host: a loop polls the
// descriptors its services name and calls each service when its descriptor
// is readable; a worker is a detached thread. Loops and services live for the
// life of the process.
#include "isc_control.h"
#include "thread_safety.h"

#include <tvo/isc.h>

#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <vector>

using ruved::detail::Mutex;
using ruved::detail::MutexLock;

namespace {

struct Service {
    ioss_getfd_fn getfd;
    ioss_op_fn op;
    void *data;
};

// mu guards the list only, not the services it points to.
struct Loop {
    Mutex mu;
    std::vector<Service *> services GUARDED_BY(mu);
};

struct Work {
    int32_t (*fn)(void *);
    void *arg;
};

// Owns the Work from wt_exec and frees it before calling fn, so nothing leaks even when fn never
// returns, as with giot_run.
void *work_main(void *p) {
    Work w = *static_cast<Work *>(p);
    delete static_cast<Work *>(p);
    w.fn(w.arg);
    return nullptr;
}

}  // namespace

using tvo::isc::injected;

extern "C" {

int32_t giot_create(giot_t *giot) {
    // An injected result wins over the argument check and leaves *giot unwritten.
    if (int32_t rc = injected(ISC_OP_GIOT_CREATE); rc != 0) return rc;
    if (giot == nullptr) return ISC_ERR_ARGS;
    *giot = new Loop;
    tvo::isc::counted(ISC_OP_GIOT_CREATE);
    return 0;
}

int32_t ioss_create(ioss_t *ioss, ioss_getfd_fn getfd, ioss_op_fn op, int32_t, void *data) {
    if (int32_t rc = injected(ISC_OP_IOSS_CREATE); rc != 0) return rc;
    if (ioss == nullptr || getfd == nullptr || op == nullptr) return ISC_ERR_ARGS;
    *ioss = new Service{getfd, op, data};
    tvo::isc::counted(ISC_OP_IOSS_CREATE);
    return 0;
}

int32_t giot_register(giot_t giot, ioss_t ioss) {
    if (int32_t rc = injected(ISC_OP_GIOT_REGISTER); rc != 0) return rc;
    if (giot == nullptr || ioss == nullptr) return ISC_ERR_ARGS;
    Loop *l = static_cast<Loop *>(giot);
    // Registering while giot_run is running is allowed; the service joins at the loop's next pass,
    // not in a poll already under way.
    MutexLock g(l->mu);
    l->services.push_back(static_cast<Service *>(ioss));
    tvo::isc::counted(ISC_OP_GIOT_REGISTER);
    return 0;
}

// Returns only for a null giot. Its signature is the one wt_exec takes, so a worker can run it.
int32_t giot_run(void *giot) {
    if (giot == nullptr) return ISC_ERR_ARGS;
    Loop *l = static_cast<Loop *>(giot);
    std::vector<Service *> svc;
    std::vector<pollfd> pfd;
    for (;;) {
        {
            MutexLock g(l->mu);
            // Polling a copy keeps mu free during poll and the callbacks, so an op may itself call
            // giot_register without deadlock.
            svc = l->services;
        }
        pfd.clear();
        int timeout = -1;
        for (Service *s : svc) {
            int32_t fd = -1, t = -1;
            // poll ignores a negative descriptor, and the entry still gets pushed so that pfd[i]
            // and svc[i] stay paired.
            if (s->getfd(s->data, &fd, &t) != 0) fd = -1;
            pfd.push_back({fd, POLLIN, 0});
            // The shortest positive wait wins: 500 and 200 give 200. Zero or negative sets no
            // bound.
            if (t > 0) timeout = timeout < 0 ? t : std::min<int>(timeout, t);
        }
        // Without services nothing could end the poll, so wake each second to look for a first
        // one.
        if (svc.empty()) timeout = 1000;
        int n = ::poll(pfd.data(), pfd.size(), timeout);
        // A timeout or an interrupted poll calls no op, but getfd is asked again.
        if (n <= 0) continue;
        bool stale = false;
        for (size_t i = 0; i < pfd.size(); ++i) {
            if (pfd[i].revents & POLLNVAL)
                stale = true;
            else if (pfd[i].revents != 0)
                svc[i]->op(svc[i]->data, pfd[i].fd, pfd[i].revents);
        }
        // A closed descriptor answers at once; do not spin on it.
        if (stale) {
            timespec ts{0, 100 * 1000 * 1000};
            ::nanosleep(&ts, nullptr);
        }
    }
}

int32_t wt_exec(int32_t (*fn)(void *), void *arg) {
    if (int32_t rc = injected(ISC_OP_WT_EXEC); rc != 0) return rc;
    if (fn == nullptr) return ISC_ERR_ARGS;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    // On the heap because the thread may read it after wt_exec has returned.
    Work *w = new Work{fn, arg};
    const int e = pthread_create(&t, &attr, work_main, w);
    pthread_attr_destroy(&attr);
    if (e != 0) {
        // No thread started, so work_main will not free it.
        delete w;
        return ISC_ERR_SYS;
    }
    tvo::isc::counted(ISC_OP_WT_EXEC);
    return 0;
}

}  // extern "C"

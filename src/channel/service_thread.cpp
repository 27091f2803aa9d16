// The library's service thread: an I/O loop of the platform watching the
// process's message service connection, run on a worker thread, and the two
// callbacks through which that loop reaches isc_serve. Started under
// channel_mutex by the registration that finds rasc_iscfd at -1; it runs for
// the life of the process. A start that ends before the worker runs leaves
// rasc_iscfd negative, so that the registration is held back rather than
// subscribed with nobody serving it, and the next registration tries again;
// each platform object (loop, service, the service's place in the loop) is
// made once, and a later try goes on from the step that failed.
#include "channel/channel.h"
#include "platform/debug.h"
#include "platform/stdout_print.h"

namespace ruved::detail {

rasc_ioss_data_t rasc_ioss_data GUARDED_BY(channel_mutex);

namespace {

giot_t rasc_giot GUARDED_BY(channel_mutex);
bool rasc_giot_made GUARDED_BY(channel_mutex) = false;
ioss_t rasc_ioss GUARDED_BY(channel_mutex);
bool rasc_ioss_made GUARDED_BY(channel_mutex) = false;
bool rasc_ioss_watched GUARDED_BY(channel_mutex) = false;  // registered with rasc_giot

// A platform call of the start answered rc. Non-zero goes to the assertion
// handler; true when the start ends here (the handler answered 0), after the
// step's message is traced and printed.
bool step_failed(int32_t rc, const char *func, int line, const char *fmt) {
    if (rc == 0) return false;
    if (report_failed(kVerifyKind, "(rc == 0)", __FILE_NAME__, line, rc) != 0) return false;
    if (dbg_on(5)) dbg_emit(5, func, line, fmt, rc);
    if (dbg_level() <= 5) stdout_printf(fmt, rc);
    return true;
}

#define START_STEP_FAILED(rc, fmt) step_failed((rc), __func__, __LINE__, (fmt))

}  // namespace

void rasc_start_service() {
    if (!rasc_giot_made) {
        if (START_STEP_FAILED(giot_create(&rasc_giot), "Fail to giot_create\n")) return;
        rasc_giot_made = true;
    }

    const int32_t fd = isc_get_fd();
    iscfd_set(fd);
    if (fd < 0) {
        // Without a descriptor there is nothing to serve, whatever the
        // handler answers.
        (void)TP_VERIFY_FAILED("(rc == 0)", fd);
        TP_DBG(5, "Fail to get ISC fd Err=%d\n", fd);
        return;
    }
    TP_DBG(5, "rasc isc fd=%d", fd);

    // No worker reads the data before wt_exec below succeeds.
    rasc_ioss_data = {fd, isc_serve};
    // From here on a failed step leaves no thread serving fd: the start is
    // wanted again.
    if (!rasc_ioss_made) {
        if (const int32_t rc =
                ioss_create(&rasc_ioss, rasc_ioss_getfd, rasc_ioss_op, 0, &rasc_ioss_data);
            rc != 0) {
            TP_DBG(5, "Err=%d ioss_creat for rasc_ioss\n", rc);
            iscfd_set(-1);
            return;
        }
        rasc_ioss_made = true;
    }
    if (!rasc_ioss_watched) {
        if (START_STEP_FAILED(giot_register(rasc_giot, rasc_ioss), "Fil giot_register Err=%d\n")) {
            iscfd_set(-1);
            return;
        }
        rasc_ioss_watched = true;
    }
    if (START_STEP_FAILED(wt_exec(giot_run, rasc_giot), "Fail to start wt for isc_ioss rc=%d\n")) {
        iscfd_set(-1);
        return;
    }
    TP_DBG(5, "okay to start isc_ioss");
}

int32_t rasc_ioss_getfd(void *data, int32_t *fd, int32_t *timeout) {
    *fd = static_cast<rasc_ioss_data_t *>(data)->fd;
    *timeout = 2000;
    return 0;
}

int32_t rasc_ioss_op(void *data, intptr_t a, intptr_t b) {
    const rasc_ioss_data_t *d = static_cast<rasc_ioss_data_t *>(data);
    if (d->isc_op == nullptr) {
        TP_VERIFY_FAILED("data->isc_op");
        stdout_printf("isc_op NULL\n");
        return -1;
    }
    // The loop is the platform's and is told 0 whatever happened (it could
    // only stop watching the connection); a failure is traced instead.
    if (const int32_t rc = d->isc_op(d->fd, a, b); rc < 0)
        TP_DBG(5, "isc_serve fd=%d rc=%d\n", d->fd, rc);
    return 0;
}

}  // namespace ruved::detail

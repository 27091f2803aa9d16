/* tpdemo: a sample daemon instrumented with test points, written the way a
 * controller daemon uses the library. A port manager polls its ports on a
 * timer and handles the link events it finds; test points sit at the poll of
 * each port and at each link change, and the daemon brings one action of its
 * own (PM:linkdown) next to the library's built-in ones. It registers one
 * target and takes resource-monitor commands, answers dump requests with a
 * table of its ports and counters (an on-demand data producer: oddump), lets
 * the library serve the RAS channel on its own thread, and stops cleanly on
 * SIGTERM or SIGINT. Started before the message bus, it says so and waits:
 * the library registers it on its own once the bus appears.
 *
 *   tpdemo [--ports N] [--interval MS] [--instance NAME] [--quiet]
 */
#include <ruved.h>

#include "number_arg.h"

#include <errno.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_PORTS 16

/* A port's state is changed by the poll loop and by PM:linkdown, and read
 * by the dump on the thread that serves the channel: ports_lock guards it,
 * never held across a testpoint() call (an action may run there). */
struct port {
    int num;         /* port number, from 0 */
    int link_up;     /* current link state */
    int forced_down; /* set by PM:linkdown: the next poll sees the link lost */
    unsigned flaps;  /* link changes seen */
    unsigned polls;  /* polls made */
};

static pthread_mutex_t ports_lock = PTHREAD_MUTEX_INITIALIZER;

static struct port ports[MAX_PORTS];
static int nports = 4;
static int interval_ms = 100;
static int quiet;
static volatile sig_atomic_t stop_requested;

/* ---- Test points -------------------------------------------------------
 * Each id is passed to testpoint() as a string literal: the library keys its
 * run-time index on the id's address, which must stay the same for the life
 * of the process. The list below tells operators what exists before the
 * first hit (tpcmd TARGET show points). */
static const char TP_PORT_POLL[] = "port:poll";
static const char TP_LINK_UP[] = "link:up";
static const char TP_LINK_DOWN[] = "link:down";

static tp_listblk test_points[] = {
    {TP_PORT_POLL, NULL, "poll of one port's link state"},
    {TP_LINK_UP, NULL, "a port's link came up"},
    {TP_LINK_DOWN, NULL, "a port's link went down"},
    {NULL, NULL, NULL},
};

/* ---- The daemon's own action ---------------------------------------------
 * An action runs on the thread that reached the test point, with the
 * argument that thread passed (here the port being polled) and the operator's
 * arguments of the armed request. PM:linkdown makes the next poll of the
 * port find its link lost; with an argument it names the port instead. */
static void act_linkdown(uint32_t handle, const char *tpid, const char *actid, void *actarg,
                         int32_t argc, char **argv) {
    struct port *p = actarg;
    (void)handle, (void)tpid, (void)actid;
    if (argc > 0) {
        const int n = atoi(argv[0]);
        p = n >= 0 && n < nports ? &ports[n] : NULL;
    }
    if (p != NULL) {
        pthread_mutex_lock(&ports_lock);
        p->forced_down = 1;
        pthread_mutex_unlock(&ports_lock);
    }
}

static tp_actblk actions[] = {
    {"PM:linkdown", act_linkdown},
    {NULL, NULL},
};

/* ---- On-demand data ------------------------------------------------------
 * A dump request (oddump) runs dump_ports on the thread that serves the
 * channel: it formats a table of the ports and their counters and sends it
 * as data id 1; the library compresses it, and ends the data id once the
 * callback returns. */
#define DUMP_DID 1
#define DEMO_MODULE 175 /* the module number the dump is filed under */

static int dump_handle = -1;

static int32_t dump_ports(void *arg, const rasod_req *req) {
    (void)arg, (void)req;
    char text[128 + MAX_PORTS * 64];
    int n = snprintf(text, sizeof text, "port  link  flaps  polls\n");
    pthread_mutex_lock(&ports_lock);
    for (int i = 0; i < nports; ++i)
        n += snprintf(text + n, sizeof text - (size_t)n, "%-4d  %-4s  %5u  %5u\n", ports[i].num,
                      ports[i].link_up ? "up" : "down", ports[i].flaps, ports[i].polls);
    pthread_mutex_unlock(&ports_lock);
    const rasod_od od = {n, text, DUMP_DID};
    /* 0 when the data arrived, compressed or plainly. */
    return rasod_send_od((uint32_t)dump_handle, &od);
}

/* Registers the producer with the target's identity; its handle or -1. */
static int dump_register(const char *instance) {
    rasod_regrec reg;
    memset(&reg, 0, sizeof reg);
    snprintf(reg.class_, sizeof reg.class_, "portmgr");
    snprintf(reg.unit, sizeof reg.unit, "0");
    snprintf(reg.instance, sizeof reg.instance, "%s", instance);
    reg.mid = DEMO_MODULE;
    reg.server_cb = dump_ports;
    return dump_handle = rasod_register(&reg);
}

/* ---- Registration ------------------------------------------------------ */

static tp_tgtrec target;
static tp_regdesc registration;

/* Registers the target "portmgr0:<instance>" with its test points and
 * actions; the library then serves remote commands on its service thread.
 * Returns 0 or the library's result. */
static int demo_register(const char *instance) {
    memset(&target, 0, sizeof target);
    snprintf(target.class_, sizeof target.class_, "portmgr");
    snprintf(target.unit, sizeof target.unit, "0");
    snprintf(target.instance, sizeof target.instance, "%s", instance);
    /* The target id the device names the handle after (the library rebuilds
     * the same text from the identity). */
    snprintf(target.tgr_id, sizeof target.tgr_id, "%s%s:%s", target.class_, target.unit,
             target.instance);

    registration.trd_handle = 0xFFFFFFFFu; /* ask the test point device for one */
    registration.trd_tplist = test_points;
    registration.trd_actlist = actions;
    registration.trd_tgtrec = &target;

    tp_init();
    rasc_iscfd = -1; /* let the library start the thread that serves the channel */
    const int rc = tp_register(&registration);
    if (rc != 0) return rc;
    /* Also take resource-monitor commands: an operator may switch tracing
     * of this process's allocations on and off (tpcmd mtrace PID on|off). */
    rasrm_register("tpdemo");
    return dump_register(instance) < 0 ? -1 : 0;
}

/* The library's channel words change on its own threads once the bus is
 * reached; they are read as the 32-bit words they are. */
static int32_t shared_word(const int32_t *w) { return __atomic_load_n(w, __ATOMIC_RELAXED); }

/* ---- The service loop -------------------------------------------------- */

static void link_event(struct port *p, int up) {
    testpoint(registration.trd_handle, up ? TP_LINK_UP : TP_LINK_DOWN, "*", p);
    if (!quiet) printf("tpdemo: port %d link %s\n", p->num, up ? "up" : "down");
}

/* One poll of port p at tick t: the simulated link flaps on a fixed pattern
 * (each port with a period of its own) unless an action forced it down. */
static void poll_port(struct port *p, unsigned long t) {
    testpoint(registration.trd_handle, TP_PORT_POLL, "*", p);
    pthread_mutex_lock(&ports_lock);
    ++p->polls;
    int up = p->link_up;
    if (p->forced_down) {
        p->forced_down = 0;
        up = 0;
    } else if (t % (unsigned long)(20 + 7 * p->num) == 0) {
        up = !up;
    }
    const int changed = up != p->link_up;
    if (changed) {
        p->link_up = up;
        ++p->flaps;
    }
    pthread_mutex_unlock(&ports_lock);
    if (changed) link_event(p, up);
}

static void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !stop_requested) {
    }
}

static void on_stop(int sig) {
    (void)sig;
    stop_requested = 1;
}

/* Started before the message bus, the registrations are held back
 * (isc_ready 1) and the library catches them up on its own once the bus
 * appears: waits for that, or for a stop. */
static void wait_for_bus(void) {
    if (shared_word(&isc_ready) != 1) return;
    const char *socket = getenv("ISC_SOCKET");
    printf("tpdemo: waiting for the message bus%s%s\n", socket != NULL ? " at " : "",
           socket != NULL ? socket : "");
    fflush(stdout);
    while (shared_word(&isc_ready) == 1 && !stop_requested) sleep_ms(100);
}

static int usage(FILE *to, int rc) {
    fprintf(to,
            "usage: tpdemo [--ports N] [--interval MS] [--instance NAME] [--quiet]\n"
            "A sample port manager with test points port:poll, link:up and link:down and\n"
            "the action PM:linkdown. Registers target portmgr0:NAME (default main) on the\n"
            "message bus named by ISC_SOCKET, answers dump requests (oddump) with a table of\n"
            "its ports and counters, and runs until SIGTERM or SIGINT.\n");
    return rc;
}

/* Reads an option's value as a number from lo to hi into *out; 0, or -1
 * after saying what it takes. */
static int number_option(const char *name, const char *text, int lo, int hi, int *out) {
    long long v = 0;
    if (tool_number_arg(text, lo, hi, &v) != TOOL_NUMBER_OK) {
        fprintf(stderr, "tpdemo: --%s takes a number from %d to %d, not '%s'\n", name, lo, hi,
                text);
        return -1;
    }
    *out = (int)v;
    return 0;
}

int main(int argc, char **argv) {
    static const struct option options[] = {
        {"ports", required_argument, NULL, 'p'},    {"interval", required_argument, NULL, 'i'},
        {"instance", required_argument, NULL, 'n'}, {"quiet", no_argument, NULL, 'q'},
        {"help", no_argument, NULL, 'h'},           {NULL, 0, NULL, 0},
    };
    const char *instance = "main";
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":h", options, NULL)) != -1;) {
        switch (c) {
            case 'h':
                return usage(stdout, 0);
            case 'q':
                quiet = 1;
                break;
            case 'p':
                if (number_option("ports", optarg, 1, MAX_PORTS, &nports) != 0) return 2;
                break;
            case 'i':
                if (number_option("interval", optarg, 1, 60000, &interval_ms) != 0) return 2;
                break;
            case 'n':
                instance = optarg;
                if (strlen(instance) == 0 || strlen(instance) > 15 || !tp_valid_id(instance)) {
                    fprintf(stderr, "tpdemo: --instance takes 1 to 15 of a-z A-Z 0-9 _ - .\n");
                    return 2;
                }
                break;
            case ':':
                fprintf(stderr, "tpdemo: %s needs a value (see --help)\n", argv[optind - 1]);
                return 2;
            default:
                fprintf(stderr, "tpdemo: unknown argument %s (see --help)\n", argv[optind - 1]);
                return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "tpdemo: unexpected word %s (see --help)\n", argv[optind]);
        return 2;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    for (int i = 0; i < nports; ++i) ports[i] = (struct port){i, 1, 0, 0, 0};
    const int rc = demo_register(instance);
    if (rc == 0) wait_for_bus();
    if (!stop_requested && (rc != 0 || shared_word(&rasc_iscfd) < 0)) {
        fprintf(stderr, "tpdemo: registration failed (result %d, channel descriptor %d)\n", rc,
                shared_word(&rasc_iscfd));
        return 1;
    }
    if (!stop_requested) {
        printf("tpdemo: target %s ready, handle 0x%x, pid %d\n", target.tgr_id,
               registration.trd_handle, (int)getpid());
        fflush(stdout);
    }

    for (unsigned long tick = 1; !stop_requested; ++tick) {
        for (int i = 0; i < nports; ++i) poll_port(&ports[i], tick);
        fflush(stdout);
        sleep_ms(interval_ms);
    }

    tp_deregister(&registration);
    tp_exit();
    printf("tpdemo: stopped\n");
    return 0;
}

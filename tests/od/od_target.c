/* od_target: a daemon for the tool tests, written against the C interface.
 *   od_target producer SIZE [INSTANCE]
 *                             a producer (class "prod", unit "1", num 1,
 *                             instance "dump" unless given, module 175)
 *                             dumping SIZE bytes of text as data id 1 and
 *                             nothing as data id 2
 *   od_target dying SIZE      the same producer, which dies in the middle of
 *                             its dump (data id 1 begun, SIZE bytes of data
 *                             id 3 sent, neither ended)
 *   od_target traced SIZE     a traced process (class "traced", unit "1")
 *                             answering each trace request with SIZE bytes,
 *                             except the second, in the middle of which it
 *                             dies
 *   od_target steady SIZE     the traced process answering every request
 * Prints "ready" once registered, then serves until killed. */
#include <ruved.h>

#include <signal.h>
#include <sys/mman.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static unsigned char *data;
static int32_t size;
static int requests;

/* Text lines "NNNNNNNN line of the dump\n", the same for a given size. */
static void fill(void) {
    data = malloc((size_t)size + 32);
    int32_t at = 0;
    for (int i = 0; at < size; ++i)
        at += snprintf((char *)data + at, 32, "%08d line of the dump\n", i);
}

/* "dying" dies in its dump, "traced" in its second answer; the others never. */
static int dying;

static int32_t producer_cb(void *arg, const rasod_req *req) {
    (void)arg;
    (void)req;
    if (dying) {
        rasod_od_begin(RASOD_ODH2APP(0), 1);
        const rasod_od part = {size, data, 3};
        rasod_send_od(0, &part);
        raise(SIGKILL);
    }
    const rasod_od whole = {size, data, 1};
    const rasod_od empty = {0, NULL, 2};
    rasod_send_od(0, &whole);
    rasod_send_od(0, &empty);
    return 0;
}

/* The second request's data runs into a page that cannot be read: the
 * process dies (SIGSEGV) in the middle of its answer, after the first
 * blocks went out. The bytes before the page are incompressible so that
 * blocks fill before the fault. */
static void die_midway(const trace_rt_rec *rec) {
    const size_t readable = 256 * 1024, page = (size_t)sysconf(_SC_PAGESIZE);
    unsigned char *m =
        mmap(NULL, readable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint32_t x = 5;
    for (size_t i = 0; i < readable; ++i)
        m[i] = (unsigned char)((x = x * 1664525u + 1013904223u) >> 24);
    mprotect(m + readable, page, PROT_NONE);
    rasod_od od = {(int32_t)(readable * 2), m, 0};
    trace_rt_resp(rec, &od);
    kill(getpid(), SIGKILL); /* not reached */
}

static int32_t traced_cb(uint32_t ty, const trace_rt_rec *rec) {
    (void)ty;
    if (++requests == 2 && dying) die_midway(rec);
    rasod_od od = {size, data, 0};
    trace_rt_resp(rec, &od);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: od_target producer|dying|traced|steady SIZE [INSTANCE]\n");
        return 2;
    }
    size = atoi(argv[2]);
    fill();
    rasc_iscfd = -1;
    rasod_regrec r;
    memset(&r, 0, sizeof r);
    r.num = 1;
    r.mid = 175;
    strcpy(r.unit, "1");
    const int producer = strcmp(argv[1], "producer") == 0 || strcmp(argv[1], "dying") == 0;
    dying = strcmp(argv[1], "dying") == 0 || strcmp(argv[1], "traced") == 0;
    if (producer) {
        strcpy(r.class_, "prod");
        snprintf(r.instance, sizeof r.instance, "%s", argc == 4 ? argv[3] : "dump");
        r.server_cb = producer_cb;
        if (rasod_register(&r) != 0) return 1;
    } else {
        strcpy(r.class_, "traced");
        strcpy(r.instance, "lib");
        r.kind = RASOD_KIND_TRACE;
        r.trace_server_cb = traced_cb;
        if (trace_rt_register(&r) != 0) return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
}

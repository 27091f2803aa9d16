// The command runner stand-in: records each argument vector (joined with
// '\x1f') and, only when a test enabled it, runs argv[0] with posix_spawn,
// never through a shell, and answers its exit status.
#include "settings.h"
#include "thread_safety.h"

#include <tvo/host_control.h>
#include <tvo/infra.h>

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using ruved::detail::Mutex;
using ruved::detail::MutexLock;

extern char **environ;

namespace tvo::host {
namespace {

struct Call {
    std::string joined;
    int argc;
};

Mutex mu;
std::vector<Call> calls GUARDED_BY(mu);
bool run GUARDED_BY(mu) = false;
int recorded_result GUARDED_BY(mu) = 0;

// Exit status of argv's program, or -1 when it could not be started or
// did not exit normally.
int spawn_and_wait(char *const argv[]) {
    // Checked first: where fork is emulated (qemu-user) a failed exec in
    // the child shows only as exit status 127.
    if (access(argv[0], X_OK) != 0) return -1;
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void infra_reset() {
    MutexLock g(mu);
    calls.clear();
    run = false;
    recorded_result = 0;
}

}  // namespace tvo::host

using namespace tvo::host;

extern "C" {

int tvo_infra_system(char *const argv[], int, int) {
    if (!argv || !argv[0]) {
        errno = EINVAL;
        return -1;
    }
    Call c{{}, 0};
    for (; argv[c.argc]; ++c.argc) {
        if (c.argc) c.joined += '\x1f';
        c.joined += argv[c.argc];
    }
    bool really;
    int result;
    {
        MutexLock g(mu);
        calls.push_back(std::move(c));
        really = run;
        result = recorded_result;
    }
    return really ? spawn_and_wait(argv) : result;
}

void tvo_host_infra_set_run(int r) {
    MutexLock g(mu);
    run = r != 0;
}

void tvo_host_infra_set_result(int result) {
    MutexLock g(mu);
    recorded_result = result;
}

int tvo_host_infra_count(void) {
    MutexLock g(mu);
    return static_cast<int>(calls.size());
}

// Copies the joined vector of call i into buf (cut to size, terminated)
// and its argument count into *argc; 0, or -1 when there is no call i.
int tvo_host_infra_get(int i, char *buf, uint32_t size, int *argc) {
    MutexLock g(mu);
    if (i < 0 || static_cast<size_t>(i) >= calls.size()) return -1;
    const Call &c = calls[static_cast<size_t>(i)];
    if (buf) copy_text(buf, size, c.joined.c_str());
    if (argc) *argc = c.argc;
    return 0;
}

}  // extern "C"

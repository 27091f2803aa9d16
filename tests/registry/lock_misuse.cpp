// Not built: the lock-analysis test compiles this file alone and expects
// clang to refuse both calls, which shows that the annotations reach the
// compiler (a misspelt macro would silently turn them into nothing).
#include "client/client.h"
#include "command/commands.h"

using namespace ruved::detail;

int32_t body_without_lock(char *buf, tp_cmdblk *cmd) { return tp_show_cmd(buf, 16, cmd); }

int32_t register_under_lock(tp_regdesc *desc) {
    RegistryLock lock;
    return tp_register(desc);
}

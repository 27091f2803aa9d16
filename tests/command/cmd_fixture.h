// Fixture of the command interpreter tests and the fuzz target: the shared
// registry fixture (records filed through the registry's own operations, the
// consistency walk, the teardown) and a command-block builder.
#pragma once

#include <ruved/tp_cmd.h>

#include "../support/registry_fixture.h"

namespace cmdtest {

using namespace ruvedtest;

// A command block with the given fields; texts are cut to their fields.
struct Cmd {
    tp_cmdblk b{};
    explicit Cmd(int32_t code, uint32_t hndl = 0) {
        b.tpc_cmd = code;
        b.tpc_hndl = hndl;
    }
    Cmd &scmd(int32_t s) {
        b.tpc_scmd = s;
        return *this;
    }
    Cmd &tid(const char *t) {
        ruved::detail::copy_id(b.tpc_tid, t);
        return *this;
    }
    Cmd &tpid(const char *t) {
        ruved::detail::copy_id(b.tpc_tpid, t);
        return *this;
    }
    Cmd &actid(const char *t) {
        ruved::detail::copy_id(b.tpc_actid, t);
        return *this;
    }
    Cmd &dcr(int32_t d, int32_t c, int32_t r) {
        b.tpc_delay = d;
        b.tpc_count = c;
        b.tpc_repeat = r;
        return *this;
    }
    Cmd &args(const char *text, int32_t argc) {
        ruved::detail::copy_id(b.tpc_argvbuf, text);
        b.tpc_argc = argc;
        return *this;
    }
};

}  // namespace cmdtest

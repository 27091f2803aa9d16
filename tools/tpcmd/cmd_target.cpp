// The commands that send one command block to a target and print its reply:
// show, activate (arm.cpp checks that the action and the point resolve to
// something that fires), enable and disable (the whole target, or one
// point). The reply's own words decide the exit status.
#include "commands.h"
#include "failure.h"
#include "report.h"

#include "json_writer.h"

#include <ruved/tp_cmd.h>
#include <ruved/tp_registry.h>

#include <algorithm>
#include <cstring>

namespace tpcmd {
namespace {

// Only activate hands in a seed. The other callers leave it out, and the output then says nothing
// of chance.
void print_reply(const Options &o, const Target &t, const char *command, const std::string &reply,
                 std::optional<uint64_t> seed = std::nullopt) {
    // JSON carries the reply text as received, while the plain output passes it through shown
    // first.
    if (o.json) {
        tools::JsonWriter w;
        w.begin_object().field("target", t.id).field("pid", t.pid).field("command", command);
        w.field("reply", reply);
        // Without a seed the field is absent, not null as in run's JSON, so a reader has to test
        // for the key.
        if (seed) w.field("seed", *seed);
        w.end_object().print(out());
        return;
    }
    std::fputs(shown(reply).c_str(), out());
    if (seed)
        std::fprintf(out(), "Chance draws with seed %llu\n",
                     static_cast<unsigned long long>(*seed));
}

}  // namespace

// Judges the text alone, and an empty reply comes out as kOk. Callers for which silence is a
// failure, such as query_point and do_disable, therefore test for it before they call this.
Exit reply_status(const std::string &reply) {
    // The narrower text goes first because it contains the one tested next: in the other order a
    // parameter problem would return kFailed.
    if (reply.find("Request failed: parameter problem") != std::string::npos) return kBadParameter;
    if (reply.find("Request failed") != std::string::npos) return kFailed;
    // Matches only at the very start of the reply, unlike the two searches above, so the same
    // words further down do not change the status.
    if (reply.rfind("Unknown targetid: ", 0) == 0) return kUnknownTarget;
    return kOk;
}

tp_cmdblk block(int32_t code) {
    // The braces zero the block, so a caller sets only the fields its command needs and the rest
    // go out as zero.
    tp_cmdblk cmd{};
    cmd.tpc_cmd = code;
    return cmd;
}

void put_id(char *field, size_t room, const std::string &text, const char *what) {
    if (text.empty() || !tp_valid_id(text.c_str()))
        bad(std::string(what) + " '" + text +
            "' may hold only letters, digits, '_', '-', '.', ':' and '*'");
    // room includes the closing NUL: a field of 32 bytes takes 31 characters and refuses 32. The
    // copy below relies on this, since it writes size() + 1 bytes.
    if (text.size() >= room)
        bad(std::string(what) + " '" + text + "' is longer than " + std::to_string(room - 1) +
            " characters");
    std::memcpy(field, text.c_str(), text.size() + 1);
}

// cmd is taken by value, so the target id is written into a copy and the caller's block stays as
// it was.
std::string send(const Bus &bus, const Target &t, tp_cmdblk cmd) {
    // The daemon resolves the id again, so a handle that changed hands
    // meanwhile is answered "Unknown targetid".
    put_text(cmd.tpc_tid, t.id, "target id");
    return bus.command(t.handle, cmd, "target " + t.id + " (" + serving_process(t) + ")");
}

// The reply is tested in a fixed order: empty, then a failure status, then an incomplete parse.
// Each throws, so callers such as do_wait get only complete answers and need no check of their
// own. An empty action leaves its field zero.
ruved::report::PointQuery query_point(const Bus &bus, const Target &t, const std::string &point,
                                      const std::string &action) {
    tp_cmdblk cmd = block(TP_CMD_QUERY);
    put_id(cmd.tpc_tpid, sizeof cmd.tpc_tpid, point, "test point id");
    if (!action.empty()) put_id(cmd.tpc_actid, sizeof cmd.tpc_actid, action, "action id");
    const std::string reply = send(bus, t, cmd);
    if (reply.empty())
        throw Failure(kFailed, "target " + t.id +
                                   " cannot say what its test points did (its "
                                   "library predates the question)");
    // The failure keeps the status read from the reply as its exit code. The trailing newlines are
    // cut from the message: for "no\n\n" the last other character is at index 1, so two characters
    // remain.
    if (const Exit e = reply_status(reply); e != kOk)
        throw Failure(e, "target " + t.id +
                             " answered: " + reply.substr(0, reply.find_last_not_of('\n') + 1));
    const ruved::report::PointQuery q = ruved::report::parse_point_query(reply);
    if (!q.complete) throw Failure(kFailed, "target " + t.id + " answered the question badly");
    return q;
}

int do_show(const Options &o, const Bus &bus, const Target &t) {
    const std::vector<std::string> &w = o.words;
    // words[0] is the target and words[1] the verb, so a third word is the section; without one,
    // all of them are asked for.
    if (w.size() > 3) bad("show takes one section word");
    tp_cmdblk cmd = block(TP_CMD_SHOW);
    cmd.tpc_scmd = TP_SCMD_ALL;
    if (w.size() == 3) {
        cmd.tpc_scmd = tp_scmd_match(w[2].c_str());
        if (cmd.tpc_scmd == TP_SCMD_MAX || cmd.tpc_scmd == TP_SCMD_NOTUSED)
            bad("unknown or ambiguous section '" + w[2] +
                "' (all, index, requests, points, actions, targets)");
    }
    const std::string reply = send(bus, t, cmd);
    if (o.json) {
        tools::JsonWriter w;
        report_json(w, ruved::report::parse_show_report(reply), t.id, reply);
        w.print(out());
    } else {
        std::fputs(shown(reply).c_str(), out());
    }
    // A reply that reports a failure is still printed in full; only the exit status tells it
    // apart.
    return reply_status(reply);
}

int do_activate(const Options &o, const Bus &bus, const Target &t) {
    const std::vector<std::string> &w = o.words;
    if (w.size() < 3) bad("activate needs a test point id");
    const std::string action = w.size() > 3 ? w[3] : "";
    // The bound keeps the iterator inside the vector. With three words there is no action, and
    // begin() + 3 is already the end, so args is empty; with six, args holds the last two.
    const std::vector<std::string> args(w.begin() + std::min<size_t>(w.size(), 4), w.end());
    // A refusal is thrown from here, so nothing is printed for a request that was not armed.
    const Armed a = arm_point(o, bus, t, w[2], action, args);
    print_reply(o, t, "activate", a.reply, a.seed);
    return reply_status(a.reply);
}

int do_enable(const Options &o, const Bus &bus, const Target &t) {
    if (o.words.size() > 2) bad("enable takes no further words");
    const std::string reply = send(bus, t, block(TP_CMD_ENABLE));
    print_reply(o, t, "enable", reply);
    return reply_status(reply);
}

int do_disable(const Options &o, const Bus &bus, const Target &t) {
    const std::vector<std::string> &w = o.words;
    if (w.size() > 3) bad("disable takes at most one POINT");
    if (w.size() == 3 && o.all) bad("disable POINT takes no --all");
    tp_cmdblk cmd = block(TP_CMD_DISABLE);
    if (w.size() == 3) {
        // A named point changes the command itself, from disabling the target to disarming that
        // point.
        cmd.tpc_cmd = TP_CMD_DISARM;
        put_id(cmd.tpc_tpid, sizeof cmd.tpc_tpid, w[2], "test point id");
    }
    // Reached with --all only when no point was named, as the two were refused together above.
    if (o.all) cmd.tpc_hndl = TP_HNDL_ALL;
    const std::string reply = send(bus, t, cmd);
    // Has to come before reply_status, which would report an empty reply as success.
    if (reply.empty())
        throw Failure(kFailed, "target " + t.id +
                                   " gave no answer to disable POINT (its library predates "
                                   "disabling one point)");
    // reply_status does not know this text and would return kOk for it, so it is turned into a
    // failure here.
    if (reply.rfind("Unknown test point ", 0) == 0)
        throw Failure(kFailed, "no list of " + t.id + " names test point " + w[2] +
                                   ", no call site has passed it and no request names it");
    print_reply(o, t, "disable", reply);
    return reply_status(reply);
}

}  // namespace tpcmd

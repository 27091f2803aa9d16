// What a daemon said, printed: the show report's records as JSON, and reply
// texts escaped for a terminal line by line.
#include "report.h"

#include "terminal_text.h"

#include <cstdio>

namespace tpcmd {
namespace {

using namespace report;

// An empty text as null (the report shows it as "<null>").
void opt(tools::JsonWriter &w, const char *key, const std::string &s) {
    w.key(key);
    if (s.empty())
        w.null();
    else
        w.value(s);
}

// Serves both the request lists and the "armed" value of an index row. The r-prefixed schedule
// numbers go into a nested "requested" object, under the same three key names as the outer ones.
void request_json(tools::JsonWriter &w, const Request &r) {
    w.begin_object();
    opt(w, "point", r.point);
    opt(w, "action", r.action);
    opt(w, "target", r.target);
    w.field("handle", handle_text(r.handle));
    w.field("delay", r.delay).field("count", r.count).field("repeat", r.repeat);
    w.key("requested").begin_object();
    w.field("delay", r.rdelay).field("count", r.rcount).field("repeat", r.rrepeat);
    // Closes "requested" before "args" is begun; otherwise the arguments would land inside the
    // nested object.
    w.end_object();
    w.key("args").begin_array();
    // Written with value, not opt, so an empty argument stays "" and keeps its place in the list.
    for (const std::string &a : r.args) w.value(a);
    w.end_array().end_object();
}

// An empty vector still writes its key, with [].
void requests_json(tools::JsonWriter &w, const char *key, const std::vector<Request> &v) {
    w.key(key).begin_array();
    for (const Request &r : v) request_json(w, r);
    w.end_array();
}

}  // namespace

std::string handle_text(uint32_t h) {
    // Room enough: "0x", at most eight hex digits and the closing null take 11 bytes.
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", h);
    return b;
}

// The text is escaped line by line because terminal_text would escape the newlines too; they are
// put back between the pieces.
std::string shown(const std::string &reply) {
    std::string o;
    for (size_t at = 0; at < reply.size();) {
        const size_t nl = reply.find('\n', at);
        const size_t end = nl == std::string::npos ? reply.size() : nl;
        o += tools::terminal_text(std::string_view(reply).substr(at, end - at));
        // Needed to end the loop: npos + 1 wraps to 0 and would start the text over. For "a\n" the
        // loop ends by its own condition instead, with the newline kept.
        if (nl == std::string::npos) break;
        o += '\n';
        at = nl + 1;
    }
    return o;
}

// Every key is written whatever the reply held: an absent list is [] and absent memory is null, so
// readers can rely on a fixed shape.
void report_json(tools::JsonWriter &w, const ShowReport &r, const std::string &target,
                 const std::string &text) {
    w.begin_object().field("target", target);
    w.key("targets").begin_array();
    for (const TargetRow &t : r.targets)
        w.begin_object().field("handle", handle_text(t.handle)).field("target", t.id).end_object();
    w.end_array();
    w.key("index").begin_array();
    for (const IndexRow &x : r.index) {
        w.begin_object().field("point", x.point).field("target", x.target);
        opt(w, "action", x.action);
        // The chain ends with a key that has no value yet; exactly one of the two branches below
        // must supply it.
        w.field("hits", x.hits).field("trigs", x.trigs).key("armed");
        if (x.armed)
            request_json(w, *x.armed);
        else
            w.null();
        w.end_object();
    }
    w.end_array();
    requests_json(w, "waiting", r.waiting);
    requests_json(w, "active", r.active);
    w.key("points").begin_array();
    for (const PointRow &p : r.points) {
        w.begin_object().field("point", p.point).field("target", p.target);
        opt(w, "action", p.action);
        w.end_object();
    }
    w.end_array();
    w.key("actions").begin_array();
    for (const ActionRow &a : r.actions)
        w.begin_object().field("action", a.action).field("target", a.target).end_object();
    w.end_array();
    w.key("memory");
    if (r.memory)
        w.begin_object()
            .field("blocks", r.memory->first)
            .field("bytes", r.memory->second)
            .end_object();
    else
        w.null();
    // The last end_object closes the outer object opened at the top of this function.
    w.field("truncated", r.truncated).field("text", text).end_object();
}

}  // namespace tpcmd

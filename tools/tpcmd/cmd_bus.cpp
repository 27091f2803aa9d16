// The commands to the bus as a whole: list (every target of every process,
// and the processes that did not say) and mtrace (allocation tracing of one
// process).
#include "commands.h"
#include "failure.h"
#include "report.h"

#include "json_writer.h"
#include "terminal_text.h"

namespace tpcmd {

int do_list(const Options &o) {
    if (o.words.size() != 1) bad("list takes no further words");
    Bus bus(o.timeout_s, !o.ask_all);
    const Census c = list_targets(bus, o.pid);
    for (const Unanswered &u : c.unanswered) std::fprintf(stderr, "tpcmd: %s\n", u.why.c_str());
    if (o.json) {
        tools::JsonWriter w;
        w.begin_object().key("targets").begin_array();
        for (const Target &t : c.targets)
            w.begin_object()
                .field("target", t.id)
                .field("handle", handle_text(t.handle))
                .field("pid", t.pid)
                .field("shared", t.shared)
                .end_object();
        w.end_array().key("unanswered").begin_array();
        for (const Unanswered &u : c.unanswered)
            w.begin_object().field("pid", u.pid).field("why", u.why).end_object();
        w.end_array().field("listed", c.listed).end_object().print(out());
        return kOk;
    }
    std::fprintf(out(), "%-24s %-10s %s\n", "TARGET", "HANDLE", "PID");
    for (const Target &t : c.targets)
        std::fprintf(out(), "%-24s 0x%-8x %s%s\n", tools::terminal_text(t.id).c_str(), t.handle,
                     pid_text(t.pid).c_str(),
                     t.shared ? "  (handle shared with another process)" : "");
    return kOk;
}

int do_mtrace(const Options &o) {
    const std::vector<std::string> &w = o.words;
    if (w.size() < 3 || w.size() > 4) bad("mtrace takes PID on [NAME], or PID off");
    const pid_t pid = number(w[1], "PID", 1, 0x7FFFFFFF);
    const bool on = w[2] == "on";
    if (!on && w[2] != "off") bad("mtrace takes 'on' or 'off', not '" + w[2] + "'");
    if (!on && w.size() == 4) bad("mtrace PID off takes no name");
    const std::string name = w.size() == 4 ? w[3] : "mtrace";
    if (name.empty() || name.size() > 15) bad("the trace name must have 1 to 15 characters");
    Bus(o.timeout_s, !o.ask_all).mtrace(pid, on, name);
    if (o.json)
        tools::JsonWriter()
            .begin_object()
            .field("pid", pid)
            .field("mtrace", on ? "on" : "off")
            .end_object()
            .print(out());
    else
        // The process's answer has no room for whether tracing started: say
        // what is known, that it took the request.
        std::fprintf(out(), "process %d took the request to turn memory-allocation tracing %s\n",
                     static_cast<int>(pid), on ? "on" : "off");
    return kOk;
}

}  // namespace tpcmd

/* ruved/tp_report.hpp: reading the interpreter's replies into records (C++,
 * header only; nothing here is exported by the library). One reader for
 * every program that reads them: the operator's tool and the scoped helper
 * of ruved/tp_scope.hpp.
 *
 * parse_show_report reads a show report (any sub-command): its targets, the
 * run-time index with hit and trigger counts and the request armed on each
 * point, the waiting and active requests, the registered points and actions
 * and the memory line. It follows the report's fixed formats line by line and
 * skips what it does not know, so a report cut short ("Not enough show buf")
 * still yields what came before it, and says so.
 *
 * parse_point_query reads the reply of TP_CMD_QUERY (ruved/tp_cmd.h).
 */
#ifndef RUVED_TP_REPORT_HPP
#define RUVED_TP_REPORT_HPP

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ruved::report {

struct TargetRow {
    uint32_t handle = 0;
    std::string id;
};

// An activation request. Texts the report shows as "<null>" are empty.
struct Request {
    std::string point, action, target;
    uint32_t handle = 0;
    int delay = 0, count = 0, repeat = 0;     // still to go
    int rdelay = 0, rcount = 0, rrepeat = 0;  // as requested
    std::vector<std::string> args;
};

struct IndexRow {
    int hits = 0, trigs = 0;
    std::string target, point, action;  // target cut to 15 characters
    std::optional<Request> armed;
};

struct PointRow {
    std::string target, point, action;
};

struct ActionRow {
    std::string target, action;
};

struct ShowReport {
    std::vector<TargetRow> targets;
    std::vector<IndexRow> index;
    std::vector<Request> waiting, active;
    std::vector<PointRow> points;
    std::vector<ActionRow> actions;
    std::optional<std::pair<int, int>> memory;  // blocks, bytes
    bool truncated = false;
};

namespace detail {

enum class Section { None, Targets, Index, Waiting, Active, Points, Actions };

inline std::string trim(const std::string &s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

inline std::string unnull(const std::string &s) { return s == "<null>" ? "" : s; }

inline bool starts(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// The value after "key: " up to the next double blank or the end.
inline std::string field(const std::string &line, const char *key) {
    const std::string k = std::string(key) + ": ";
    const size_t at = line.find(k);
    if (at == std::string::npos) return "";
    const size_t from = at + k.size();
    const size_t to = line.find("  ", from);
    return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// A request in long form: three lines starting at lines[i] (leading blanks
// allowed). Advances i past them; false when they are not a request.
inline bool read_request(const std::vector<std::string> &lines, size_t &i, Request *out) {
    if (i + 2 >= lines.size()) return false;
    const std::string a = trim(lines[i]), b = trim(lines[i + 1]), c = trim(lines[i + 2]);
    if (!starts(a, "tpid: ") || !starts(b, "current d,c,r: ") || !starts(c, "argc: ")) return false;
    Request r;
    r.point = unnull(field(a, "tpid"));
    r.action = unnull(field(a, "actid"));
    r.target = unnull(field(a, "target"));
    r.handle = static_cast<uint32_t>(std::strtoul(field(a, "handle").c_str(), nullptr, 16));
    std::sscanf(b.c_str(), "current d,c,r: %d,%d,%d  request d,c,r: %d,%d,%d", &r.delay, &r.count,
                &r.repeat, &r.rdelay, &r.rcount, &r.rrepeat);
    // The arguments: each a blank and a quoted text.
    const size_t args = c.find("args:");
    for (size_t q = c.find('"', args); q != std::string::npos && args != std::string::npos;) {
        const size_t e = c.find('"', q + 1);
        if (e == std::string::npos) break;
        r.args.push_back(c.substr(q + 1, e - q - 1));
        q = c.find('"', e + 1);
    }
    *out = r;
    i += 3;
    return true;
}

// "%-15.15s %-25s %-15.15s": target, id (never cut), action.
inline bool read_point_row(const std::string &line, PointRow *out) {
    if (line.size() < 17 || line[15] != ' ') return false;
    std::istringstream rest(line.substr(16));
    PointRow p;
    p.target = trim(line.substr(0, 15));
    if (!(rest >> p.point)) return false;
    rest >> p.action;
    p.action = unnull(p.action);
    *out = p;
    return true;
}

// "%-10s " with "hits/trigs", then a point row.
inline bool read_index_row(const std::string &line, IndexRow *out) {
    IndexRow r;
    if (line.size() < 12 || std::sscanf(line.c_str(), "%d/%d", &r.hits, &r.trigs) != 2)
        return false;
    PointRow p;
    if (!read_point_row(line.substr(11), &p)) return false;
    r.target = p.target;
    r.point = p.point;
    r.action = p.action;
    *out = r;
    return true;
}

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

}  // namespace detail

inline ShowReport parse_show_report(const std::string &text) {
    using namespace detail;
    const std::vector<std::string> lines = lines_of(text);
    ShowReport r;
    Section sec = Section::None;
    for (size_t i = 0; i < lines.size();) {
        const std::string &l = lines[i];
        int blocks, bytes;
        if (l == "Not enough show buf") {
            r.truncated = true;
            sec = Section::None;
        } else if (l == "Target List") {
            sec = Section::Targets;
        } else if (starts(l, "Run-time Index - Target ")) {
            sec = Section::Index;
        } else if (l == "Waiting Activation Requests") {
            sec = Section::Waiting;
        } else if (l == "Active Activation Requests") {
            sec = Section::Active;
        } else if (l == "Test Point List") {
            sec = Section::Points;
        } else if (l == "Action List") {
            sec = Section::Actions;
        } else if (std::sscanf(l.c_str(), "Test points memory blocks, bytes: %d, %d", &blocks,
                               &bytes) == 2) {
            r.memory = std::make_pair(blocks, bytes);
            sec = Section::None;
        } else if (sec == Section::Targets && starts(l, "0x")) {
            const size_t sp = l.find(' ');
            if (sp != std::string::npos)
                r.targets.push_back({static_cast<uint32_t>(std::strtoul(l.c_str(), nullptr, 16)),
                                     l.substr(sp + 1)});
        } else if (sec == Section::Index) {
            IndexRow row;
            Request armed;
            if (read_index_row(l, &row)) {
                r.index.push_back(row);
            } else if (!r.index.empty() && read_request(lines, i, &armed)) {
                r.index.back().armed = armed;
                continue;
            }
        } else if (sec == Section::Waiting || sec == Section::Active) {
            Request req;
            if (read_request(lines, i, &req)) {
                (sec == Section::Waiting ? r.waiting : r.active).push_back(req);
                continue;
            }
        } else if (sec == Section::Points || sec == Section::Actions) {
            PointRow row;
            // The column header names its columns "Target" first.
            if (!starts(l, "Target ") && read_point_row(l + " ", &row)) {
                if (sec == Section::Points)
                    r.points.push_back(row);
                else
                    r.actions.push_back({row.target, row.point});
            }
        }
        ++i;
    }
    return r;
}

struct Counts {
    int hits = 0;
    int trigs = 0;
};

// The hit and trigger counts of point's index rows, summed over its call
// sites: what the point did since the daemon started.
inline Counts counts_of(const ShowReport &r, const std::string &point) {
    Counts sum;
    for (const IndexRow &row : r.index) {
        if (row.point != point) continue;
        sum.hits += row.hits;
        sum.trigs += row.trigs;
    }
    return sum;
}

// The reply of TP_CMD_QUERY.
struct PointQuery {
    bool complete = false;             // every line was there (a cut or foreign reply is not)
    std::string point;                 // the full id, or the id as given when unknown
    bool known = false;                // a registered list names it or a call site passed it
    std::string action;                // the action id asked about; empty for the default
    std::string resolved;              // the action's full name (for the default too, once
                                       // known); empty when unresolved
    bool no_default = false;           // no action asked about, and the default is the null
                                       // action: a request would inject nothing
    std::string request;               // "active", "waiting" or "none"
    bool armed = false;                // a request for the point was ever armed
    Counts since_armed;                // since the point's newest request was armed
    Counts total;                      // since each call site's first pass
    std::vector<std::string> actions;  // every action name the target sees
};

inline PointQuery parse_point_query(const std::string &text) {
    PointQuery q;
    int seen = 0;
    for (const std::string &l : detail::lines_of(text)) {
        std::istringstream in(l);
        std::string key, a, b, c;
        in >> key;
        if (key == "point" && in >> a >> b) {
            q.point = a;
            q.known = b == "known";
            seen |= 1;
        } else if (key == "action" && in >> a >> b) {
            if (a != "-") q.action = a;
            if (b == "resolved" && in >> c) q.resolved = c;
            if (a == "-" && b == "default" && in >> c) {
                q.no_default = c == "unresolved";
                if (c == "resolved") in >> q.resolved;
            }
            seen |= 2;
        } else if (key == "request" && in >> a) {
            q.request = a;
            seen |= 4;
        } else if (key == "armed" && in >> a) {
            q.armed = a != "never";
            if (q.armed && std::sscanf(l.c_str(), "armed %d %d", &q.since_armed.hits,
                                       &q.since_armed.trigs) != 2)
                continue;
            seen |= 8;
        } else if (key == "total" &&
                   std::sscanf(l.c_str(), "total %d %d", &q.total.hits, &q.total.trigs) == 2) {
            seen |= 16;
        } else if (key == "actions") {
            for (std::string name; in >> name;) q.actions.push_back(name);
            seen |= 32;
        }
    }
    q.complete = seen == 63 && !text.empty() && text.back() == '\n';
    return q;
}

}  // namespace ruved::report

#endif /* RUVED_TP_REPORT_HPP */

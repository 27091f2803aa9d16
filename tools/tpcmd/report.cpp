// Reads a show report line by line. Each section starts at its title; the
// rows that follow are read in the section's own format until a line that
// does not fit it.
#include "report.h"

#include "json.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace tpcmd {
namespace {

enum class Section { None, Targets, Index, Waiting, Active, Points, Actions };

std::string trim(const std::string &s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string unnull(const std::string &s) { return s == "<null>" ? "" : s; }

bool starts(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// The value after "key: " up to the next double blank or the end.
std::string field(const std::string &line, const char *key) {
    const std::string k = std::string(key) + ": ";
    const size_t at = line.find(k);
    if (at == std::string::npos) return "";
    const size_t from = at + k.size();
    const size_t to = line.find("  ", from);
    return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// A request in long form: three lines starting at lines[i] (leading blanks
// allowed). Advances i past them; false when they are not a request.
bool read_request(const std::vector<std::string> &lines, size_t &i, Request *out) {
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
bool read_point_row(const std::string &line, PointRow *out) {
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

bool read_index_row(const std::string &line, IndexRow *out) {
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

std::string request_json(const Request &r) {
    std::string o = "{\"point\": " + json_opt(r.point) + ", \"action\": " + json_opt(r.action) +
                    ", \"target\": " + json_opt(r.target) +
                    ", \"handle\": " + json_handle(r.handle);
    o += ", \"delay\": " + std::to_string(r.delay) + ", \"count\": " + std::to_string(r.count) +
         ", \"repeat\": " + std::to_string(r.repeat);
    o += ", \"requested\": {\"delay\": " + std::to_string(r.rdelay) +
         ", \"count\": " + std::to_string(r.rcount) + ", \"repeat\": " + std::to_string(r.rrepeat) +
         "}, \"args\": [";
    for (size_t i = 0; i < r.args.size(); ++i) o += (i ? ", " : "") + json_text(r.args[i]);
    return o + "]}";
}

template <typename T, typename F>
std::string json_list(const std::vector<T> &v, F each) {
    std::string o = "[";
    for (size_t i = 0; i < v.size(); ++i) o += (i ? ", " : "") + each(v[i]);
    return o + "]";
}

}  // namespace

Report parse_report(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    Report r;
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

std::pair<int, int> counts_of(const Report &r, const std::string &point) {
    std::pair<int, int> sum{0, 0};
    for (const IndexRow &row : r.index) {
        if (row.point != point) continue;
        sum.first += row.hits;
        sum.second += row.trigs;
    }
    return sum;
}

std::string report_json(const Report &r, const std::string &target, const std::string &text) {
    std::string o = "{\"target\": " + json_text(target);
    o += ", \"targets\": " + json_list(r.targets, [](const TargetRow &t) {
             return "{\"handle\": " + json_handle(t.handle) + ", \"target\": " + json_text(t.id) +
                    "}";
         });
    o += ", \"index\": " + json_list(r.index, [](const IndexRow &x) {
             return "{\"point\": " + json_text(x.point) + ", \"target\": " + json_text(x.target) +
                    ", \"action\": " + json_opt(x.action) +
                    ", \"hits\": " + std::to_string(x.hits) +
                    ", \"trigs\": " + std::to_string(x.trigs) +
                    ", \"armed\": " + (x.armed ? request_json(*x.armed) : "null") + "}";
         });
    o += ", \"waiting\": " + json_list(r.waiting, request_json);
    o += ", \"active\": " + json_list(r.active, request_json);
    o += ", \"points\": " + json_list(r.points, [](const PointRow &p) {
             return "{\"point\": " + json_text(p.point) + ", \"target\": " + json_text(p.target) +
                    ", \"action\": " + json_opt(p.action) + "}";
         });
    o += ", \"actions\": " + json_list(r.actions, [](const ActionRow &a) {
             return "{\"action\": " + json_text(a.action) + ", \"target\": " + json_text(a.target) +
                    "}";
         });
    o += ", \"memory\": ";
    o += r.memory ? "{\"blocks\": " + std::to_string(r.memory->first) +
                        ", \"bytes\": " + std::to_string(r.memory->second) + "}"
                  : std::string("null");
    o += std::string(", \"truncated\": ") + (r.truncated ? "true" : "false");
    return o + ", \"text\": " + json_text(text) + "}";
}

}  // namespace tpcmd

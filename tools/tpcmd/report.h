// The show report a target sends back, read into records: its targets, the
// run-time index with hit and trigger counts and the request armed on each
// point, the waiting and active requests, the registered points and
// actions, and the memory line. The reader follows the report's fixed
// formats line by line and skips what it does not know, so a report that
// was cut short ("Not enough show buf") still yields what came before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tpcmd {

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

struct Report {
    std::vector<TargetRow> targets;
    std::vector<IndexRow> index;
    std::vector<Request> waiting, active;
    std::vector<PointRow> points;
    std::vector<ActionRow> actions;
    std::optional<std::pair<int, int>> memory;  // blocks, bytes
    bool truncated = false;
};

Report parse_report(const std::string &text);

// The report as one JSON object (the sections the reply held, and its text).
std::string report_json(const Report &r, const std::string &target, const std::string &text);

// The sum of the hit and trigger counts of point's index rows.
std::pair<int, int> counts_of(const Report &r, const std::string &point);

}  // namespace tpcmd

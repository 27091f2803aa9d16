// The show report's records as JSON.
#include "report.h"

#include "json.h"

namespace tpcmd {
namespace {

using namespace report;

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

std::string report_json(const ShowReport &r, const std::string &target, const std::string &text) {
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

// The show report as tpcmd prints it with --json: the records the shared
// reader (ruved/tp_report.hpp) finds in the reply, and the reply's text.
#pragma once

#include <ruved/tp_report.hpp>

#include <string>

namespace tpcmd {

namespace report = ruved::report;

// The report as one JSON object (the sections the reply held, and its text).
std::string report_json(const report::ShowReport &r, const std::string &target,
                        const std::string &text);

}  // namespace tpcmd

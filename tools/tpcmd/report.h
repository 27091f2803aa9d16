// How tpcmd prints what a daemon said: a show report as JSON records (read
// by the shared reader, ruved/tp_report.hpp) with the reply's text, and a
// daemon's text on a terminal with its control bytes escaped.
#pragma once

#include "json_writer.h"

#include <ruved/tp_report.hpp>

#include <cstdint>
#include <string>

namespace tpcmd {

namespace report = ruved::report;

// The report as one JSON object (the sections the reply held, and its text).
void report_json(tools::JsonWriter &w, const report::ShowReport &r, const std::string &target,
                 const std::string &text);

// A handle as JSON shows it: "0x1004ea81".
std::string handle_text(uint32_t h);

// A daemon's reply, line by line as it came, each line's bytes made safe
// for a terminal.
std::string shown(const std::string &reply);

}  // namespace tpcmd

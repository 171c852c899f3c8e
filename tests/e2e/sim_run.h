// What the option, log and state runs of kesto-eval-sim share: a run in virtual time
// with a fixed start and a trace, the console's fixed lines, a report printed from a
// log's values, and the CSV log taken apart.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/text.h"

namespace sim_run {

inline const std::string kProgram = KESTO_EVAL_SIM;
inline const std::string kStart = "2026-01-01T00:00:00Z";

using env_map = std::map<std::string, std::optional<std::string>>;

struct traced_run {
  program_run run;
  std::string trace;  // every bridge library call and sleep, as the simulator wrote it
};

// The simulated program in virtual time, its clock starting at `start`, with a trace.
inline traced_run run_sim(const std::vector<std::string>& args, env_map env = {},
                          const std::string& start = kStart) {
  const std::string trace = temp_path("trace");
  std::remove(trace.c_str());
  env.emplace("KESTO_SIM_TIME", "virtual");
  env.emplace("KESTO_SIM_TIME_LIMIT", "100000");
  env.emplace("KESTO_SIM_START", start);
  env["KESTO_SIM_TRACE"] = trace;
  child_options opts;
  opts.args = args;
  opts.env = std::move(env);
  opts.timeout_s = 60;
  traced_run r{run_program(kProgram, opts), read_file(trace)};
  std::remove(trace.c_str());
  return r;
}

inline const std::string kOpened =
    "Dbg (Vimo): NumHiSpeedDevices = 1\n"
    "Dbg (Vimo): DevIdx=0, DevName=Dual RS232-HS A, LocID=529, Channel=A, HiSpeedDeviceType=1\n"
    "Dbg (Vimo): found matching device.\n"
    "Dbg (Vimo): ClockFreq=100000\n"
    "Dbg (Vimo): Device opened.\n"
    "Dbg (Vimo): Power on.\n"
    "Evaluate measurements in a loop. Press any key to quit.\n";
inline const std::string kShutDown = "Dbg (Vimo): Power off.\nDbg (Vimo): Device closed.\nBye!\n";
inline const std::string kHeader = "time,sample,rmox,r_cda,tvoc,iaq,eco2,odor,warmup";

// One CSV row, its fields as written and the values they read back to.
struct csv_row {
  std::string line;
  std::vector<std::string> fields;
  int64_t time_ms = 0;
  uint64_t number = 0;
  float rmox = 0, r_cda = 0, tvoc = 0, eco2 = 0;
  int iaq = 0, odor = 0, warmup = 0;
};

inline std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (std::size_t comma; (comma = line.find(',', from)) != std::string::npos; from = comma + 1)
    fields.push_back(line.substr(from, comma - from));
  fields.push_back(line.substr(from));
  return fields;
}

// "2026-01-01T00:00:03.120Z" as milliseconds since 1970; -1 when it is not that form.
inline int64_t utc_ms(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0, used = 0;
  if (text.size() != 24 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &y, &mo, &d, &h, &mi, &s, &ms,
                  &used) != 7 ||
      used != 24)
    return -1;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

// The rows of a CSV log (every line that is neither a comment nor the header); a row
// that does not have the header's nine fields keeps its line and no values.
inline std::vector<csv_row> csv_rows(const std::string& text) {
  std::vector<csv_row> rows;
  for (const std::string& line : split_lines(text)) {
    if (line.rfind("# ", 0) == 0 || line == kHeader) continue;
    csv_row r;
    r.line = line;
    r.fields = split_fields(line);
    if (r.fields.size() == 9) {
      r.time_ms = utc_ms(r.fields[0]);
      r.number = std::strtoull(r.fields[1].c_str(), nullptr, 10);
      r.rmox = std::strtof(r.fields[2].c_str(), nullptr);
      r.r_cda = std::strtof(r.fields[3].c_str(), nullptr);
      r.tvoc = std::strtof(r.fields[4].c_str(), nullptr);
      r.iaq = std::atoi(r.fields[5].c_str());
      r.eco2 = std::strtof(r.fields[6].c_str(), nullptr);
      r.odor = std::atoi(r.fields[7].c_str());
      r.warmup = std::atoi(r.fields[8].c_str());
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// The console report of one sample, printed with the report's own formats.
inline std::string report_of(const csv_row& r) {
  char text[512];
  std::snprintf(text, sizeof text,
                "\nMeasurement:\n  Rmox  = %5.0f kOhm\n  IAQ %d\n  TVOC %f mg/m^3\n  eCO2 %f\n"
                "  odor control state %d\n",
                static_cast<double>(r.rmox) / 1000.0, r.iaq, static_cast<double>(r.tvoc),
                static_cast<double>(r.eco2), r.odor);
  return text;
}

// The lines of `text` that start with `prefix`.
inline std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : split_lines(text))
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

}  // namespace sim_run

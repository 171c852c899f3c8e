// kesto-report LOG...: what each log says about its run and the sensor, as a readable
// summary (the logs side by side) or, with --json, one JSON object per log and line.
//
// Exit statuses (sysexits): 64 usage, 65 a log that does not read, 66 a log that cannot
// be opened, 74 the report could not be written. Nothing is printed unless every log read.

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli_usage.h"
#include "exit_status.h"
#include "report.h"

namespace {

constexpr const char* kProgram = "kesto-report";

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Summarizes logs of kesto-eval, kesto-eval-sim or kesto-replay (CSV or JSON Lines): the\n"
      "run's course and gaps, the air's levels, the odor signal, the baseline's drift and every\n"
      "gas exposure with the sensor's sensitivity, response and recovery time.",
      kProgram);
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_version_flag("--version", std::string("kesto-eval ") + KESTO_VERSION,
                       "Print the version and exit");
  std::vector<std::string> logs;
  bool as_json = false;
  double threshold = kDefaultExposureThreshold;
  CLI::Option* log_option =
      app.add_option("LOG", logs, "The logs, CSV or JSON Lines ('-': standard input)")
          ->type_name("FILE")
          ->required();
  app.add_flag("--json", as_json, "One JSON object per log, one per line");
  app.add_option("--exposure-threshold", threshold,
                 "An exposure begins where the resistance is this fraction below its baseline "
                 "and ends below half of it (default 0.1)")
      ->type_name("F")
      ->check([](const std::string& v) -> std::string {
        double f = 0;
        try {
          std::size_t used = 0;
          f = std::stod(v, &used);
          if (used != v.size()) f = NAN;
        } catch (const std::exception&) {
          f = NAN;
        }
        if (!(f > 0 && f < 1)) return "expected a fraction between 0 and 1, got \"" + v + "\"";
        return {};
      });
  prepare_usage_errors(app);
  log_option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  if (const std::optional<int> end = parse_tool_command_line(app, kProgram, argc, argv)) {
    return *end;
  }

  std::vector<report_log> read;
  log_error error;
  std::vector<std::string> warnings;
  const bool ok = read_report_logs(logs, &read, &error, &warnings);
  for (const std::string& w : warnings)
    std::fprintf(stderr, "%s: warning: %s\n", kProgram, w.c_str());
  if (!ok) return fail(error.status, error.message());
  std::vector<report_summary> summaries;
  for (const report_log& log : read) summaries.push_back(summarize(log, threshold));
  std::string out;
  if (as_json) {
    for (const report_summary& s : summaries) out += report_json(s);
  } else {
    out = report_text(summaries);
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return fail(kExitWriteError, std::string("standard output: ") + std::strerror(errno));
  }
  return 0;
}

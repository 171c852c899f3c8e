/*
 * Turns the command line into a run_config, or into the exit status with which the program ends at
 * once. The parser fills the logs, the state file and the flags directly, and collects the other
 * values as text that the check_ functions accept or refuse during the parse. Rules that span
 * several options come after it, then the parameter settings are merged and checked, and only then
 * are the texts converted. Those conversions lean on the checks having passed, so a check and its
 * conversion must accept the same texts.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <tuple>

#include "cli_usage.h"
#include "http_sink.h"
#include "log_sink.h"
#include "param_table.h"
#include "quote.h"

#ifndef KESTO_VERSION
#error "KESTO_VERSION must name the version of the project"
#endif

namespace {

// Guards the from_chars calls: an empty text, a sign, a space or a stray letter fails here.
// Letters a to f count only when `hex` is set, so "1f" passes as hexadecimal and fails as decimal.
bool all_digits(std::string_view s, bool hex) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool dec = c >= '0' && c <= '9';
    const bool hx = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!dec && !(hex && hx)) return false;
  }
  return true;
}

// CLI11 validators: an empty string accepts the value, anything else is the reason.
std::string check_duration(const std::string& v) {
  return parse_duration_ms(v)
             ? std::string()
             : "expected a duration such as 90, 90s, 30m, 24h or 7d, got " + quote_input(v);
}

// 0 turns the watchdog off, so that a service's configuration can switch it off again.
std::string check_stall_timeout(const std::string& v) {
  // The exact text "0" is let through here without being parsed; parse_options compares with the
  // same text to leave the watchdog off, so the two tests must change together.
  return v == "0" || parse_duration_ms(v)
             ? std::string()
             : "expected 0 or a duration such as 30, 30s, 5m or 1h, got " + quote_input(v);
}

std::string check_location(const std::string& v) {
  return parse_location_id(v)
             ? std::string()
             : "expected a location ID in decimal or 0x hexadecimal, got " + quote_input(v);
}

std::string check_count(const std::string& v) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // A number too large for 64 bits comes back as an error in `ec`: 18446744073709551615 is the
  // last one accepted. Leading zeros are harmless, "007" being 7, while "0" is refused because a
  // run of no reports makes no sense to the loop, which counts after publishing.
  if (!all_digits(v, false) || ec != std::errc() || end != v.data() + v.size() || n == 0)
    return "expected a whole number of reports from 1, got " + quote_input(v);
  return {};
}

std::string check_file(const std::string& v) {
  // Only emptiness is judged here; whether the file exists or can be opened shows when it is used.
  return v.empty() ? "empty file name" : std::string();
}

std::string check_log(const std::string& v) {
  return v.empty() ? "empty file name" : check_log_pattern(v);
}

}  // namespace

// Reads a 32-bit ID: "0x1F" loses its prefix and gives 31, "010" is decimal ten, and "0x100000000"
// overflows and gives nullopt. A bare "0x" is too short to count as a prefix, stays decimal and
// fails on its 'x'.
std::optional<uint32_t> parse_location_id(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // from_chars does not take a "0x" prefix, even in base 16, so it has to go first.
    text.remove_prefix(2);
    base = 16;
  }
  if (!all_digits(text, base == 16)) return std::nullopt;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

parse_outcome parse_options(int argc, const char* const* argv, const char* program,
                            run_config* out) {
  // Filled locally and moved to *out on the last step, so a refused command line leaves the
  // caller's config as it was.
  run_config cfg;
  CLI::App app(
      "Evaluates the kesto gas sensor behind its USB-to-I2C bridge board: a report per\n"
      "measurement until a key is pressed. With no options it only prints the reports.",
      program);
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.footer(
      params_help() +
      "\n\nAny key ends the run after the next report; SIGINT, SIGTERM and SIGHUP end it in "
      "order.\n"
      "Exit status: 0 a key, --count or --duration ended the run; 1-6 a driver error; the\n"
      "bridge library's status when the bridge failed (2: no bridge); 64 a usage error;\n"
      "65 a state file that cannot be used; 66 a --params FILE that cannot be read; 73 a log,\n"
      "state file or port that cannot be created; 74 a log or the state could not be written;\n"
      "75 the sensor stalled.");
  bool version = false;
  auto* version_flag = app.add_flag("--version", version, "Print the version and exit");

  // These stay empty when their option is not given, which is what the conversions at the end test
  // to keep the defaults of run_config.
  std::string location_text;
  std::string duration_text;
  std::string interval_text;
  std::string max_age_text;
  std::string count_text;
  std::string stall_text;
  auto* csv = app.add_option("--csv", cfg.csv,
                             "Log every report as a CSV row to FILE ('-': standard output; a "
                             "'%' makes it a daily log, e.g. 'logs/%Y-%m-%d.csv')")
                  ->type_name("FILE")
                  ->check(check_log);
  auto* jsonl =
      app.add_option("--jsonl", cfg.jsonl,
                     "Log every report as a JSON Lines object to FILE ('-': standard output; "
                     "daily with a date pattern as --csv)")
          ->type_name("FILE")
          ->check(check_log);
  auto* append =
      app.add_flag("--append", cfg.append, "Add to existing log files instead of refusing them");
  auto* count = app.add_option("--count", count_text, "End the run after N reports")
                    ->type_name("N")
                    ->check(check_count);
  auto* duration =
      app.add_option("--duration", duration_text,
                     "End the run at the first key check after D (90, 90s, 30m, 24h, 7d)")
          ->type_name("D")
          ->check(check_duration);
  auto* state = app.add_option("--state", cfg.state,
                               "Restore the evaluation's learned state from FILE and save it there")
                    ->type_name("FILE")
                    ->check(check_file);
  auto* reset = app.add_flag("--reset-state", cfg.reset_state,
                             "With --state: ignore what the state file holds and start fresh");
  auto* interval =
      app.add_option("--state-interval", interval_text,
                     "With --state: save the state every D while running (default 10m)")
          ->type_name("D")
          ->check(check_duration);
  auto* max_age =
      app.add_option("--state-max-age", max_age_text,
                     "With --state: do not restore a state saved longer ago than D (default 7d)")
          ->type_name("D")
          ->check(check_duration);
  app.add_flag("--list", cfg.list, "List the bridge channels and exit");
  auto* location =
      app.add_option("--location", location_text,
                     "Open the bridge channel with this location ID (decimal or 0x hex)")
          ->type_name("LOCID")
          ->check(check_location);
  std::string http_text;
  std::string metrics_text;
  auto* http = app.add_option("--http", http_text,
                              "Serve the live page, its API and /metrics at [ADDRESS:]PORT "
                              "(PORT alone: 127.0.0.1)")
                   ->type_name("ADDRESS:PORT");
  auto* metrics =
      app.add_option("--metrics", metrics_text, "The same as --http")->type_name("ADDRESS:PORT");
  auto* stall =
      app.add_option("--stall-timeout", stall_text,
                     "End the run (status 75) when the sensor gives no result for D (0: off)")
          ->type_name("D")
          ->check(check_stall_timeout);

  std::vector<std::string> param_args;
  std::vector<std::string> params_files;
  // One value per occurrence, all of them kept: without these limits a vector option would also
  // swallow the arguments that follow it. The walk over parse_order below needs exactly one stored
  // value per occurrence.
  auto* param = app.add_option("--param", param_args,
                               "Set one evaluation parameter (repeatable; see Parameters below)")
                    ->type_name("NAME=VALUE")
                    ->expected(1)
                    ->allow_extra_args(false)
                    ->take_all();
  auto* params = app.add_option("--params", params_files,
                                "Read evaluation parameters from FILE (lines NAME=VALUE)")
                     ->type_name("FILE")
                     ->expected(1)
                     ->allow_extra_args(false)
                     ->take_all()
                     ->check(check_file);

  const auto usage_error = [program](const std::string& reason) {
    print_usage_error(program, reason);
    return parse_outcome{false, kExitUsage};
  };
  // Every usage error in this program's words (cli_usage.h); rules between options follow
  // the parse.
  prepare_usage_errors(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to stand first. The flush makes a
    // failed write of the buffered text visible in the exit status.
    std::fputs(app.help().c_str(), stdout);
    return {false, std::fflush(stdout) == 0 ? 0 : kExitWriteError};
  } catch (const CLI::ParseError& e) {
    return usage_error(usage_reason(app, e));
  }
  if (const std::string problem = usage_problem(app); !problem.empty()) return usage_error(problem);
  for (const CLI::Option* o : {reset, interval, max_age}) {
    if (o->count() > 0 && state->count() == 0)
      return usage_error(o->get_name() + ": needs --state");
  }
  // Stands before the version branch, so that --list with --version is refused rather than
  // answered with the version.
  if (cfg.list) {
    for (const CLI::Option* o :
         {version_flag, csv, jsonl, append, count, duration, state, reset, interval, max_age,
          location, http, metrics, stall, param, params}) {
      if (o->count() > 0) return usage_error("--list: takes no other option but --help");
    }
  }
  if (version) {
    std::printf("kesto-eval %s\n", KESTO_VERSION);
    return {false, std::fflush(stdout) == 0 ? 0 : kExitWriteError};
  }
  if (cfg.csv && cfg.jsonl && *cfg.csv == "-" && *cfg.jsonl == "-") {
    return usage_error("only one log can go to standard output");
  }
  // One server: both names may be given only for the same address.
  for (const auto& [given, option, text] :
       {std::tuple{http, "--http", &http_text}, std::tuple{metrics, "--metrics", &metrics_text}}) {
    if (given->count() == 0) continue;
    http_address address;
    std::string error;
    if (!parse_http_address(*text, option, &address, &error)) return usage_error(error);
    // Compares the parsed addresses written back as text, not what was typed, so two spellings of
    // one address agree. On the first option given, cfg.http is still empty and nothing is
    // compared.
    if (cfg.http && *cfg.http != to_string(address)) {
      return usage_error("--http and --metrics name one server; give one address");
    }
    cfg.http = to_string(address);
  }
  // Reads "--metrics" even when neither option was given; cfg.http alone tells whether a server is
  // wanted.
  cfg.http_option = http->count() > 0 ? "--http" : "--metrics";
  // Parameters in the order given: a later setting overrides an earlier one, a --param
  // after a --params FILE the file's.
  param_overrides overrides;
  std::size_t next_param = 0;
  std::size_t next_file = 0;
  // parse_order names an option once per occurrence, and the two indexes pair each occurrence with
  // its value. For --param, --params, --param this applies param_args[0], params_files[0], then
  // param_args[1].
  for (const CLI::Option* o : app.parse_order()) {
    std::string reason;
    if (o == param && next_param < param_args.size()) {
      reason = apply_param(param_args[next_param++], "--param", &overrides);
    } else if (o == params && next_file < params_files.size()) {
      bool no_input = false;
      reason = apply_params_file(params_files[next_file++], &overrides, &no_input);
      // A file that gave no input is not a usage error: its reason is printed directly and the run
      // ends with its own status.
      if (no_input) {
        std::fprintf(stderr, "%s: %s\n", program, reason.c_str());
        return {false, kExitNoInput};
      }
    }
    if (!reason.empty()) return usage_error(reason);
  }
  // Judged once all settings are in, over the defaults, so only the final combination counts and
  // not the steps towards it.
  if (const std::string reason = check_params(kDefaultParams, overrides); !reason.empty())
    return usage_error(reason);
  cfg.params = overrides.over(kDefaultParams);

  // stoull cannot throw here: check_count has admitted only digits whose value fits 64 bits.
  if (!count_text.empty()) cfg.count = std::stoull(count_text);
  if (!duration_text.empty()) cfg.duration_ms = parse_duration_ms(duration_text);
  // The dereference is valid only because check_duration refused every text that does not parse.
  if (!interval_text.empty()) cfg.state_interval_ms = *parse_duration_ms(interval_text);
  if (!max_age_text.empty()) cfg.state_max_age_ms = *parse_duration_ms(max_age_text);
  if (!stall_text.empty() && stall_text != "0") {
    // With "0" the limit stays unset, and main then leaves the watchdog's limit at 0, which is
    // off. In the text for the message, "90" becomes "90s" while "5m" stays, because digits sort
    // before letters.
    cfg.stall_timeout_ms = parse_duration_ms(stall_text);
    // A bare number is seconds; the message says so.
    cfg.stall_timeout_text = stall_text + (stall_text.back() <= '9' ? "s" : "");
  }
  if (!location_text.empty()) cfg.location = parse_location_id(location_text);
  *out = std::move(cfg);
  return {true, 0};
}

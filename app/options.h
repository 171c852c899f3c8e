// The program's command line: parsed once, before anything is opened, into a plain run
// configuration. With no options the configuration is the program as it always was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "duration.h"
#include "exit_status.h"
#include "params.h"

struct run_config {
  std::optional<std::string> csv;    // --csv FILE ("-": standard output)
  std::optional<std::string> jsonl;  // --jsonl FILE
  bool append = false;
  std::optional<uint64_t> count;       // --count N: end after N reports
  std::optional<int64_t> duration_ms;  // --duration D
  std::optional<std::string> state;    // --state FILE
  bool reset_state = false;
  int64_t state_interval_ms = 10 * 60 * 1000;
  int64_t state_max_age_ms = 7LL * 24 * 60 * 60 * 1000;
  bool list = false;                   // --list
  std::optional<uint32_t> location;    // --location LOCID
  std::optional<std::string> http;     // --http [ADDRESS:]PORT (or its other name, --metrics)
  std::string http_option = "--http";  // the name it was given by, for messages
  // --stall-timeout D: end the run when the sensor gives no result for D (none or 0:
  // off), and D as the user wrote it, for the message.
  std::optional<int64_t> stall_timeout_ms;
  std::string stall_timeout_text;
  eval_params params = kDefaultParams;  // --param, --params
};

// What main does after parsing: run with the configuration, or exit with `status`
// (--help, --version: 0, after their text on stdout; a usage error: 64, after
// "PROGRAM: REASON" and a hint to --help on stderr).
struct parse_outcome {
  bool run = false;
  int status = 0;
};

parse_outcome parse_options(int argc, const char* const* argv, const char* program,
                            run_config* out);

// A location ID in decimal or 0x hexadecimal (32 bits).
std::optional<uint32_t> parse_location_id(std::string_view text);

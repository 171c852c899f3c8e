// The evaluation's twelve parameters by name: their ranges, how a value is read from text
// (the command line, a parameters file, a log's metadata) and how the logs write it.
// Every program that takes or reports parameters goes through this one table.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "params.h"

inline constexpr std::size_t kParamCount = 12;

// In the order the logs list them: tvoc.scale, tvoc.alpha, eco2.min, eco2.max,
// eco2.tvoc_gain, eco2.rise_limit, eco2.fall_limit, odor.alpha, odor.stop_delay,
// odor.threshold, odor.tau, odor.warmup_samples.
extern const std::array<const char*, kParamCount> kParamNames;

std::optional<std::size_t> param_index(std::string_view name);
// What a value of the parameter must be: "a whole number from 1", "a finite number above 0".
std::string param_range(std::size_t index);
// True for the whole-number parameters (the logs' JSON gives them as integers).
bool param_is_whole(std::size_t index);

// The value as the logs write it: a float as "%.9g" (it reads back to the same float),
// a whole number in decimal.
std::string param_text(const eval_params& p, std::size_t index);
// "NAME=VALUE NAME=VALUE ...", all twelve: the CSV logs' parameters line.
std::string params_text(const eval_params& p);

// Reads `value` into parameter `index` of *p: a float as the nearest float to its decimal
// text (whatever the locale), a whole number exactly. Empty, or the reason:
// "expected a whole number from 1, got \"0\"".
std::string set_param_value(std::size_t index, std::string_view value, eval_params* p);

// Parameters given by the user, to be laid over another record (the defaults, or what a
// replayed log's metadata lists).
struct param_overrides {
  std::array<bool, kParamCount> set{};
  eval_params values = kDefaultParams;
  // Where each was set, for messages: "--param eco2.min=9000" or
  // "--params tuned.txt: line 3: eco2.min=9000"; and its text.
  std::array<std::string, kParamCount> source;
  std::array<std::string, kParamCount> text;
  std::array<unsigned, kParamCount> order{};  // later settings have larger numbers
  unsigned settings = 0;

  bool any() const;
  eval_params over(const eval_params& base) const;
};

// Reads "NAME=VALUE" (a --param) into *o; `where` prefixes its messages ("--param").
// Empty, or the message: "--param odor.tau=0: expected a whole number from 1, got \"0\"".
std::string apply_param(std::string_view assignment, const std::string& where, param_overrides* o);

// Reads a parameters file's text: lines NAME=VALUE, blank lines and '#' comments; a later
// line overrides an earlier one. `where` is "--params FILE"; messages name the line:
// "--params FILE: line 3: odor.tau=0: expected a whole number from 1, got \"0\"".
std::string apply_params_text(std::string_view text, const std::string& where, param_overrides* o);

// Reads a parameters file (at most kParamsFileMaxBytes). Returns the message and sets
// *no_input when the file cannot be read at all.
inline constexpr std::size_t kParamsFileMaxBytes = 64 * 1024;
std::string apply_params_file(const std::string& path, param_overrides* o, bool* no_input);

// What must hold between parameters (eco2.min below eco2.max) once `o` is laid over
// `base`. Empty, or the message naming the setting that broke it.
std::string check_params(const eval_params& base, const param_overrides& o);

// The parameters whose values differ (bit for bit).
std::vector<std::size_t> param_differences(const eval_params& a, const eval_params& b);
// "odor.threshold=1.2 odor.tau=600": the named parameters of `p`.
std::string params_text(const eval_params& p, const std::vector<std::size_t>& which);

// The help's list of the parameters: each one's name, default and range.
std::string params_help();

// Reads the logs' "NAME=VALUE ..." line back; every one of the twelve must be there, each
// once, in range. Empty, or the reason.
std::string parse_params_text(std::string_view text, eval_params* out);

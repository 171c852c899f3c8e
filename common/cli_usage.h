// Usage errors in the programs' own words, for a CLI11 command line. Whatever is wrong,
// the message is "PROGRAM: REASON" and the hint line, REASON naming the option first
// ("--count: given twice") or quoting the argument ("unexpected argument \"1\""); CLI11's
// own texts never reach the user:
// - every option may be given more than once as far as CLI11 is concerned
//   (prepare_usage_errors), and usage_problem() refuses a second one after the parse;
// - arguments CLI11 does not know are kept (allow_extras) and usage_problem() refuses the
//   first by name: an unknown option or an unexpected argument;
// - a value's own check (->check()) returns the reason, which CLI11 puts after the
//   option's name, as wanted;
// - a missing value, a value given to a flag and a required option left out are the
//   errors CLI11 still throws; usage_reason() says them again for the option concerned.
// A new option needs nothing but add_option()/add_flag() with its ->check() before
// prepare_usage_errors(); a rule between options (one needing another) is a check after
// the parse that prints its own "NAME: REASON" through print_usage_error().
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exit_status.h"
#include "quote.h"

// The reason repeats the command line's text: its control characters are escaped.
inline void print_usage_error(const char* program, const std::string& reason) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program,
               escape_controls(reason).c_str(), program);
}

// Call once every option is added, before the parse. An option made ->take_all() is one
// that may be repeated (--param NAME=VALUE): it keeps every value, in order.
inline void prepare_usage_errors(CLI::App& app) {
  app.allow_extras();
  for (CLI::Option* o : app.get_options()) {
    if (o->get_multi_option_policy() != CLI::MultiOptionPolicy::TakeAll)
      o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
}

namespace cli_usage_detail {

inline std::string quoted(const std::string& text) { return quote_input(text); }

// The option a CLI11 message is about: CLI11 names it first ("NAME: ...", "NAME is
// required") or after "Could not convert: ". The longest name that fits, so that
// --state-interval is not taken for --state.
inline const CLI::Option* option_in_message(const CLI::App& app, std::string_view text) {
  constexpr std::string_view kConvert = "Could not convert: ";
  if (text.starts_with(kConvert)) text.remove_prefix(kConvert.size());
  const CLI::Option* best = nullptr;
  std::size_t best_len = 0;
  for (const CLI::Option* o : app.get_options()) {
    std::vector<std::string> names;
    for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
    for (const std::string& s : o->get_snames()) names.push_back("-" + s);
    if (o->get_lnames().empty() && o->get_snames().empty()) names.push_back(o->get_name());
    for (const std::string& name : names) {
      if (name.size() <= best_len || !text.starts_with(name)) continue;
      if (text.size() > name.size() && text[name.size()] != ':' && text[name.size()] != ' ')
        continue;
      best = o;
      best_len = name.size();
    }
  }
  return best;
}

}  // namespace cli_usage_detail

// The reason for a ParseError that CLI11 threw (not CallForHelp or CallForVersion).
inline std::string usage_reason(const CLI::App& app, const CLI::ParseError& e) {
  using namespace cli_usage_detail;
  const std::string what = e.what();
  const CLI::Option* o = option_in_message(app, what);
  if (o == nullptr) return what;
  const std::string name = o->get_name();
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    return o->get_lnames().empty() && o->get_snames().empty() ? "missing " + name
                                                              : name + ": required";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) == nullptr &&
      dynamic_cast<const CLI::ConversionError*>(&e) == nullptr) {
    return what;
  }
  if (o->get_type_size_max() == 0 || o->get_items_expected_max() == 0) {
    const std::vector<std::string>& given = o->results();
    return given.empty() || given.back().empty()
               ? name + ": takes no value"
               : name + ": takes no value, got " + quoted(given.back());
  }
  return name + ": needs a value (" + o->get_type_name() + ")";
}

// After a parse that threw nothing: the first option given twice, or the first argument
// nobody takes; empty when the command line is fine so far.
inline std::string usage_problem(const CLI::App& app) {
  using namespace cli_usage_detail;
  for (const CLI::Option* o : app.get_options()) {
    if (o->count() > 1 && o->get_multi_option_policy() != CLI::MultiOptionPolicy::TakeAll)
      return o->get_name() + ": given twice";
  }
  const std::vector<std::string> extra = app.remaining();
  if (extra.empty()) return {};
  const std::string& arg = extra.front();
  return arg.size() > 1 && arg[0] == '-' ? "unknown option " + quoted(arg)
                                         : "unexpected argument " + quoted(arg);
}

// The parse of a tool whose --help and --version print to standard output and end it,
// as the offline tools' are: the status to end with (0, or kExitWriteError when that
// text cannot be written; kExitUsage after a usage error, printed), or nothing when the
// command line is fine and the tool goes on.
inline std::optional<int> parse_tool_command_line(CLI::App& app, const char* program, int argc,
                                                  char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : kExitWriteError;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return std::fflush(stdout) == 0 ? 0 : kExitWriteError;
  } catch (const CLI::ParseError& e) {
    print_usage_error(program, usage_reason(app, e));
    return kExitUsage;
  }
  if (const std::string problem = usage_problem(app); !problem.empty()) {
    print_usage_error(program, problem);
    return kExitUsage;
  }
  return std::nullopt;
}

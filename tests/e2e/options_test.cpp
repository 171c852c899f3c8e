// The command line of kesto-eval-sim: a mistake on it is refused before anything is
// opened (not one call of the bridge library), --help and --version answer and exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim_run.h"

namespace {

using sim_run::run_sim;

// One row of the table below: a command line and the single complaint it must draw. An argument or
// a reason may hold the word LOG, which the test body swaps for a real temporary path, because
// that path isn't known when the table is built.
struct option_error {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  // An element stands for the log only when it is exactly "LOG"; "--csv=LOG" would be passed on
  // unchanged.
  std::vector<std::string> args;
  // The first line of the message after "kesto-eval-sim: ", in the program's own words.
  std::string reason;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// option_error. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const option_error& c, std::ostream* os) { *os << c.name; }

class OptionErrors : public testing::TestWithParam<option_error> {};

// Runs one command line and checks all that a refusal shows: status 64 (EX_USAGE), an empty
// standard output, exactly two lines of error text, an empty bridge trace and no log content.
TEST_P(OptionErrors, ExitUsageBeforeAnythingIsOpened) {
  const option_error& c = GetParam();
  // A log named on the command line must not be created by a refused run either.
  const std::string log = temp_path("never-created.csv");
  // A file left by an earlier run would make the read_file check at the end fail although this run
  // wrote nothing.
  std::remove(log.c_str());
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a == "LOG" ? log : a);
  std::string reason = c.reason;
  // Only the first LOG is replaced, so a reason can name the path once; the 3 is the length of
  // that word.
  if (const std::size_t at = reason.find("LOG"); at != std::string::npos) {
    reason.replace(at, 3, log);
  }

  const sim_run::traced_run r = run_sim(args, {{"KESTO_SIM_KEYS", "1"}});
  EXPECT_EQ(r.run.exit_code, 64) << r.run.err;
  EXPECT_EQ(r.run.out, "");
  const std::vector<std::string> err = split_lines(r.run.err);
  // Fatal, unlike the checks around it, because the next lines index err[0] and err[1].
  ASSERT_EQ(err.size(), 2u) << r.run.err;
  EXPECT_EQ(err[0], "kesto-eval-sim: " + reason);
  EXPECT_EQ(err[1], "Try 'kesto-eval-sim --help' for more information.");
  EXPECT_EQ(r.trace, "");
  EXPECT_EQ(read_file(log), "");
}

// Ends in a space because each case appends the refused value in quotes. Being a plain pointer, it
// must be wrapped in std::string before + can join it to a literal.
const char* const kCountReason = "--count: expected a whole number of reports from 1, got ";
const char* const kDurationReason =
    "--duration: expected a duration such as 90, 90s, 30m, 24h or 7d, got ";

// Several values sit just past a limit: 18446744073709551616 is 2^64, one more than 64 bits hold,
// and 0x100000000 is 2^32, one more than 32 bits hold. eco2.max=300 is a valid number by itself
// and fails only against eco2.min, which is 400 here though the command line doesn't set it. With
// "1" before "-c", the complaint is about "1", the earlier of two mistakes. The closing lambda
// turns each case's name into the test's suffix, so CountZero can be picked out with a filter.
INSTANTIATE_TEST_SUITE_P(
    EvalSim, OptionErrors,
    testing::Values(
        option_error{"UnknownOption", {"--bogus"}, "unknown option \"--bogus\""},
        option_error{"UnknownShortOption", {"-x"}, "unknown option \"-x\""},
        option_error{"MissingValue", {"--csv"}, "--csv: needs a value (FILE)"},
        option_error{"MissingValueAtTheEnd",
                     {"--count", "3", "--duration"},
                     "--duration: needs a value (D)"},
        option_error{"EmptyValueAfterEquals", {"--state="}, "--state: needs a value (FILE)"},
        option_error{"OptionGivenTwice", {"--count", "1", "--count", "2"}, "--count: given twice"},
        option_error{"FlagGivenTwice", {"--append", "--append"}, "--append: given twice"},
        option_error{"ParamOutOfRange",
                     {"--param", "odor.tau=0"},
                     "--param odor.tau=0: expected a whole number from 1, got \"0\""},
        option_error{
            "ParamUnknown",
            {"--param", "odor.speed=2"},
            "--param odor.speed=2: unknown parameter \"odor.speed\""
            " (the parameters are tvoc.scale, tvoc.alpha, eco2.min, eco2.max, eco2.tvoc_gain, "
            "eco2.rise_limit, eco2.fall_limit, odor.alpha, odor.stop_delay, odor.threshold, "
            "odor.tau, odor.warmup_samples)"},
        option_error{"ParamMalformed",
                     {"--param", "odor.threshold=1,3"},
                     "--param odor.threshold=1,3: expected a finite number, got \"1,3\""},
        option_error{
            "ParamWithoutValue", {"--param", "odor.tau"}, "--param odor.tau: expected NAME=VALUE"},
        option_error{
            "ParamEco2MinNotBelowMax",
            {"--param", "eco2.max=300"},
            "--param eco2.max=300: expected a whole number above eco2.min (400), got \"300\""},
        option_error{"ParamWithList",
                     {"--list", "--param", "odor.tau=5"},
                     "--list: takes no other option but --help"},
        option_error{
            "FlagGivenAValue", {"--append=banana"}, "--append: takes no value, got \"banana\""},
        option_error{"CountZero", {"--count", "0"}, std::string(kCountReason) + "\"0\""},
        option_error{"CountNotANumber", {"--count", "x"}, std::string(kCountReason) + "\"x\""},
        option_error{"CountNegative", {"--count", "-1"}, std::string(kCountReason) + "\"-1\""},
        option_error{"CountBeyond64Bits",
                     {"--count", "18446744073709551616"},
                     std::string(kCountReason) + "\"18446744073709551616\""},
        option_error{"DurationWithAnUnknownUnit",
                     {"--duration", "5x"},
                     std::string(kDurationReason) + "\"5x\""},
        option_error{"DurationZero", {"--duration", "0s"}, std::string(kDurationReason) + "\"0s\""},
        option_error{"LocationNotANumber",
                     {"--location", "zz"},
                     "--location: expected a location ID in decimal or 0x hexadecimal, got \"zz\""},
        option_error{"LocationBeyond32Bits",
                     {"--location", "0x100000000"},
                     "--location: expected a location ID in decimal or 0x hexadecimal, got "
                     "\"0x100000000\""},
        option_error{"EmptyLogName", {"--jsonl", ""}, "--jsonl: empty file name"},
        option_error{"StateMaxAgeZero",
                     {"--state", "LOG", "--state-max-age", "0"},
                     "--state-max-age: expected a duration such as 90, 90s, 30m, 24h or 7d, got "
                     "\"0\""},
        option_error{"StateIntervalWithoutState",
                     {"--state-interval", "5s"},
                     "--state-interval: needs --state"},
        option_error{"ResetStateWithoutState", {"--reset-state"}, "--reset-state: needs --state"},
        option_error{"BothLogsOnStandardOutput",
                     {"--csv", "-", "--jsonl", "-"},
                     "only one log can go to standard output"},
        option_error{
            "ListWithALog", {"--list", "--csv", "LOG"}, "--list: takes no other option but --help"},
        option_error{"ListWithAStallTimeout",
                     {"--list", "--stall-timeout", "30s"},
                     "--list: takes no other option but --help"},
        option_error{"StallTimeoutWithAnUnknownUnit",
                     {"--stall-timeout", "30x"},
                     "--stall-timeout: expected 0 or a duration such as 30, 30s, 5m or 1h, got "
                     "\"30x\""},
        option_error{"StallTimeoutNegative",
                     {"--stall-timeout", "-5"},
                     "--stall-timeout: expected 0 or a duration such as 30, 30s, 5m or 1h, got "
                     "\"-5\""},
        option_error{"HttpAndMetricsApart",
                     {"--http", "8080", "--metrics", "9464"},
                     "--http and --metrics name one server; give one address"},
        option_error{
            "HttpAddressByName",
            {"--http", "station.example:8080"},
            "--http station.example:8080: the address must be numeric (127.0.0.1, 192.168.1.20, "
            "[::1]) or localhost"},
        option_error{"MetricsPortZero",
                     {"--metrics", "0"},
                     "--metrics 0: the port must be a number from 1 to 65535"},
        option_error{"StrayArgument", {"stray"}, "unexpected argument \"stray\""},
        option_error{"StrayArgumentAfterOptions",
                     {"--csv", "LOG", "--count", "2", "extra"},
                     "unexpected argument \"extra\""},
        option_error{
            "StrayArgumentBeforeAnUnknownOption", {"1", "-c"}, "unexpected argument \"1\""}),
    [](const testing::TestParamInfo<option_error>& p) { return std::string(p.param.name); });

// Every option is checked before any file is touched: a malformed --metrics address
// after a log that already exists is a usage error (64), not the refused log (73), and
// the log stays as it was.
TEST(EvalSimOptions, EveryOptionIsCheckedBeforeAnyFileIsTouched) {
  const std::string log = temp_path("existing.csv");
  // The content is a marker: truncating the log, or adding a header or a row to it, would make the
  // comparison at the end fail.
  write_file(log, "kept as it is\n");
  // The good --csv stands before the bad --metrics on purpose: a program that opened each file as
  // it met its option would already have reached the log.
  const sim_run::traced_run r =
      run_sim({"--csv", log, "--metrics", "nope:"}, {{"KESTO_SIM_KEYS", "1"}});
  EXPECT_EQ(r.run.exit_code, 64) << r.run.err;
  const std::vector<std::string> err = split_lines(r.run.err);
  ASSERT_EQ(err.size(), 2u) << r.run.err;
  // rfind with position 0 can match only at the start, so this is a prefix test; the wording after
  // the address is left open.
  EXPECT_EQ(err[0].rfind("kesto-eval-sim: --metrics nope:", 0), 0u) << err[0];
  EXPECT_EQ(err[1], "Try 'kesto-eval-sim --help' for more information.");
  EXPECT_EQ(r.trace, "");
  EXPECT_EQ(read_file(log), "kept as it is\n");
  std::remove(log.c_str());
}

// --help: one line per option, its name and its text, and nothing wrapped onto a line of
// its own.
TEST(EvalSimOptions, HelpGivesEachOptionOneLine) {
  const sim_run::traced_run r = run_sim({"--help"});
  ASSERT_EQ(r.run.exit_code, 0);
  const std::vector<std::string> lines = split_lines(r.run.out);
  auto at = std::find(lines.begin(), lines.end(), "Options:");
  // Fatal because the loop starts by stepping past the heading, and stepping past end() is
  // undefined.
  ASSERT_NE(at, lines.end()) << r.run.out;
  bool reset_state = false;
  // Walks from the line after the heading to the first empty line or the end of the output, so
  // whatever follows the option list isn't held to this layout.
  for (++at; at != lines.end() && !at->empty(); ++at) {
    EXPECT_EQ(at->rfind("  -", 0), 0u) << "not an option's line: [" << *at << "]";
    // The search starts at 3 to pass the two-space indent and the first dash. In "  --reset-state
    // text" the name fills positions 2 to 14, so the gap is found at 15. The single space in
    // "--csv FILE" doesn't count as a gap.
    const std::size_t gap = at->find("  ", 3);
    ASSERT_NE(gap, std::string::npos) << *at;
    // A gap made only of trailing blanks isn't enough: some text has to follow on the same line.
    EXPECT_NE(at->find_first_not_of(' ', gap), std::string::npos) << "no text: " << *at;
    // The two spaces at the end of the prefix are part of the check: the name must be followed by
    // the gap, not by a line break.
    reset_state = reset_state || at->starts_with("  --reset-state  ");
  }
  EXPECT_TRUE(reset_state) << "an option that once had its text on a line of its own\n"
                           << r.run.out;
}

TEST(EvalSimOptions, HelpListsEveryOptionAndTouchesNothing) {
  // Both spellings go through the same checks; SCOPED_TRACE puts the spelling in use into each
  // failure message.
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const sim_run::traced_run r = run_sim({flag});
    EXPECT_EQ(r.run.exit_code, 0);
    EXPECT_EQ(r.run.err, "");
    EXPECT_EQ(r.trace, "");
    EXPECT_NE(r.run.out.find("Usage: kesto-eval-sim [OPTIONS]\n"), std::string::npos) << r.run.out;
    for (const char* option : {"--help", "--version", "--csv FILE", "--jsonl FILE", "--append",
                               "--count N", "--duration D", "--state FILE", "--reset-state",
                               "--state-interval D", "--state-max-age D", "--list",
                               "--location LOCID", "--metrics", "--stall-timeout D", "--http"}) {
      // An option counts as listed after two spaces, as at the start of its line, or right after a
      // comma, as in "-h,--help". A mention inside a sentence, with one space before it, doesn't
      // count. Where a value name such as FILE is given, it must match too.
      const bool listed = r.run.out.find(std::string("  ") + option) != std::string::npos ||
                          r.run.out.find(std::string(",") + option) != std::string::npos;
      EXPECT_TRUE(listed) << option << " missing from\n" << r.run.out;
    }
  }
}

TEST(EvalSimOptions, VersionIsTheProjectsVersion) {
  const sim_run::traced_run r = run_sim({"--version"});
  EXPECT_EQ(r.run.exit_code, 0);
  // Compares the whole output, so an extra line would fail. The name printed is kesto-eval,
  // without the -sim used in the error messages.
  EXPECT_EQ(r.run.out, std::string("kesto-eval ") + KESTO_VERSION + "\n");
  EXPECT_EQ(r.run.err, "");
  EXPECT_EQ(r.trace, "");
}

}  // namespace

namespace {

// On Linux a write to /dev/full fails with "no space left". Buffered text may meet that error only
// when it is flushed, so a program that ignored the result of the flush would still exit with 0.
// The status wanted is 74 (EX_IOERR).
TEST(EvalSimOptions, AnAnswerThatCannotBeWrittenIsNotASuccess) {
  for (const char* flag : {"--help", "--version"}) {
    SCOPED_TRACE(flag);
    child_options opts;
    opts.args = {flag};
    opts.stdout_file = "/dev/full";
    const program_run r = run_program(sim_run::kProgram, opts);
    // Checked apart from the exit code, so that a child killed by a signal is reported as such.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 74);
  }
}

}  // namespace

// A parameters file: its syntax errors name the line, before anything is opened; one
// that cannot be read at all is a missing input (66).
TEST(EvalSimOptions, ParamsFileErrorsComeBeforeAnythingIsOpened) {
  const std::string file = temp_path("tuned.params");
  const std::string log = temp_path("never-created.csv");
  std::remove(log.c_str());
  write_file(file, "# the hood\nodor.threshold=1.2\n\nodor.tau=zero\n");
  sim_run::traced_run r = run_sim({"--params", file, "--csv", log}, {{"KESTO_SIM_KEYS", "1"}});
  EXPECT_EQ(r.run.exit_code, 64);
  EXPECT_EQ(r.run.out, "");
  EXPECT_EQ(r.run.err, "kesto-eval-sim: --params " + file +
                           ": line 4: odor.tau=zero: expected a whole number from 1, got \"zero\"\n"
                           "Try 'kesto-eval-sim --help' for more information.\n");
  EXPECT_EQ(r.trace, "");
  EXPECT_EQ(read_file(log), "");

  // The same command line runs again with the file gone, so the missing file is the only
  // difference from the first run.
  std::remove(file.c_str());
  r = run_sim({"--params", file, "--csv", log}, {{"KESTO_SIM_KEYS", "1"}});
  EXPECT_EQ(r.run.exit_code, 66);
  // The message is the system's own text for a missing file, and the --help hint is absent: the
  // command line itself was well formed.
  EXPECT_EQ(r.run.err, "kesto-eval-sim: --params " + file + ": No such file or directory\n");
  EXPECT_EQ(r.trace, "");
  EXPECT_EQ(read_file(log), "");
}

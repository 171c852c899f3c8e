// The command line of kesto-eval-sim: a mistake on it is refused before anything is
// opened (not one call of the bridge library), --help and --version answer and exit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim_run.h"

namespace {

using sim_run::run_sim;

struct option_error {
  const char* name;
  std::vector<std::string> args;
  // What the reason names, somewhere in the first line of the message.
  std::string names;
};

void PrintTo(const option_error& c, std::ostream* os) { *os << c.name; }

class OptionErrors : public testing::TestWithParam<option_error> {};

TEST_P(OptionErrors, ExitUsageBeforeAnythingIsOpened) {
  const option_error& c = GetParam();
  // A log named on the command line must not be created by a refused run either.
  const std::string log = temp_path("never-created.csv");
  std::remove(log.c_str());
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a == "LOG" ? log : a);

  const sim_run::traced_run r = run_sim(args, {{"KESTO_SIM_KEYS", "1"}});
  EXPECT_EQ(r.run.exit_code, 64) << r.run.err;
  EXPECT_EQ(r.run.out, "");
  const std::vector<std::string> err = split_lines(r.run.err);
  ASSERT_EQ(err.size(), 2u) << r.run.err;
  EXPECT_EQ(err[0].rfind("kesto-eval-sim: ", 0), 0u) << err[0];
  EXPECT_NE(err[0].find(c.names), std::string::npos) << err[0];
  EXPECT_EQ(err[1], "Try 'kesto-eval-sim --help' for more information.");
  EXPECT_EQ(r.trace, "");
  EXPECT_EQ(read_file(log), "");
}

INSTANTIATE_TEST_SUITE_P(
    EvalSim, OptionErrors,
    testing::Values(
        option_error{"UnknownOption", {"--bogus"}, "--bogus"},
        option_error{"UnknownShortOption", {"-x"}, "-x"},
        option_error{"MissingValue", {"--csv"}, "--csv"},
        option_error{"MissingValueAtTheEnd", {"--count", "3", "--duration"}, "--duration"},
        option_error{"CountZero", {"--count", "0"}, "\"0\""},
        option_error{"CountNotANumber", {"--count", "x"}, "\"x\""},
        option_error{"CountNegative", {"--count", "-1"}, "--count"},
        option_error{"CountBeyond64Bits", {"--count", "18446744073709551616"}, "--count"},
        option_error{"DurationWithAnUnknownUnit", {"--duration", "5x"}, "\"5x\""},
        option_error{"DurationZero", {"--duration", "0s"}, "\"0s\""},
        option_error{"LocationNotANumber", {"--location", "zz"}, "\"zz\""},
        option_error{"LocationBeyond32Bits", {"--location", "0x100000000"}, "\"0x100000000\""},
        option_error{"EmptyLogName", {"--jsonl", ""}, "--jsonl"},
        option_error{"StateMaxAgeZero", {"--state", "LOG", "--state-max-age", "0"}, "\"0\""},
        option_error{"StateIntervalWithoutState", {"--state-interval", "5s"}, "--state"},
        option_error{"ResetStateWithoutState", {"--reset-state"}, "--state"},
        option_error{"BothLogsOnStandardOutput", {"--csv", "-", "--jsonl", "-"}, "standard output"},
        option_error{"ListWithALog", {"--list", "--csv", "LOG"}, "--list"},
        option_error{"ListWithAStallTimeout", {"--list", "--stall-timeout", "30s"}, "--list"},
        option_error{"StallTimeoutWithAnUnknownUnit", {"--stall-timeout", "30x"}, "\"30x\""},
        option_error{"StallTimeoutNegative", {"--stall-timeout", "-5"}, "--stall-timeout"},
        option_error{"StrayArgument", {"stray"}, "stray"},
        option_error{
            "StrayArgumentAfterOptions", {"--csv", "LOG", "--count", "2", "extra"}, "extra"}),
    [](const testing::TestParamInfo<option_error>& p) { return std::string(p.param.name); });

TEST(EvalSimOptions, HelpListsEveryOptionAndTouchesNothing) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const sim_run::traced_run r = run_sim({flag});
    EXPECT_EQ(r.run.exit_code, 0);
    EXPECT_EQ(r.run.err, "");
    EXPECT_EQ(r.trace, "");
    EXPECT_NE(r.run.out.find("Usage: kesto-eval-sim [OPTIONS]\n"), std::string::npos) << r.run.out;
    for (const char* option :
         {"--help", "--version", "--csv FILE", "--jsonl FILE", "--append", "--count N",
          "--duration D", "--state FILE", "--reset-state", "--state-interval D",
          "--state-max-age D", "--list", "--location LOCID", "--metrics", "--stall-timeout D"}) {
      const bool listed = r.run.out.find(std::string("  ") + option) != std::string::npos ||
                          r.run.out.find(std::string(",") + option) != std::string::npos;
      EXPECT_TRUE(listed) << option << " missing from\n" << r.run.out;
    }
  }
}

TEST(EvalSimOptions, VersionIsTheProjectsVersion) {
  const sim_run::traced_run r = run_sim({"--version"});
  EXPECT_EQ(r.run.exit_code, 0);
  EXPECT_EQ(r.run.out, std::string("kesto-eval ") + KESTO_VERSION + "\n");
  EXPECT_EQ(r.run.err, "");
  EXPECT_EQ(r.trace, "");
}

}  // namespace

namespace {

TEST(EvalSimOptions, AnAnswerThatCannotBeWrittenIsNotASuccess) {
  for (const char* flag : {"--help", "--version"}) {
    SCOPED_TRACE(flag);
    child_options opts;
    opts.args = {flag};
    opts.stdout_file = "/dev/full";
    const program_run r = run_program(sim_run::kProgram, opts);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 74);
  }
}

}  // namespace

// kesto-replay through the built binary: what it prints for good and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "eco2.h"
#include "iaq.h"
#include "odor.h"
#include "params.h"
#include "r_cda.h"
#include "support/bounded.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/text.h"
#include "tvoc.h"

namespace {

const std::string kTool = KESTO_REPLAY_PATH;
const std::string kHeader = "rmox,r_cda,tvoc,iaq,eco2,odor\n";

// The tool with `input` as its standard input (a regular file, as from a shell's `<`);
// `stdout_file`, when given, receives its output instead of the capture.
program_run run_tool(const std::vector<std::string>& args, const std::string& input,
                     std::optional<std::string> stdout_file = std::nullopt) {
  child_options o;
  o.args = args;
  o.input = child_stdin::file;
  o.stdin_bytes = input;
  o.stdout_file = std::move(stdout_file);
  return run_program(kTool, o);
}

// The CSV the tool must print for these resistances: the evaluation chain run here, in
// the evaluation program's order and with its parameters, and printed with printf. Each
// test runs in a fresh process, so this chain starts from program start like the tool.
std::string expected_csv(const std::vector<float>& rmox, const eval_params& p = kDefaultParams) {
  // From program start, however often a test asks.
  r_cda_set_state({});
  eco2_set_state({});
  odor_set_state({});
  std::string csv = kHeader;
  char row[256];
  // printf, except for a NaN of either sign: "nan", as the tool and the logs write it.
  const auto g9 = [](float v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    return std::isnan(v) ? std::string("nan") : std::string(text);
  };
  for (const float r : rmox) {
    const float r_cda = r_cda_tracker(r);
    const float tvoc = calc_tvoc(r, r_cda, &p.tvoc);
    const int iaq = calc_iaq(r, r_cda, &p.tvoc);
    const float eco2 = calc_eco2(tvoc, kSamplePeriod, &p.eco2);
    const int odor = calc_odor(r, &p.odor);
    std::snprintf(row, sizeof row, "%s,%s,%s,%d,%s,%d\n", g9(r).c_str(), g9(r_cda).c_str(),
                  g9(tvoc).c_str(), iaq, g9(eco2).c_str(), odor);
    csv += row;
  }
  return csv;
}

std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
  return fields;
}

// The baseline after 3 MOhm is the cap, 2 MOhm; 50 kOhm lowers it by 1.16e-5 of the
// difference (22.62 ohms), which gives a TVOC of 40.148; the estimator has clamped its
// offset to -0.5 on the first two calls, so (0.139292 x 40.148 + 0.5) x 800 = 4873.84.
TEST(ReplayTool, FirstRowsOfARun) {
  const program_run r = run_tool({}, "100000\n3000000\n50000\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kHeader +
                       "100000,100000,0,1,400,0\n"
                       "3000000,2000000,0,1,400,0\n"
                       "50000,1999977.38,40.1480522,5,4873.8418,0\n");
}

// A long, varied series: rises, slow falls, odor switching, clamps at both eCO2 bounds,
// values beyond the baseline cap and zero resistances (infinite TVOC). Byte for byte
// what printf("%.9g") prints for the chain's results.
TEST(ReplayTool, LongSeriesMatchesChainAndPrintf) {
  std::vector<float> rmox;
  std::string input;
  for (int i = 0; i < 5000; ++i) {
    float r = 100000.0f + 40000.0f * static_cast<float>(std::sin(i / 50.0));
    if (i % 400 > 300) r = 15000.0f + static_cast<float>(i % 17) * 1000.0f;
    if (i % 997 == 0) r = 2.5e6f;
    if (i % 1234 == 600) r = 0.0f;
    if (i % 333 == 7) r = 1.0e10f;
    rmox.push_back(r);
    char text[32];
    std::snprintf(text, sizeof text, "%.9g\n", static_cast<double>(r));
    input += text;
  }
  const program_run run = run_tool({}, input);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, expected_csv(rmox));
}

// A zero resistance in the middle of a series: TVOC infinite and IAQ 5 (the worst air),
// while eCO2 and odor repeat their previous values and go on as before.
TEST(ReplayTool, ZeroResistanceLeavesEco2AndOdorFinite) {
  std::string input;
  for (int i = 0; i < 15; ++i) input += "100000\n";
  input += "60000\n0\n60000\n0\n";
  for (int i = 0; i < 10; ++i) input += "100000\n";
  const program_run run = run_tool({}, input);
  ASSERT_EQ(run.exit_code, 0);
  const std::vector<std::string> lines = split_lines(run.out);
  ASSERT_EQ(lines.size(), 1u + 29u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = split_fields(lines[i]);
    ASSERT_EQ(f.size(), 6u) << lines[i];
    EXPECT_TRUE(std::isfinite(std::stod(f[4]))) << "row " << i << ": " << lines[i];
    if (f[0] == "0") {
      EXPECT_EQ(f[2], "inf") << lines[i];
      EXPECT_EQ(f[3], "5") << lines[i];
      const std::vector<std::string> prev = split_fields(lines[i - 1]);
      EXPECT_EQ(f[4], prev[4]) << "eCO2 at row " << i;
      EXPECT_EQ(f[5], prev[5]) << "odor at row " << i;
    }
  }
  // The drop to 60 kOhm switches odor on; the zeros do not count down its hold.
  EXPECT_EQ(split_fields(lines[16])[5], "1");
  EXPECT_EQ(split_fields(lines[29])[5], "1");
}

struct input_case {
  const char* name;
  std::string input;
  std::vector<float> rmox;  // the resistances the tool must take from it
};

void PrintTo(const input_case& c, std::ostream* os) { *os << c.name; }

class ReplayInput : public ::testing::TestWithParam<input_case> {};

TEST_P(ReplayInput, TakesTheFirstFieldOfEveryDataLine) {
  const program_run run = run_tool({}, GetParam().input);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, expected_csv(GetParam().rmox));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReplayInput,
    ::testing::Values(
        input_case{"Empty", "", {}}, input_case{"HeaderOnly", "rmox\n", {}},
        input_case{"HeaderSkipped", "resistance/ohm\n120000\n110000\n", {120000.0f, 110000.0f}},
        input_case{"OwnOutputReadsBack",
                   "rmox,r_cda,tvoc,iaq,eco2,odor\n100000,100000,0,1,400,0\n95000,99999.9453,0.23,"
                   "1,400,0\n",
                   {100000.0f, 95000.0f}},
        input_case{"BlankAndCommentLines",
                   "\n# recorded 2026\n100000\n   \n\t\n  # indented\n90000\n#\n",
                   {100000.0f, 90000.0f}},
        input_case{"HeaderAfterComments", "# a comment\n\nrmox\n100000\n", {100000.0f}},
        input_case{"CrLfLineEnds", "rmox\r\n100000\r\n\r\n90000\r\n", {100000.0f, 90000.0f}},
        input_case{"ByteOrderMarkIsNoHeader",
                   "\xEF\xBB\xBF"
                   "100000\n90000\n",
                   {100000.0f, 90000.0f}},
        input_case{"ByteOrderMarkBeforeHeader", "\xEF\xBB\xBFrmox\n90000\n", {90000.0f}},
        // A zero baseline makes the TVOC not a number: printed as printf prints it.
        input_case{"ZeroFirst", "0\n0\n100000\n", {0.0f, 0.0f, 100000.0f}},
        input_case{"NoFinalLineEnd", "100000\n90000", {100000.0f, 90000.0f}},
        input_case{
            "FirstFieldOnly", "100000,abc,,\n90000,-5\n80000,\n", {100000.0f, 90000.0f, 80000.0f}},
        input_case{"BlanksAroundField", "  100000  ,x\n\t90000\t\n", {100000.0f, 90000.0f}},
        input_case{"NumberForms",
                   "1e5\n1.5E+05\n+2000\n.5\n5.\n0\n0.0\n123456.789012345\n",
                   {1e5f, 1.5e5f, 2000.0f, 0.5f, 5.0f, 0.0f, 0.0f, 123456.789012345f}},
        // Decimal ties between two floats round to even, as strtof does.
        input_case{"RoundsToNearestEven", "16777217\n16777219\n", {16777216.0f, 16777220.0f}},
        input_case{"TooSmallForAFloatIsZero", "1e-50\n1e-45\n", {0.0f, 1e-45f}},
        input_case{"LargeButFinite", "3.4028234e38\n", {3.4028234e38f}}),
    [](const auto& tc) { return std::string(tc.param.name); });

struct error_case {
  const char* name;
  std::string input;
  std::vector<float> rmox_before;  // rows printed before the error
  std::string message;
};

void PrintTo(const error_case& c, std::ostream* os) { *os << c.name; }

class ReplayBadInput : public ::testing::TestWithParam<error_case> {};

TEST_P(ReplayBadInput, StopsWithLineAndTextAfterCompleteRows) {
  const program_run run = run_tool({}, GetParam().input);
  EXPECT_EQ(run.exit_code, 65);
  EXPECT_EQ(run.err, "kesto-replay: standard input: " + GetParam().message +
                         " is not a resistance in ohms\n");
  EXPECT_EQ(run.out, expected_csv(GetParam().rmox_before));
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ReplayBadInput,
    ::testing::Values(
        error_case{"Word", "100000\nabc\n100000\n", {100000.0f}, "line 2: \"abc\""},
        error_case{"SecondHeader", "rmox\nrmox\n", {}, "line 2: \"rmox\""},
        error_case{"HeaderOnlyFirst", "100000\nrmox\n", {100000.0f}, "line 2: \"rmox\""},
        error_case{"NegativeFirstLineIsNoHeader", "-5\n", {}, "line 1: \"-5\""},
        error_case{
            "Negative", "100000\n90000\n-80000\n", {100000.0f, 90000.0f}, "line 3: \"-80000\""},
        error_case{"NegativeZero", "100000\n-0\n", {100000.0f}, "line 2: \"-0\""},
        error_case{"Infinity", "100000\ninf\n", {100000.0f}, "line 2: \"inf\""},
        error_case{"NotANumber", "100000\nnan\n", {100000.0f}, "line 2: \"nan\""},
        error_case{"Overflow", "100000\n1e39\n", {100000.0f}, "line 2: \"1e39\""},
        error_case{"TrailingGarbage", "100000\n12abc\n", {100000.0f}, "line 2: \"12abc\""},
        error_case{"TwoNumbersInAField", "100000\n100 000\n", {100000.0f}, "line 2: \"100 000\""},
        error_case{"EmptyField", "100000\n,5\n", {100000.0f}, "line 2: \"\""},
        error_case{"Hexadecimal", "100000\n0x10\n", {100000.0f}, "line 2: \"0x10\""},
        error_case{"CountsBlankAndCommentLines",
                   "# c\n\n100000\n   \n# d\nx\n",
                   {100000.0f},
                   "line 6: \"x\""},
        error_case{"CrLfNotInText", "100000\r\nbad\r\n", {100000.0f}, "line 2: \"bad\""},
        // A line that is not a number is a header only when rows follow it.
        error_case{"OnlyGarbage", "garbage\n", {}, "line 1: \"garbage\""},
        error_case{"OnlyGarbageNoLineEnd", "# c\ngarbage", {}, "line 2: \"garbage\""},
        error_case{"ControlCharactersEscaped",
                   "100000\n\x1b]0;x\x07\n",
                   {100000.0f},
                   "line 2: \"\\x1b]0;x\\x07\""},
        error_case{"LongFieldCutShort",
                   "100000\n" + std::string(1000, 'z') + "\n",
                   {100000.0f},
                   "line 2: \"" + std::string(40, 'z') + "...\""}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Rows before an error are complete and all there, even when they span many output
// blocks.
TEST(ReplayTool, ErrorAfterManyRowsKeepsThemAll) {
  std::vector<float> rmox;
  std::string input = "rmox\n";
  for (int i = 0; i < 100000; ++i) {
    const float r = 50000.0f + static_cast<float>(i % 1000) * 100.0f;
    rmox.push_back(r);
    input += std::to_string(static_cast<int>(r)) + "\n";
  }
  input += "oops,1\n100000\n";
  const program_run run = run_tool({}, input);
  EXPECT_EQ(run.exit_code, 65);
  EXPECT_EQ(run.err,
            "kesto-replay: standard input: line 100002: \"oops\" is not a resistance in ohms\n");
  EXPECT_TRUE(run.out == expected_csv(rmox)) << "output differs; " << run.out.size() << " bytes";
}

// Lines across the tool's read blocks, and one just under the limit of 64 KiB.
TEST(ReplayTool, LinesAcrossReadBlocks) {
  std::vector<float> rmox;
  std::string input;
  for (int i = 0; i < 150000; ++i) {
    const float r = 1000.0f + static_cast<float>(i) * 3.25f;
    rmox.push_back(r);
    char text[48];
    std::snprintf(text, sizeof text, i % 3 == 0 ? "%.9g\r\n" : "%.9g, ignored\n",
                  static_cast<double>(r));
    input += text;
    if (i == 70000) {
      rmox.push_back(42.0f);
      input += "42," + std::string(64 * 1024 - 3, 'x') + "\n";
    }
  }
  const program_run run = run_tool({}, input);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out == expected_csv(rmox)) << "output differs; " << run.out.size() << " bytes";
}

// Lines are bounded: one longer than 64 KiB is refused with its number, the rows before
// it written, whether it ends or not.
TEST(ReplayTool, ALineLongerThan64KiBIsBadData) {
  for (const char* end : {"\n100000\n", ""}) {
    const program_run run = run_tool({}, "100000\n90000\n" + std::string(64 * 1024 + 1, '7') + end);
    EXPECT_EQ(run.exit_code, 65);
    EXPECT_EQ(run.err, "kesto-replay: standard input: line 3: longer than 64 KiB\n");
    EXPECT_EQ(run.out, expected_csv({100000.0f, 90000.0f}));
  }
}

// An endless line (/dev/zero) ends at the limit, in memory far below the address space
// the tool is given.
TEST(ReplayTool, AnEndlessLineIsRefusedInBoundedMemory) {
  child_options o;
  o.args = {"/dev/zero"};
  const bounded_run bounded = run_bounded(kTool, o, 65536);
  const program_run& run = bounded.run;
  EXPECT_TRUE(bounded.within_bound);
  EXPECT_EQ(run.exit_code, 65) << run.err;
  EXPECT_EQ(run.err, "kesto-replay: /dev/zero: line 1: longer than 64 KiB\n");
  EXPECT_EQ(run.out, kHeader);
}

// A log's last line without its line end is what a run killed mid-write left: skipped,
// with a warning. A bare series (no header) keeps its last value.
TEST(ReplayTool, ALogsUnterminatedLastLineIsSkipped) {
  const struct {
    std::string input;
    std::vector<float> rmox;
    std::string err;
  } cases[] = {
      {"rmox\n100000\n9000",
       {100000.0f},
       "kesto-replay: standard input: line 3: unterminated last line skipped\n"},
      {"# program: kesto-eval-sim 0.1.0\ntime,sample,rmox,r_cda\n"
       "2026-01-01T00:00:03.120Z,1,150000,150000\n2026-01-01T00:00:06.120Z,2,14",
       {150000.0f},
       "kesto-replay: standard input: line 4: unterminated last line skipped\n"},
      {"# program: kesto-eval-sim 0.1.0\ntime,sample,rmox\n# sto",
       {},
       "kesto-replay: standard input: line 3: unterminated last line skipped\n"},
      {"100000\n9000", {100000.0f, 9000.0f}, ""},
  };
  for (const auto& c : cases) {
    const program_run run = run_tool({}, c.input);
    EXPECT_EQ(run.exit_code, 0) << c.input;
    EXPECT_EQ(run.err, c.err) << c.input;
    EXPECT_EQ(run.out, expected_csv(c.rmox)) << c.input;
  }
}

TEST(ReplayTool, ReadsNamedFileLikeStandardInput) {
  const std::string path = temp_path("series.csv");
  write_file(path, "rmox\n100000\n80000\n");
  const std::string expected = expected_csv({100000.0f, 80000.0f});
  for (const auto& args : {std::vector<std::string>{path}, std::vector<std::string>{"-"}}) {
    const program_run run = run_tool(args, args[0] == "-" ? "rmox\n100000\n80000\n" : "99\n");
    EXPECT_EQ(run.exit_code, 0) << args[0];
    EXPECT_EQ(run.err, "") << args[0];
    EXPECT_EQ(run.out, expected) << args[0];
  }
  std::remove(path.c_str());
}

// Several files (one run's daily logs) are one series, under one header, in their order.
TEST(ReplayTool, SeveralFilesAreOneSeries) {
  const std::string first = temp_path("day-1.csv");
  const std::string second = temp_path("day-2.csv");
  write_file(first, "rmox\n100000\n");
  write_file(second, "rmox\n80000\n90000\n");
  const program_run run = run_tool({first, second}, "");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, expected_csv({100000.0f, 80000.0f, 90000.0f}));
  std::remove(first.c_str());
  std::remove(second.c_str());
}

struct file_error_case {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  std::string err;
};

void PrintTo(const file_error_case& c, std::ostream* os) { *os << c.name; }

class ReplayCommandLine : public ::testing::TestWithParam<file_error_case> {};

TEST_P(ReplayCommandLine, OneLineAndStatus) {
  const program_run run = run_tool(GetParam().args, "100000\n");
  EXPECT_EQ(run.exit_code, GetParam().exit_code);
  EXPECT_EQ(run.err, GetParam().err);
  EXPECT_EQ(run.out.find("100000,"), std::string::npos) << "must not read standard input";
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReplayCommandLine,
    ::testing::Values(
        file_error_case{"MissingFile",
                        {"/nonexistent/series.csv"},
                        66,
                        "kesto-replay: /nonexistent/series.csv: No such file or directory\n"},
        file_error_case{"Directory", {"/"}, 66, "kesto-replay: /: Is a directory\n"},
        file_error_case{"UnknownOption",
                        {"--fast"},
                        64,
                        "kesto-replay: unknown option \"--fast\"\nTry 'kesto-replay --help'.\n"},
        file_error_case{"UnknownOptionEscaped",
                        {"--\x1b]0;x\x07" + std::string(100, 'y')},
                        64,
                        "kesto-replay: unknown option \"--\\x1b]0;x\\x07" + std::string(32, 'y') +
                            "...\"\nTry 'kesto-replay --help'.\n"},
        file_error_case{"MaxAgeMalformed",
                        {"--state", "s", "--state-max-age", "7w"},
                        64,
                        "kesto-replay: --state-max-age needs a duration such as 90s, 30m, 24h or "
                        "7d\nTry 'kesto-replay --help'.\n"},
        file_error_case{"MaxAgeWithoutState",
                        {"--state-max-age", "7d"},
                        64,
                        "kesto-replay: --state-max-age needs --state FILE\nTry 'kesto-replay "
                        "--help'.\n"},
        // Every input is opened before the first row: one that cannot be read stops it all.
        file_error_case{"SecondFileMissing",
                        {"/dev/null", "/nonexistent/day-2.csv"},
                        66,
                        "kesto-replay: /nonexistent/day-2.csv: No such file or directory\n"},
        file_error_case{"StandardInputTwice",
                        {"-", "-"},
                        64,
                        "kesto-replay: standard input ('-') given twice\nTry 'kesto-replay "
                        "--help'.\n"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(ReplayTool, HelpExplainsUsage) {
  const program_run run = run_tool({"--help"}, "100000\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(
      run.out.rfind(
          "Usage: kesto-replay [--param NAME=VALUE]... [--params FILE]\n"
          "                    [--state FILE [--state-max-age D] [--reset-state]] [FILE]...\n",
          0),
      0u)
      << run.out;
  for (const char* word :
       {"ohms", "rmox,r_cda,tvoc,iaq,eco2,odor", "3 seconds", "'#'", "exit status 65",
        "64 a usage error", "66 FILE cannot be read", "74 the output"})
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
}

TEST(ReplayTool, VersionIsTheProjects) {
  const program_run run = run_tool({"--version"}, "100000\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, std::string("kesto-eval ") + KESTO_VERSION + "\n");
}

// Output that cannot be written is an error, not a silent success.
TEST(ReplayTool, FullDiskIsAnError) {
  const program_run run = run_tool({}, "100000\n90000\n", "/dev/full");
  EXPECT_EQ(run.exit_code, 74);
  EXPECT_EQ(run.err, "kesto-replay: cannot write the output: No space left on device\n");
}

}  // namespace

namespace {

// Other parameters: a file, then a --param after it that overrides the file's value.
TEST(ReplayTool, ParametersFromAFileAndTheCommandLine) {
  const std::string params = temp_path("replay.params");
  write_file(params, "# tuned\nodor.threshold=1.5\nodor.stop_delay=2\ntvoc.alpha=0.5\n");
  std::vector<float> rmox;
  for (int i = 0; i < 200; ++i)
    rmox.push_back(i % 23 == 0 ? 60000.0f : 100000.0f - 150.0f * static_cast<float>(i));
  std::string input;
  for (const float r : rmox) input += std::to_string(r) + "\n";
  std::vector<float> read;
  for (const float r : rmox) read.push_back(std::strtof(std::to_string(r).c_str(), nullptr));
  eval_params p = kDefaultParams;
  p.odor.threshold = 1.05f;
  p.odor.stop_delay = 2;
  p.tvoc.alpha = 0.5f;
  const program_run run = run_tool({"--params", params, "--param", "odor.threshold=1.05"}, input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, expected_csv(read, p));
}

TEST(ReplayTool, AParameterOutOfRangeIsAUsageError) {
  const program_run run = run_tool({"--param", "odor.tau=0"}, "100000\n");
  EXPECT_EQ(run.exit_code, 64);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "kesto-replay: --param odor.tau=0: expected a whole number from 1, got \"0\"\n"
            "Try 'kesto-replay --help'.\n");
}

}  // namespace

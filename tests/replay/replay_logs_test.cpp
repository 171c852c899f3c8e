// kesto-replay over the logs of kesto-eval-sim runs in virtual time: each run replayed as
// it started, its columns given back byte for byte, and the logs the replay writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/text.h"

namespace {

const std::string kSim = KESTO_EVAL_SIM;
const std::string kReplay = KESTO_REPLAY_PATH;

using env_map = std::map<std::string, std::optional<std::string>>;

// The simulated program in virtual time from `start`, with no trace.
program_run sim(const std::vector<std::string>& args, const std::string& start, env_map env = {}) {
  env.emplace("KESTO_SIM_TIME", "virtual");
  env.emplace("KESTO_SIM_START", start);
  child_options o;
  o.args = args;
  o.env = std::move(env);
  return run_program(kSim, o);
}

program_run replay(const std::vector<std::string>& args, const std::string& input = "") {
  child_options o;
  o.args = args;
  o.input = child_stdin::file;
  o.stdin_bytes = input;
  return run_program(kReplay, o);
}

// A path for a file the test has a program create (none there yet).
std::string fresh(const std::string& name) {
  const std::string path = temp_path(name);
  std::remove(path.c_str());
  return path;
}

// A resistance profile file: slow drifts with dips deep enough to switch the odor signal,
// so that a run that starts from another state computes other figures.
std::string profile(const std::string& name, int from, int count) {
  std::string text;
  for (int i = from; i < from + count; ++i) {
    double r = 150000.0 + 30000.0 * std::sin(i / 37.0);
    if (i % 90 > 70) r *= 0.55;
    char line[32];
    std::snprintf(line, sizeof line, "%.0f\n", r);
    text += line;
  }
  const std::string path = temp_path(name);
  write_file(path, text);
  return path;
}

// Every line of a log that is a row: CSV lines that are no comment (the header too),
// JSON Lines sample records.
std::vector<std::string> rows_of(const std::string& log) {
  std::vector<std::string> rows;
  for (const std::string& line : split_lines(log)) {
    if (line.rfind('#', 0) == 0 || line.rfind("{\"type\":\"start\"", 0) == 0 ||
        line.rfind("{\"type\":\"stop\"", 0) == 0)
      continue;
    rows.push_back(line);
  }
  return rows;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : split_lines(text))
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

// The CSV rows' fields `first` to `last` (0-based), a line each: with 2 to 7, what the
// replay's standard output gives (rmox,r_cda,tvoc,iaq,eco2,odor).
std::string columns(const std::vector<std::string>& rows, std::size_t first, std::size_t last) {
  std::string out;
  for (const std::string& row : rows) {
    std::vector<std::string> fields(1);
    for (const char c : row) {
      if (c == ',') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    for (std::size_t f = first; f <= last && f < fields.size(); ++f)
      out += fields[f] + (f == last ? "\n" : ",");
  }
  return out;
}

// The runs a log holds: its start blocks.
std::size_t runs_in(const std::string& log) {
  return lines_with(log, "# program:").size() + lines_with(log, "{\"type\":\"start\"").size();
}

// Its stop records.
std::vector<std::string> stops_in(const std::string& log) {
  std::vector<std::string> found;
  for (const std::string& line : split_lines(log))
    if (line.rfind("# stop:", 0) == 0 || line.rfind("{\"type\":\"stop\"", 0) == 0)
      found.push_back(line);
  return found;
}

bool exists(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f != nullptr) std::fclose(f);
  return f != nullptr;
}

struct format_case {
  const char* name;
  const char* option;  // the program's and the replay's
  const char* ext;
};

void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }

class ReplayLogs : public ::testing::TestWithParam<format_case> {};

// Two runs appended into one log, the second restoring the state the first saved: each
// replayed as it started gives its columns back, byte for byte, and its stop.
TEST_P(ReplayLogs, TwoRunsTheSecondRestoredComeBackByteForByte) {
  const format_case& f = GetParam();
  const std::string log = fresh(std::string("two-runs.") + f.ext);
  const std::string state = fresh("two-runs.state");
  const program_run first =
      sim({"--count", "120", "--state", state, f.option, log}, "2026-01-01T00:00:00Z",
          {{"KESTO_SIM_RMOX", profile("first.txt", 0, 120)}});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const program_run second =
      sim({"--count", "120", "--state", state, "--append", f.option, log}, "2026-01-01T01:00:00Z",
          {{"KESTO_SIM_RMOX", profile("second.txt", 120, 120)}});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const std::string logged = read_file(log);
  ASSERT_EQ(lines_with(logged, "# state: restored from " + state).size() +
                lines_with(logged, "\"restored\":true").size(),
            1u);

  const std::string out = fresh(std::string("two-runs-replayed.") + f.ext);
  const program_run r = replay({f.option, out, log});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  const std::string replayed = read_file(out);
  EXPECT_TRUE(rows_of(replayed) == rows_of(logged));
  EXPECT_EQ(rows_of(replayed).size(), 240u + (f.ext == std::string("csv") ? 1u : 0u));
  EXPECT_EQ(stops_in(replayed), stops_in(logged));
  EXPECT_EQ(runs_in(replayed), 2u);
  if (f.ext == std::string("csv")) {
    // The restored run's state, as the program's log lists it.
    EXPECT_EQ(lines_with(replayed, "# restored:"), lines_with(logged, "# restored:"));
    EXPECT_EQ(lines_with(replayed, "# input: " + log).size(), 2u);
  }

  // The standard output's columns too; the second run alone, started fresh, differs.
  if (f.ext == std::string("csv")) {
    const std::vector<std::string> rows = rows_of(logged);
    const program_run plain = replay({log});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.out, columns(rows, 2, 7));
    const std::vector<std::string> second_rows(rows.begin() + 121, rows.end());
    const program_run fresh_start = replay({}, "rmox\n" + columns(second_rows, 2, 2));
    ASSERT_EQ(fresh_start.exit_code, 0) << fresh_start.err;
    EXPECT_NE(fresh_start.out, "rmox,r_cda,tvoc,iaq,eco2,odor\n" + columns(second_rows, 2, 7));
  }

  // The replay's own log replays to itself.
  const std::string again = fresh(std::string("two-runs-again.") + f.ext);
  const program_run a = replay({f.option, again, out});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  EXPECT_TRUE(rows_of(read_file(again)) == rows_of(replayed));
}

// One run's daily files, given in order, replay as that one run into one log.
TEST_P(ReplayLogs, OneRunsDailyFilesAreOneRun) {
  const format_case& f = GetParam();
  const std::string dir = temp_path(std::string("days-") + f.ext);
  const program_run run =
      sim({"--count", "80", f.option, dir + "-%Y-%m-%d." + f.ext}, "2026-01-01T23:58:00Z",
          {{"KESTO_SIM_RMOX", profile("days.txt", 0, 80)}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string day1 = dir + "-2026-01-01." + f.ext;
  const std::string day2 = dir + "-2026-01-02." + f.ext;
  std::vector<std::string> want = rows_of(read_file(day1));
  for (const std::string& row : rows_of(read_file(day2)))
    if (row.rfind("time,", 0) != 0) want.push_back(row);
  ASSERT_GT(rows_of(read_file(day1)).size(), 5u);
  ASSERT_GT(rows_of(read_file(day2)).size(), 5u);

  const std::string out = fresh(std::string("days-replayed.") + f.ext);
  const program_run r = replay({f.option, out, day1, day2});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string replayed = read_file(out);
  EXPECT_TRUE(rows_of(replayed) == want);
  EXPECT_EQ(runs_in(replayed), 1u);
  EXPECT_EQ(stops_in(replayed), stops_in(read_file(day2)));
}

INSTANTIATE_TEST_SUITE_P(Formats, ReplayLogs,
                         ::testing::Values(format_case{"Csv", "--csv", "csv"},
                                           format_case{"JsonLines", "--jsonl", "jsonl"}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// A simulated evening with its cooking, and the odor threshold lowered: only the odor
// column changes, and the tuned log lists the parameter it was computed with, so that it
// replays to itself without it.
TEST(ReplayLogs, AnotherThresholdChangesOnlyTheOdorColumn) {
  const std::string day = fresh("evening.csv");
  const program_run run = sim({"--duration", "90m", "--csv", day}, "2026-01-01T17:30:00Z",
                              {{"KESTO_SIM_PROFILE", "day"}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string tuned = fresh("tuned.csv");
  const program_run r = replay({"--param", "odor.threshold=1.2", "--csv", tuned, day});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");

  const std::vector<std::string> before = rows_of(read_file(day));
  const std::vector<std::string> after = rows_of(read_file(tuned));
  ASSERT_EQ(before.size(), after.size());
  EXPECT_EQ(columns(after, 0, 6), columns(before, 0, 6));  // time ... eco2
  EXPECT_EQ(columns(after, 8, 8), columns(before, 8, 8));  // warmup
  const std::string odor_before = columns(before, 7, 7);
  const std::string odor_after = columns(after, 7, 7);
  EXPECT_NE(odor_after, odor_before);
  // Lower, it switches on sooner and stays on longer: never off where it was on.
  for (std::size_t i = 0; i < odor_before.size(); ++i)
    if (odor_before[i] == '1') {
      EXPECT_EQ(odor_after[i], '1') << "row " << i / 2;
    }
  const std::vector<std::string> listed = lines_with(read_file(tuned), "# parameters:");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].find(" odor.threshold=1.20000005 "), std::string::npos) << listed[0];
  EXPECT_EQ(lines_with(read_file(tuned), "# bridge:"), lines_with(read_file(day), "# bridge:"));
  EXPECT_EQ(lines_with(read_file(tuned), "# start:"), lines_with(read_file(day), "# start:"));

  const std::string again = fresh("tuned-again.csv");
  const program_run a = replay({"--csv", again, tuned});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  EXPECT_TRUE(rows_of(read_file(again)) == after);

#ifdef KESTO_PLOT
  const std::string svg = fresh("tuned.svg");
  child_options o;
  o.args = {tuned, "-o", svg};
  const program_run p = run_program(KESTO_PLOT, o);
  ASSERT_EQ(p.exit_code, 0) << p.err;
  EXPECT_NE(read_file(svg).find("kesto-replay"), std::string::npos);
  // The evening and its tuned replay side by side, named by the parameter that differs.
  const std::string both = fresh("both.svg");
  o.args = {day, tuned, "-o", both};
  const program_run q = run_program(KESTO_PLOT, o);
  ASSERT_EQ(q.exit_code, 0) << q.err;
  EXPECT_NE(read_file(both).find("odor.threshold=1.2"), std::string::npos);
  EXPECT_NE(read_file(both).find("odor.threshold=1.3"), std::string::npos);
#endif
}

// A bare series becomes a log without times, numbered from 1; read back by the replay and
// by kesto-plot.
TEST(ReplayLogs, ASeriesGivesALogWithoutTimes) {
  const std::string csv = fresh("series.csv");
  const std::string jsonl = fresh("series.jsonl");
  const program_run r = replay({"--csv", csv, "--jsonl", jsonl}, "100000\n3000000\n50000\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string log = read_file(csv);
  EXPECT_EQ(rows_of(log), (std::vector<std::string>{
                              "time,sample,rmox,r_cda,tvoc,iaq,eco2,odor,warmup",
                              ",1,100000,100000,0,1,400,0,1",
                              ",2,3000000,2000000,0,1,400,0,1",
                              ",3,50000,1999977.38,40.1480522,5,4873.8418,0,1",
                          }));
  EXPECT_EQ(lines_with(log, "# program:").size(), 1u);
  EXPECT_EQ(lines_with(log, "# input: -").size(), 1u);
  EXPECT_TRUE(lines_with(log, "# bridge:").empty());
  EXPECT_EQ(lines_with(log, "# stop:"), std::vector<std::string>{"# stop: end exit_status=0"});
  EXPECT_EQ(rows_of(read_file(jsonl))[2],
            "{\"type\":\"sample\",\"time\":null,\"sample\":3,\"rmox\":50000,\"r_cda\":1999977.38,"
            "\"tvoc\":40.1480522,\"iaq\":5,\"eco2\":4873.8418,\"odor\":0,\"warmup\":true}");
  for (const std::string& from : {csv, jsonl}) {
    const std::string again = fresh("series-again.csv");
    const program_run a = replay({"--csv", again, from});
    ASSERT_EQ(a.exit_code, 0) << a.err;
    EXPECT_TRUE(rows_of(read_file(again)) == rows_of(log)) << from;
  }
#ifdef KESTO_PLOT
  const std::string svg = fresh("series.svg");
  child_options o;
  o.args = {csv, "-o", svg};
  const program_run p = run_program(KESTO_PLOT, o);
  EXPECT_EQ(p.exit_code, 0) << p.err;
#endif
}

struct refusal_case {
  const char* name;
  std::vector<std::string>
      args;  // "LOG": an existing log, "OUT": a new path, "OLD": an existing file
  int exit_code;
  std::string err;  // with LOG, OUT and OLD as above
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class ReplayLogRefusals : public ::testing::TestWithParam<refusal_case> {};

std::string replaced(std::string text, const std::map<std::string, std::string>& names) {
  for (const auto& [from, to] : names)
    for (std::size_t at; (at = text.find(from)) != std::string::npos;)
      text.replace(at, from.size(), to);
  return text;
}

// Refused before the first row: nothing on standard output, no log made, nothing that was
// there written over.
TEST_P(ReplayLogRefusals, BeforeTheFirstRow) {
  const refusal_case& c = GetParam();
  const std::string log = temp_path("refused-input.csv");
  const std::string logged =
      "# program: kesto-eval-sim 0.1.0\ntime,sample,rmox\n2026-01-01T00:00:03.120Z,1,150000\n";
  write_file(log, logged);
  const std::string old = temp_path("refused-old.csv");
  write_file(old, "kept\n");
  const std::string out = fresh("refused-out.csv");
  const std::map<std::string, std::string> names = {{"LOG", log}, {"OUT", out}, {"OLD", old}};
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(replaced(a, names));
  const program_run r = replay(args, "100000\n");
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(r.err, replaced(c.err, names));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(old), "kept\n");
  EXPECT_EQ(read_file(log), logged);
  EXPECT_FALSE(exists(out));
}

const std::string kTry = "\nTry 'kesto-replay --help'.\n";

INSTANTIATE_TEST_SUITE_P(
    Outputs, ReplayLogRefusals,
    ::testing::Values(
        refusal_case{"ExistingFile",
                     {"--csv", "OLD", "LOG"},
                     73,
                     "kesto-replay: OLD: exists; a replay writes only a new file\n"},
        refusal_case{
            "TheInput",
            {"--jsonl", "LOG", "LOG"},
            64,
            "kesto-replay: --jsonl LOG is the input LOG: a replay never writes over it" + kTry},
        refusal_case{"BothLogsOneFile",
                     {"--csv", "OUT", "--jsonl", "OUT", "LOG"},
                     64,
                     "kesto-replay: --csv OUT and --jsonl OUT name the same file" + kTry},
        refusal_case{"BothOnStandardOutput",
                     {"--csv", "-", "--jsonl", "/dev/stdout", "LOG"},
                     64,
                     "kesto-replay: only one log can go to standard output" + kTry},
        refusal_case{"NoDirectory",
                     {"--csv", "/nonexistent/out.csv", "LOG"},
                     73,
                     "kesto-replay: /nonexistent/out.csv: No such file or directory\n"},
        refusal_case{"CsvTwice",
                     {"--csv", "OUT", "--csv", "OUT", "LOG"},
                     64,
                     "kesto-replay: --csv given twice: one log of each kind" + kTry},
        refusal_case{"StateWithALog",
                     {"--state", "OUT", "--csv", "OUT", "LOG"},
                     64,
                     "kesto-replay: --state continues a series of resistances; the runs of a "
                     "log (LOG) start as they started" +
                         kTry},
        refusal_case{"ALogAndASeries",
                     {"--csv", "OUT", "LOG", "-"},
                     64,
                     "kesto-replay: LOG is a log and standard input a series of resistances: "
                     "replay them apart" +
                         kTry}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A log that cannot be written is an error (74), not a silent success.
TEST(ReplayLogs, ALogThatCannotBeWrittenIsAnError) {
  const program_run r = replay({"--csv", "/dev/full"}, "100000\n90000\n");
  EXPECT_EQ(r.exit_code, 74);
  EXPECT_EQ(r.err, "kesto-replay: /dev/full: No space left on device\n");
}

// A row that is no resistance stops the replay with 65: the rows before it and the run's
// end are in the log.
TEST(ReplayLogs, BadDataEndsTheLogsRun) {
  const std::string out = fresh("bad.csv");
  const program_run r = replay({"--csv", out}, "100000\nx\n");
  EXPECT_EQ(r.exit_code, 65);
  EXPECT_EQ(r.err, "kesto-replay: standard input: line 2: \"x\" is not a resistance in ohms\n");
  const std::string log = read_file(out);
  EXPECT_EQ(rows_of(log).size(), 2u);
  EXPECT_EQ(lines_with(log, "# stop:"),
            std::vector<std::string>{"# stop: bad-data exit_status=65"});
}

}  // namespace

// kesto-report as a user runs it: a simulated day's cooking and guests as exposures, the
// CSV and JSON Lines logs of one run giving one report, kesto-replay's output reported
// too, several logs side by side, and every bad input with its message and status.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/text.h"

namespace {

using json = nlohmann::ordered_json;

// Runs the reporting program as a child process and checks its exit status, standard output and
// standard error. Except for the day-long log, which is built beforehand and only read here, each
// log comes from simulate() or is written by the test itself. The path then goes to report(), and
// the test reads the result as JSON through json_lines() or as plain text lines. A log has to be
// on disk before report() starts, because the programs share nothing but the file.
const std::string kReport = KESTO_REPORT;
// KESTO_SIM_PROFILE=day from 2026-01-01T03:00:00Z for 24 h, made once by report_day_log.
const std::string kDayLog = KESTO_DAY_LOG;

program_run report(const std::vector<std::string>& args) {
  child_options o;
  o.args = args;
  return run_program(kReport, o);
}

// With --json the report prints one object per log, each on its own line, so element i belongs to
// the i-th log given. json::parse throws on a line that is not JSON, which fails the test.
std::vector<json> json_lines(const std::string& text) {
  std::vector<json> v;
  for (const std::string& line : split_lines(text)) v.push_back(json::parse(line));
  return v;
}

// A simulated run in virtual time, with the given logs.
void simulate(const std::string& start, const std::string& duration,
              const std::vector<std::string>& logs) {
  child_options o;
  o.env = {{"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_PROFILE", "day"}, {"KESTO_SIM_START", start}};
  o.args = {"--duration", duration};
  o.args.insert(o.args.end(), logs.begin(), logs.end());
  const program_run r = run_program(KESTO_EVAL_SIM, o);
  // A fatal assertion leaves only this function, so after a failed simulation the calling test
  // still goes on to its next statement.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Offset 11 skips the date and the T: 2026-01-01T17:45:03.000Z gives 17:45. Both fields are
// zero-padded, so comparing these strings orders them as times of one day.
std::string hour_of(const json& time) { return time.get<std::string>().substr(11, 5); }

TEST(ReportTool, ASimulatedDayNamesItsCookingAndGuestsWithTheirTimes) {
  const program_run r = report({"--json", kDayLog});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<json> objects = json_lines(r.out);
  ASSERT_EQ(objects.size(), 1u);
  const json& day = objects[0];
  EXPECT_EQ(day["samples"], 28800);
  EXPECT_EQ(day["gaps"]["count"], 0);
  EXPECT_EQ(day["program"], "kesto-eval-sim " KESTO_VERSION);
  // The morning, the cooking (17:45, with the frying), the guests (19:30 to 23:00).
  const json& exposures = day["exposures"];
  ASSERT_EQ(exposures.size(), 3u) << exposures.dump(1);
  // The start may equal from but must lie before to. The ASSERTs keep get<double>() from throwing
  // on a null, and they leave only this lambda, so the remaining exposures are still checked.
  const auto expect_exposure = [](const json& e, const char* from, const char* to) {
    SCOPED_TRACE(e.dump());
    EXPECT_GE(hour_of(e["start"]), from);
    EXPECT_LT(hour_of(e["start"]), to);
    ASSERT_TRUE(e["end"].is_string());
    ASSERT_TRUE(e["response_s"].is_number());
    ASSERT_TRUE(e["recovery_s"].is_number());
    EXPECT_GT(e["response_s"].get<double>(), 60);
    EXPECT_GT(e["recovery_s"].get<double>(), 60);
    EXPECT_GT(e["sensitivity"].get<double>(), 1.5);
  };
  expect_exposure(exposures[0], "06:45", "07:00");
  expect_exposure(exposures[1], "17:45", "18:00");
  expect_exposure(exposures[2], "19:30", "19:45");
  EXPECT_GT(exposures[1]["tvoc_max"].get<double>(), exposures[2]["tvoc_max"].get<double>());

  // The readable summary says the same.
  const program_run text = report({kDayLog});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const std::vector<std::string> lines = split_lines(text.out);
  // The two spaces after the label keep it from matching a longer label that begins the same way,
  // and rfind at position 0 accepts a match only at the start of a line. Without a match the
  // result is empty, and the searches below then fail.
  const auto line_of = [&](const std::string& label) {
    for (const std::string& l : lines) {
      if (l.rfind(label + "  ", 0) == 0) return l;
    }
    return std::string();
  };
  EXPECT_NE(line_of("exposures").find(" 3"), std::string::npos) << text.out;
  // The text numbers exposures from 1 and the JSON array from 0, so exposure 2 is exposures[1],
  // the cooking.
  EXPECT_NE(line_of("exposure 2 start").find(exposures[1]["start"].get<std::string>()),
            std::string::npos)
      << text.out;
  for (const char* label : {"exposure 2 response", "exposure 2 recovery", "exposure 3 response",
                            "exposure 3 recovery"}) {
    const std::string l = line_of(label);
    // back() needs a non-empty string, so a missing line must stop the test here. The last
    // character then tells a figure from a dash.
    ASSERT_FALSE(l.empty()) << label << "\n" << text.out;
    EXPECT_NE(l.back(), '-') << l;
  }
}

TEST(ReportTool, TheCsvAndJsonLinesLogsOfOneRunGiveOneReport) {
  const std::string csv = temp_path("evening.csv");
  const std::string jsonl = temp_path("evening.jsonl");
  // The 90 minutes end at 19:00, which takes in the cooking at 17:45 but stops before the guests
  // at 19:30; hence the single exposure expected below.
  simulate("2026-01-01T17:30:00Z", "90m", {"--csv", csv, "--jsonl", jsonl});
  const program_run a = report({"--json", csv});
  const program_run b = report({"--json", jsonl});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.err;
  json ja = json::parse(a.out);
  json jb = json::parse(b.out);
  EXPECT_EQ(ja["file"], csv);
  EXPECT_EQ(jb["file"], jsonl);
  // The file name is the one field meant to differ. The rest is compared whole, key order
  // included, because ordered_json keeps its members in sequence.
  ja.erase("file");
  jb.erase("file");
  EXPECT_EQ(ja, jb);
  EXPECT_EQ(ja["exposures"].size(), 1u);  // the cooking
}

TEST(ReportTool, KestoReplaysOutputReportsTheSameExposures) {
  const std::string csv = temp_path("cooking.csv");
  simulate("2026-01-01T17:30:00Z", "90m", {"--csv", csv});
  child_options o;
  o.args = {csv};
  const program_run replayed = run_program(KESTO_REPLAY, o);
  ASSERT_EQ(replayed.exit_code, 0) << replayed.err;
  const std::string replay_csv = temp_path("replayed.csv");
  write_file(replay_csv, replayed.out);

  const program_run a = report({"--json", csv, replay_csv});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  const std::vector<json> both = json_lines(a.out);
  ASSERT_EQ(both.size(), 2u);
  const json& logged = both[0];
  const json& replay = both[1];
  EXPECT_EQ(replay["file"], replay_csv);
  // On a const json, operator[] requires the key to exist, so the report has to write these fields
  // as null and not leave them out.
  EXPECT_TRUE(replay["program"].is_null());
  EXPECT_TRUE(replay["first"].is_null());  // the replay's rows carry no times
  EXPECT_EQ(replay["samples"], logged["samples"]);
  EXPECT_EQ(replay["rmox"], logged["rmox"]);
  EXPECT_EQ(replay["baseline"], logged["baseline"]);
  ASSERT_EQ(replay["exposures"].size(), logged["exposures"].size());
  for (std::size_t i = 0; i < replay["exposures"].size(); ++i) {
    const json& r = replay["exposures"][i];
    const json& l = logged["exposures"][i];
    for (const char* key : {"sensitivity", "response_s", "recovery_s", "min_rmox", "tvoc_max"}) {
      EXPECT_EQ(r[key], l[key]) << key;
    }
    EXPECT_TRUE(r["start"].is_null());
  }
}

TEST(ReportTool, SeveralLogsSideBySideInTheOrderGiven) {
  const std::string a = temp_path("a.csv");
  const std::string b = temp_path("b.jsonl");
  simulate("2026-01-01T06:30:00Z", "1h", {"--csv", a});
  simulate("2026-01-01T17:30:00Z", "2h", {"--jsonl", b});
  const program_run text = report({a, b});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const std::vector<std::string> lines = split_lines(text.out);
  ASSERT_GT(lines.size(), 40u);
  // One column per log: each starts where the file names start.
  const std::size_t col_a = lines[0].find(a);
  const std::size_t col_b = lines[0].find(b);
  ASSERT_NE(col_a, std::string::npos) << text.out;
  ASSERT_NE(col_b, std::string::npos) << text.out;
  EXPECT_EQ(lines[0].substr(0, col_a), "log" + std::string(col_a - 3, ' '));
  for (const std::string& l : lines) {
    if (l.rfind("samples", 0) == 0) {
      // At one sample every 3 s, 1 h gives 1200 and 2 h gives 2400. Values are left-aligned: four
      // digits plus col_b - col_a - 4 spaces reach the second column, and nothing may follow the
      // last value.
      EXPECT_EQ(l.substr(col_a), "1200" + std::string(col_b - col_a - 4, ' ') + "2400");
    }
    if (l.rfind("first sample", 0) == 0) {
      EXPECT_EQ(l.substr(col_a, 13), "2026-01-01T06");
      EXPECT_EQ(l.substr(col_b, 13), "2026-01-01T17");
    }
  }
  // The reversed arguments show that the order follows the command line, not the names or the
  // start times.
  const program_run j = report({"--json", b, a});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  const std::vector<json> objects = json_lines(j.out);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["file"], b);
  EXPECT_EQ(objects[1]["file"], a);
}

TEST(ReportTool, ATornLastLineIsSkippedWithAWarning) {
  const std::string log = temp_path("torn.csv");
  simulate("2026-01-01T06:30:00Z", "10m", {"--csv", log});
  const std::string whole = read_file(log);
  // Cut inside the last row: the stop line and half the row before it are gone.
  const std::size_t last_row = whole.rfind('\n', whole.rfind("# stop") - 2);
  write_file(log, whole.substr(0, last_row + 12));
  const program_run r = report({"--json", log});
  EXPECT_EQ(r.exit_code, 0);
  // The newlines up to last_row count the complete lines, so the torn line's number is that count
  // plus 1.
  EXPECT_EQ(r.err, "kesto-report: warning: " + log + ": line " +
                       std::to_string(count_of(whole.substr(0, last_row + 1), "\n") + 1) +
                       ": unterminated last line skipped\n");
  // 10 minutes at 3 s a sample make 200 rows, less the torn one.
  EXPECT_EQ(json::parse(r.out)["samples"], 199);
}

TEST(ReportTool, BadInputEndsWithItsMessageAndStatusAndPrintsNothing) {
  const std::string good = temp_path("good.csv");
  simulate("2026-01-01T06:30:00Z", "10m", {"--csv", good});
  const std::string header = "time,sample,rmox,r_cda,tvoc,iaq,eco2,odor,warmup\n";
  const std::string malformed = temp_path("malformed.csv");
  write_file(malformed, header +
                            "2026-01-01T00:00:03.000Z,1,150000,150000,0,1,400,0,1\n"
                            "2026-01-01T00:00:06.000Z,2,15OOOO,150000,0,1,400,0,1\n");
  const std::string empty = temp_path("empty.csv");
  write_file(empty, "");
  const std::string picture = temp_path("picture.png");
  // The explicit length of 16 keeps the NUL bytes; without it the string would end at the first
  // one, after 8 bytes.
  write_file(picture, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  const std::string bare = temp_path("bare.csv");
  write_file(bare, "rmox\n150000\n");
  const std::string missing = temp_path("missing.csv");
  struct bad_case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 65 goes with logs that can be read but hold unusable data, 66 with paths that cannot be
  // read. Two cases put a good log first, so its report must not be printed before the later log
  // has been checked. strerror() supplies the platform's own wording.
  const bad_case cases[] = {
      {{good, malformed},
       65,
       malformed + ": line 3: rmox: expected a resistance in ohms, found \"15OOOO\""},
      {{empty}, 65, empty + ": no samples in the log"},
      {{picture}, 65, picture + ": line 1: no rmox column in the header"},
      {{bare}, 65, bare + ": the log has no r_cda column"},
      {{good, missing}, 66, missing + ": " + std::strerror(ENOENT)},
      {{"/"}, 66, std::string("/: ") + std::strerror(EISDIR)},
  };
  for (const bad_case& c : cases) {
    for (const bool as_json : {false, true}) {
      std::vector<std::string> args = c.args;
      if (as_json) args.insert(args.begin(), "--json");
      SCOPED_TRACE(args.back());
      const program_run r = report(args);
      EXPECT_EQ(r.exit_code, c.status);
      EXPECT_EQ(r.err, "kesto-report: " + c.message + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(ReportTool, UsageErrors) {
  const std::string good = temp_path("usage.csv");
  simulate("2026-01-01T06:30:00Z", "1m", {"--csv", good});
  struct usage_case {
    std::vector<std::string> args;
    std::string reason;
  };
  const usage_case cases[] = {
      {{}, "missing LOG"},
      {{"--exposure-threshold", "0", good},
       "--exposure-threshold: expected a fraction between 0 and 1, got \"0\""},
      {{"--exposure-threshold", "1.5", good},
       "--exposure-threshold: expected a fraction between 0 and 1, got \"1.5\""},
      {{"--exposure-threshold", "x", good},
       "--exposure-threshold: expected a fraction between 0 and 1, got \"x\""},
      {{good, "--exposure-threshold"}, "--exposure-threshold: needs a value (F)"},
      {{"--json", "--json", good}, "--json: given twice"},
      {{"--bogus", good}, "unknown option \"--bogus\""},
  };
  for (const usage_case& c : cases) {
    SCOPED_TRACE(c.reason);
    const program_run r = report(c.args);
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "kesto-report: " + c.reason + "\nTry 'kesto-report --help' for more information.\n");
  }
  // Several logs, and the same log twice, are no usage error.
  const program_run ok = report({"--exposure-threshold", "0.05", "--json", good, good});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(split_lines(ok.out).size(), 2u);
}

}  // namespace

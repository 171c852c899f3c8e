// The CSV and JSON Lines logs of kesto-eval-sim, read back as a spreadsheet, jq or
// kesto-replay would: every row against the report printed for it, the time stamps of
// the simulated clock, refusals that lose nothing, and runs that end every way they can.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "sim_run.h"

namespace {

using nlohmann::json;
using sim_run::csv_row;
using sim_run::kHeader;
using sim_run::kOpened;
using sim_run::kShutDown;
using sim_run::run_sim;

// The first line a CSV log must have. KESTO_VERSION is joined in at compile time, so the test and
// the program must be built with the same version string.
const std::string kMetadataStart = "# program: kesto-eval-sim " KESTO_VERSION "\n";

// The program refuses a log path that already exists, so whatever an earlier run or loop pass left
// there is removed first. The result of remove is ignored because usually there is nothing to
// remove.
std::string fresh_path(const std::string& name) {
  const std::string path = temp_path(name);
  std::remove(path.c_str());
  return path;
}

// Gives a float's bit pattern, so that values are compared with no tolerance: 0.0 and -0.0 differ,
// and a NaN equals itself. The memcpy avoids reading the float through a pointer of another type.
uint32_t bits(float v) {
  uint32_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Builds the text the program should have printed from the rows it logged, so standard output is
// checked against the log and not against a stored copy. No rows give an empty string.
std::string reports_of(const std::vector<csv_row>& rows) {
  std::string text;
  for (const csv_row& r : rows) text += sim_run::report_of(r);
  return text;
}

// One record for each line, in file order. json::parse throws on a malformed line, which fails the
// calling test; the SIGKILL test parses for itself so that it can show the bad line.
std::vector<json> json_lines(const std::string& path) {
  std::vector<json> records;
  for (const std::string& line : split_lines(read_file(path))) records.push_back(json::parse(line));
  return records;
}

// ---- the rows and the reports ---------------------------------------------------------

TEST(Logs, EveryRowIsTheReportPrintedForIt) {
  // The default profile's first six minutes: every IAQ level, eCO2 rising, the odor
  // signal on and off.
  const std::string csv = fresh_path("rows.csv");
  const auto r = run_sim({"--count", "120", "--csv", csv});
  ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
  EXPECT_EQ(r.run.err, "");
  const std::string log = read_file(csv);
  const std::vector<csv_row> rows = sim_run::csv_rows(log);
  ASSERT_EQ(rows.size(), 120u);

  // The whole of standard output is compared, so a missing, extra or reordered report fails here,
  // as does any stray text between the opening and the shut-down.
  EXPECT_EQ(r.run.out, kOpened + reports_of(rows) + kShutDown);

  // The distinct values seen are collected to prove that the run really went through all five IAQ
  // levels and both odor states; without that, the comparison above could pass on a dull stretch
  // of data.
  std::set<int> iaq_levels;
  std::set<int> odor_states;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A row has nine fields, 0 to 8: time, sample, rmox, r_cda, tvoc, iaq, eco2, odor, warmup. The
    // tests below index them by these positions.
    ASSERT_EQ(rows[i].fields.size(), 9u) << rows[i].line;
    EXPECT_EQ(rows[i].number, i + 1) << rows[i].line;
    // The start-up: the odor mean's first 15 samples (longer than eCO2's four calls).
    EXPECT_EQ(rows[i].warmup, i < 15 ? 1 : 0) << rows[i].line;
    iaq_levels.insert(rows[i].iaq);
    odor_states.insert(rows[i].odor);
  }
  EXPECT_EQ(iaq_levels.size(), 5u);
  EXPECT_EQ(odor_states.size(), 2u);

  const std::vector<std::string> lines = split_lines(log);
  // rfind with position 0 can match only at the very start, so this means "begins with". The
  // expected text stops at the first parameter's name; the parameter values are checked in
  // TheParametersGivenAreListedAndUsed.
  EXPECT_EQ(log.rfind(kMetadataStart + "# start: 2026-01-01T00:00:00.000Z\n"
                                       "# bridge: \"Dual RS232-HS A\" location 529 channel A\n"
                                       "# product: 0x2310\n"
                                       "# coefficients: 0x12 0x32 0x02 0x58 0x9c 0x7b\n"
                                       "# parameters: tvoc.scale=",
                      0),
            0u)
      << log;
  // Nine lines come before the data: the six matched above, the sample period, the state and the
  // column header. With 120 rows and the stop line that makes 130.
  ASSERT_EQ(lines.size(), 9 + 120 + 1u);
  EXPECT_EQ(lines[6], "# sample_period_s: 3");
  EXPECT_EQ(lines[7], "# state: none");
  EXPECT_EQ(lines[8], kHeader);
  EXPECT_EQ(lines.back(), "# stop: count exit_status=0");
}

TEST(Logs, TheLogReplaysToItsOwnColumns) {
  const std::string csv = fresh_path("replayed.csv");
  const auto r = run_sim({"--count", "300", "--csv", csv});
  ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
  // The replay prints only the six signal columns: time, sample number and warmup are not in its
  // output.
  std::string want = "rmox,r_cda,tvoc,iaq,eco2,odor\n";
  for (const csv_row& row : sim_run::csv_rows(read_file(csv))) {
    ASSERT_EQ(row.fields.size(), 9u) << row.line;
    // Fields 2 to 7 are rmox to odor, and the one at 7 ends the line. The text is copied as
    // logged, never parsed, so the replay has to produce the same digits and not just close
    // values.
    for (std::size_t f = 2; f < 8; ++f) want += row.fields[f] + (f == 7 ? "\n" : ",");
  }
  child_options opts;
  opts.args = {csv};
  const program_run replay = run_program(KESTO_REPLAY, opts);
  EXPECT_EQ(replay.exit_code, 0) << replay.err;
  EXPECT_EQ(replay.err, "");
  EXPECT_EQ(replay.out, want);
}

// The parameters given are the ones the metadata lists and the ones the run used: the
// log replayed with them gives its own columns back.
TEST(Logs, TheParametersGivenAreListedAndUsed) {
  const std::string csv = fresh_path("tuned.csv");
  const std::string jsonl = fresh_path("tuned.jsonl");
  const std::string params = temp_path("tuned.params");
  // Both values differ from the defaults. The threshold is overridden on the command line below,
  // while eco2.max stays as the file sets it, so one run shows both outcomes.
  write_file(params, "odor.threshold=1.5\neco2.max=900\n");
  // A --param after the file overrides it; of two for one name the later counts.
  const auto r =
      run_sim({"--count", "300", "--params", params, "--param", "odor.threshold=1.01", "--param",
               "eco2.min=380", "--param", "eco2.min=400", "--csv", csv, "--jsonl", jsonl});
  ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
  // The threshold is the 1.01 of the command line, not the file's 1.5; eco2.min is the later 400,
  // not 380; eco2.max is the file's 900. 1.01 shows as 1.00999999 because it is held as a float
  // and written with nine significant digits, enough to read the same float back.
  EXPECT_EQ(sim_run::lines_starting(read_file(csv), "# parameters: "),
            std::vector<std::string>{
                "# parameters: tvoc.scale=680034 tvoc.alpha=0.699999988 eco2.min=400 "
                "eco2.max=900 eco2.tvoc_gain=800 eco2.rise_limit=0.300000012 "
                "eco2.fall_limit=-0.0500000007 odor.alpha=0.800000012 odor.stop_delay=24 "
                "odor.threshold=1.00999999 odor.tau=720 odor.warmup_samples=15"});
  const json start = json_lines(jsonl).front();
  EXPECT_EQ(start["parameters"]["eco2"]["max"], 900);
  // The expected value is the decimal text of the log, read as a double. Comparing with 1.01 would
  // fail, since the logged digits are those of the nearest float.
  EXPECT_EQ(start["parameters"]["odor"]["threshold"].get<double>(), 1.00999999);

  std::string want = "rmox,r_cda,tvoc,iaq,eco2,odor\n";
  for (const csv_row& row : sim_run::csv_rows(read_file(csv)))
    for (std::size_t f = 2; f < 8; ++f) want += row.fields[f] + (f == 7 ? "\n" : ",");
  // The replay takes the parameters the log lists; a --param overrides one of them.
  child_options opts;
  // No parameters are passed here, so the replay can match only if it reads them from the log's
  // metadata.
  opts.args = {csv};
  const program_run replay = run_program(KESTO_REPLAY, opts);
  EXPECT_EQ(replay.exit_code, 0) << replay.err;
  EXPECT_EQ(replay.out, want);
  // A check on the check: with another threshold the output must change. If it did not, the match
  // above would say nothing about whether the listed threshold is used.
  opts.args = {"--param", "odor.threshold=1.3", csv};
  EXPECT_NE(run_program(KESTO_REPLAY, opts).out, want) << "the override changes nothing";
}

// ---- time stamps ----------------------------------------------------------------------

TEST(Logs, TimeStampsAreThreeSecondsApartFromTheFixedStart) {
  const std::string a = fresh_path("time-a.csv");
  const std::string b = fresh_path("time-b.csv");
  const std::string late = fresh_path("time-late.csv");
  ASSERT_EQ(run_sim({"--count", "50", "--csv", a}).run.exit_code, 0);
  ASSERT_EQ(run_sim({"--count", "50", "--csv", b}).run.exit_code, 0);
  // Across the turn of a year: the date fields roll over in the text.
  ASSERT_EQ(run_sim({"--count", "50", "--csv", late}, {}, "2026-12-31T23:59:50Z").run.exit_code, 0);

  // Two whole files are equal only if nothing from the real clock or from one particular process
  // gets into the log.
  EXPECT_EQ(read_file(a), read_file(b));  // the same start, the same log

  const std::vector<csv_row> rows = sim_run::csv_rows(read_file(a));
  const std::vector<csv_row> later = sim_run::csv_rows(read_file(late));
  ASSERT_EQ(rows.size(), 50u);
  ASSERT_EQ(later.size(), 50u);
  const int64_t start = sim_run::utc_ms("2026-01-01T00:00:00.000Z");
  // From the first start to the second is 365 days less 10 s, or 31,535,990,000 ms, which does not
  // fit in 32 bits; hence int64_t.
  const int64_t shift = sim_run::utc_ms("2026-12-31T23:59:50.000Z") - start;
  // Opening the device takes some simulated time, so the first row comes after the start. Only a
  // window of 10 s is required, not an exact moment.
  EXPECT_GT(rows[0].time_ms, start);
  EXPECT_LT(rows[0].time_ms, start + 10000) << rows[0].line;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_GE(rows[i].time_ms, 0) << rows[i].line;
    if (i > 0) {
      EXPECT_EQ(rows[i].time_ms - rows[i - 1].time_ms, 3000) << rows[i].line;
    }
    // The second run must be the first one moved by the shift, row by row. The check after it
    // compares the text from character 24 on, because a stamp such as 2026-01-01T00:00:00.000Z is
    // 24 characters long.
    EXPECT_EQ(later[i].time_ms, rows[i].time_ms + shift) << later[i].line;
    // Only the time differs.
    EXPECT_EQ(later[i].line.substr(24), rows[i].line.substr(24));
  }
  // The run starts 10 s before midnight and its 50 rows span 147 s, so the last one has to lie in
  // the new year.
  EXPECT_EQ(later.back().fields[0].substr(0, 11), "2027-01-01T");
  // The start was given without a fraction; the metadata writes it with milliseconds, in the same
  // form as the row stamps.
  EXPECT_NE(read_file(late).find("\n# start: 2026-12-31T23:59:50.000Z\n"), std::string::npos);
}

// ---- JSON Lines -----------------------------------------------------------------------

TEST(Logs, JsonLinesHoldTheCsvValuesBitForBit) {
  const std::string csv = fresh_path("both.csv");
  const std::string jsonl = fresh_path("both.jsonl");
  const auto r = run_sim({"--count", "120", "--csv", csv, "--jsonl", jsonl});
  ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
  const std::vector<csv_row> rows = sim_run::csv_rows(read_file(csv));
  // The file is read twice on purpose: parsed, to check the types and values, and as raw lines, to
  // check key order and digits, which parsing would hide.
  const std::vector<json> records = json_lines(jsonl);
  const std::vector<std::string> lines = split_lines(read_file(jsonl));
  ASSERT_EQ(rows.size(), 120u);
  // One start record, one record for each sample and one stop record, so sample i is at index i +
  // 1 in both records and lines.
  ASSERT_EQ(records.size(), rows.size() + 2);
  // The lines as they stand: the keys in their order, the numbers as the CSV writes them.
  EXPECT_EQ(
      lines.front(),
      "{\"type\":\"start\",\"program\":\"kesto-eval-sim\",\"version\":\"" KESTO_VERSION
      "\",\"start\":\"2026-01-01T00:00:00.000Z\",\"bridge\":{\"name\":\"Dual RS232-HS "
      "A\",\"location\":529,\"channel\":\"A\"},\"product\":\"0x2310\",\"coefficients\":[18,50,"
      "2,88,156,123],\"parameters\":{\"tvoc\":{\"scale\":680034,\"alpha\":0.699999988},"
      "\"eco2\":{\"min\":400,\"max\":5000,\"tvoc_gain\":800,\"rise_limit\":0.300000012,"
      "\"fall_limit\":-0.0500000007},\"odor\":{\"alpha\":0.800000012,\"stop_delay\":24,"
      "\"threshold\":1.29999995,\"tau\":720,\"warmup_samples\":15}},\"sample_period_s\":3,"
      "\"state\":null}");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::vector<std::string>& f = rows[i].fields;
    // The expected line is put together from the CSV fields as text, so both logs must write each
    // number with the same digits. Only warmup changes form, from 1 or 0 to true or false.
    EXPECT_EQ(lines[i + 1], "{\"type\":\"sample\",\"time\":\"" + f[0] + "\",\"sample\":" + f[1] +
                                ",\"rmox\":" + f[2] + ",\"r_cda\":" + f[3] + ",\"tvoc\":" + f[4] +
                                ",\"iaq\":" + f[5] + ",\"eco2\":" + f[6] + ",\"odor\":" + f[7] +
                                ",\"warmup\":" + (f[8] == "1" ? "true" : "false") + "}");
  }
  EXPECT_EQ(lines.back(), "{\"type\":\"stop\",\"reason\":\"count\",\"exit_status\":0}");

  const json& start = records.front();
  EXPECT_EQ(start["type"], "start");
  EXPECT_EQ(start["program"], "kesto-eval-sim");
  EXPECT_EQ(start["version"], KESTO_VERSION);
  EXPECT_EQ(start["start"], "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(start["bridge"],
            json::parse(R"({"name":"Dual RS232-HS A","location":529,"channel":"A"})"));
  EXPECT_EQ(start["product"], "0x2310");
  // The same six bytes that the CSV metadata lists in hexadecimal: 0x12 is 18, 0x9c is 156, 0x7b
  // is 123.
  EXPECT_EQ(start["coefficients"], json::parse("[18,50,2,88,156,123]"));
  EXPECT_EQ(start["sample_period_s"], 3);
  EXPECT_EQ(start["parameters"]["odor"]["warmup_samples"], 15);
  EXPECT_TRUE(start["state"].is_null());

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json& j = records[i + 1];
    const csv_row& row = rows[i];
    SCOPED_TRACE(row.line);
    EXPECT_EQ(j["type"], "sample");
    EXPECT_EQ(j["time"], row.fields[0]);
    // is_number_integer rejects a value written as 1.0, which a plain comparison of numbers would
    // let through.
    ASSERT_TRUE(j["sample"].is_number_integer());
    EXPECT_EQ(j["sample"].get<uint64_t>(), row.number);
    for (const auto& [key, value] : {std::pair{"rmox", row.rmox}, std::pair{"r_cda", row.r_cda},
                                     std::pair{"tvoc", row.tvoc}, std::pair{"eco2", row.eco2}}) {
      ASSERT_TRUE(j[key].is_number()) << key;
      EXPECT_EQ(bits(static_cast<float>(j[key].get<double>())), bits(value)) << key;
    }
    ASSERT_TRUE(j["iaq"].is_number_integer());
    EXPECT_EQ(j["iaq"].get<int>(), row.iaq);
    ASSERT_TRUE(j["odor"].is_number_integer());
    EXPECT_EQ(j["odor"].get<int>(), row.odor);
    ASSERT_TRUE(j["warmup"].is_boolean());
    EXPECT_EQ(j["warmup"].get<bool>(), row.warmup == 1);
  }
  EXPECT_EQ(records.back(), json::parse(R"({"type":"stop","reason":"count","exit_status":0})"));
}

// ---- refusals -------------------------------------------------------------------------

TEST(Logs, AnExistingLogIsRefusedAndLeftAsItWas) {
  for (const char* option : {"--csv", "--jsonl"}) {
    // The empty file is a case of its own: without --append it is the existence of the file that
    // counts, not whether it holds anything.
    for (const std::string contents : {"time,sample\nkeep me\n", ""}) {
      SCOPED_TRACE(std::string(option) + " over \"" + contents + "\"");
      const std::string path = fresh_path("existing.log");
      write_file(path, contents);
      const auto r = run_sim({option, path, "--count", "1"});
      EXPECT_EQ(r.run.exit_code, 73);
      EXPECT_EQ(r.run.err, "kesto-eval-sim: " + path + ": exists; use --append to add to it\n");
      EXPECT_EQ(r.run.out, "");
      // An empty trace shows that the refusal came before any bridge call, so a wrong path never
      // leaves the device half opened.
      EXPECT_EQ(r.trace, "");
      EXPECT_EQ(read_file(path), contents);
    }
  }
}

TEST(Logs, AnUnwritablePathIsRefusedBeforeTheBridge) {
  const std::string file = temp_path("plain-file");
  write_file(file, "x\n");
  const std::string dir = temp_path("a-dir");
  // The directory may remain from an earlier run, in which case mkdir fails and the result is
  // ignored; the test only needs a directory to be there.
  mkdir(dir.c_str(), 0755);
  // Three different ways for open to fail: a parent that does not exist, a path that is itself a
  // directory, and a plain file used as a directory. Nothing may ever create no-such-dir, or the
  // first case would succeed.
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {temp_path("no-such-dir") + "/log", "No such file or directory"},
      {dir, "Is a directory"},
      {file + "/log", "Not a directory"},
  };
  for (const char* option : {"--csv", "--jsonl"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(option) + " " + c.path);
      const auto r = run_sim({option, c.path, "--count", "1"});
      EXPECT_EQ(r.run.exit_code, 73);
      EXPECT_EQ(r.run.err, "kesto-eval-sim: " + c.path + ": " + c.reason + "\n");
      EXPECT_EQ(r.run.out, "");
      EXPECT_EQ(r.trace, "");
    }
  }
  EXPECT_EQ(read_file(file), "x\n");
}

// ---- --append -------------------------------------------------------------------------

TEST(Logs, AppendAddsARunWithItsMetadataAndNoSecondHeader) {
  const std::string csv = fresh_path("appended.csv");
  const std::string jsonl = fresh_path("appended.jsonl");
  ASSERT_EQ(run_sim({"--count", "2", "--csv", csv, "--jsonl", jsonl}).run.exit_code, 0);
  const std::string first_csv = read_file(csv);
  const std::string first_jsonl = read_file(jsonl);

  // A start one day later makes the second run's stamps differ from the first's, so rows from the
  // two runs cannot be mistaken for one another.
  const std::string later = "2026-01-02T00:00:00Z";
  const auto second =
      run_sim({"--append", "--count", "3", "--csv", csv, "--jsonl", jsonl}, {}, later);
  ASSERT_EQ(second.run.exit_code, 0) << second.run.err;
  // The same run on its own, into new files.
  const std::string alone_csv = fresh_path("alone.csv");
  const std::string alone_jsonl = fresh_path("alone.jsonl");
  ASSERT_EQ(run_sim({"--count", "3", "--csv", alone_csv, "--jsonl", alone_jsonl}, {}, later)
                .run.exit_code,
            0);
  std::string alone = read_file(alone_csv);
  const std::size_t header = alone.find(kHeader + "\n");
  ASSERT_NE(header, std::string::npos);
  // The extra 1 removes the header's newline too; otherwise a blank line would be left between the
  // metadata and the rows.
  alone.erase(header, kHeader.size() + 1);

  // The earlier bytes stay untouched, and the added part is what the run writes on its own, less
  // the header. It has its own metadata and stop line, and its sample numbers start at 1 again.
  EXPECT_EQ(read_file(csv), first_csv + alone);
  EXPECT_EQ(count_of(read_file(csv), kHeader), 1u);
  // JSON Lines has no header line, so here the added part is the other file unchanged.
  EXPECT_EQ(read_file(jsonl), first_jsonl + read_file(alone_jsonl));

  // An empty file gets the header; a missing one is made as without --append.
  const std::string empty = fresh_path("empty.csv");
  // The file exists but has no bytes. Unlike the plain --csv case, --append accepts it, and the
  // result must be the same as a new log, header included.
  write_file(empty, "");
  ASSERT_EQ(run_sim({"--append", "--count", "3", "--csv", empty}, {}, later).run.exit_code, 0);
  EXPECT_EQ(read_file(empty), read_file(alone_csv));
  const std::string missing = fresh_path("missing.csv");
  ASSERT_EQ(run_sim({"--append", "--count", "3", "--csv", missing}, {}, later).run.exit_code, 0);
  EXPECT_EQ(read_file(missing), read_file(alone_csv));
}

// ---- writes that fail -----------------------------------------------------------------

TEST(Logs, AFullDiskEndsTheRunInOrderWithStatus74) {
  const std::string jsonl = fresh_path("beside-full.jsonl");
  // No --count: only the failed log can end this run before the keys do.
  const auto r = run_sim({"--csv", "/dev/full", "--jsonl", jsonl}, {{"KESTO_SIM_KEYS", "50"}});
  EXPECT_EQ(r.run.exit_code, 74);
  EXPECT_EQ(r.run.err, "kesto-eval-sim: /dev/full: No space left on device\n");
  // Without this check a shorter output would make the subtraction below wrap round, and substr
  // would throw instead of reporting a plain failure.
  ASSERT_GE(r.run.out.size(), kShutDown.size());
  EXPECT_EQ(r.run.out.substr(r.run.out.size() - kShutDown.size()), kShutDown);
  // The device accepts the open and refuses the writes, so the failure shows no later than the
  // first row; at most one report may follow it.
  EXPECT_LE(count_of(r.run.out, "Measurement:"), 1u) << r.run.out;
  // Takes the last line of the trace: the search starts at size - 2 to step over the final
  // newline, finds the one before it, and the line begins one further on. The bridge must still be
  // closed, as the very last call.
  EXPECT_EQ(r.trace.substr(r.trace.rfind('\n', r.trace.size() - 2) + 1), "I2C_Close -> 0\n");
  // The other log keeps every report and says why the run ended.
  const std::vector<json> records = json_lines(jsonl);
  ASSERT_GE(records.size(), 2u);
  // Taking off the start and stop records leaves the samples, which must match the reports printed
  // one for one.
  EXPECT_EQ(records.size() - 2, count_of(r.run.out, "Measurement:"));
  EXPECT_EQ(records.back(), json::parse(R"({"type":"stop","reason":"write","exit_status":74})"));
}

TEST(Logs, AReaderThatGoesAwayEndsTheRunInOrderWithTheRowsItReadWhole) {
  const std::string fifo = fresh_path("log.fifo");
  // mkfifo fails if the name is taken, which is why the path is cleared first.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string jsonl = fresh_path("beside-fifo.jsonl");
  // Opened first without waiting for the writer, so the program's open does not block;
  // not inherited, or the program would hold a reader of its own.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The program is started as a child that can be watched, since the test has to read the pipe and
  // close it while the run is still going on.
  child_options opts;
  opts.args = {"--csv", fifo, "--jsonl", jsonl};
  opts.env = {{"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_START", sim_run::kStart}};
  child_process sim(sim_run::kProgram, opts);
  ASSERT_TRUE(sim.wait_for_output_times("Measurement:", 20)) << sim.error_output();
  std::string got;
  char buf[512];
  // The reader does not block. A negative count is taken as nothing to read yet, so the loop waits
  // 1 ms and tries again; zero means the writer has closed. Reading stops once 3000 bytes are in,
  // usually in the middle of a row.
  while (got.size() < 3000) {
    const ssize_t n = read(reader, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    if (n == 0) break;
    if (n < 0) usleep(1000);
  }
  // This was the only reader, so the program's next write to the pipe fails with "Broken pipe".
  close(reader);
  const child_end end = sim.wait_end();
  // The program must exit by itself. Were SIGPIPE left at its default action, it would be killed
  // at that write, without shutting down or writing the other log's stop record.
  ASSERT_TRUE(end.exited) << describe(end);
  EXPECT_EQ(end.code, 74);
  EXPECT_EQ(sim.error_output(), "kesto-eval-sim: " + fifo + ": Broken pipe\n");
  const std::string& out = sim.output();
  ASSERT_GE(out.size(), kShutDown.size());
  EXPECT_EQ(out.substr(out.size() - kShutDown.size()), kShutDown);

  // What the reader got is the start of the log the JSON Lines log mirrors.
  const std::vector<json> records = json_lines(jsonl);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.back(), json::parse(R"({"type":"stop","reason":"write","exit_status":74})"));
  EXPECT_EQ(records.size() - 2, count_of(out, "Measurement:"));
  // Drops the row that was cut off by keeping the text up to the last newline. With no newline at
  // all, npos + 1 is 0 and the result is empty, which the size check below catches.
  const std::vector<csv_row> rows = sim_run::csv_rows(got.substr(0, got.rfind('\n') + 1));
  ASSERT_GE(rows.size(), 10u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].fields.size(), 9u) << rows[i].line;
    EXPECT_EQ(records[i + 1]["time"], rows[i].fields[0]);
    EXPECT_EQ(bits(static_cast<float>(records[i + 1]["rmox"].get<double>())), bits(rows[i].rmox));
  }
}

// ---- standard output ------------------------------------------------------------------

TEST(Logs, ALogOnStandardOutputHasItToItself) {
  const std::string csv = fresh_path("as-file.csv");
  const std::string jsonl = fresh_path("as-file.jsonl");
  // The reference run: both logs go to files and the reports to standard output. The runs below
  // must produce the same bytes, only in other places.
  const auto files = run_sim({"--count", "30", "--csv", csv, "--jsonl", jsonl});
  ASSERT_EQ(files.run.exit_code, 0);

  const std::string other_jsonl = fresh_path("other.jsonl");
  const auto csv_out = run_sim({"--count", "30", "--csv", "-", "--jsonl", other_jsonl});
  EXPECT_EQ(csv_out.run.exit_code, 0);
  EXPECT_EQ(csv_out.run.out, read_file(csv));
  EXPECT_EQ(csv_out.run.err, files.run.out);  // reports, debug lines, banner, "Bye!"
  EXPECT_EQ(read_file(other_jsonl), read_file(jsonl));

  // This run writes no CSV at all and its JSON Lines must still match, so neither log may depend
  // on the other being there.
  const auto jsonl_out = run_sim({"--count", "30", "--jsonl", "-"});
  EXPECT_EQ(jsonl_out.run.exit_code, 0);
  EXPECT_EQ(jsonl_out.run.out, read_file(jsonl));
  EXPECT_EQ(jsonl_out.run.err, files.run.out);
}

// Standard output's reader going away is one rule, whatever standard output carried (the
// report, or a log with --csv - / --jsonl -): the run ends in order with the stop
// "output closed" and status 0, as `kesto-eval-sim | head -3` always did.
TEST(Logs, StandardOutputsReaderGoingAwayEndsTheRunAlikeForReportAndLog) {
  const std::string side = fresh_path("side.log");
  const struct {
    const char* on_stdout;  // the options that put a log there, or none: the report
    const char* side_log;   // a second log the run keeps, to show how it ended
    const char* stop;       // that log's last line
  } rows[] = {
      {"", "--jsonl", R"({"type":"stop","reason":"output closed","exit_status":0})"},
      {"--csv -", "--jsonl", R"({"type":"stop","reason":"output closed","exit_status":0})"},
      {"--jsonl -", "--csv", "# stop: output closed exit_status=0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.on_stdout);
    // The rows share one path, and the program would refuse the log left by the row before.
    std::remove(side.c_str());
    child_options opts;
    // After -c, bash takes the next arguments as $0 and $1: the program and the side log. The
    // options are spliced in unquoted so that "--csv -" becomes two words. head leaves after two
    // lines, and PIPESTATUS[0] passes on the program's own status, which the pipeline's would hide
    // behind head's.
    opts.args = {"-c",
                 std::string("\"$0\" ") + row.on_stdout + " " + row.side_log + " \"$1\"" +
                     " 2>/dev/null | head -2 >/dev/null; exit \"${PIPESTATUS[0]}\"",
                 sim_run::kProgram, side};
    opts.env = {{"KESTO_SIM_TIME", "virtual"},
                {"KESTO_SIM_START", sim_run::kStart},
                {"KESTO_SIM_TIME_LIMIT", "100000"}};
    opts.timeout_s = 60;
    const program_run r = run_program("/bin/bash", opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> lines = split_lines(read_file(side));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), row.stop);
  }
}

// ---- ends of a run --------------------------------------------------------------------

TEST(Logs, AStopSignalMidRunEndsInOrderWithTheStopLine) {
  for (const auto& [sig, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    const std::string csv = fresh_path("signalled.csv");
    const std::string jsonl = fresh_path("signalled.jsonl");
    child_options opts;
    opts.args = {"--csv", csv, "--jsonl", jsonl};
    opts.env = {{"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_START", sim_run::kStart}};
    child_process sim(sim_run::kProgram, opts);
    // Five reports show that the sampling loop is running, so the signal arrives in the middle of
    // a run and not during start-up.
    ASSERT_TRUE(sim.wait_for_output_times("Measurement:", 5)) << sim.error_output();
    sim.signal(sig);
    const child_end end = sim.wait_end();
    // The program cleans up and still ends by the signal itself, so its parent sees a death by
    // signal and not an exit code. The logs give the status a shell would show, 128 plus the
    // number: 143 for SIGTERM, 130 for SIGINT, 129 for SIGHUP.
    EXPECT_EQ(end.signal, sig) << describe(end);
    EXPECT_EQ(sim.error_output(), "");

    const std::string log = read_file(csv);
    const std::vector<csv_row> rows = sim_run::csv_rows(log);
    ASSERT_FALSE(rows.empty());
    const std::string status = std::to_string(128 + sig);
    EXPECT_EQ(split_lines(log).back(), std::string("# stop: ") + name + " exit_status=" + status);
    // The signal may arrive at any point of the loop, so the number of rows is not fixed; what
    // must hold is that the rows logged and the reports printed are the same ones.
    EXPECT_EQ(sim.output(), kOpened + reports_of(rows) + kShutDown);
    const std::vector<json> records = json_lines(jsonl);
    ASSERT_EQ(records.size(), rows.size() + 2);
    EXPECT_EQ(records.back(),
              (json{{"type", "stop"}, {"reason", name}, {"exit_status", 128 + sig}}));
  }
}

TEST(Logs, ADriverErrorInTheLoopIsTheStopReason) {
  const std::string csv = fresh_path("fault.csv");
  const std::string jsonl = fresh_path("fault.jsonl");
  // The key setting is a backstop: if the fault did not stop the run, a key press would, and the
  // test would fail instead of hanging.
  const auto r = run_sim({"--csv", csv, "--jsonl", jsonl},
                         {{"KESTO_SIM_FAULT_AT", "3"}, {"KESTO_SIM_KEYS", "10"}});
  EXPECT_EQ(r.run.exit_code, 6);
  const std::string log = read_file(csv);
  const std::vector<csv_row> rows = sim_run::csv_rows(log);
  ASSERT_EQ(rows.size(), 3u);
  // The error line comes after the last report and before the normal shut-down text: a driver
  // error also goes through the orderly ending.
  EXPECT_EQ(r.run.out, kOpened + reports_of(rows) + "Error 6, exiting program!\n" + kShutDown);
  EXPECT_EQ(split_lines(log).back(), "# stop: error 6 exit_status=6");
  EXPECT_EQ(json_lines(jsonl).back(),
            json::parse(R"({"type":"stop","reason":"error 6","exit_status":6})"));
}

TEST(Logs, SigkillAtAnyMomentLeavesWholeLinesAndEveryReportPrinted) {
  // After this many reports; 0: as soon as the program runs, before the metadata may be out.
  for (const std::size_t reports : {0u, 1u, 3u, 17u, 150u}) {
    SCOPED_TRACE("killed after " + std::to_string(reports) + " reports");
    const std::string csv = fresh_path("killed.csv");
    const std::string jsonl = fresh_path("killed.jsonl");
    child_options opts;
    opts.args = {"--csv", csv, "--jsonl", jsonl};
    opts.env = {{"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_START", sim_run::kStart}};
    child_process sim(sim_run::kProgram, opts);
    if (reports > 0) {
      ASSERT_TRUE(sim.wait_for_output_times("Measurement:", reports));
    }
    // SIGKILL cannot be caught, so nothing can be flushed or finished afterwards. Whatever the
    // files hold was written before the kill.
    sim.signal(SIGKILL);
    const child_end end = sim.wait_end();
    ASSERT_EQ(end.signal, SIGKILL) << describe(end);
    // Every report begun, and every one printed whole.
    const std::size_t printed = count_of(sim.output(), "Measurement:");
    // Counts a line further down in the report than "Measurement:". As the wait saw only the first
    // line of each report, this bound holds only if a report is written in one piece.
    const std::size_t whole = count_of(sim.output(), "  odor control state ");
    EXPECT_GE(whole, reports);

    const std::string log = read_file(csv);
    // An empty log is allowed, since the kill may come before the first write. Once there is any
    // text it must end with a newline, so no line is cut.
    if (!log.empty()) {
      EXPECT_EQ(log.back(), '\n');
    }
    const std::vector<csv_row> rows = sim_run::csv_rows(log);
    // A row is written before its report is printed. A kill between the two leaves one row more
    // than there are reports, never one fewer.
    EXPECT_GE(rows.size(), printed);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].fields.size(), 9u) << rows[i].line;
      EXPECT_EQ(rows[i].number, i + 1) << rows[i].line;
      EXPECT_GT(rows[i].time_ms, 0) << rows[i].line;
    }
    if (whole > 0) {
      // Rows whose report was never printed are left out here, and the comparison below asks only
      // for a matching beginning, as the output may go on past the last whole report.
      const std::vector<csv_row> shown(rows.begin(), rows.begin() + static_cast<long>(whole));
      EXPECT_EQ(sim.output().rfind(kOpened + reports_of(shown), 0), 0u) << sim.output();
    }
    if (!rows.empty()) {
      EXPECT_NE(log.find(kHeader + "\n"), std::string::npos);
    }

    const std::string text = read_file(jsonl);
    if (!text.empty()) {
      EXPECT_EQ(text.back(), '\n');
    }
    std::size_t samples = 0;
    for (const std::string& line : split_lines(text)) {
      // With the last argument false, parse returns a discarded value instead of throwing, so the
      // failure can show the broken line.
      const json j = json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << line;
      if (j["type"] == "sample") ++samples;
    }
    EXPECT_GE(samples, printed);
  }
}

// One way for a run to end: the options and environment that cause it, and the rows and stop
// reason expected. The name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct run_end {
  const char* name;
  std::vector<std::string> args;
  sim_run::env_map env;
  std::size_t rows;
  std::string reason;
};

// GoogleTest finds this by argument type, so it must stay in the same namespace as run_end.
// Without it, a failure would print the raw bytes of the struct.
void PrintTo(const run_end& c, std::ostream* os) { *os << c.name; }

class RunEnds : public testing::TestWithParam<run_end> {};

// --duration counts from the banner; the first result comes 3 s after it and the key
// check right after each, so D ends the run after ceil(D / 3 s) reports.
TEST_P(RunEnds, RowsAndTheStopReason) {
  const run_end& c = GetParam();
  const std::string csv = fresh_path("ends.csv");
  const std::string jsonl = fresh_path("ends.jsonl");
  std::vector<std::string> args = c.args;
  // The log options are added here so that the cases list only what ends the run.
  for (const std::string& a : {std::string("--csv"), csv, std::string("--jsonl"), jsonl})
    args.push_back(a);
  const auto r = run_sim(args, c.env);
  EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
  EXPECT_EQ(r.run.err, "");
  const std::string log = read_file(csv);
  const std::vector<csv_row> rows = sim_run::csv_rows(log);
  ASSERT_EQ(rows.size(), c.rows);
  EXPECT_EQ(split_lines(log).back(), "# stop: " + c.reason + " exit_status=0");
  EXPECT_EQ(r.run.out, kOpened + reports_of(rows) + kShutDown);
  const std::vector<json> records = json_lines(jsonl);
  ASSERT_EQ(records.size(), c.rows + 2);
  // The reason has the same wording in both logs, so one string in the case serves the CSV line
  // and the JSON record.
  EXPECT_EQ(records.back()["reason"], c.reason);
  EXPECT_EQ(records.back()["exit_status"], 0);
}

// A duration of 3 s gives one report, as the check after the first result already finds the time
// used up; 5 s gives two, 1h gives 3600 / 3 = 1200. With two limits the one reached first is the
// reason: five reports take 15 s, well within the hour, while 30 s allows only 10 of the 100.
INSTANTIATE_TEST_SUITE_P(
    Logs, RunEnds,
    testing::Values(
        run_end{"CountOne", {"--count", "1"}, {}, 1, "count"},
        run_end{"CountSeven", {"--count", "7"}, {}, 7, "count"},
        run_end{"DurationOneSamplePeriod", {"--duration", "3s"}, {}, 1, "duration"},
        run_end{"DurationInPlainSeconds", {"--duration", "5"}, {}, 2, "duration"},
        run_end{"DurationSeconds", {"--duration", "30s"}, {}, 10, "duration"},
        run_end{"DurationMinute", {"--duration", "1m"}, {}, 20, "duration"},
        run_end{"DurationHour", {"--duration", "1h"}, {}, 1200, "duration"},
        run_end{"CountBeforeDuration", {"--count", "5", "--duration", "1h"}, {}, 5, "count"},
        run_end{"DurationBeforeCount", {"--count", "100", "--duration", "30s"}, {}, 10, "duration"},
        run_end{"KeyBeforeCount", {"--count", "100"}, {{"KESTO_SIM_KEYS", "4"}}, 4, "key"}),
    [](const testing::TestParamInfo<run_end>& p) { return std::string(p.param.name); });

}  // namespace

// Reading logs for a picture: what every kind of log yields, and the line and reason of
// every kind of bad input.

#include "plot_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const std::string kMeta =
    "# program: kesto-eval-sim 0.1.0\n"
    "# start: 2026-01-01T00:00:00.000Z\n"
    "# bridge: \"Dual RS232-HS A\" location 529 channel A\n"
    "# product: 0x2310\n"
    "# coefficients: 0x12 0x34 0x56 0x78 0x9a 0xbc\n"
    "# parameters: tvoc.scale=680034 tvoc.alpha=0.7 eco2.min=450 eco2.max=4800 "
    "eco2.tvoc_gain=800\n"
    "# sample_period_s: 3\n"
    "# state: fresh\n";
const std::string kHeader = "time,sample,rmox,r_cda,tvoc,iaq,eco2,odor,warmup\n";

// Runs the parser over text held in memory. The const_cast is sound because the stream is opened
// for reading only.
std::optional<plot_log_error> read(const std::string& text, plot_log* log) {
  std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  // fmemopen need not accept a length of zero, so /dev/null stands for the empty file.
  if (text.empty()) f = std::fopen("/dev/null", "r");
  EXPECT_NE(f, nullptr);
  auto err = read_plot_log(f, log);
  // The stream stays the caller's: read_plot_log leaves it open, on success and on error alike.
  std::fclose(f);
  return err;
}

TEST(PlotLog, ReadsTheProgramsLogWithItsMetadata) {
  plot_log log;
  // The second row ends in CR LF on purpose: the carriage return must not become part of the last
  // field, or warmup would read "0\r" and be refused.
  const auto err = read(kMeta + kHeader +
                            "2026-01-01T00:00:03.250Z,1,150000,150000,0,1,400,0,1\n"
                            "2026-01-01T00:00:06.250Z,2,120000,149999.5,1.25,3,1000.5,1,0\r\n"
                            "# stop: key exit_status=0\n",
                        &log);
  ASSERT_FALSE(err) << err->line << ": " << err->reason;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log.has_time && log.has_r_cda && log.has_tvoc && log.has_iaq && log.has_eco2 &&
              log.has_odor && log.has_warmup);
  // Midnight on that day is 1767225600000 ms since the epoch; 3.250 s more gives 1767225603250.
  EXPECT_EQ(log.time_ms[0], 1767225603250);
  EXPECT_EQ(log.time_ms[1], 1767225606250);
  EXPECT_EQ(log.rmox[1], 120000.0f);
  // Exact comparison works here because 149999.5, 1.25 and 1000.5 are all representable in a
  // float.
  EXPECT_EQ(log.r_cda[1], 149999.5f);
  EXPECT_EQ(log.tvoc[1], 1.25f);
  EXPECT_EQ(log.iaq[1], 3);
  EXPECT_EQ(log.eco2[1], 1000.5f);
  EXPECT_EQ(log.odor[1], 1);
  EXPECT_EQ(log.warmup[0], 1);
  EXPECT_EQ(log.warmup[1], 0);
  ASSERT_EQ(log.runs.size(), 1u);
  const plot_run& r = log.runs[0];
  EXPECT_EQ(r.program, "kesto-eval-sim 0.1.0");
  EXPECT_EQ(r.start, "2026-01-01T00:00:00.000Z");
  // The value keeps its quotes and inner spaces; only the key and its separator are taken off.
  EXPECT_EQ(r.bridge, "\"Dual RS232-HS A\" location 529 channel A");
  EXPECT_EQ(r.product, "0x2310");
  EXPECT_EQ(r.coefficients, "0x12 0x34 0x56 0x78 0x9a 0xbc");
  EXPECT_EQ(r.stop, "key exit_status=0");
  EXPECT_EQ(r.samples, 2u);
  EXPECT_EQ(log.eco2_min, 450.0f);
  EXPECT_EQ(log.eco2_max, 4800.0f);
  // The first run gets no entry here; only a run that begins after earlier rows does.
  EXPECT_TRUE(log.run_starts.empty());
}

TEST(PlotLog, ReadsReplayCsvWithoutTimesOrMetadata) {
  plot_log log;
  // nan and inf are accepted as values, so a row holding them is kept rather than reported as bad
  // input.
  const auto err = read(
      "rmox,r_cda,tvoc,iaq,eco2,odor\n150000,150000,0,1,400,0\n90000,149999,nan,2,inf,1\n", &log);
  ASSERT_FALSE(err) << err->line << ": " << err->reason;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log.has_time);
  EXPECT_FALSE(log.has_warmup);
  EXPECT_TRUE(std::isnan(log.tvoc[1]));
  EXPECT_TRUE(std::isinf(log.eco2[1]));
  // Rows without any metadata still belong to one run, whose text fields stay empty.
  ASSERT_EQ(log.runs.size(), 1u);
  EXPECT_EQ(log.runs[0].program, "");
  EXPECT_EQ(log.runs[0].samples, 2u);
  // Without a parameters line the limit stays unset, which differs from a limit of 0.
  EXPECT_FALSE(log.eco2_min);
}

TEST(PlotLog, AnAppendedRunStartsARunOfItsOwnAndBreaksTheCurves) {
  plot_log log;
  const std::string second = "# program: kesto-eval-sim 0.1.0\n# start: 2026-01-02T08:00:00.000Z\n";
  const auto err = read(kMeta + kHeader +
                            "2026-01-01T00:00:03.250Z,1,150000,150000,0,1,400,0,1\n"
                            "# stop: SIGTERM exit_status=143\n" +
                            second +
                            "2026-01-02T08:00:03.250Z,1,140000,150000,0.2,1,400,0,1\n"
                            "2026-01-02T08:00:06.250Z,2,140000,150000,0.2,1,400,0,1\n" +
                            // Two logs joined with cat: the second header is no row.
                            kHeader + "2026-01-02T08:00:09.250Z,3,140000,150000,0.2,1,400,0,0\n",
                        &log);
  ASSERT_FALSE(err) << err->line << ": " << err->reason;
  ASSERT_EQ(log.size(), 4u);
  ASSERT_EQ(log.runs.size(), 2u);
  EXPECT_EQ(log.runs[0].stop, "SIGTERM exit_status=143");
  EXPECT_EQ(log.runs[0].samples, 1u);
  EXPECT_EQ(log.runs[1].start, "2026-01-02T08:00:00.000Z");
  // The second run has no stop line, so its reason is empty and the first run's doesn't carry
  // over.
  EXPECT_EQ(log.runs[1].stop, "");
  // All three rows count here: a repeated header without new metadata lines doesn't begin another
  // run.
  EXPECT_EQ(log.runs[1].samples, 3u);
  // Holds row indices, not line numbers: the first run has one row, at index 0, so the second
  // begins at index 1.
  EXPECT_EQ(log.run_starts, std::vector<std::size_t>{1});
}

TEST(PlotLog, JsonLinesGiveWhatTheCsvGivesAndATornTailIsAWarning) {
  plot_log csv;
  plot_log jsonl;
  const auto c = read(kMeta + kHeader +
                          "2026-01-01T00:00:03.250Z,1,150000,150000,0,1,400,0,1\n"
                          "# stop: key exit_status=0\n",
                      &csv);
  const auto j =
      read(R"({"type":"start","program":"kesto-eval-sim","version":"0.1.0",)"
           R"("start":"2026-01-01T00:00:00.000Z","product":"0x2310","sample_period_s":3,)"
           R"("parameters":{"eco2":{"min":450,"max":4800}}})"
           "\n"
           R"({"type":"sample","time":"2026-01-01T00:00:03.250Z","sample":1,"rmox":150000,)"
           R"("r_cda":150000,"tvoc":0,"iaq":1,"eco2":400,"odor":0,"warmup":true})"
           "\n"
           R"({"type":"stop","reason":"key","exit_status":0})"
           "\n"
           R"({"type":"sample","time":"2026-01-01T00:00:06.250Z","sam)",
           &jsonl);
  ASSERT_FALSE(c) << c->reason;
  ASSERT_FALSE(j) << j->line << ": " << j->reason;
  // The whole vectors are compared, so this also shows that the torn line's 06.250 time was not
  // added as a second sample.
  EXPECT_EQ(jsonl.time_ms, csv.time_ms);
  EXPECT_EQ(jsonl.rmox, csv.rmox);
  EXPECT_EQ(jsonl.warmup, csv.warmup);
  EXPECT_EQ(jsonl.eco2_min, 450.0f);
  ASSERT_EQ(jsonl.runs.size(), 1u);
  EXPECT_EQ(jsonl.runs[0].program, csv.runs[0].program);
  EXPECT_EQ(jsonl.runs[0].stop, csv.runs[0].stop);
  EXPECT_TRUE(csv.warnings.empty());
  EXPECT_EQ(jsonl.warnings,
            std::vector<std::string>{"log: line 4: unterminated last line skipped"});
}

TEST(PlotLog, ColumnsInAnyOrderAndUnknownOnesIgnored) {
  plot_log log;
  // The ignored columns hold letters, which would be an error if their fields were parsed as
  // numbers. rmox is the only column a log must have.
  const auto err = read("extra,rmox,note\nx,1000,y\nz,2000,w\n", &log);
  ASSERT_FALSE(err) << err->line << ": " << err->reason;
  EXPECT_EQ(log.rmox, (std::vector<float>{1000.0f, 2000.0f}));
  EXPECT_FALSE(log.has_tvoc);
}

// One refused input. name only labels a failure message, line counts from 1, and reason must match
// in full.
struct bad_case {
  const char* name;
  std::string text;
  uint64_t line;
  std::string reason;
};

TEST(PlotLog, BadInputNamesTheLineAndWhy) {
  const std::string row = "2026-01-01T00:00:03.250Z,1,150000,150000,0,1,400,0,0\n";
  // A log that ends without a sample is reported one past its last line: 1 for the empty file, 3
  // after two comment lines, 10 after the eight metadata lines and the header. Other errors name
  // the offending line itself. The long row swaps the good row's newline for ",5", making ten
  // fields, and "15O000" has a letter O among its digits.
  const bad_case cases[] = {
      {"empty file", "", 1, "no samples in the log"},
      {"comments only", "# program: x\n\n", 3, "no samples in the log"},
      {"no rmox column", "time,tvoc\n1,2\n", 1, "no rmox column in the header"},
      {"header alone", kMeta + kHeader, 10, "no samples in the log"},
      {"column twice", "rmox,tvoc,rmox\n", 1, "column rmox appears twice in the header"},
      {"short row", kHeader + row + "2026-01-01T00:00:06.250Z,2,150000\n", 3,
       "expected 9 fields as in the header, found 3"},
      {"long row", kHeader + row + row.substr(0, row.size() - 1) + ",5\n", 3,
       "expected 9 fields as in the header, found 10"},
      {"resistance not a number",
       kHeader + "2026-01-01T00:00:03.250Z,1,15O000,150000,0,1,400,0,0\n", 2,
       "rmox: expected a resistance in ohms, found \"15O000\""},
      {"empty field", "rmox,tvoc\n1000,\n", 2,
       "tvoc: expected a concentration in mg/m^3, found \"\""},
      {"bad time", kHeader + "2026-13-01T00:00:03.250Z,1,150000,150000,0,1,400,0,0\n", 2,
       "time: expected a UTC time such as 2026-01-01T00:00:03.250Z, found "
       "\"2026-13-01T00:00:03.250Z\""},
      {"iaq out of range", kHeader + "2026-01-01T00:00:03.250Z,1,150000,150000,0,6,400,0,0\n", 2,
       "iaq: expected a level from 1 to 5, found \"6\""},
      {"odor not 0 or 1", kHeader + "2026-01-01T00:00:03.250Z,1,150000,150000,0,1,400,2,0\n", 2,
       "odor: expected 0 or 1, found \"2\""},
      {"warmup not 0 or 1", kHeader + "2026-01-01T00:00:03.250Z,1,150000,150000,0,1,400,0,yes\n", 2,
       "warmup: expected 0 or 1, found \"yes\""},
      {"negative sample", kHeader + "2026-01-01T00:00:03.250Z,-1,150000,150000,0,1,400,0,0\n", 2,
       "sample: expected a sample number, found \"-1\""},
      {"eco2 with units", "rmox,eco2\n1000,400ppm\n", 2,
       "eco2: expected a number, found \"400ppm\""},
      {"not a CSV at all", std::string("\x89PNG\r\n\x1a\n", 8), 1, "no rmox column in the header"},
  };
  for (const bad_case& c : cases) {
    plot_log log;
    const auto err = read(c.text, &log);
    // Must be an ASSERT, since the checks below dereference err; a case that is wrongly accepted
    // therefore ends the whole test.
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->line, c.line) << c.name;
    EXPECT_EQ(err->reason, c.reason) << c.name;
    // Zero marks bad content; a nonzero value is kept for a stream that failed while being read.
    EXPECT_EQ(err->read_errno, 0) << c.name;
  }
}

TEST(PlotLog, AStreamThatCannotBeReadIsAReadErrorNotBadData) {
  // On Linux a directory opens for reading, and only the first read fails, with EISDIR. The parser
  // must tell that failure from end of file, or it would report a log without samples.
  std::FILE* dir = std::fopen("/", "r");
  ASSERT_NE(dir, nullptr);
  plot_log log;
  const auto err = read_plot_log(dir, &log);
  std::fclose(dir);
  ASSERT_TRUE(err);
  EXPECT_NE(err->read_errno, 0);
  EXPECT_EQ(err->reason, std::strerror(EISDIR));
}

}  // namespace

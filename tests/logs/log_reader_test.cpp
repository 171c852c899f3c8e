// Reading logs back: what the program's own CSV and JSON Lines sinks write comes back
// field for field with the same metadata; the runs a file or several files hold; a torn
// last line; and every kind of bad input with its file, line and status.

#include "log_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "exit_status.h"
#include "log_sink.h"
#include "support/files.h"

namespace {

// Everything a reader handed out, in order.
struct read_back {
  // Copies, because run() moves on with the reader. A stop line is read after its run event, so
  // stop reasons are gathered in stops instead of being looked up here.
  std::vector<log_run> runs;        // as at each run event
  std::vector<std::size_t> run_of;  // per row: the index of its run
  std::vector<sample> rows;
  // Per row, the mask of kLog bits for the columns the input really had; a sample member whose bit
  // is clear was not read from the log.
  std::vector<unsigned> fields;
  std::vector<std::string> stops;
  std::vector<std::string> warnings;
  std::optional<log_error> error;
};

// Pulls events until end or error and copies what belongs to each one at once, since row(),
// fields() and run() describe the current event. Rows read before an error stay in the result, so
// a test can check both. Warnings are collected last, after the reader has seen the whole input.
read_back read_all(log_reader& in) {
  read_back r;
  for (;;) {
    const log_event e = in.next();
    if (e == log_event::end) break;
    if (e == log_event::error) {
      r.error = in.error();
      EXPECT_EQ(in.next(), log_event::error);  // nothing more after an error
      break;
    }
    if (e == log_event::run) r.runs.push_back(in.run());
    if (e == log_event::row) {
      r.rows.push_back(in.row());
      r.fields.push_back(in.fields());
      // runs() counts the runs begun so far, so the current one has index runs() - 1. This needs a
      // run event before the first row, which holds even for a file without metadata.
      r.run_of.push_back(in.runs() - 1);
    }
    if (e == log_event::stop) r.stops.push_back(in.run().stop);
  }
  r.warnings = in.warnings();
  return r;
}

read_back read_paths(std::vector<std::string> paths) {
  log_reader in(std::move(paths));
  return read_all(in);
}

std::string write_temp(const std::string& name, const std::string& text) {
  const std::string path = temp_path(name);
  write_file(path, text);
  return path;
}

// The float's bit pattern, for comparisons stricter than ==: 0.0 and -0.0 differ, and a NaN equals
// a NaN with the same bits. memcpy is the defined way to reinterpret the bytes.
uint32_t bits(float v) {
  uint32_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Metadata with fixed values that the tests expect back as text, so a change here must be matched
// there. The saved time is one minute before the start: for kStart it reads back as
// 2025-12-31T23:59:00.000Z. state.values stays empty, which leaves the "restored" entry out unless
// a test fills it.
run_metadata metadata(int64_t start_ms) {
  run_metadata m;
  m.program = "kesto-eval-sim";
  m.version = "0.1.0";
  m.start_ms = start_ms;
  m.bridge_name = "Dual RS232-HS A";
  m.location_id = 529;
  m.channel = "A";
  m.product_id = 0x2310;
  m.coeff = {0x12, 0x32, 0x02, 0x58, 0x9c, 0x7b};
  m.sample_period_s = 3.0f;
  m.state.file = "/var/lib/kesto/state";
  m.state.restored = true;
  m.state.saved_ms = start_ms - 60000;
  m.state.samples = 1234;
  return m;
}

// Makes n samples 3 s apart, numbered from 1. The resistances and gas values are mostly floats
// without a short decimal form, so a sink that printed too few digits would fail the bit
// comparison. The iaq level cycles through 1 to 5 and the first two samples are warm-up.
std::vector<sample> samples(int64_t first_ms, std::size_t n) {
  std::vector<sample> v;
  for (std::size_t i = 0; i < n; ++i) {
    sample s;
    s.time_ms = first_ms + static_cast<int64_t>(i) * 3000;
    s.number = i + 1;
    s.rmox = 150000.0f / static_cast<float>(i + 1) + 0.1f;
    s.r_cda = 149999.53f;
    s.tvoc = static_cast<float>(i) * 0.3333333f;
    s.iaq = static_cast<uint8_t>(1 + i % 5);
    s.eco2 = 400.0078125f + static_cast<float>(i);
    s.odor = static_cast<int32_t>(i % 2);
    s.warmup = i < 2;
    v.push_back(s);
  }
  // With three or more samples, index 1 gets a NaN tvoc and index 2 an infinite eco2; shorter
  // series stay finite.
  if (n > 2) {
    v[1].tvoc = std::numeric_limits<float>::quiet_NaN();
    v[2].eco2 = std::numeric_limits<float>::infinity();
  }
  return v;
}

// Writes one run with the program's own sink (appending to what `path` holds).
template <class Sink>
void write_run(const std::string& path, const run_metadata& m, const std::vector<sample>& rows,
               const char* stop_reason) {
  std::string error;
  std::string warning;
  // The format given to open() has to agree with the sink that will write, so it is derived from
  // the template argument and not passed separately. The ASSERTs below return from this helper
  // alone; the calling test carries on.
  const log_format format = std::is_same_v<Sink, csv_log> ? log_format::csv : log_format::jsonl;
  auto file = log_file::open(path, format, true, &error, &warning);
  ASSERT_NE(file, nullptr) << error;
  EXPECT_EQ(warning, "");
  Sink sink(std::move(file));
  ASSERT_TRUE(sink.start(m));
  for (const sample& s : rows) ASSERT_TRUE(sink.write(s));
  // A null reason writes no stop record, which is how the log of a killed run looks.
  if (stop_reason != nullptr) {
    ASSERT_TRUE(sink.stop({stop_reason, 0}));
  }
}

// Compares floats by bits, so a value must survive the trip through text exactly. JSON has no NaN
// or infinity, so with nonfinite_as_nan a non-finite value is expected back as NaN: an infinite
// eco2 comes back infinite from CSV but NaN from JSON Lines.
void expect_same_sample(const sample& got, const sample& want, bool nonfinite_as_nan) {
  SCOPED_TRACE("sample " + std::to_string(want.number));
  EXPECT_EQ(got.time_ms, want.time_ms);
  EXPECT_EQ(got.number, want.number);
  for (const auto& [g, w] : {std::pair{got.rmox, want.rmox}, std::pair{got.r_cda, want.r_cda},
                             std::pair{got.tvoc, want.tvoc}, std::pair{got.eco2, want.eco2}}) {
    if (!std::isfinite(w) && nonfinite_as_nan) {
      EXPECT_TRUE(std::isnan(g));
    } else {
      EXPECT_EQ(bits(g), bits(w));
    }
  }
  EXPECT_EQ(got.iaq, want.iaq);
  EXPECT_EQ(got.odor, want.odor);
  EXPECT_EQ(got.warmup, want.warmup);
}

constexpr unsigned kAllFields = kLogTime | kLogNumber | kLogRmox | kLogRcda | kLogTvoc | kLogIaq |
                                kLogEco2 | kLogOdor | kLogWarmup;
// Midnight, so adding 86400000 ms lands exactly on the next day's first instant.
constexpr int64_t kStart = 1767225600000;  // 2026-01-01T00:00:00Z

// ---- the program's own logs -----------------------------------------------------------

TEST(LogReader, BothLogsOfOneRunReadBackAsWrittenWithEqualMetadata) {
  const std::string csv = temp_path("both.csv");
  const std::string jsonl = temp_path("both.jsonl");
  // Six rows are enough to include the NaN at index 1 and the infinity at index 2.
  const std::vector<sample> rows = samples(kStart + 3250, 6);
  run_metadata m = metadata(kStart);
  // The restored state's variables as the state file writes them; the second is no
  // double's shortest text, so a reader that went through a double would not give it back.
  m.state.values = {{"samples", "1234"},
                    {"r_cda.r_cda_last", "149999.53125000001"},
                    {"odor.conc_mean", "3.6027626e-07"}};
  write_run<csv_log>(csv, m, rows, "key");
  write_run<jsonl_log>(jsonl, m, rows, "key");

  for (const std::string& path : {csv, jsonl}) {
    SCOPED_TRACE(path);
    const read_back r = read_paths({path});
    ASSERT_FALSE(r.error) << r.error->message();
    ASSERT_EQ(r.runs.size(), 1u);
    ASSERT_EQ(r.rows.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Infinity is expected to become NaN in the JSON Lines log alone; the CSV log has to return
      // it unchanged.
      expect_same_sample(r.rows[i], rows[i], path == jsonl);
      EXPECT_EQ(r.fields[i], kAllFields);
    }
    EXPECT_EQ(r.stops, std::vector<std::string>{"key exit_status=0"});
    EXPECT_TRUE(r.warnings.empty());
    const log_run& run = r.runs[0];
    EXPECT_EQ(run.file, path);
    EXPECT_EQ(run.line, 1u);
    using kv = std::pair<std::string, std::string>;
    ASSERT_GE(run.metadata.size(), 8u);
    // Entries are checked by position as well as by name, so the order in which the sinks write
    // the start block is part of what is tested.
    EXPECT_EQ(run.metadata[0], kv("program", "kesto-eval-sim 0.1.0"));
    EXPECT_EQ(run.metadata[1], kv("start", "2026-01-01T00:00:00.000Z"));
    EXPECT_EQ(run.metadata[2], kv("bridge", "\"Dual RS232-HS A\" location 529 channel A"));
    EXPECT_EQ(run.metadata[3], kv("product", "0x2310"));
    EXPECT_EQ(run.metadata[4], kv("coefficients", "0x12 0x32 0x02 0x58 0x9c 0x7b"));
    EXPECT_EQ(run.metadata[6], kv("sample_period_s", "3"));
    EXPECT_EQ(run.metadata[7], kv("state",
                                  "restored from /var/lib/kesto/state saved "
                                  "2025-12-31T23:59:00.000Z after 1234 samples"));
    EXPECT_EQ(run.metadata[8], kv("restored",
                                  "samples=1234 r_cda.r_cda_last=149999.53125000001 "
                                  "odor.conc_mean=3.6027626e-07"));
    EXPECT_EQ(run.sample_period_s(), 3.0);
    ASSERT_NE(run.value("parameters"), nullptr);
    // rfind with position 0 is a starts-with test: the first three parameters are pinned, and the
    // rest of the list may change without touching this test.
    EXPECT_EQ(
        run.value("parameters")->rfind("tvoc.scale=680034 tvoc.alpha=0.699999988 eco2.min=400 ", 0),
        0u)
        << *run.value("parameters");
  }
  // The whole start block in the same words, whichever the log.
  EXPECT_EQ(read_paths({csv}).runs[0].metadata, read_paths({jsonl}).runs[0].metadata);
}

TEST(LogReader, TwoRunsAppendedToOneFileAreTwoRuns) {
  for (const bool json_lines : {false, true}) {
    const std::string path = temp_path(json_lines ? "appended.jsonl" : "appended.csv");
    // Both instantiations have the same signature, so one function pointer can stand for either
    // sink.
    const auto write = json_lines ? write_run<jsonl_log> : write_run<csv_log>;
    write(path, metadata(kStart), samples(kStart + 3000, 3), "SIGTERM");
    // The second run: no stop (killed), and in CSV no second header.
    write(path, metadata(kStart + 86400000), samples(kStart + 86403000, 2), nullptr);
    SCOPED_TRACE(path);
    const read_back r = read_paths({path});
    ASSERT_FALSE(r.error) << r.error->message();
    ASSERT_EQ(r.runs.size(), 2u);
    EXPECT_EQ(*r.runs[1].value("start"), "2026-01-02T00:00:00.000Z");
    EXPECT_EQ(r.run_of, (std::vector<std::size_t>{0, 0, 0, 1, 1}));
    EXPECT_EQ(r.stops, std::vector<std::string>{"SIGTERM exit_status=0"});
    EXPECT_EQ(r.runs[1].line, json_lines ? 6u : 14u);
  }
}

TEST(LogReader, FilesOfOneRunGivenInOrderAreOneRun) {
  const std::string meta =
      "# program: kesto-eval-sim 0.1.0\n# start: 2026-01-01T00:00:00.000Z\n"
      "time,sample,rmox\n";
  // The first day's file, as rotation closes it.
  const std::string a = write_temp("part-a.csv", meta +
                                                     "2026-01-01T00:00:03.000Z,1,1000\n"
                                                     "# stop: rotated\n");
  // Same program and start as part-a. Since part-a ended with "# stop: rotated", this file
  // continues that run instead of opening a new one.
  const std::string b = write_temp("part-b.csv", meta + "2026-01-01T00:00:06.000Z,2,2000\n");
  // Another run (a later start) and a bare file of numbers: runs of their own.
  const std::string c =
      write_temp("other.csv",
                 "# program: kesto-eval-sim 0.1.0\n# start: 2026-01-01T00:00:05.000Z\n"
                 "time,sample,rmox\n2026-01-01T00:00:08.000Z,1,3000\n");
  // No metadata at all, so there is nothing that could tie it to the run before; it still counts
  // as a run, with empty metadata.
  const std::string d = write_temp("bare.csv", "rmox\n4000\n");
  const read_back r = read_paths({a, b, c, d});
  ASSERT_FALSE(r.error) << r.error->message();
  ASSERT_EQ(r.rows.size(), 4u);
  // Four rows from four files but three runs: part-a and part-b share run 0, the other file is run
  // 1 and the bare one run 2.
  EXPECT_EQ(r.run_of, (std::vector<std::size_t>{0, 0, 1, 2}));
  ASSERT_EQ(r.runs.size(), 3u);
  EXPECT_EQ(r.runs[0].file, a);
  EXPECT_EQ(r.runs[1].file, c);
  EXPECT_TRUE(r.runs[2].metadata.empty());
  // Two logs of one run that rotation did not part (a copy, or the run's CSV log beside
  // its JSON Lines log) are two runs.
  const read_back twice = read_paths({b, b});
  // part-b has no "rotated" stop, so the second copy is not taken as its continuation although the
  // start blocks are identical.
  ASSERT_FALSE(twice.error) << twice.error->message();
  EXPECT_EQ(twice.runs.size(), 2u);
  EXPECT_EQ(twice.run_of, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(r.runs[2].file, d);
  EXPECT_EQ(r.rows[1].rmox, 2000.0f);
  EXPECT_EQ(r.fields[3], kLogRmox);
}

// The logs a reader's files make, as kesto-plot and kesto-report take them: one run's
// daily files together, an appended file one log with both its runs, every other file a
// log of its own (a copy of a file as well), and a file that gave nothing named.
TEST(LogGrouping, OneRunsDailyFilesAreOneLogEveryOtherFileIsItsOwn) {
  const std::string meta =
      "# program: kesto-eval-sim 0.1.0\n# start: 2026-01-01T00:00:00.000Z\n"
      "time,sample,rmox\n";
  const std::string a = write_temp("group-a.csv", meta +
                                                      "2026-01-01T00:00:03.000Z,1,1000\n"
                                                      "# stop: rotated\n");
  const std::string b = write_temp("group-b.csv", meta + "2026-01-01T00:00:06.000Z,2,2000\n");
  // Two runs in one file, with different starts and a normal stop between them. The reader reports
  // two runs, while the grouping has to keep them in one log.
  const std::string appended =
      write_temp("group-appended.csv",
                 "# program: kesto-eval-sim 0.1.0\n# start: 2026-01-02T00:00:00.000Z\n"
                 "time,sample,rmox\n2026-01-02T00:00:03.000Z,1,3000\n# stop: key exit_status=0\n"
                 "# program: kesto-eval-sim 0.1.0\n# start: 2026-01-03T00:00:00.000Z\n"
                 "2026-01-03T00:00:03.000Z,1,4000\n");
  const std::string bare = write_temp("group-bare.csv", "rmox\n5000\n");
  // A header with neither metadata nor rows gives no events, which makes it the file that
  // file_without_events() has to find.
  const std::string header = write_temp("group-header.csv", "rmox\n");
  // The cases turn on the "rotated" stop in group-a: {a, b} joins into one log, but {b, a} gives
  // two because b does not end in a rotation. In the second case the appended file's two rows both
  // belong to log 1 and the bare file becomes log 2.
  const struct {
    std::vector<std::string> paths;
    std::vector<std::size_t> log_of_row;  // per row, the log it belongs to
    std::vector<std::size_t> first_file;  // per log, the file it begins in
    // Index of the file that gave no events, or the number of paths when there is none: 1 for
    // {bare, header, a}, 2 for {a, b}.
    std::size_t without_events;
  } cases[] = {
      {{a, b}, {0, 0}, {0}, 2},
      {{a, b, appended, bare}, {0, 0, 1, 1, 2}, {0, 2, 3}, 4},
      {{b, b}, {0, 1}, {0, 1}, 2},
      {{b, a}, {0, 1}, {0, 1}, 2},
      {{bare, header, a}, {0, 1}, {0, 2}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    log_reader in(c.paths);
    log_grouping logs;
    std::vector<std::size_t> log_of_row;
    std::vector<std::size_t> first_file;
    // begins_log() is given each event, in order and before the row is assigned, because the
    // answer for a row depends on whether its log has already been counted. With that order logs()
    // - 1 is the current log.
    for (log_event e; (e = in.next()) != log_event::end;) {
      ASSERT_NE(e, log_event::error) << in.error().message();
      if (logs.begins_log(in, e)) first_file.push_back(in.file_index());
      if (e == log_event::row) log_of_row.push_back(logs.logs() - 1);
    }
    EXPECT_EQ(log_of_row, c.log_of_row);
    EXPECT_EQ(first_file, c.first_file);
    EXPECT_EQ(logs.logs(), c.first_file.size());
    EXPECT_EQ(logs.file_without_events(c.paths.size()), c.without_events);
  }
}

// A daily log's files, as the program's sink writes them across two midnights, given in
// order: one run with every row and the run's own stop; a day's file alone is a run too.
TEST(LogReader, ADailyLogsFilesAreOneRun) {
  const std::string dir = temp_path("daily");
  // Fails if the directory already exists, so no day files from an earlier run can be mixed into
  // this one.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string pattern = dir + "/%Y-%m-%d.";
  const int64_t first = kStart + 86400000 - 9000;          // 23:59:51 on the first day
  // At 3 s a sample, three rows fall on the first day (23:59:51, :54 and :57), 86400 / 3 = 28800
  // on the second, and the last three on the third, ending at 00:00:06.
  const std::vector<sample> rows = samples(first, 28806);  // into the third day
  for (const bool json_lines : {false, true}) {
    SCOPED_TRACE(json_lines ? "JSON Lines" : "CSV");
    const std::string ending = json_lines ? "jsonl" : "csv";
    const log_format format = json_lines ? log_format::jsonl : log_format::csv;
    std::string error;
    std::string warning;
    // The first file's name comes from the same pattern and start time as the rotation below, so
    // the file opened here is the one the rotation goes on from.
    auto file =
        log_file::open(log_file_name(pattern + ending, kStart), format, false, &error, &warning);
    ASSERT_NE(file, nullptr) << error;
    const log_rotation rotation{pattern + ending, format, false, kStart, {}};
    // Held through the common base, so one sequence of start, write and stop serves both formats.
    std::unique_ptr<file_log> sink;
    if (json_lines) {
      sink = std::make_unique<jsonl_log>(std::move(file), rotation);
    } else {
      sink = std::make_unique<csv_log>(std::move(file), rotation);
    }
    ASSERT_TRUE(sink->start(metadata(kStart)));
    for (const sample& s : rows) ASSERT_TRUE(sink->write(s)) << sink->error();
    ASSERT_TRUE(sink->stop({"duration", 0}));
    // The writer is gone before the files are read back.
    sink.reset();

    std::vector<std::string> days;
    for (const char* day : {"2026-01-01.", "2026-01-02.", "2026-01-03."})
      days.push_back(dir + "/" + day + ending);
    const read_back r = read_paths(days);
    ASSERT_FALSE(r.error) << r.error->message();
    ASSERT_EQ(r.runs.size(), 1u);
    ASSERT_EQ(r.rows.size(), rows.size());
    // Checks rows 0, 997, 1994 and so on, then the last one. The NaN and infinity at indices 1 and
    // 2 are not among them, so the true flag makes no difference here, even for CSV.
    for (std::size_t i = 0; i < rows.size(); i += 997) expect_same_sample(r.rows[i], rows[i], true);
    expect_same_sample(r.rows.back(), rows.back(), true);
    ASSERT_FALSE(r.stops.empty());
    // Only the last stop is pinned, because the earlier files end with stops of their own, written
    // at rotation.
    EXPECT_EQ(r.stops.back(), "duration exit_status=0");

    const read_back second = read_paths({days[1]});
    ASSERT_FALSE(second.error) << second.error->message();
    ASSERT_EQ(second.runs.size(), 1u);
    // Each day's file repeats the run's start block, which is why a single day read alone still
    // carries the full metadata.
    EXPECT_EQ(second.runs[0].metadata, r.runs[0].metadata);
    EXPECT_EQ(second.rows.size(), 28800u);  // a whole day
    EXPECT_EQ(second.stops, std::vector<std::string>{"rotated"});
  }
}

TEST(LogReader, ReplayCsvAndForeignColumns) {
  // kesto-replay's output today: no times, no sample numbers, no warm-up flag.
  const read_back r =
      read_paths({write_temp("replay.csv",
                             "rmox,r_cda,tvoc,iaq,eco2,odor\n150000,150000,0,1,400,0\n"
                             "90000,149999,nan,2,inf,1\r\n\n  extra , rmox\n")});
  ASSERT_TRUE(r.error);  // the second header is not this file's: a row that does not read
  EXPECT_EQ(r.error->line, 5u);
  ASSERT_EQ(r.rows.size(), 2u);
  // The time, number and warm-up bits are clear because the header has no such columns.
  EXPECT_EQ(r.fields[0], kLogRmox | kLogRcda | kLogTvoc | kLogIaq | kLogEco2 | kLogOdor);
  EXPECT_TRUE(std::isnan(r.rows[1].tvoc));
  EXPECT_TRUE(std::isinf(r.rows[1].eco2));
  EXPECT_EQ(r.rows[1].iaq, 2);

  // An unknown column is ignored, and spaces around a field are dropped, so " 1000 " reads as
  // 1000.
  const read_back o = read_paths({write_temp("columns.csv", "note,rmox\n x , 1000 \n")});
  ASSERT_FALSE(o.error) << o.error->message();
  ASSERT_EQ(o.rows.size(), 1u);
  EXPECT_EQ(o.rows[0].rmox, 1000.0f);
  EXPECT_EQ(o.fields[0], kLogRmox);
}

TEST(LogReader, JsonSamplesInAnyShapeTheWriterCouldGive) {
  // Keys in another order, extra keys (nested too), numbers as integers or with
  // exponents, the flags as 0/1: the same row each time.
  const char* lines[] = {
      R"({"type":"sample","time":"2026-01-01T00:00:03.250Z","sample":7,"rmox":120000,)"
      R"("r_cda":150000.5,"tvoc":1.25,"iaq":3,"eco2":1000.5,"odor":1,"warmup":false})",
      R"({"warmup":0,"odor":true,"eco2":1.0005e3,"iaq":3,"tvoc":125e-2,"r_cda":150000.5,)"
      R"("rmox":1.2e5,"sample":7,"time":"2026-01-01T00:00:03.250Z","type":"sample"})",
      R"({"type":"sample","note":{"a":[1,{"b":null}]},"time":"2026-01-01T00:00:03.250Z",)"
      R"("sample":7,"rmox":120000.0,"r_cda":150000.5,"tvoc":1.25,"iaq":3,"eco2":1000.5,)"
      R"("odor":1,"warmup":false,"list":[1,2]})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const read_back r = read_paths({write_temp("shapes.jsonl", std::string(line) + "\n")});
    ASSERT_FALSE(r.error) << r.error->message();
    ASSERT_EQ(r.rows.size(), 1u);
    const sample& s = r.rows[0];
    // kStart plus 3250 ms.
    EXPECT_EQ(s.time_ms, 1767225603250);
    EXPECT_EQ(s.number, 7u);
    EXPECT_EQ(s.rmox, 120000.0f);
    EXPECT_EQ(s.r_cda, 150000.5f);
    EXPECT_EQ(s.tvoc, 1.25f);
    EXPECT_EQ(s.iaq, 3);
    EXPECT_EQ(s.eco2, 1000.5f);
    EXPECT_EQ(s.odor, 1);
    EXPECT_FALSE(s.warmup);
    // The extra keys "note" and "list" set no bit, so the mask is the same for the three shapes.
    EXPECT_EQ(r.fields[0], kAllFields);
  }
}

TEST(LogReader, AStreamIsReadLikeAFile) {
  const std::string text = "rmox\n1000\n2000\n";
  // The stream reads straight from text's buffer, so text has to outlive it. Mode "r" never writes
  // there, which makes the const_cast harmless, and size() leaves out the terminating zero.
  std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  ASSERT_NE(f, nullptr);
  log_reader in(f, "memory");
  const read_back r = read_all(in);
  // The test closes the stream itself, and not before read_all() has returned, because the reader
  // fetches lines as events are asked for.
  std::fclose(f);
  ASSERT_FALSE(r.error) << r.error->message();
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.runs.at(0).file, "memory");
}

// ---- torn tails and bad input ---------------------------------------------------------

TEST(LogReader, ATornLastLineIsSkippedWithAWarning) {
  for (const std::string& tail : {std::string("2026-01-01T00:00:06.000Z,2,20"),
                                  std::string(R"({"type":"sample","time":"2026-01)")}) {
    const bool json_lines = tail.front() == '{';
    const std::string path = temp_path(json_lines ? "torn.jsonl" : "torn.csv");
    // write_run() appends, so a file left over from before would shift the line number expected in
    // the warning.
    std::remove(path.c_str());
    (json_lines ? write_run<jsonl_log> : write_run<csv_log>)(path, metadata(kStart),
                                                             samples(kStart + 3000, 1), nullptr);
    // Adds a tail without a newline, as a write cut off midway leaves it. The missing newline is
    // what the warning is about.
    write_file(path, read_file(path) + tail);
    const read_back r = read_paths({path});
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.rows.size(), 1u);
    const std::size_t lines = json_lines ? 2 : 10;
    EXPECT_EQ(r.warnings, std::vector<std::string>{path + ": line " + std::to_string(lines + 1) +
                                                   ": unterminated last line skipped"});
  }
}

TEST(LogReader, BadInputNamesTheFileAndLine) {
  const std::string header = "time,sample,rmox,r_cda,tvoc,iaq,eco2,odor,warmup\n";
  const std::string row = "2026-01-01T00:00:03.250Z,1,150000,150000,0,1,400,0,0\n";
  // Splitting this record at its commas gives 10 pieces, one more than the CSV header has columns.
  // That is the "found 10" in the last case, where a file that began as CSV goes on being read as
  // CSV.
  const std::string jrow =
      R"({"type":"sample","time":"2026-01-01T00:00:03.250Z","sample":1,"rmox":150000,)"
      R"("r_cda":150000,"tvoc":0,"iaq":1,"eco2":400,"odor":0,"warmup":false})"
      "\n";
  struct bad_case {
    const char* name;
    std::string text;
    uint64_t line;
    std::string reason;
  };
  // A row's line number counts from 1 and includes the header, so header + row puts the bad line
  // at 3. An overlong last line is an error even without its newline, unlike a short torn one,
  // which gives just a warning. A value that does not read is quoted as it stood in the file, so a
  // JSON string keeps its own quotes in the message.
  const bad_case cases[] = {
      {"no rmox column", "time,tvoc\n1,2\n", 1, "no rmox column in the header"},
      {"not a log", std::string("\x89PNG\r\n\x1a\n", 8), 1, "no rmox column in the header"},
      {"column twice", "rmox,tvoc,rmox\n", 1, "column rmox appears twice in the header"},
      {"short row", header + row + "2026-01-01T00:00:06.250Z,2,150000\n", 3,
       "expected 9 fields as in the header, found 3"},
      {"resistance not a number", header + "2026-01-01T00:00:03.250Z,1,15O000,1,0,1,400,0,0\n", 2,
       "rmox: expected a resistance in ohms, found \"15O000\""},
      {"bad time", header + "2026-13-01T00:00:03.250Z,1,150000,150000,0,1,400,0,0\n", 2,
       "time: expected a UTC time such as 2026-01-01T00:00:03.250Z, found "
       "\"2026-13-01T00:00:03.250Z\""},
      {"iaq out of range", header + "2026-01-01T00:00:03.250Z,1,1,1,0,6,400,0,0\n", 2,
       "iaq: expected a level from 1 to 5, found \"6\""},
      {"odor not 0 or 1", header + "2026-01-01T00:00:03.250Z,1,1,1,0,1,400,2,0\n", 2,
       "odor: expected 0 or 1, found \"2\""},
      {"line too long", header + row + std::string(kLogLineMax + 1, 'x') + "\n" + row, 3,
       "line longer than 65536 bytes"},
      {"line too long at the end", header + std::string(kLogLineMax + 1, 'x'), 2,
       "line longer than 65536 bytes"},
      {"JSON that does not parse", jrow + "{\"type\":\"sample\",\n", 2, "not a JSON object"},
      {"JSON without a type", jrow + "{\"rmox\":1}\n", 2, "a record without a \"type\""},
      {"JSON of another kind", jrow + "{\"type\":\"note\"}\n", 2, "unknown record type \"note\""},
      {"JSON sample without rmox", "{\"type\":\"sample\",\"iaq\":1}\n", 1,
       "a sample without \"rmox\""},
      {"JSON iaq out of range",
       jrow + R"({"type":"sample","rmox":1,"iaq":0})"
              "\n",
       2, "iaq: expected a level from 1 to 5, found \"0\""},
      {"JSON rmox a string",
       R"({"type":"sample","rmox":"1"})"
       "\n",
       1, "rmox: expected a resistance in ohms, found \"\"1\"\""},
      {"JSON after CSV", header + row + jrow, 3, "expected 9 fields as in the header, found 10"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    // CSV and JSON cases share one neutral file name, so the reader has to tell the format from
    // the content.
    const std::string path = write_temp("bad.log", c.text);
    const read_back r = read_paths({path});
    // Stops the test before the empty optional would be dereferenced below.
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->status, kExitBadData);
    EXPECT_EQ(r.error->message(), path + ": line " + std::to_string(c.line) + ": " + c.reason);
  }
  // A line of exactly the longest length is a line.
  const read_back r = read_paths(
      {write_temp("long.csv", "rmox,note\n1000," + std::string(kLogLineMax - 5, 'y') + "\n")});
  // The long row is "1000," plus kLogLineMax - 5 characters: 5 + 65531 = 65536 bytes. The newline
  // does not count towards the limit.
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.rows.size(), 1u);
}

TEST(LogReader, AFileThatCannotBeReadIsNoInput) {
  // A path that is named but never written.
  const std::string missing = temp_path("missing.csv");
  const std::string good = write_temp("good.csv", "rmox\n1000\n");
  const read_back r = read_paths({good, missing});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.rows.size(), 1u);  // what came before is handed out
  EXPECT_EQ(r.error->status, kExitNoInput);
  // Failing to open a file concerns the file as a whole, so the message has no line number, just
  // the system's text for the error.
  EXPECT_EQ(r.error->message(), missing + ": " + std::strerror(ENOENT));

  // On Linux a directory can be opened for reading and fails at the first read, so this covers a
  // read error where the missing file covers an open error.
  const read_back dir = read_paths({"/"});
  ASSERT_TRUE(dir.error);
  EXPECT_EQ(dir.error->status, kExitNoInput);
  EXPECT_EQ(dir.error->message(), std::string("/: ") + std::strerror(EISDIR));
}

TEST(LogReader, EmptyFilesAndBlocksWithoutRows) {
  const read_back empty = read_paths({write_temp("empty.csv", "")});
  // An empty file is neither an error nor a run.
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.runs.empty());
  // A run that ended before its first sample is still a run.
  const read_back none =
      read_paths({write_temp("no-rows.csv",
                             "# program: kesto-eval 0.1.0\n# start: 2026-01-01T00:00:00Z\n"
                             "time,rmox\n# stop: error 4 exit_status=0\n"
                             "# program: kesto-eval 0.1.0\n")});
  ASSERT_FALSE(none.error) << none.error->message();
  ASSERT_EQ(none.runs.size(), 2u);
  EXPECT_EQ(none.stops, std::vector<std::string>{"error 4 exit_status=0"});
  // The second block is a lone program line, the fifth in the file. It is enough to begin a run,
  // without a start time, header or stop, and so stops has one entry for two runs.
  EXPECT_EQ(none.runs[1].line, 5u);
  EXPECT_TRUE(none.rows.empty());
}

}  // namespace

// The one reader of this program's logs: the CSV and JSON Lines logs that kesto-eval,
// kesto-eval-sim and kesto-replay write (and bare CSV with an "rmox" column), read as a
// stream of events, so that a week of rows never has to be in memory at once.
//
//   log_reader in({"day-1.csv", "day-2.csv"});
//   for (log_event e; (e = in.next()) != log_event::end;) {
//     if (e == log_event::error) return fail(in.error());   // status 65 or 66
//     if (e == log_event::run) ... in.run().value("start") ...
//     if (e == log_event::row) ... in.row().rmox ...        // in.fields() says what is set
//   }
//   for (const std::string& w : in.warnings()) print(w);
//
// What it accepts:
// - The format is chosen per file by its first non-blank line: '{' is JSON Lines (one
//   record per line, "type" "start", "sample" or "stop"), anything else CSV (comment
//   lines "# key: value", a header line naming the columns, rows, "# stop: ...").
// - CSV columns are found by name in any order; unknown columns are ignored, rmox is
//   required. A line equal to the file's header (two logs joined with cat) is skipped.
// - A row's time may be empty (CSV) or null (JSON Lines): a replayed series that had no
//   times; fields() then leaves kLogTime out for it.
// - A restored run's state variables (the CSV's "# restored:" line, the JSON Lines start
//   record's state.values) are its metadata "restored": "samples=N r_cda.r_cda_last=V ...",
//   each value as the state file wrote it.
// - Runs: a run begins at a start block (CSV: the comments from "# program:" on; JSON
//   Lines: a "start" record), so two runs appended into one file are two runs. The first
//   run of the next file continues the run before it when both name the same non-empty
//   "start" and the file before ended that run with the stop "rotated" (one run's daily
//   files, given in order; the CSV and JSON Lines logs of one run stay two runs). Rows
//   before any start block belong to a run without metadata.
// - Lines are at most kLogLineMax bytes (a '\r' before the '\n' is dropped). A longer
//   line, a row that does not read, a header without rmox, an unknown JSON record: an
//   error naming the file and line (kExitBadData). A file that cannot be opened or read:
//   kExitNoInput. A last line without its '\n' (a run killed while writing) is skipped
//   with a warning, whatever it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sample.h"

inline constexpr std::size_t kLogLineMax = 64 * 1024;

// The fields a row can carry; a log without a column leaves it at its default.
enum log_field : unsigned {
  kLogTime = 1u << 0,
  kLogNumber = 1u << 1,
  kLogRmox = 1u << 2,
  kLogRcda = 1u << 3,
  kLogTvoc = 1u << 4,
  kLogIaq = 1u << 5,
  kLogEco2 = 1u << 6,
  kLogOdor = 1u << 7,
  kLogWarmup = 1u << 8,
};

// A log's rows kept as columns, as kesto-plot and kesto-report hold them.
struct log_columns {
  std::vector<int64_t> time_ms;  // UTC milliseconds since 1970
  std::vector<float> rmox;       // ohms
  std::vector<float> r_cda;      // ohms
  std::vector<float> tvoc;       // mg/m^3
  std::vector<uint8_t> iaq;      // 1..5
  std::vector<float> eco2;
  std::vector<uint8_t> odor;    // 0, 1
  std::vector<uint8_t> warmup;  // 0, 1

  std::size_t size() const { return rmox.size(); }
  void push(const sample& s) {
    time_ms.push_back(s.time_ms);
    rmox.push_back(s.rmox);
    r_cda.push_back(s.r_cda);
    tvoc.push_back(s.tvoc);
    iaq.push_back(s.iaq);
    eco2.push_back(s.eco2);
    odor.push_back(static_cast<uint8_t>(s.odor));
    warmup.push_back(s.warmup ? 1 : 0);
  }
};

enum class log_event {
  run,    // a run begins: run() holds its metadata
  row,    // row() holds the next sample, fields() which of its fields the log gave
  stop,   // the run's stop record: run().stop holds it
  end,    // every file read
  error,  // error() says where and why; nothing more is read
};

// One run and what its start block said. The keys and texts are the CSV comments'
// ("program" "kesto-eval-sim 0.1.0", "start", "bridge", "product", "coefficients",
// "parameters", "sample_period_s", "state"); a JSON Lines start record is given in the
// same words, so both logs of one run have equal metadata.
struct log_run {
  std::string file;  // where the start block is (the first row's file if there is none)
  uint64_t line = 0;
  std::vector<std::pair<std::string, std::string>> metadata;  // in the order written
  std::string stop;  // "key exit_status=0" once the stop record has been read

  // The value of `key`, or null.
  const std::string* value(std::string_view key) const;
  // "sample_period_s" when it reads as a positive number below a day, otherwise 3.
  double sample_period_s() const;
};

struct log_error {
  std::string file;
  uint64_t line = 0;  // 1-based; 0 when the file as a whole is the problem
  std::string reason;
  int status = 0;  // kExitBadData (the text) or kExitNoInput (the file)

  // "FILE: line N: REASON", or "FILE: REASON".
  std::string message() const;
};

// A stream already opened by the caller (who closes it), named `name` in messages, whose
// first bytes `prefix` were read from it already (to tell a log from a bare series).
struct log_input {
  std::FILE* in = nullptr;
  std::string name;
  std::string prefix;
};

class log_reader {
 public:
  // Reads the files in this order ("-" is standard input); each is opened at its turn.
  explicit log_reader(std::vector<std::string> paths);
  // Reads the streams in this order, as the files above.
  explicit log_reader(std::vector<log_input> inputs);
  // Reads an open stream, named `name` in messages; it is not closed.
  log_reader(std::FILE* in, std::string name);
  ~log_reader();
  log_reader(const log_reader&) = delete;
  log_reader& operator=(const log_reader&) = delete;

  // Reads only these fields (log_field bits) of each row; the others need not be read or
  // checked (a CSV row's are not), and fields() leaves them out. For a reader that needs a few
  // columns of a long log (kesto-replay recomputes all but the time, the number and rmox).
  void read_only(unsigned fields);

  log_event next();

  const log_run& run() const;  // the current run (after the first run event)
  const sample& row() const;
  unsigned fields() const;
  std::size_t runs() const;         // runs begun so far
  const std::string& file() const;  // the file being read
  std::size_t file_index() const;   // its place among the paths given, from 0
  uint64_t line() const;            // the last line read there
  const log_error& error() const;
  // "FILE: line N: unterminated last line skipped", one for each torn file.
  const std::vector<std::string>& warnings() const;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// The logs among the files one reader reads, as kesto-plot and kesto-report take them:
// each file is a log of its own, except that a file whose first run continues the run of
// the file before it (one run's daily files, the reader's rule above) joins that file's
// log; runs appended into one file stay that file's log.
//
//   log_grouping logs;
//   for (log_event e; (e = in.next()) != log_event::end;) {
//     if (logs.begins_log(in, e)) ... a new log, named after in.file_index() ...
//   }
//   if (auto empty = logs.file_without_events(paths.size())) ... "no samples" ...
class log_grouping {
 public:
  // Called with every event the reader hands out: true when `e` begins a new log (a run
  // that begins in another file than the event before it came from).
  bool begins_log(const log_reader& in, log_event e);
  std::size_t logs() const { return logs_; }
  // After the end, the first of `files` files that gave no event at all (empty, or a
  // header alone): a log without samples. `files` when there is none.
  std::size_t file_without_events(std::size_t files) const;

 private:
  std::size_t logs_ = 0;
  std::size_t last_file_ = 0;
  std::vector<bool> seen_;  // per file: it gave an event
};

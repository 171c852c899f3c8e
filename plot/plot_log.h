// Reading a log of the evaluation program (CSV or JSON Lines, or the CSV kesto-replay
// writes) for a picture: the sample columns the panels show and the metadata of every run
// in the file, through the shared log reader. It reads a stdio stream and fills a record,
// so the tests hand it text through fmemopen.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "log_reader.h"

// What a run's comment block said (empty where it said nothing).
struct plot_run {
  std::string program;       // "kesto-eval-sim 0.1.0"
  std::string start;         // as written: "2026-01-01T00:00:00.000Z"
  std::string bridge;        // "\"Dual RS232-HS A\" location 529 channel A"
  std::string product;       // "0x2310"
  std::string coefficients;  // "0x12 0x34 0x56 0x78 0x9a 0xbc"
  std::string parameters;    // "tvoc.scale=1 tvoc.alpha=0.5 ..."
  std::string stop;          // "key exit_status=0"
  uint64_t samples = 0;      // rows that belong to this run
};

// The columns of the file, one entry per sample row. A column the header lacks is
// absent (its flag false, its vector empty), except rmox, without which nothing is read.
struct plot_log : log_columns {
  std::string file;            // its (first) file, as messages name it
  std::vector<plot_run> runs;  // in file order; one run without metadata for a bare CSV
  double sample_period_s = 3.0;
  std::optional<float> eco2_min;  // the bounds the log's parameters name
  std::optional<float> eco2_max;

  bool has_time = false;
  bool has_r_cda = false;
  bool has_tvoc = false;
  bool has_iaq = false;
  bool has_eco2 = false;
  bool has_odor = false;
  bool has_warmup = false;

  // Row indices where a new run starts after rows of an earlier one (an appended log):
  // the curves break there.
  std::vector<std::size_t> run_starts;

  std::vector<std::string> warnings;  // a torn last line, skipped
};

struct plot_log_error {
  std::string file;   // the file the error is in (read_plot_logs)
  uint64_t line = 0;  // 1-based; 0 when the stream could not be read at all
  std::string reason;
  int read_errno = 0;  // not 0: reading failed (an input problem, not bad data)
};

// Reads the whole stream (named `name` in warnings) as log_reader.h says. A column is
// drawn when every row has it. A log without samples is an error too: there is nothing
// to draw.
std::optional<plot_log_error> read_plot_log(std::FILE* in, plot_log* out,
                                            const std::string& name = "log");
// The same for files read one after the other ("-": standard input), a log for each file,
// except that the daily files of one run, given in order, are that run's one log
// (log_grouping in log_reader.h). A file that gives no samples is an error.
std::optional<plot_log_error> read_plot_logs(const std::vector<std::string>& paths,
                                             std::vector<plot_log>* out);

// The run's logs: a CSV file and a JSON Lines file, each a sink of the run's samples.
// Every line is written whole in one write and reaches the system before the next
// report, so a run killed at any moment leaves complete lines only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "exit_status.h"
#include "sample.h"

// The two kinds of log; appending takes only a log of the same kind.
enum class log_format { csv, jsonl };

// Called first thing in main: a standard descriptor (0, 1, 2) the program was started
// without is given /dev/null (1 and 2 read-only, so that writing to them still fails as
// on a closed one), so that no file the run opens takes its number and receives the
// report or the messages. Remembers whether standard output was closed.
void protect_standard_streams();

// Whether `path` names the standard output: "-", or /dev/stdout, /dev/fd/1 or
// /proc/self/fd/1.
bool names_standard_output(const std::string& path);

// Whether writes to `fd` are taken at once whatever anyone else does: a regular file on a
// local file system, or /dev/null. No reader can hold them up (a pipe's, a terminal's, a
// FIFO's can), and no lost server either (network storage can hang a write), so an
// output there is written by the loop itself rather than handed to its thread.
bool takes_writes_at_once(int fd);

class log_file {
 public:
  // Opens `path` for a log: a new regular file is created; an existing one is refused
  // unless `append`, and then appended to only when it is empty or begins as a log of
  // `format` of this program does (an unterminated last line, left by a run that was cut
  // off, is removed first and *warning says so); a character device or a pipe is written
  // as a stream; "-" is the standard output as it is now (the caller then moves the
  // program's other output to standard error), refused when it is closed. On failure
  // returns null with "PATH: REASON" in *error, the file untouched.
  static std::unique_ptr<log_file> open(const std::string& path, log_format format, bool append,
                                        std::string* error, std::string* warning);
  // A file this run created and never wrote to (the run ended before the sensor was
  // identified) is removed, so that it does not block the next run.
  ~log_file();
  log_file(const log_file&) = delete;
  log_file& operator=(const log_file&) = delete;

  // Writes `text` (whole lines) at once; false after a failure, with error() set.
  bool write(std::string_view text);
  // takes_writes_at_once of the file.
  bool at_once() const { return at_once_; }
  // True when nothing was in the file before this run (a new or empty file, a stream).
  bool starts_empty() const { return starts_empty_; }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }
  // The last write failed because standard output's reader went away (a pipe into
  // `head`): the run ends as when the report's reader goes, not as a failed log.
  bool reader_gone() const { return reader_gone_; }

 private:
  log_file(int fd, std::string name, bool starts_empty, bool created = false);
  int fd_;
  std::string name_;
  bool starts_empty_;
  bool created_;  // this run created the file
  bool regular_;  // a regular file: a torn line can be cut back off
  bool at_once_;
  bool stdout_ = false;   // "-" or an alias of it: the program's standard output
  bool written_ = false;  // anything was written to it
  bool failed_ = false;
  bool reader_gone_ = false;
  std::string error_;
};

// A float as the logs write it: "%.9g" (reads back to the same float), nan, inf, -inf.
std::string format_log_float(float v);
// Daily logs: a log FILE with a '%' in it is a strftime pattern of the UTC date
// ("logs/%Y-%m-%d.csv"), which names the file for each day. Only the date's conversions
// are taken (%Y %y %m %d %j %U %W %w %a %A %b %B and %%), which every C library has:
// returns the reason when `path` uses another, or "" when it is fine (a plain path too).
std::string check_log_pattern(const std::string& path);
bool is_log_pattern(const std::string& path);
// The file name `pattern` gives for the UTC day of `utc_ms`.
std::string log_file_name(const std::string& pattern, int64_t utc_ms);

// Metadata texts as both logs give them.
std::string format_product(uint16_t product_id);
std::string format_state_origin(const state_origin& s);

// How a daily log moves on to the next day's file (an empty pattern: one file for the run).
struct log_rotation {
  std::string pattern;
  log_format format = log_format::csv;
  bool append = false;
  int64_t opened_ms = 0;  // the time the first file was named for
  // Says what opening a day's file had to say (an unterminated last line cut back).
  std::function<void(const std::string&)> warn;
};

// A sink that writes one log file; its error is the file's. With a pattern (a daily
// log), the first sample of a later UTC day than the file's closes the file with the stop
// "rotated" and goes on in the day's file, which gets the whole metadata again, so each
// file is a complete log. The day's file is opened before the old one is closed: a file
// that cannot be opened leaves the old one as it was, and the sink fails with its reason.
class file_log : public sample_sink {
 public:
  explicit file_log(std::unique_ptr<log_file> file, log_rotation rotation = {});
  std::string error() const override { return error_.empty() ? file_->error() : error_; }
  bool reader_gone() const { return file_->reader_gone(); }
  // The current file takes its writes at once (takes_writes_at_once).
  bool at_once() const { return file_->at_once(); }

 protected:
  // The run's metadata, kept for the next day's file.
  void keep(const run_metadata& meta) { meta_ = meta; }
  // Before a sample is written: moves on to the file of its day when that is a new one.
  bool follow_day(int64_t utc_ms);
  // Ends a file that the next day's takes over from.
  virtual bool write_rotated() = 0;

  std::unique_ptr<log_file> file_;

 private:
  log_rotation rotation_;
  int64_t day_ = 0;  // the UTC day (days since 1970) of the current file
  run_metadata meta_;
  std::string error_;  // a day's file that could not be opened
};

class csv_log final : public file_log {
 public:
  using file_log::file_log;
  bool start(const run_metadata& meta) override;
  bool write(const sample& s) override;
  bool stop(const run_stop& stop) override;

 private:
  bool write_rotated() override;
};

class jsonl_log final : public file_log {
 public:
  using file_log::file_log;
  bool start(const run_metadata& meta) override;
  bool write(const sample& s) override;
  bool stop(const run_stop& stop) override;

 private:
  bool write_rotated() override;
  std::string line_;  // kept between rows, so a row needs no allocation of its own
};

// The CSV row of a sample, without its line end (also what the tests compare).
std::string csv_row(const sample& s);
// The same row appended to *out, with its line end; without `with_time` its time field
// is left empty (a replayed series that had no times).
void append_csv_row(std::string* out, const sample& s, bool with_time = true);
// A CSV log's start block (the metadata comments), and its header line when
// `with_header` (a log appended to has its header already); and its stop line. Each
// with its line end.
std::string csv_start_text(const run_metadata& m, bool with_header);
std::string csv_stop_text(const run_stop& stop);

// The JSON Lines log's objects, each without its line end: the HTTP API serves the very
// same text.
std::string jsonl_start_text(const run_metadata& m);
std::string jsonl_sample_text(const sample& s);
// Without `with_time`, "time" is null (a replayed series that had no times).
void append_jsonl_sample(std::string* out, const sample& s, bool with_time = true);
std::string jsonl_stop_text(const run_stop& stop);

// Outputs that cannot hold up the run: each log is written by a thread of its own from a
// bounded queue, and so is the console, so that a reader that stops reading (a paused
// pager, a FIFO nobody drains) stalls only its own output while the measurement, the
// other outputs and a stop signal go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "sample.h"

// How many reports an output may fall behind before it counts as stuck.
inline constexpr std::size_t kOutputQueueReports = 1000;
// How long an output that keeps up may take for a report before the run goes on without
// it: a report is printed only once every log that keeps up holds its row, and the run
// goes on only once a console that keeps up has printed it. One that took longer is
// behind, and is not waited for again until it has caught up.
inline constexpr std::chrono::milliseconds kOutputKeepUpWait{1000};
// How long the shut-down waits for outputs to take what is still queued.
inline constexpr std::chrono::milliseconds kOutputDrainWait{2000};

// A sink (a log) served from its queue by a thread of its own. A call waits up to
// kOutputKeepUpWait for a sink that keeps up, and returns at once for one that is behind:
// a row reaches a log that keeps up before the report is printed, and its failure ends
// the run at that row. A log on a file that takes its writes at once
// (takes_writes_at_once) is written by the caller itself while nothing is queued: the
// same order and the same outcome, without two thread switches per row.
class queued_sink final : public sample_sink {
 public:
  // `name` names the output in the messages (the log's path).
  queued_sink(std::unique_ptr<sample_sink> inner, std::string name,
              std::size_t capacity = kOutputQueueReports);
  // Never waits on a stuck writer beyond kOutputDrainWait; a writer still stuck then is
  // left to the end of the process.
  ~queued_sink() override;
  queued_sink(const queued_sink&) = delete;
  queued_sink& operator=(const queued_sink&) = delete;

  // False once the sink failed: its own write failed, or `capacity` reports were waiting
  // (the output stopped taking them).
  bool start(const run_metadata& meta) override;
  bool write(const sample& s) override;
  // Waits until everything queued is written, up to kOutputDrainWait; false when it was
  // not.
  bool stop(const run_stop& stop) override;
  std::string error() const override;
  // It failed because standard output's reader went away (file_log::reader_gone).
  bool reader_gone() const;

  struct state;

 private:
  // Queues `call`; waits up to `wait` for it when the sink keeps up (or always, with
  // `must_finish`, which makes a call not done by then a failure).
  template <typename Call>
  bool push(Call call, std::chrono::milliseconds wait, bool must_finish);
  std::shared_ptr<state> s_;
};

// The console: standard output and the error stream, written in the order given by a
// thread of its own. Until console::start every text is written at once (the options'
// messages, --list); after it, a text for a stream that takes its writes at once (a
// regular file, /dev/null) is written by the caller while nothing is queued before it.
namespace console {

// From now on everything is queued. `program` names the program in the console's note
// on dropped reports.
void start(const char* program);
// Standard output or the error stream now is another file (dup2): looked at again, for
// whether its writes are taken at once (written without the console's thread).
void streams_moved();
// A line or message (texts ending in "\n") on standard output (`fd` 1) or the error
// stream (2). Never dropped.
void print(int fd, std::string text);
// A report on standard output. A console that keeps up is waited for (up to
// kOutputKeepUpWait), so that the report is out before the run goes on and one it
// cannot take stops the run at that report.
// When kOutputQueueReports reports are waiting, the oldest is dropped; once the output
// moves again it says how many were.
void report(std::string text);
// Waits until everything queued has been written, or until `deadline`. True when the
// queue is empty.
bool drain(std::chrono::steady_clock::time_point deadline);

}  // namespace console

// Everything a run does besides the console report: the logs, the saved state and
// the metrics endpoint, behind the few points of the run where they act. The loop
// hands each sample to every sink through here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kesto.h"
#include "options.h"
#include "sample.h"
#include "vimo.h"

class run_extras {
 public:
  explicit run_extras(const char* program);
  ~run_extras();

  // The console report; always served after the logs, so a log holds every report
  // printed.
  void set_console(std::unique_ptr<sample_sink> console);
  // Opens the logs, reads and checks the state file and binds the metrics port. Returns
  // 0, or the exit status of a refusal after its message. Nothing has touched the
  // bridge yet.
  int prepare(const run_config& cfg);
  // The bridge channel that was opened.
  void opened(const vimo_channel_info& channel);
  // The sensor is identified: checks the saved state against it, restores it, starts the
  // sinks and tells a service manager the run is up. False when the run must end (the
  // state belongs to another sensor).
  bool identified(const kesto_device& dev);
  // The banner is out: the state interval counts from here (on the monotonic clock).
  void running();
  // One sample to every sink (logs first), and a sign of life to a service manager; false
  // when a log can no longer be written.
  bool publish(const sample& s);
  // The loop is over (before the shut-down): a service manager hears that the run stops,
  // and the state gets its last save.
  void loop_ended();
  // After the shut-down: tells the sinks how the run ended and returns the run's exit
  // status (`status` unless that is 0 and the run was refused or a log or the last save
  // failed).
  int finish(const std::string& reason, int status);

 private:
  struct impl;
  std::unique_ptr<impl> d_;
};

// Prints the library's text for `status` on the error stream.
void print_vimo_error(FTC_STATUS status);

// Starts a built program the way a user or a script would, and watches what it prints and
// how it ends. One child per object:
//
//   - stdin: a pseudo-terminal that is its controlling terminal (foreground job, or
//     background job on that terminal), a pipe the test writes to and may close (filled
//     with `stdin_bytes` before the program starts), /dev/null, a regular file holding
//     `stdin_bytes`, or no fd 0 at all;
//   - stdout and stderr: on a terminal both go to it, interleaved as the user would see
//     them; otherwise each has its own pipe (or, with `merge_stderr`, both share stdout's
//     pipe in the order written; or stdout goes to `stdout_file`); `closed_fds` starts the
//     program with some of them closed;
//   - environment: the test's own, without any KESTO_SIM_* variable (the simulator's knobs
//     come from the test only), then `env` applied (std::nullopt removes a variable);
//   - a deadline (`timeout_s`, from the start) after which wait_end() kills the child and
//     reports `timed_out`: a safety net, never part of what a test checks.
//
// run_program() is the whole run in one call, for a program that ends by itself:
//   child_options o;
//   o.env = {{"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_KEYS", "1"}};
//   const program_run r = run_program(KESTO_EVAL_SIM, o);  // r.out, r.err, r.exit_code
// A child_process is for a run the test acts on while it goes, e.g. a signal once the
// first report is out:
//   child_process sim(KESTO_EVAL_SIM, o);
//   ASSERT_TRUE(sim.wait_for_output("Measurement:"));
//   sim.signal(SIGTERM);
//   const child_end end = sim.wait_end();  // end.signal == SIGTERM
//
// Beside it: support/files.h and support/text.h (files, temporary paths, lines, counts),
// support/pins.h (the bridge's pin records), support/run_in_child.h (a function run in a
// forked copy of the test, for code with state from program start).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

enum class child_stdin {
  terminal,             // stdin, stdout and stderr on a pseudo-terminal, foreground job
  background_terminal,  // the same terminal, but run as a background job
  pipe,                 // a pipe the test writes to (and may close)
  dev_null,
  closed,  // fd 0 not open at all
  file,    // a regular file with `stdin_bytes` as its contents
};

struct child_options {
  std::vector<std::string> args;
  // Applied over the test's environment (minus its KESTO_SIM_* variables).
  std::map<std::string, std::optional<std::string>> env;
  child_stdin input = child_stdin::dev_null;
  // The pipe's (or the file's) first bytes.
  std::string stdin_bytes;
  // The pipe's write end is closed right after `stdin_bytes`: the program sees their
  // end of input.
  bool close_stdin = false;
  // Typed on the terminal before the program starts.
  std::string typeahead;
  // Off a terminal: stderr into stdout's pipe, so that output() holds both in order.
  bool merge_stderr = false;
  // Off a terminal: stdout written to this file (e.g. /dev/full) instead of collected.
  std::optional<std::string> stdout_file;
  // Standard descriptors (0, 1, 2) the program starts without, whatever `input` says.
  std::vector<int> closed_fds;
  double timeout_s = 60.0;
};

struct child_end {
  bool exited = false;
  int code = -1;         // when exited
  int signal = 0;        // the signal that ended it, 0 if it exited
  bool stopped = false;  // the background job was stopped by the terminal (SIGTTOU)
  bool timed_out = false;
};

std::string describe(const child_end& end);

class child_process {
 public:
  using options = child_options;

  child_process(const std::string& path, const options& opts);
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  // Everything read so far from stdout (on a terminal: everything the terminal printed;
  // with merge_stderr: stderr too).
  const std::string& output() const { return out_; }
  // Everything read so far from stderr (empty on a terminal or with merge_stderr).
  const std::string& error_output() const { return err_; }
  // Reads until `text` has appeared in output() `times` times; false after `timeout_s`
  // or when the output ended first.
  bool wait_for_output(const std::string& text, double timeout_s = 20.0);
  bool wait_for_output_times(const std::string& text, std::size_t times, double timeout_s = 20.0);
  // The same for error_output().
  bool wait_for_error_output(const std::string& text, double timeout_s = 20.0);
  // Types on the terminal, or writes to the stdin pipe (what the pipe does not take at
  // once goes on while the output is read).
  void send(const std::string& bytes);
  // Closes the stdin pipe, once everything sent has been written.
  void close_stdin();
  // To the program itself (for a background job: the job, not its session leader).
  void signal(int sig) const;
  // Waits for the end, reading the output meanwhile, and then the rest of the output;
  // kills the child at the deadline (from the start, or `timeout_s` from now).
  child_end wait_end();
  child_end wait_end(double timeout_s);
  // True once the child is blocked in a sleep of the monotonic clock (read from /proc).
  bool wait_until_sleeping(double timeout_s = 20.0) const;
  // The terminal's settings now (or when the child ended), and before it started.
  termios terminal_settings() const;
  const termios& initial_settings() const { return initial_settings_; }
  pid_t pid() const { return target_; }

 private:
  bool wait_for(bool error_stream, const std::string& text, std::size_t times, double timeout_s);
  child_end wait_end_by(std::chrono::steady_clock::time_point deadline);
  // Reads what has arrived (and writes pending input) within `timeout_ms`.
  void read_available(int timeout_ms);
  void write_pending();

  pid_t child_ = -1;   // our direct child (for the background job: its session leader)
  pid_t target_ = -1;  // the program itself
  int pidfd_ = -1;
  int out_fd_ = -1;            // pty master, or the read end of the stdout pipe
  int err_fd_ = -1;            // the read end of the stderr pipe
  int slave_fd_ = -1;          // kept open so the terminal outlives the child
  int in_fd_ = -1;             // write end of the stdin pipe
  std::string pending_input_;  // sent, not yet taken by the stdin pipe
  bool close_when_written_ = false;
  bool is_terminal_ = false;
  bool reaped_ = false;
  std::chrono::steady_clock::time_point deadline_;
  child_end end_;
  termios initial_settings_{};
  termios final_settings_{};  // the terminal's settings when the child ended
  std::string out_;
  std::string err_;
};

// The settings a program could have changed: modes, control characters, speeds.
bool same_terminal_settings(const termios& a, const termios& b);
std::string describe(const termios& t);

// A whole run of a program that ends by itself (or at the deadline): stdout and stderr
// apart (unless merged), and how it ended.
struct program_run {
  std::string out;
  std::string err;
  int exit_code = -1;      // valid when signal == 0 and not timed out
  int signal = 0;          // the signal that ended the process, 0 if it exited
  bool timed_out = false;  // killed at the deadline
};

program_run run_program(const std::string& path, const child_options& opts);

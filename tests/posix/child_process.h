// Starts a program the way a user would: on a terminal of its own (a pseudo-terminal
// that is its controlling terminal), as a background job on such a terminal, or behind
// pipes, files and a closed stdin; and watches what it prints and how it ends.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <map>
#include <string>
#include <vector>

enum class child_stdin {
  terminal,             // stdin, stdout and stderr on a pseudo-terminal, foreground job
  background_terminal,  // the same terminal, but run as a background job
  pipe,                 // a pipe the test writes to (and may close); stdout/stderr a pipe
  dev_null,
  closed,               // fd 0 not open at all
  file,                 // a regular file with the given contents
};

struct child_end {
  bool exited = false;
  int code = -1;       // when exited
  int signal = 0;      // the signal that ended it, 0 if it exited
  bool stopped = false;  // the background job was stopped by the terminal (SIGTTOU)
  bool timed_out = false;
};

std::string describe(const child_end& end);

class child_process {
 public:
  struct options {
    child_stdin input = child_stdin::pipe;
    std::string stdin_bytes;  // written to the pipe at start, or the file's contents
    bool close_stdin = false;  // the pipe's write end is closed right after the bytes
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to the test's environment
    std::string typeahead;  // typed on the terminal before the program starts
  };

  child_process(const std::string& path, const options& opts);
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  // Everything printed so far (stdout and stderr interleaved, as on a terminal).
  const std::string& output() const { return output_; }
  // Reads until `text` has appeared in the output; false after `timeout_s` (a safety net).
  bool wait_for_output(const std::string& text, double timeout_s = 20.0);
  // The same, until `text` has appeared `times` times.
  bool wait_for_output_times(const std::string& text, std::size_t times, double timeout_s = 20.0);
  // Types on the terminal, or writes to the stdin pipe.
  void send(const std::string& bytes);
  void close_stdin();
  void signal(int sig) const;
  // Waits for the end, reading the output meanwhile; kills the child after the safety net.
  child_end wait_end(double timeout_s = 20.0);
  // True once the child is blocked in a sleep of the monotonic clock (read from /proc).
  bool wait_until_sleeping(double timeout_s = 20.0) const;
  // The terminal's settings now (or when the child ended), and before it started.
  termios terminal_settings() const;
  const termios& initial_settings() const { return initial_settings_; }
  pid_t pid() const { return target_; }

 private:
  void read_available(int timeout_ms);

  pid_t child_ = -1;   // our direct child (for the background job: its session leader)
  pid_t target_ = -1;  // the program itself
  int pidfd_ = -1;
  int out_fd_ = -1;    // pty master, or the read end of the output pipe
  int slave_fd_ = -1;  // kept open so the terminal outlives the child
  int in_fd_ = -1;     // write end of the stdin pipe
  bool is_terminal_ = false;
  bool reaped_ = false;
  child_end end_;
  termios initial_settings_{};
  termios final_settings_{};  // the terminal's settings when the child ended
  std::string output_;
};

// The settings a program could have changed: modes, control characters, speeds.
bool same_terminal_settings(const termios& a, const termios& b);
std::string describe(const termios& t);

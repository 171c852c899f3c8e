/*
 * Runs a program as a child process with a chosen standard input (pipe, file, /dev/null, closed,
 * or a pseudo-terminal), gathers what it writes and reports how it ended. The constructor sets up
 * the descriptors, forks and execs. From then on the waiting calls do the work: each turn of their
 * loops polls, takes in output and passes on queued input. The first wait for the end reaps the
 * child and stores the result, which later calls return again. A child that was not reaped is
 * killed and reaped by the destructor.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// Travels in the same exit status as 128 + signal, so wait_end_by has to test for it first;
// otherwise 250 would read as signal 122.
constexpr int kStoppedByTerminal = 250;  // the session leader's report: job was stopped

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Starts from the test runner's own environment and applies `extra` last, so a test's value wins
// over an inherited one.
std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // The simulator's knobs come from the test only.
    if (kv.rfind("KESTO_SIM_", 0) == 0) continue;
    // Split at the first '=' only: "A=b=c" gives the name A and the value "b=c".
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) {
    if (v) {
      env[k] = *v;
    } else {
      // An absent value unsets the variable; an empty string would leave it set, as "NAME=".
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The result points into `strings`, which must stay alive and unchanged until execve has used it.
// The closing null is what execve takes as the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Never negative, because poll takes a negative timeout as "wait forever". The cap of 1 << 30 ms,
// about 12 days, keeps the value within an int.
int remaining_ms(clock_type::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

clock_type::time_point deadline_after(double seconds) {
  return clock_type::now() +
         std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
}

// Counts matches that don't overlap ("aa" is in "aaaa" twice) and stops at `enough`. Stepping by
// at least 1 keeps an empty `what` from matching at the same place forever.
std::size_t occurrences(const std::string& text, const std::string& what, std::size_t enough) {
  std::size_t seen = 0;
  for (std::size_t at = text.find(what); at != std::string::npos && seen < enough;
       at = text.find(what, at + std::max<std::size_t>(what.size(), 1)))
    ++seen;
  return seen;
}

// Writes as much of `bytes` as the (non-blocking) pipe takes now; returns how much, or
// std::string::npos when the reader is gone.
std::size_t fill_pipe(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // The pipe is full, which is no failure: the caller learns how much went in and keeps the rest
    // for later.
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return std::string::npos;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

std::string describe(const child_end& end) {
  std::ostringstream s;
  if (end.timed_out) {
    s << "still running at the deadline (killed)";
  } else if (end.stopped) {
    s << "stopped by the terminal";
  } else if (end.signal != 0) {
    s << "ended by signal " << end.signal << " (" << strsignal(end.signal) << ")";
  } else {
    s << "exited with " << end.code;
  }
  return s.str();
}

// Argument and environment arrays are built before the fork, since allocating memory is not
// async-signal-safe in the child. The deadline used by wait_end() without a timeout counts from
// here.
child_process::child_process(const std::string& path, const options& opts)
    : deadline_(deadline_after(opts.timeout_s)) {
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> env_s = child_environment(opts.env);
  std::vector<char*> argv = pointers(argv_s);
  std::vector<char*> envp = pointers(env_s);

  const bool terminal =
      opts.input == child_stdin::terminal || opts.input == child_stdin::background_terminal;
  const bool background = opts.input == child_stdin::background_terminal;
  is_terminal_ = terminal;

  // -1 marks a descriptor that was not opened; the code after the fork tests for it to know which
  // ones exist.
  int master = -1, slave = -1;
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
  int info_pipe[2] = {-1, -1};
  int file_fd = -1;
  int stdout_file_fd = -1;
  std::size_t stdin_sent = 0;
  if (terminal) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) fail("openpty");
    // The program must not inherit the master side. The slave reaches it all the same, because the
    // copies dup2 makes on 0, 1 and 2 don't carry the close-on-exec flag.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    if (tcgetattr(slave, &initial_settings_) != 0) fail("tcgetattr");
    if (!opts.typeahead.empty() && write(master, opts.typeahead.data(), opts.typeahead.size()) !=
                                       static_cast<ssize_t>(opts.typeahead.size()))
      fail("typeahead");
    // The test forks only the session leader, so the leader has to send back the pid of the job it
    // starts.
    if (background && pipe2(info_pipe, O_CLOEXEC) != 0) fail("pipe");
  } else {
    if (pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe");
    if (opts.stdout_file) {
      stdout_file_fd =
          open(opts.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (stdout_file_fd < 0) fail("open " + *opts.stdout_file);
    }
    if (!opts.merge_stderr && pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe");
    if (opts.input == child_stdin::pipe) {
      if (pipe2(in_pipe, O_CLOEXEC) != 0) fail("pipe");
      // In the pipe before the program starts, so that it sees them from its first read.
      fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
      stdin_sent = fill_pipe(in_pipe[1], opts.stdin_bytes);
    }
    if (opts.input == child_stdin::file) {
      char name[] = "/tmp/kesto-test-stdin-XXXXXX";
      file_fd = mkstemp(name);
      if (file_fd < 0) fail("mkstemp");
      // The file lives on through its descriptor and vanishes with the last one, so nothing is
      // left in /tmp however the test ends.
      unlink(name);
      if (write(file_fd, opts.stdin_bytes.data(), opts.stdin_bytes.size()) !=
          static_cast<ssize_t>(opts.stdin_bytes.size()))
        fail("write");
      // The child shares this descriptor's offset; without the rewind its first read would find
      // the end of the file.
      lseek(file_fd, 0, SEEK_SET);
    }
  }

  // A child that died must show up as a failed write, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    // A clean start: default dispositions and no blocked signals, whatever the test
    // runner left behind.
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTTOU})
      ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (terminal) {
      // Only a session leader without a controlling terminal can take one with TIOCSCTTY, so
      // setsid has to come first.
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
    } else {
      switch (opts.input) {
        case child_stdin::pipe:
          dup2(in_pipe[0], 0);
          break;
        case child_stdin::dev_null: {
          const int fd = open("/dev/null", O_RDONLY);
          dup2(fd, 0);
          // If the test runner had no descriptor 0, open returns 0 itself; closing it would undo
          // the redirection.
          if (fd != 0) close(fd);
          break;
        }
        case child_stdin::closed:
          close(0);
          break;
        case child_stdin::file:
          dup2(file_fd, 0);
          break;
        default:
          break;
      }
      // Merged, stderr shares stdout's pipe, so both arrive in the order they were written. With a
      // stdout file as well, the pipe carries stderr alone.
      dup2(opts.merge_stderr ? out_pipe[1] : err_pipe[1], 2);
      dup2(stdout_file_fd >= 0 ? stdout_file_fd : out_pipe[1], 1);
    }
    // After the redirections, so that a test can also take away 0, 1 or 2 from the program.
    for (const int fd : opts.closed_fds) close(fd);
    if (background) {
      // This process is the session leader in the foreground, like a shell; the
      // program runs in a process group of its own, in the background.
      const pid_t job = fork();
      if (job == 0) {
        setpgid(0, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
      }
      // Parent and child both set the group, so it is in place before the job execs and before its
      // pid is reported, whichever of the two runs first.
      setpgid(job, job);
      ssize_t ignored = write(info_pipe[1], &job, sizeof job);
      (void)ignored;
      int st = 0;
      // WUNTRACED makes waitpid return for a stopped job too, for example one that read from the
      // terminal in the background.
      while (waitpid(job, &st, WUNTRACED) < 0 && errno == EINTR) {
      }
      if (WIFSTOPPED(st)) {
        kill(job, SIGKILL);
        _exit(kStoppedByTerminal);
      }
      // The shell's convention: a job ended by SIGTERM (15) gives 143, which wait_end_by turns
      // back into 15.
      if (WIFSIGNALED(st)) _exit(128 + WTERMSIG(st));
      _exit(WEXITSTATUS(st));
    }
    execve(argv[0], argv.data(), envp.data());
    // 127 is the shell's code for a command that could not be run. _exit leaves the exit handlers
    // and stdio buffers copied from the test runner alone.
    _exit(127);
  }

  child_ = pid;
  // child_ is the process to reap, target_ the one to signal; they differ only for a background
  // job.
  target_ = pid;
  // A pidfd becomes readable when the process ends, so one poll can wait for the end and for
  // output together.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd_ < 0) fail("pidfd_open");
  if (terminal) {
    out_fd_ = master;
    slave_fd_ = slave;
    if (background) {
      // With our own write end closed, a leader that dies before reporting makes the read return
      // instead of blocking.
      close(info_pipe[1]);
      pid_t job = -1;
      if (read(info_pipe[0], &job, sizeof job) != static_cast<ssize_t>(sizeof job)) fail("job pid");
      close(info_pipe[0]);
      target_ = job;
    }
  } else {
    // As long as the parent held a write end, reading the pipe would never reach its end.
    close(out_pipe[1]);
    out_fd_ = out_pipe[0];
    if (err_pipe[0] >= 0) {
      close(err_pipe[1]);
      err_fd_ = err_pipe[0];
    }
    if (in_pipe[0] >= 0) {
      close(in_pipe[0]);
      in_fd_ = in_pipe[1];
    }
    if (file_fd >= 0) close(file_fd);
    if (stdout_file_fd >= 0) close(stdout_file_fd);
  }
  if (opts.input == child_stdin::pipe && stdin_sent != std::string::npos)
    pending_input_ = opts.stdin_bytes.substr(stdin_sent);
  if (opts.close_stdin) close_stdin();
}

child_process::~child_process() {
  // Once reaped, the pid may belong to another process, so it must not be signalled any more.
  if (!reaped_) {
    kill(child_, SIGKILL);
    if (target_ != child_) kill(target_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  for (const int fd : {pidfd_, out_fd_, err_fd_, slave_fd_, in_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void child_process::write_pending() {
  if (in_fd_ < 0) return;
  const std::size_t n = fill_pipe(in_fd_, pending_input_);
  // A reader that went away takes no more input.
  pending_input_.erase(0, n == std::string::npos ? std::string::npos : n);
  // An empty queue alone does not close the input, since send may add more; it closes only after
  // close_stdin asked for it.
  if (pending_input_.empty() && close_when_written_) {
    close(in_fd_);
    in_fd_ = -1;
  }
}

// One round: a single poll, then at most one read per stream. Callers loop until they have what
// they need.
void child_process::read_available(int timeout_ms) {
  // The input is watched only while something is queued; a pipe with room is always writable and
  // would make poll return at once.
  const int in_fd = pending_input_.empty() ? -1 : in_fd_;
  pollfd pfds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {in_fd, POLLOUT, 0}};
  if (out_fd_ < 0 && err_fd_ < 0 && in_fd < 0) return;
  // A negative fd is skipped by poll.
  if (poll(pfds, 3, timeout_ms) <= 0) return;
  if (pfds[2].revents != 0) write_pending();
  for (int i = 0; i < 2; ++i) {
    if (pfds[i].revents == 0) continue;
    // A reference, so that the -1 below retires the member itself and later polls skip it.
    int& fd = i == 0 ? out_fd_ : err_fd_;
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      // End of the output (pipe closed, or the terminal's last user gone).
      close(fd);
      fd = -1;
    }
  }
}

// Counts over everything received since the start, not since the last call: to see a prompt's
// second showing, ask for 2. Text already received counts even when the stream has ended or the
// timeout is 0.
bool child_process::wait_for(bool error_stream, const std::string& text, std::size_t times,
                             double timeout_s) {
  const std::string& stream = error_stream ? err_ : out_;
  const int& fd = error_stream ? err_fd_ : out_fd_;
  const auto deadline = deadline_after(timeout_s);
  while (occurrences(stream, text, times) < times) {
    if (fd < 0 || clock_type::now() >= deadline) return false;
    read_available(remaining_ms(deadline));
  }
  return true;
}

bool child_process::wait_for_output(const std::string& text, double timeout_s) {
  return wait_for(false, text, 1, timeout_s);
}

bool child_process::wait_for_output_times(const std::string& text, std::size_t times,
                                          double timeout_s) {
  return wait_for(false, text, times, timeout_s);
}

bool child_process::wait_for_error_output(const std::string& text, double timeout_s) {
  return wait_for(true, text, 1, timeout_s);
}

// For a pipe this queues what does not fit and returns; later waits write the rest. On a terminal
// it returns only when all bytes are written.
void child_process::send(const std::string& bytes) {
  if (!is_terminal_) {
    if (in_fd_ < 0 || close_when_written_) throw std::runtime_error("send: no input to write to");
    pending_input_ += bytes;
    write_pending();
    return;
  }
  const int fd = out_fd_;
  if (fd < 0) throw std::runtime_error("send: no terminal to type on");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("send");
    done += static_cast<std::size_t>(n);
  }
}

// Bytes still queued go out first; the descriptor closes once they are written, and send throws
// from now on.
void child_process::close_stdin() {
  close_when_written_ = true;
  write_pending();
}

void child_process::signal(int sig) const { kill(target_, sig); }

child_end child_process::wait_end() { return wait_end_by(deadline_); }

child_end child_process::wait_end(double timeout_s) {
  return wait_end_by(deadline_after(timeout_s));
}

// Output is read while waiting, as a child blocked on a full pipe would never end.
child_end child_process::wait_end_by(clock_type::time_point deadline) {
  if (reaped_) return end_;
  for (;;) {
    const int in_fd = pending_input_.empty() ? -1 : in_fd_;
    pollfd pfds[4] = {
        {pidfd_, POLLIN, 0}, {out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    const int rc = poll(pfds, 4, remaining_ms(deadline));
    if (rc > 0 && (pfds[1].revents | pfds[2].revents | pfds[3].revents) != 0) read_available(0);
    if (rc > 0 && (pfds[0].revents & POLLIN) != 0) break;
    // Checked after the pidfd, so a program seen to have ended in the last round does not count as
    // timed out.
    if (clock_type::now() >= deadline) {
      end_.timed_out = true;
      kill(child_, SIGKILL);
      if (target_ != child_) kill(target_, SIGKILL);
      break;
    }
  }
  int st = 0;
  while (waitpid(child_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (!end_.timed_out) {
    // A direct child's signal comes from its wait status. A background job's comes through the
    // leader's exit status, where 143 means signal 15; a direct child that exits with 143 keeps
    // that as its code.
    if (WIFSIGNALED(st)) {
      end_.signal = WTERMSIG(st);
    } else if (target_ != child_ && WEXITSTATUS(st) == kStoppedByTerminal) {
      end_.stopped = true;
    } else if (target_ != child_ && WEXITSTATUS(st) > 128) {
      end_.signal = WEXITSTATUS(st) - 128;
    } else {
      end_.exited = true;
      end_.code = WEXITSTATUS(st);
    }
  }
  // The rest of the output: a pipe ends when its last writer is gone; the terminal ends
  // when its last user (our own slave descriptor) is closed, after its buffered output.
  if (slave_fd_ >= 0) {
    // Saved before the slave closes, so terminal_settings can still answer after the end.
    termios last{};
    tcgetattr(slave_fd_, &last);
    final_settings_ = last;
    close(slave_fd_);
    slave_fd_ = -1;
  }
  // A grandchild that kept the pipes open must not hold the test: a bounded drain.
  const auto drain_deadline = deadline_after(5.0);
  while ((out_fd_ >= 0 || err_fd_ >= 0) && clock_type::now() < drain_deadline)
    read_available(remaining_ms(drain_deadline));
  return end_;
}

// Linux shows in this file the number of the system call a process is blocked in, then its
// arguments. The space after the number keeps a longer number with the same digits from matching.
bool child_process::wait_until_sleeping(double timeout_s) const {
  const auto deadline = deadline_after(timeout_s);
  const std::string path = "/proc/" + std::to_string(target_) + "/syscall";
  const std::string nanosleep = std::to_string(SYS_clock_nanosleep) + " ";
  while (clock_type::now() < deadline) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    if (line.rfind(nanosleep, 0) == 0) return true;
    if (!f) return false;  // gone
    // /proc offers no notification; a short pause between looks is enough.
    pollfd none{-1, 0, 0};
    poll(&none, 0, 5);
  }
  return false;
}

termios child_process::terminal_settings() const {
  if (slave_fd_ < 0) return final_settings_;
  termios t{};
  if (tcgetattr(slave_fd_, &t) != 0) fail("tcgetattr");
  return t;
}

// Compared field by field, since the bytes of the whole struct could differ in padding.
bool same_terminal_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

std::string describe(const termios& t) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "iflag %#x oflag %#x cflag %#x lflag %#x VMIN %u VTIME %u",
                static_cast<unsigned>(t.c_iflag), static_cast<unsigned>(t.c_oflag),
                static_cast<unsigned>(t.c_cflag), static_cast<unsigned>(t.c_lflag),
                static_cast<unsigned>(t.c_cc[VMIN]), static_cast<unsigned>(t.c_cc[VTIME]));
  return buf;
}

// A timeout is reported as SIGKILL, although child_end leaves its signal unset then. The exit code
// is filled in only when the program exited by itself.
program_run run_program(const std::string& path, const child_options& opts) {
  child_process child(path, opts);
  const child_end end = child.wait_end();
  program_run run;
  run.out = child.output();
  run.err = child.error_output();
  run.timed_out = end.timed_out;
  run.signal = end.timed_out ? SIGKILL : end.signal;
  if (end.exited) run.exit_code = end.code;
  return run;
}

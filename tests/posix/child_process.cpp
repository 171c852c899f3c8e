/*
 * Runs a program under test as a child process, feeds its standard input from a chosen source and
 * gathers its standard output and error in one buffer. The constructor prepares every descriptor
 * before forking, then keeps only the parent's ends. Waiting for text and waiting for the end both
 * pull output through read_available, which marks the end of output by setting out_fd_ to -1.
 * wait_end reaps the child, turns its status into a child_end and drains what is left; if it was
 * never called, the destructor kills and reaps instead. For a background terminal a session leader
 * sits in between, so child_ is the process waited for and target_ the program itself.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// Lies above 128 + 64, the highest code the leader can send for a signal, so the two kinds of
// report cannot be confused.
constexpr int kStoppedByTerminal = 250;  // the session leader's report: job was stopped

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Going through a map leaves one entry per name, and the test's values win because they are
// applied last. Only the first '=' splits an entry, so A=b=c gives the name A and the value b=c.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // The simulator's knobs come from the test only.
    if (kv.rfind("KESTO_SIM_", 0) == 0) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The result borrows the strings' buffers: the vector passed in must outlive it and stay
// unmodified. The closing null is the terminator execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Clamped at zero because poll takes a negative timeout as "wait forever".
int remaining_ms(clock_type::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

clock_type::time_point deadline_after(double seconds) {
  return clock_type::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000.0));
}

}  // namespace

std::string describe(const child_end& end) {
  std::ostringstream s;
  if (end.timed_out) s << "still running after the safety net (killed)";
  else if (end.stopped) s << "stopped by the terminal";
  else if (end.signal != 0) s << "ended by signal " << end.signal << " (" << strsignal(end.signal) << ")";
  else s << "exited with " << end.code;
  return s.str();
}

child_process::child_process(const std::string& path, const options& opts) {
  // Both arrays are built before the fork, since allocating memory is not async-signal-safe in the
  // child.
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> env_s = child_environment(opts.env);
  std::vector<char*> argv = pointers(argv_s);
  std::vector<char*> envp = pointers(env_s);

  const bool terminal =
      opts.input == child_stdin::terminal || opts.input == child_stdin::background_terminal;
  const bool background = opts.input == child_stdin::background_terminal;
  is_terminal_ = terminal;

  int master = -1, slave = -1;
  int out_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1}, info_pipe[2] = {-1, -1};
  int file_fd = -1;
  if (terminal) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) fail("openpty");
    // Close-on-exec leaves the program with just the dup2 copies on 0, 1 and 2, which do not
    // inherit the flag.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Taken before the program exists, so it can serve as the baseline for later comparisons.
    if (tcgetattr(slave, &initial_settings_) != 0) fail("tcgetattr");
    // Written before the fork, so the bytes already wait in the terminal when the program starts.
    if (!opts.typeahead.empty() &&
        write(master, opts.typeahead.data(), opts.typeahead.size()) !=
            static_cast<ssize_t>(opts.typeahead.size()))
      fail("typeahead");
    if (background && pipe2(info_pipe, O_CLOEXEC) != 0) fail("pipe");
  } else {
    if (pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe");
    if (opts.input == child_stdin::pipe && pipe2(in_pipe, O_CLOEXEC) != 0) fail("pipe");
    if (opts.input == child_stdin::file) {
      char name[] = "/tmp/kesto-posix-stdin-XXXXXX";
      file_fd = mkstemp(name);
      if (file_fd < 0) fail("mkstemp");
      // The open descriptor keeps the file alive, so nothing remains on disk once both processes
      // have closed it.
      unlink(name);
      if (write(file_fd, opts.stdin_bytes.data(), opts.stdin_bytes.size()) !=
          static_cast<ssize_t>(opts.stdin_bytes.size()))
        fail("write");
      // The child shares this file offset; without the rewind it would start at the end and read
      // nothing.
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
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTTOU}) ::signal(sig, SIG_DFL);
    // The signal mask survives execve, as ignored signals do, so anything still blocked here would
    // stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (terminal) {
      // Must precede TIOCSCTTY, because only a session leader can acquire a controlling terminal.
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      if (background) {
        // This process is the session leader in the foreground, like a shell; the
        // program runs in a process group of its own, in the background.
        const pid_t job = fork();
        if (job == 0) {
          setpgid(0, 0);
          execve(argv[0], argv.data(), envp.data());
          _exit(127);
        }
        // Set on both sides of the fork, so the group exists whichever process runs first. If the
        // job has already called execve, this call fails harmlessly.
        setpgid(job, job);
        ssize_t ignored = write(info_pipe[1], &job, sizeof job);
        (void)ignored;
        // WUNTRACED makes waitpid return for a stopped job too, not just for one that ended.
        int st = 0;
        while (waitpid(job, &st, WUNTRACED) < 0 && errno == EINTR) {
        }
        if (WIFSTOPPED(st)) {
          kill(job, SIGKILL);
          _exit(kStoppedByTerminal);
        }
        // Passes the signal on as an exit code: SIGTERM, 15, becomes 143, and wait_end subtracts
        // the 128 again.
        if (WIFSIGNALED(st)) _exit(128 + WTERMSIG(st));
        _exit(WEXITSTATUS(st));
      }
    } else {
      switch (opts.input) {
        case child_stdin::pipe:
          dup2(in_pipe[0], 0);
          break;
        case child_stdin::dev_null: {
          const int fd = open("/dev/null", O_RDONLY);
          dup2(fd, 0);
          // If descriptor 0 was free, open returned 0 itself, and closing it would leave the
          // program without input.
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
      dup2(out_pipe[1], 1);
      dup2(out_pipe[1], 2);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }

  child_ = pid;
  target_ = pid;
  // A pidfd becomes readable when the process ends, which lets wait_end poll for the end and for
  // output together.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd_ < 0) fail("pidfd_open");
  if (terminal) {
    out_fd_ = master;
    // Kept open so the settings can be read after the program is gone. While it is open the master
    // reports no end of output, even if the program has died.
    slave_fd_ = slave;
    if (background) {
      // With this copy open, the read below would block forever if the leader died before writing.
      close(info_pipe[1]);
      pid_t job = -1;
      if (read(info_pipe[0], &job, sizeof job) != static_cast<ssize_t>(sizeof job)) fail("job pid");
      close(info_pipe[0]);
      target_ = job;
    }
  } else {
    // The output pipe reaches its end only when every writer is closed, including this one.
    close(out_pipe[1]);
    out_fd_ = out_pipe[0];
    if (in_pipe[0] >= 0) {
      close(in_pipe[0]);
      in_fd_ = in_pipe[1];
    }
    if (file_fd >= 0) close(file_fd);
  }
  if (!opts.stdin_bytes.empty() && opts.input == child_stdin::pipe) send(opts.stdin_bytes);
  if (opts.close_stdin) close_stdin();
}

// Killing the leader does not kill the job, so each gets its own SIGKILL; waitpid then keeps the
// child from remaining a zombie.
child_process::~child_process() {
  if (!reaped_) {
    kill(child_, SIGKILL);
    if (target_ != child_) kill(target_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  for (const int fd : {pidfd_, out_fd_, slave_fd_, in_fd_}) {
    if (fd >= 0) close(fd);
  }
}

// Does at most one read of up to 4096 bytes, so callers loop. A timeout or an interrupted poll
// changes nothing.
void child_process::read_available(int timeout_ms) {
  if (out_fd_ < 0) return;
  pollfd pfd{out_fd_, POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) <= 0) return;
  char buf[4096];
  const ssize_t n = read(out_fd_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    // End of the output (pipe closed, or the terminal's last user gone).
    close(out_fd_);
    out_fd_ = -1;
  }
}

// Searches everything collected since the start, so text that appeared earlier matches at once.
// The search precedes the end check, so text in the last read still counts.
bool child_process::wait_for_output(const std::string& text, double timeout_s) {
  const auto deadline = deadline_after(timeout_s);
  while (output_.find(text) == std::string::npos) {
    if (out_fd_ < 0 || clock_type::now() >= deadline) return false;
    read_available(remaining_ms(deadline));
  }
  return true;
}

bool child_process::wait_for_output_times(const std::string& text, std::size_t times,
                                          double timeout_s) {
  const auto deadline = deadline_after(timeout_s);
  for (;;) {
    // Recounted from the start each round, so a match split across two reads is found. Matches do
    // not overlap: "aa" in "aaaa" is found at 0 and 2, giving 2.
    std::size_t seen = 0;
    for (std::size_t at = output_.find(text); at != std::string::npos && seen < times;
         at = output_.find(text, at + text.size()))
      ++seen;
    if (seen >= times) return true;
    if (out_fd_ < 0 || clock_type::now() >= deadline) return false;
    read_available(remaining_ms(deadline));
  }
}

void child_process::send(const std::string& bytes) {
  // A terminal's master carries both directions; otherwise input has a pipe of its own.
  const int fd = is_terminal_ ? out_fd_ : in_fd_;
  if (fd < 0) throw std::runtime_error("send: no input to write to");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("send");
    done += static_cast<std::size_t>(n);
  }
}

void child_process::close_stdin() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

void child_process::signal(int sig) const { kill(target_, sig); }

// Reading output while waiting matters: a program blocked on a full pipe would never exit. Later
// calls return the stored result.
child_end child_process::wait_end(double timeout_s) {
  if (reaped_) return end_;
  const auto deadline = deadline_after(timeout_s);
  for (;;) {
    pollfd pfds[2] = {{pidfd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
    // Once output has ended, just the pidfd is polled and the second entry's revents stays zero.
    const int rc = poll(pfds, out_fd_ >= 0 ? 2 : 1, remaining_ms(deadline));
    if (rc > 0 && (pfds[1].revents & (POLLIN | POLLHUP)) != 0) read_available(0);
    if (rc > 0 && (pfds[0].revents & POLLIN) != 0) break;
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
  // After a timeout the status shows our own SIGKILL, so it is not reported as the program's
  // signal.
  if (!end_.timed_out) {
    if (WIFSIGNALED(st)) {
      end_.signal = WTERMSIG(st);
    } else if (target_ != child_ && WEXITSTATUS(st) == kStoppedByTerminal) {
      // Tested before the signal range, since 250 is also above 128 and would be read as signal
      // 122.
      end_.stopped = true;
    } else if (target_ != child_ && WEXITSTATUS(st) > 128) {
      end_.signal = WEXITSTATUS(st) - 128;
    } else {
      // Without a leader in between, a code such as 143 is the program's own and stays an exit
      // code.
      end_.exited = true;
      end_.code = WEXITSTATUS(st);
    }
  }
  // The rest of the output: a pipe ends when its last writer is gone; the terminal ends
  // when its last user (our own slave descriptor) is closed, after its buffered output.
  if (slave_fd_ >= 0) {
    termios last{};
    tcgetattr(slave_fd_, &last);
    final_settings_ = last;
    close(slave_fd_);
    slave_fd_ = -1;
  }
  // The limit keeps a surviving descendant that still holds the output open from blocking the
  // test.
  const auto drain_deadline = deadline_after(5.0);
  while (out_fd_ >= 0 && clock_type::now() < drain_deadline) read_available(remaining_ms(drain_deadline));
  return end_;
}

bool child_process::wait_until_sleeping(double timeout_s) const {
  const auto deadline = deadline_after(timeout_s);
  const std::string path = "/proc/" + std::to_string(target_) + "/syscall";
  // A blocked process's syscall file begins with the call number. The trailing space keeps a
  // number such as 23 from matching 230.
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

// Live settings until wait_end closes the slave, then the copy saved there.
termios child_process::terminal_settings() const {
  if (slave_fd_ < 0) return final_settings_;
  termios t{};
  if (tcgetattr(slave_fd_, &t) != 0) fail("tcgetattr");
  return t;
}

// Compares field by field, so c_line and any padding do not affect the result.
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

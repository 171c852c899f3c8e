// The POSIX console. Everything the signal handlers touch is a volatile sig_atomic_t, a
// lock-free atomic or an async-signal-safe call, so a signal can arrive at any point of
// the program.

#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

enum class input_kind : int {
  none,      // no stdin at all: nothing can ever be pressed
  terminal,  // a terminal: keys arrive one by one once canonical mode is off
  stream,    // a pipe, file or socket: any byte counts, its end never does
};

bool g_initialized = false;
input_kind g_input = input_kind::none;
// Set once a stream has reached its end: an end of input stays an end, and a pipe whose
// writer went away must not be polled again for every key test.
bool g_input_ended = false;

termios g_saved_termios{};
// Non-zero while the terminal runs with our settings and g_saved_termios holds the
// ones to put back.
volatile sig_atomic_t g_termios_changed = 0;

// Set by the handlers and, for a report that cannot be written, by the console's writer
// thread: a lock-free atomic is safe for both.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The signal that requested the stop (0: none, or the stop came from the program).
volatile sig_atomic_t g_stop_signal = 0;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// True when this process may change the terminal: a background process that did would
// be stopped by SIGTTOU (or, with SIGTTOU blocked, would change the settings under the
// shell's feet). Async-signal-safe.
bool in_terminal_foreground() {
  const pid_t fg = tcgetpgrp(STDIN_FILENO);
  return fg != -1 && fg == getpgrp();
}

// Async-signal-safe: tcsetattr and tcgetpgrp are, and the flag is a sig_atomic_t.
void restore_terminal() {
  if (g_termios_changed == 0) return;
  if (in_terminal_foreground()) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  g_termios_changed = 0;
}

void restore_terminal_at_exit() { restore_terminal(); }

// Ends the process by `sig` with its default action. Used from the handlers as well.
[[noreturn]] void die_by_signal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, sig);
  raise(sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  // Only reached when the default action does not end the process.
  _exit(128 + sig);
}

// The first stop signal asks for the orderly shut-down (the sensor is still to be
// powered off); a second one means the user will not wait for it.
void on_stop_signal(int sig) {
  if (g_stop_signal == 0) {
    g_stop_signal = sig;
    g_stop = 1;
    return;
  }
  restore_terminal();
  die_by_signal(sig);
}

// Ctrl-\ (SIGQUIT) ends the program at once by its default action; only the terminal is
// put back first, so the shell is not left without echo.
void on_quit_signal(int sig) {
  restore_terminal();
  die_by_signal(sig);
}

// Keeps a signal that was ignored when the program started ignored (nohup, or the
// SIGINT and SIGQUIT of a background job started by a non-interactive shell).
void install_handler(int sig, void (*handler)(int)) {
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (const int s : kStopSignals) sigaddset(&sa.sa_mask, s);
  sigaddset(&sa.sa_mask, SIGQUIT);
  // A report half written to a slow pipe or terminal must not be cut by EINTR; the
  // sleeps still wake up, since clock_nanosleep is never restarted.
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

void install_signal_handlers() {
  for (const int sig : kStopSignals) install_handler(sig, on_stop_signal);
  install_handler(SIGQUIT, on_quit_signal);
  // A reader that went away shows up as a failed write, which the program turns into a
  // stop request; the default action would kill it with the sensor still powered.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
}

// Single keys without Enter and without echo; signals from the keyboard stay on.
void enter_key_mode() {
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
  termios keys = saved;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  g_saved_termios = saved;
  // The handlers may restore as soon as the flag is set, so the saved settings must be
  // complete in memory first.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_termios_changed = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) g_termios_changed = 0;
}

bool stdin_open() { return fcntl(STDIN_FILENO, F_GETFD) != -1 || errno != EBADF; }

// A byte waiting on a non-terminal stdin. The byte is left where it is; "readable with
// nothing to read" is the end of the input and ends the polling for good.
bool stream_has_byte() {
  if (g_input_ended) return false;
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  int rc;
  do {
    rc = poll(&pfd, 1, 0);
  } while (rc < 0 && errno == EINTR && g_stop == 0);
  if (rc <= 0) return false;
  if ((pfd.revents & POLLIN) != 0) {
    int available = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &available) == 0 && available > 0) return true;
    // Nothing to read although readable: the end of the input (or a device such as
    // /dev/null that cannot say how much it holds, which we treat the same).
    g_input_ended = true;
    return false;
  }
  if ((pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) g_input_ended = true;
  return false;
}

// A key waiting on the terminal. Input typed while we are in the background belongs to
// the job in the foreground, so it is not looked at.
bool terminal_has_key() {
  if (!in_terminal_foreground()) return false;
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  if (poll(&pfd, 1, 0) <= 0) return false;
  if ((pfd.revents & POLLIN) == 0) return false;
  // A terminal that hung up is readable with nothing in it.
  int available = 0;
  return ioctl(STDIN_FILENO, FIONREAD, &available) == 0 && available > 0;
}

}  // namespace

namespace posix_console {

void reserve_standard_fds() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int got = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

void init() {
  if (g_initialized) return;
  g_initialized = true;
  reserve_standard_fds();
#ifdef __linux__
  // The kernel may let a sleep of this thread run up to its timer slack (50 us by
  // default) late, to group wake-ups; a poll's deadline is meant as it is set.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif

  // Handlers first: a signal between switching the terminal and installing them would
  // end the program with the terminal left without echo.
  install_signal_handlers();
  std::atexit(restore_terminal_at_exit);

  if (!stdin_open()) {
    g_input = input_kind::none;
  } else if (isatty(STDIN_FILENO) != 0) {
    g_input = input_kind::terminal;
    if (in_terminal_foreground()) enter_key_mode();
  } else {
    g_input = input_kind::stream;
  }
}

namespace {

// The deadline of the last period sleep, while the cadence runs.
timespec g_period_deadline{};
bool g_period_running = false;

timespec plus_ms(timespec t, uint32_t ms) {
  t.tv_sec += static_cast<time_t>(ms / 1000U);
  t.tv_nsec += static_cast<long>(ms % 1000U) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// An absolute deadline: a signal that interrupts the sleep costs no time.
void sleep_until(const timespec& deadline) {
  for (;;) {
#if defined(__APPLE__)
    // No clock_nanosleep there: sleep for what is left until the deadline.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_sec -= 1;
      left.tv_nsec += 1000000000L;
    }
    if (left.tv_sec < 0) return;
    const int rc = nanosleep(&left, nullptr) == 0 ? 0 : errno;
#else
    const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
#endif
    if (rc != EINTR) return;
    if (g_stop != 0) return;
  }
}

}  // namespace

void sleep_ms(uint32_t ms) {
  g_period_running = false;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  sleep_until(plus_ms(now, ms));
}

void sleep_period_ms(uint32_t ms) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The next deadline of the cadence, unless the loop has fallen a whole period behind:
  // then it starts again from now rather than polling twice in a row to catch up.
  const timespec next = plus_ms(g_period_deadline, ms);
  g_period_deadline = g_period_running && before(now, next) ? next : plus_ms(now, ms);
  g_period_running = true;
  sleep_until(g_period_deadline);
}

bool key_pressed() {
  if (g_stop != 0) return true;
  switch (g_input) {
    case input_kind::terminal:
      return terminal_has_key();
    case input_kind::stream:
      return stream_has_byte();
    case input_kind::none:
      break;
  }
  return false;
}

bool stop_requested() { return g_stop != 0; }

void request_stop() { g_stop = 1; }

void block_stop_signals() {
  sigset_t set{};
  sigemptyset(&set);
  for (const int s : kStopSignals) sigaddset(&set, s);
  sigaddset(&set, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int stop_signal() { return g_stop_signal; }

const char* stop_signal_name() {
  switch (g_stop_signal) {
    case 0:
      return nullptr;
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

int finish(int status) {
  restore_terminal();
  const int sig = g_stop_signal;
  if (sig == 0) return status;
  // Death by a signal skips the exit-time flush: what the program printed must still
  // reach a pipe or a file.
  std::fflush(nullptr);
  die_by_signal(sig);
}

}  // namespace posix_console

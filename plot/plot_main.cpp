// kesto-plot LOG... -o OUT: logs of the evaluation program (or kesto-replay's CSV) as
// one picture of stacked panels, a colour per log, drawn by gnuplot. gnuplot is started
// without a shell, from a script and data file in a private temporary directory; its
// picture goes to a temporary file beside OUT that replaces OUT only once it is complete.
//
// Exit statuses (sysexits): 64 usage, 65 bad log, 66 no log, 69 gnuplot missing,
// 70 gnuplot failed, 73 OUT cannot be created, 74 writing failed.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli_usage.h"
#include "exit_status.h"
#include "plot_log.h"
#include "plot_script.h"
#include "quote.h"

extern char** environ;

namespace {

constexpr const char* kProgram = "kesto-plot";

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return status;
}

int usage_fail(const std::string& reason) {
  print_usage_error(kProgram, reason);
  return kExitUsage;
}

std::string reason(int err) { return std::strerror(err); }

bool ends_with_ci(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[s.size() - n + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != suffix[i]) return false;
  }
  return true;
}

// "WxH", each from 200 to 10000 pixels.
bool parse_size(const std::string& v, int* w, int* h) {
  const std::size_t x = v.find('x');
  if (x == std::string::npos || x == 0 || x + 1 == v.size()) return false;
  const auto whole = [](const std::string& s, int* out) {
    if (s.empty() || s.size() > 5) return false;
    int n = 0;
    for (const char c : s) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    *out = n;
    return n >= 200 && n <= 10000;
  };
  return whole(v.substr(0, x), w) && whole(v.substr(x + 1), h);
}

// The first executable regular file named `name` in the absolute directories of PATH.
// Relative entries (and the empty one, the current directory) are skipped: a plot run in
// a downloaded folder must not start a "gnuplot" that lies there.
std::string find_on_path(const char* name) {
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// What must go if the run is interrupted: kept in fixed buffers so that the signal
// handler only calls unlink and rmdir.
struct cleanup_paths {
  char files[4][4096] = {};
  char dir[4096] = {};
};
cleanup_paths g_cleanup;
volatile sig_atomic_t g_cleanup_armed = 0;
// gnuplot while it runs: a signal that stops us stops it too (a terminal's Ctrl-C reaches
// both; a supervisor's SIGTERM only us).
volatile pid_t g_child = -1;

void remember(int slot, const std::string& path) {
  if (path.size() >= sizeof g_cleanup.files[slot]) return;
  std::memcpy(g_cleanup.files[slot], path.c_str(), path.size() + 1);
}

void clean_up() {
  for (char* f : g_cleanup.files) {
    if (f[0] != '\0') ::unlink(f);
    f[0] = '\0';
  }
  if (g_cleanup.dir[0] != '\0') ::rmdir(g_cleanup.dir);
  g_cleanup.dir[0] = '\0';
}

void on_signal(int sig) {
  if (g_child > 0) ::kill(g_child, SIGTERM);
  if (g_cleanup_armed) clean_up();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The private directory, its files and the temporary picture beside OUT; removed on
// every way out.
class workspace {
 public:
  ~workspace() {
    g_cleanup_armed = 0;
    clean_up();
  }

  // mkdtemp makes it 0700: nobody else can read, replace or add to what gnuplot reads.
  bool make_dir(std::string* error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    std::string templ = base + "/kesto-plot.XXXXXX";
    if (templ.size() >= sizeof g_cleanup.dir) templ = "/tmp/kesto-plot.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      *error = "cannot make a temporary directory in " + base + ": " + reason(errno);
      return false;
    }
    dir_ = buf.data();
    std::memcpy(g_cleanup.dir, dir_.c_str(), dir_.size() + 1);
    g_cleanup_armed = 1;
    return true;
  }

  std::string file(int slot, const char* name) {
    std::string p = dir_ + "/" + name;
    remember(slot, p);
    return p;
  }

 private:
  std::string dir_;
};

bool write_all(const std::string& path, const std::string& text, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "wx");
  if (f == nullptr) {
    *error = path + ": " + reason(errno);
    return false;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !ok) {
    *error = path + ": " + reason(ok ? errno : err);
    return false;
  }
  return true;
}

std::string read_text(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A picture gnuplot finished: a PNG ends with its IEND chunk, an SVG with its closing tag.
bool complete(int fd, picture_format format) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 32) return false;
  char tail[16] = {};
  const off_t at = st.st_size - static_cast<off_t>(sizeof tail);
  if (::pread(fd, tail, sizeof tail, at) != static_cast<ssize_t>(sizeof tail)) return false;
  const std::string t(tail, sizeof tail);
  if (format == picture_format::png) {
    return t.compare(sizeof tail - 12, 12, std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12)) == 0;
  }
  return t.find("</svg>") != std::string::npos;
}

int run(const std::vector<std::string>& log_paths, const std::string& out_path, plot_options opts) {
  // The logs: read whole before anything is created. The files are read in order through
  // the one reader, a log for each, except that the daily files of one run are that run.
  std::string log_path = log_paths.front();
  // The names as messages show them (the suite's one rule for outside text).
  const std::string out_shown = escape_controls(out_path);
  std::vector<plot_log> logs;
  std::optional<plot_log_error> bad;
  if (log_paths.size() == 1) {
    const bool from_stdin = log_path == "-";
    std::FILE* in = from_stdin ? stdin : std::fopen(log_path.c_str(), "r");
    if (in == nullptr) return fail(kExitNoInput, escape_controls(log_path) + ": " + reason(errno));
    logs.emplace_back();
    bad = read_plot_log(in, &logs.front(), from_stdin ? "standard input" : log_path);
    if (!from_stdin) std::fclose(in);
  } else {
    bad = read_plot_logs(log_paths, &logs);
    if (bad) log_path = bad->file;
  }
  const std::string log_shown = escape_controls(log_path);
  for (const plot_log& log : logs) {
    for (const std::string& w : log.warnings)
      std::fprintf(stderr, "%s: warning: %s\n", kProgram, escape_controls(w).c_str());
  }
  if (bad) {
    if (bad->read_errno != 0)
      return fail(kExitNoInput, log_shown + ": " + escape_controls(bad->reason));
    if (bad->line == 0) return fail(kExitBadData, log_shown + ": " + escape_controls(bad->reason));
    return fail(kExitBadData, log_shown + ": line " + std::to_string(bad->line) + ": " +
                                  escape_controls(bad->reason));
  }
  if (logs.size() > 1 && opts.title.empty()) {
    // "a.csv and b.csv", "a.csv, b.csv and c.csv"
    std::string names;
    for (std::size_t k = 0; k < logs.size(); ++k) {
      const std::string& file = logs[k].file;
      const std::size_t slash = file.rfind('/');
      if (k > 0) names += k + 1 == logs.size() ? " and " : ", ";
      names += escape_controls(slash == std::string::npos ? file : file.substr(slash + 1));
    }
    opts.log_name = names;
  }
  const std::string gnuplot = find_on_path("gnuplot");
  if (gnuplot.empty()) {
    return fail(kExitUnavailable,
                "gnuplot not found on PATH; install the Debian package gnuplot-nox "
                "(apt-get install gnuplot-nox)");
  }

  struct stat out_st {};
  if (::stat(out_path.c_str(), &out_st) == 0 && S_ISDIR(out_st.st_mode)) {
    return fail(kExitCannotCreate, out_shown + ": " + reason(EISDIR));
  }

  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, on_signal);
  workspace ws;
  std::string error;
  if (!ws.make_dir(&error)) return fail(kExitCannotCreate, error);

  const std::string data_path = ws.file(0, "samples.dat");
  const std::string script_path = ws.file(1, "plot.gp");
  const std::string err_path = ws.file(2, "gnuplot.err");
  opts.data_path = data_path;
  {
    std::FILE* data = std::fopen(data_path.c_str(), "wx");
    if (data == nullptr) return fail(kExitCannotCreate, data_path + ": " + reason(errno));
    bool ok = false;
    std::string script;
    if (logs.size() == 1) {
      const std::vector<double> x = plot_x(logs.front(), opts.local_time);
      ok = write_plot_data(data, logs.front(), x, opts);
      script = plot_script(logs.front(), x, opts);
    } else {
      const std::vector<std::vector<double>> xs = plot_xs(logs, opts.local_time);
      ok = write_plot_data(data, logs, xs, opts);
      script = plot_script(logs, xs, opts);
    }
    const int err = errno;
    if (std::fclose(data) != 0 || !ok)
      return fail(kExitWriteError, data_path + ": " + reason(ok ? errno : err));
    if (!write_all(script_path, script, &error)) return fail(kExitWriteError, error);
  }

  // The picture's temporary file, in OUT's directory so that the rename stays on one
  // file system and replaces OUT at once.
  const std::size_t slash = out_path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string temp = out_path.substr(0, base) + "." + out_path.substr(base) + ".XXXXXX";
  std::vector<char> temp_buf(temp.begin(), temp.end());
  temp_buf.push_back('\0');
  const int out_fd = ::mkstemp(temp_buf.data());
  if (out_fd < 0) return fail(kExitCannotCreate, out_shown + ": " + reason(errno));
  temp = temp_buf.data();
  remember(3, temp);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(out_fd, 0666 & ~mask);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> argv{const_cast<char*>("gnuplot"), const_cast<char*>(script_path.c_str()),
                          nullptr};
  // The stop signals wait until the child's pid is known; gnuplot itself starts with them
  // unblocked and at their defaults.
  sigset_t stops;
  sigemptyset(&stops);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &stops, &before);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &stops);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, gnuplot.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) g_child = pid;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (spawned != 0) {
    ::close(out_fd);
    return fail(kExitUnavailable, gnuplot + ": " + reason(spawned));
  }
  // Its end is seen before it is reaped, so a signal never meets a pid used again.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  g_child = -1;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      ::close(out_fd);
      return fail(kExitSoftware, "gnuplot: " + reason(errno));
    }
  }
  const std::string messages = read_text(err_path);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    ::close(out_fd);
    const std::string how = WIFEXITED(wstatus)
                                ? "exit status " + std::to_string(WEXITSTATUS(wstatus))
                                : "signal " + std::to_string(WTERMSIG(wstatus));
    return fail(kExitSoftware,
                "gnuplot failed (" + how + ")" + (messages.empty() ? "" : ":\n" + messages));
  }
  if (!messages.empty()) std::fprintf(stderr, "%s: gnuplot: %s\n", kProgram, messages.c_str());

  if (!complete(out_fd, opts.format)) {
    ::close(out_fd);
    return fail(kExitWriteError, out_shown + ": the picture gnuplot wrote is incomplete");
  }
  if (::fsync(out_fd) != 0) {
    const int err = errno;
    ::close(out_fd);
    return fail(kExitWriteError, out_shown + ": " + reason(err));
  }
  if (::close(out_fd) != 0) return fail(kExitWriteError, out_shown + ": " + reason(errno));
  if (::rename(temp.c_str(), out_path.c_str()) != 0)
    return fail(kExitWriteError, out_shown + ": " + reason(errno));
  g_cleanup.files[3][0] = '\0';  // it is OUT now
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Draws logs of kesto-eval (CSV or JSON Lines, or the CSV of kesto-replay) as one\n"
      "picture: resistance and baseline, TVOC, IAQ level, eCO2 and the odor signal over\n"
      "time, with gnuplot. Several logs draw in a colour each, named in the legend by the\n"
      "parameters that differ from the first log's, else the board, else the file; the\n"
      "daily files of one run, given in order, are that one log.",
      kProgram);
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_version_flag("--version", std::string("kesto-eval ") + KESTO_VERSION,
                       "Print the version and exit");
  std::vector<std::string> log_paths;
  std::string out_path;
  std::string title;
  std::string size = "1600x1000";
  bool local = false;
  bool full = false;
  CLI::Option* log_option =
      app.add_option("LOG", log_paths,
                     "The log ('-': standard input); several draw side by side, and a "
                     "daily log's files, given in order, as their run")
          ->required();
  app.add_option("-o,--output", out_path, "The picture to write: a name ending in .png or .svg")
      ->type_name("OUT")
      ->required();
  app.add_option("--title", title, "The picture's title (default: the logs' names)")
      ->type_name("TEXT");
  app.add_option("--size", size,
                 "The picture's size in pixels, 200 to 10000 each (default 1600x1000)")
      ->type_name("WxH");
  app.add_flag("--local", local, "Times in the local time zone instead of UTC");
  app.add_flag("--full", full, "Every row to gnuplot, not only what each pixel column shows");
  prepare_usage_errors(app);
  log_option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  if (const std::optional<int> end = parse_tool_command_line(app, kProgram, argc, argv)) {
    return *end;
  }
  plot_options opts;
  if (ends_with_ci(out_path, ".png")) {
    opts.format = picture_format::png;
  } else if (ends_with_ci(out_path, ".svg")) {
    opts.format = picture_format::svg;
  } else {
    return usage_fail("--output: the picture's name must end in .png or .svg, got " +
                      quote_input(out_path));
  }
  if (!parse_size(size, &opts.width, &opts.height)) {
    return usage_fail("--size: expected WIDTHxHEIGHT in pixels, each from 200 to 10000, got " +
                      quote_input(size));
  }
  opts.title = title;
  opts.local_time = local;
  opts.full = full;
  const std::string& log_path = log_paths.front();
  const std::size_t slash = log_path.rfind('/');
  opts.log_name = log_path == "-" ? "standard input"
                                  : log_path.substr(slash == std::string::npos ? 0 : slash + 1);
  return run(log_paths, out_path, opts);
}

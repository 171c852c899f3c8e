// A simulated day: 24 hours of results (28,800 reports, one per 3-second cycle) in
// virtual time over a varied resistance profile. Every report must be well-formed, show
// the profile's resistance and finite figures within their bounds, and the program's
// memory late in the day must be what it was after the first hour: the test reads the
// running program's VmHWM and VmRSS while it waits on a small output pipe. The figures
// (wall time, memory, the spread of the results) go to day-summary.md in the build
// folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_program.h"
#include "support/sanitizers.h"

extern char** environ;

namespace {

constexpr int kReportsPerHour = 1200;
constexpr int kDayReports = 24 * kReportsPerHour;
constexpr double kPi = 3.14159265358979323846;

std::string program() {
  const char* other = std::getenv("KESTO_SWEEP_PROGRAM");
  return other != nullptr && *other != '\0' ? other : KESTO_EVAL_SIM;
}

// One resistance per 3-second result over a day: a clean-air level that drifts with
// the time of day, cooking in the morning and evening, cleaning in the afternoon, a
// short dip every 47 minutes, and late in the evening an airing that drives the
// resistance above the baseline's cap, then one very low and one very high sample.
std::vector<double> day_profile() {
  std::vector<double> r(kDayReports);
  for (int i = 0; i < kDayReports; ++i) {
    const double h = i * 3.0 / 3600.0;
    double v = 250e3 + 50e3 * std::sin(2 * kPi * h / 24.0);
    if (h >= 7.5 && h < 8.0) v *= 0.4;     // breakfast
    if (h >= 15.0 && h < 15.25) v *= 0.2;  // cleaning agent
    if (h >= 19.0 && h < 21.0) v *= 0.7;   // dinner
    if (h >= 22.5 && h < 22.7) v = 3e6;    // airing: above the 2 MOhm cap
    if (i % 940 == 500) v *= 0.8;          // a brief dip
    r[static_cast<std::size_t>(i)] = v;
  }
  r[23 * kReportsPerHour] = 1e3;
  r[23 * kReportsPerHour + 1] = 8e6;
  return r;
}

struct report {
  double rmox_k;
  int iaq;
  double tvoc;
  double eco2;
  int odor;
};

// Splits the program's output into reports; a block that is not exactly the report's
// seven lines is an error.
bool parse_reports(const std::string& out, std::vector<report>* reports, std::string* why) {
  static const std::regex rmox(R"(  Rmox  = ([ 0-9]{4}[0-9]|[0-9]{6,}) kOhm)");
  static const std::regex iaq(R"(  IAQ ([1-5]))");
  static const std::regex tvoc(R"(  TVOC (-?[0-9]+\.[0-9]{6}) mg/m\^3)");
  static const std::regex eco2(R"(  eCO2 (-?[0-9]+\.[0-9]{6}))");
  static const std::regex odor(R"(  odor control state ([01]))");
  std::istringstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != "Evaluate measurements in a loop. Press any key to quit.")
    ++i;
  if (i == lines.size()) {
    *why = "no banner";
    return false;
  }
  ++i;
  while (i < lines.size() && lines[i].empty()) {
    if (i + 6 >= lines.size() || lines[i + 1] != "Measurement:") {
      *why = "broken report at line " + std::to_string(i + 1);
      return false;
    }
    std::smatch m[5];
    if (!std::regex_match(lines[i + 2], m[0], rmox) || !std::regex_match(lines[i + 3], m[1], iaq) ||
        !std::regex_match(lines[i + 4], m[2], tvoc) ||
        !std::regex_match(lines[i + 5], m[3], eco2) ||
        !std::regex_match(lines[i + 6], m[4], odor)) {
      *why = "malformed report at line " + std::to_string(i + 1) + ": " + lines[i + 2] + " / " +
             lines[i + 3] + " / " + lines[i + 4] + " / " + lines[i + 5] + " / " + lines[i + 6];
      return false;
    }
    reports->push_back({std::stod(m[0][1]), std::stoi(m[1][1]), std::stod(m[2][1]),
                        std::stod(m[3][1]), std::stoi(m[4][1])});
    i += 7;
  }
  const std::vector<std::string> tail = {"Dbg (Vimo): Power off.", "Dbg (Vimo): Device closed.",
                                         "Bye!"};
  if (lines.size() - i != tail.size() ||
      !std::equal(tail.begin(), tail.end(), lines.begin() + static_cast<long>(i))) {
    *why = "unexpected text after the last report at line " + std::to_string(i + 1);
    return false;
  }
  return true;
}

// VmHWM and VmRSS of a running process, in kilobytes.
struct memory {
  long hwm_kb = -1;
  long rss_kb = -1;
};

memory memory_of(pid_t pid) {
  memory m;
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) m.hwm_kb = std::stol(line.substr(6));
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = std::stol(line.substr(6));
  }
  return m;
}

struct day_run {
  std::string out;
  std::string err;
  int exit_code = -1;
  int signal = 0;
  bool timed_out = false;
  memory early;  // read when `early` reports had arrived
  memory late;   // ... and `late` reports
};

// Runs the program for `reports` results and reads its memory when `early` and `late`
// reports have arrived. The output pipe holds one page, so the program is never more
// than a few reports ahead of the reader and is still running at both readings.
day_run run_day(int reports, int early, int late, const std::string& profile, double timeout_s) {
  day_run r;
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  fcntl(out_pipe[1], F_SETPIPE_SZ, 4096);
  const std::string err_file = temp_path("day.err");

  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("KESTO_SIM_", 0) != 0) env_s.emplace_back(*e);
  }
  env_s.emplace_back("KESTO_SIM_TIME=virtual");
  env_s.push_back("KESTO_SIM_KEYS=" + std::to_string(reports));
  env_s.push_back("KESTO_SIM_RMOX=" + profile);
  env_s.emplace_back("KESTO_SIM_TIME_LIMIT=90000");
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program();
  char* argv[] = {path.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out_pipe[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn " + path);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  const std::string marker = "\nMeasurement:\n";
  int seen = 0;
  std::size_t next = 0;  // where the search for the next report starts
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
    pollfd p = {out_pipe[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t got = read(out_pipe[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(got));
    for (auto at = r.out.find(marker, next); at != std::string::npos;
         at = r.out.find(marker, next)) {
      ++seen;
      next = at + 1;
    }
    if (seen >= early && r.early.hwm_kb < 0) r.early = memory_of(pid);
    if (seen >= late && r.late.hwm_kb < 0) r.late = memory_of(pid);
  }
  close(out_pipe[0]);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) r.exit_code = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
  r.err = read_file(err_file);
  std::remove(err_file.c_str());
  return r;
}

TEST(SimulatedDay, EveryReportWellFormedFiniteAndMemoryFlat) {
  const std::vector<double> profile = day_profile();
  const std::string file = temp_path("day.rmox");
  {
    std::ostringstream text;
    for (double v : profile) text << std::fixed << v << "\n";
    write_file(file, text.str());
  }

  constexpr int kLate = kDayReports - 100;  // 23.9 hours
  const auto t0 = std::chrono::steady_clock::now();
  // 900 s is a safety net for slow (sanitized) builds only.
  const day_run day = run_day(kDayReports, kReportsPerHour, kLate, file, 900);
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::remove(file.c_str());

  ASSERT_FALSE(day.timed_out);
  ASSERT_EQ(day.signal, 0);
  ASSERT_EQ(day.exit_code, 0) << day.err;
  EXPECT_EQ(day.err, "");
  ASSERT_GT(day.early.hwm_kb, 0) << "memory not read after the first hour";
  ASSERT_GT(day.late.hwm_kb, 0) << "memory not read late in the day";

  std::vector<report> reports;
  std::string why;
  ASSERT_TRUE(parse_reports(day.out, &reports, &why)) << why;
  ASSERT_EQ(reports.size(), static_cast<std::size_t>(kDayReports));

  std::map<int, int> iaq_levels;
  int odor_on = 0;
  double eco2_min = 1e9, eco2_max = -1e9, tvoc_max = 0;
  int off_profile = 0;
  for (std::size_t k = 0; k < reports.size(); ++k) {
    const report& r = reports[k];
    // Result k shows profile line k, to the ADC's resolution and the report's rounding.
    const double want_k = profile[k] / 1000.0;
    if (std::fabs(r.rmox_k - want_k) > 0.5 + 0.01 * want_k) {
      if (++off_profile <= 5)
        ADD_FAILURE() << "report " << k + 1 << ": Rmox " << r.rmox_k << " kOhm, profile " << want_k;
    }
    EXPECT_TRUE(std::isfinite(r.tvoc) && r.tvoc >= 0) << "report " << k + 1;
    EXPECT_TRUE(r.eco2 >= 400 && r.eco2 <= 5000) << "report " << k + 1 << ": eCO2 " << r.eco2;
    ++iaq_levels[r.iaq];
    odor_on += r.odor;
    eco2_min = std::min(eco2_min, r.eco2);
    eco2_max = std::max(eco2_max, r.eco2);
    tvoc_max = std::max(tvoc_max, r.tvoc);
  }
  EXPECT_EQ(off_profile, 0);
  // The profile is varied enough to reach every level and to switch the odor signal.
  for (int level = 1; level <= 5; ++level)
    EXPECT_GT(iaq_levels[level], 0) << "IAQ " << level << " never shown";
  EXPECT_GT(odor_on, 0);
  EXPECT_GT(eco2_max, 400.0);

  // Memory: late in the day the program holds what it held after the first hour. Pages
  // touched once more by chance make a few kilobytes; a leak of a few bytes per result
  // or per status poll makes hundreds. Sanitized builds keep freed memory in quarantine,
  // so there LeakSanitizer has the say.
  const long growth_kb = day.late.hwm_kb - day.early.hwm_kb;
  if (!built_with_sanitizers()) {
    EXPECT_LE(growth_kb, 64) << "VmHWM " << day.early.hwm_kb << " KB after an hour, "
                             << day.late.hwm_kb << " KB late in the day";
  }

  std::ofstream summary(std::string(KESTO_SWEEP_OUT) + "/day-summary.md");
  summary << "reports " << reports.size() << "; wall time " << wall_s << " s; VmHWM/VmRSS "
          << day.early.hwm_kb << "/" << day.early.rss_kb << " KB after 1 h, " << day.late.hwm_kb
          << "/" << day.late.rss_kb << " KB after " << kLate * 3.0 / 3600 << " h (growth "
          << growth_kb << " KB)" << (built_with_sanitizers() ? " [sanitized build]" : "") << "\n";
  summary << "IAQ levels:";
  for (const auto& [level, n] : iaq_levels) summary << " " << level << ":" << n;
  summary << "; odor on in " << odor_on << " reports; eCO2 " << eco2_min << " to " << eco2_max
          << "; TVOC up to " << tvoc_max << " mg/m^3\n";
}

}  // namespace

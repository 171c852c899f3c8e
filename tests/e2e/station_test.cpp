// What a station left running for weeks relies on, through the built kesto-eval-sim:
// the stall watchdog that ends a run whose sensor has gone silent, and daily logs that
// rotate at midnight UTC without losing a report, and what systemd hears from the run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_run.h"

namespace {

using sim_run::kOpened;
using sim_run::kShutDown;
using sim_run::run_sim;
using json = nlohmann::json;

const std::string kBanner = "Evaluate measurements in a loop. Press any key to quit.\n";
// The console up to the power-on, without the banner.
const std::string kPoweredOn = kOpened.substr(0, kOpened.size() - kBanner.size());

std::string fresh_path(const std::string& name) {
  const std::string path = temp_path(name);
  std::remove(path.c_str());
  return path;
}

// The simulated milliseconds slept from the first trace line starting with `from` to the
// next change of the power and reset pins (the power-off) after it.
int64_t slept_until_power_off(const std::string& trace, const std::string& from) {
  int64_t slept = -1;
  for (const std::string& line : split_lines(trace)) {
    if (slept < 0) {
      if (line.rfind(from, 0) == 0) slept = 0;
      continue;
    }
    if (line.rfind("I2C_SetHiSpeedDeviceGPIOs", 0) == 0) return slept;
    if (line.rfind("Sleep ", 0) == 0) slept += std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// ---- the stall watchdog ---------------------------------------------------------------

struct stall_case {
  const char* name;
  sim_run::env_map env;
  std::string timeout;  // --stall-timeout's value
  std::string said;     // D as the message gives it
  // Where the silence begins: the trace line of the last sign of life.
  std::string silent_from;
  int64_t silent_ms;  // the simulated time from there to the power-off
  bool identified;    // the logs got their metadata
};

void PrintTo(const stall_case& c, std::ostream* os) { *os << c.name; }

class StallWatchdog : public testing::TestWithParam<stall_case> {};

// The sensor goes silent: after D of the simulated clock, at once in real time, the run
// ends in order with 75, the reason on stderr and in both logs' stop records.
TEST_P(StallWatchdog, EndsTheRunInOrderAfterD) {
  const stall_case& c = GetParam();
  const std::string csv = fresh_path("stall.csv");
  const std::string jsonl = fresh_path("stall.jsonl");
  const auto r = run_sim({"--stall-timeout", c.timeout, "--csv", csv, "--jsonl", jsonl}, c.env);

  EXPECT_EQ(r.run.exit_code, 75) << r.run.err;
  EXPECT_EQ(r.run.err, "kesto-eval-sim: no result from the sensor for " + c.said + "\n");
  EXPECT_EQ(r.run.out, (c.identified ? kOpened : kPoweredOn) + kShutDown);
  EXPECT_EQ(slept_until_power_off(r.trace, c.silent_from), c.silent_ms) << r.trace;
  if (c.identified) {
    const std::vector<std::string> rows = split_lines(read_file(csv));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), "# stop: stalled exit_status=75");
    EXPECT_EQ(split_lines(read_file(jsonl)).back(),
              R"({"type":"stop","reason":"stalled","exit_status":75})");
  } else {
    // Nothing was known to write: the logs this run created are gone again.
    EXPECT_NE(::access(csv.c_str(), F_OK), 0);
    EXPECT_NE(::access(jsonl.c_str(), F_OK), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EvalSim, StallWatchdog,
    testing::Values(
        // The measurement sequence never reaches step 1: silent since it was started.
        stall_case{"MeasurementLoop",
                   {{"KESTO_SIM_STALL", "1"}},
                   "30s",
                   "30s",
                   "I2C_Write 6493 2 1 20 1 2 c0",
                   30000,
                   true},
        // The busy bit never clears: identification gives up after D, not after its own
        // 1000 polls of 200 ms.
        stall_case{"Identification",
                   {{"KESTO_SIM_BUSY_READS", "5000"}},
                   "5",
                   "5s",
                   "I2C_Write 6493",
                   5000,
                   false}),
    [](const testing::TestParamInfo<stall_case>& p) { return std::string(p.param.name); });

TEST(StallWatchdog, EndsAStalledRunInRealTimeToo) {
  child_options o;
  o.args = {"--stall-timeout", "1"};
  o.env = {{"KESTO_SIM_STALL", "1"}};
  const program_run r = run_program(sim_run::kProgram, o);
  EXPECT_EQ(r.exit_code, 75);
  EXPECT_EQ(r.err, "kesto-eval-sim: no result from the sensor for 1s\n");
  EXPECT_EQ(r.out, kOpened + kShutDown);
}

TEST(StallWatchdog, NeverEndsARunThatReports) {
  // Just over the 3 s between two results, over many results.
  const std::string csv = fresh_path("reporting.csv");
  const auto r = run_sim({"--stall-timeout", "4s", "--count", "60", "--csv", csv});
  EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
  EXPECT_EQ(r.run.err, "");
  EXPECT_EQ(count_of(r.run.out, "Measurement:"), 60u);
  EXPECT_EQ(split_lines(read_file(csv)).back(), "# stop: count exit_status=0");
}

TEST(StallWatchdog, ZeroIsOffAsWithoutTheOption) {
  // A stalled run then waits, polling, until the simulator's time limit ends it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--stall-timeout", "0"}}) {
    const auto r = run_sim(args, {{"KESTO_SIM_STALL", "1"}, {"KESTO_SIM_TIME_LIMIT", "120"}});
    EXPECT_EQ(r.run.exit_code, 124) << r.run.err;
    EXPECT_EQ(r.run.err, "kesto-eval-sim: time limit reached\n");
    EXPECT_EQ(r.run.out, kOpened);
  }
}

// ---- daily logs ------------------------------------------------------------------------

using sim_run::csv_rows;

// A fresh directory for one run's daily logs.
std::string fresh_dir(const std::string& name) {
  const std::string dir = temp_path(name);
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The lines of a log before its first row or record of a sample: its metadata block.
std::string metadata_of(const std::string& text) {
  std::string block;
  for (const std::string& line : split_lines(text)) {
    if (line.rfind("# stop:", 0) == 0 || line.rfind("{\"type\":\"sample\"", 0) == 0) break;
    if (line.rfind("# ", 0) != 0 && line.rfind("{", 0) != 0) break;
    block += line + "\n";
  }
  return block;
}

// The lines of a log that carry a sample.
std::vector<std::string> samples_of(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : split_lines(text)) {
    if (line.rfind("# ", 0) == 0 || line == sim_run::kHeader) continue;
    if (line.rfind("{", 0) == 0 && line.rfind("{\"type\":\"sample\"", 0) != 0) continue;
    lines.push_back(line);
  }
  return lines;
}

// Three simulated days, 23:59 on the first to 00:01 on the third, logged by day in CSV
// and JSON Lines, against the same run logged into one file of each: the three files of
// each log are complete logs on their own, each holds the samples of its date, and
// together they are the one log, row for row.
TEST(DailyLogs, ThreeDaysAreThreeCompleteLogsThatTogetherAreTheRun) {
  const std::string start = "2026-01-01T23:59:00Z";
  const std::vector<std::string> base = {"--duration", "1442m"};
  const std::string dir = fresh_dir("days");
  const std::string csv = fresh_path("whole.csv");
  const std::string jsonl = fresh_path("whole.jsonl");
  const auto with_logs = [&base](const std::string& to_csv, const std::string& to_jsonl) {
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--csv", to_csv, "--jsonl", to_jsonl});
    return args;
  };
  // Without the trace, which over a day would be most of the work.
  const auto run_days = [&start](const std::vector<std::string>& args) {
    child_options o;
    o.args = args;
    o.env = {{"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_START", start}};
    return run_program(sim_run::kProgram, o);
  };
  const program_run rotated =
      run_days(with_logs(dir + "/%Y-%m-%d.csv", dir + "/kesto-%Y-%m-%d.jsonl"));
  const program_run whole = run_days(with_logs(csv, jsonl));
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
  EXPECT_EQ(rotated.out, whole.out);

  const std::vector<std::string> days = {"2026-01-01", "2026-01-02", "2026-01-03"};
  ASSERT_EQ(names_in(dir),
            (std::vector<std::string>{"2026-01-01.csv", "2026-01-02.csv", "2026-01-03.csv",
                                      "kesto-2026-01-01.jsonl", "kesto-2026-01-02.jsonl",
                                      "kesto-2026-01-03.jsonl"}));
  struct log_kind {
    std::string whole;
    std::string prefix, suffix;
    std::string rotated_stop, last_stop;
  };
  for (const log_kind& k :
       {log_kind{read_file(csv), "", ".csv", "# stop: rotated", "# stop: duration exit_status=0"},
        log_kind{read_file(jsonl), "kesto-", ".jsonl", R"({"type":"stop","reason":"rotated"})",
                 R"({"type":"stop","reason":"duration","exit_status":0})"}}) {
    SCOPED_TRACE(k.suffix);
    std::vector<std::string> joined;
    for (std::size_t i = 0; i < days.size(); ++i) {
      SCOPED_TRACE(days[i]);
      const std::string text = read_file(dir + "/" + k.prefix + days[i] + k.suffix);
      // The whole metadata (the run's own start included) and, in CSV, the header.
      EXPECT_EQ(metadata_of(text), metadata_of(k.whole));
      if (k.suffix == ".csv") {
        EXPECT_NE(text.find("\n" + sim_run::kHeader + "\n"), std::string::npos);
      }
      const std::vector<std::string> lines = split_lines(text);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), i + 1 < days.size() ? k.rotated_stop : k.last_stop);
      const std::vector<std::string> rows = samples_of(text);
      ASSERT_FALSE(rows.empty());
      for (const std::string& row : rows) {
        ASSERT_NE(row.find(days[i] + "T"), std::string::npos) << row;
        joined.push_back(row);
      }
    }
    EXPECT_EQ(joined, samples_of(k.whole));
  }
#ifdef KESTO_PLOT
  // Drawn from the three files in order, the run is the picture of its one log.
  const auto plot = [](std::vector<std::string> logs, const std::string& out) {
    child_options o;
    o.args = std::move(logs);
    o.args.insert(o.args.end(), {"-o", out, "--title", "three days"});
    return run_program(KESTO_PLOT, o);
  };
  std::vector<std::string> csv_days;
  for (const std::string& day : days) csv_days.push_back(dir + "/" + day + ".csv");
  const std::string from_days = fresh_path("days.svg");
  const std::string from_whole = fresh_path("whole.svg");
  const program_run drawn = plot(csv_days, from_days);
  ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
  ASSERT_EQ(plot({csv}, from_whole).exit_code, 0);
  EXPECT_TRUE(read_file(from_days) == read_file(from_whole));
#endif
  std::vector<std::string> csv_files, jsonl_files;
  for (const std::string& day : days) {
    csv_files.push_back(dir + "/" + day + ".csv");
    jsonl_files.push_back(dir + "/kesto-" + day + ".jsonl");
  }
  // Replayed from the three files in order, the run is the replay of its one log.
  const auto replay = [](const std::vector<std::string>& logs) {
    child_options o;
    o.args = logs;
    return run_program(KESTO_REPLAY, o);
  };
  const program_run replayed = replay(csv_files);
  ASSERT_EQ(replayed.exit_code, 0) << replayed.err;
  EXPECT_TRUE(replayed.out == replay({csv}).out);
#ifdef KESTO_REPORT
  // Reported from its files, CSV or JSON Lines, the run is one log: the report of the
  // unrotated log but for the file's name. The run's CSV and JSON Lines logs given
  // together stay two logs.
  const auto report = [](const std::vector<std::string>& logs) {
    child_options o;
    o.args = {"--json"};
    o.args.insert(o.args.end(), logs.begin(), logs.end());
    const program_run r = run_program(KESTO_REPORT, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<json> objects;
    for (const std::string& line : split_lines(r.out)) {
      json j = json::parse(line);
      j.erase("file");
      objects.push_back(j);
    }
    return objects;
  };
  const std::vector<json> from_whole_log = report({csv});
  ASSERT_EQ(from_whole_log.size(), 1u);
  EXPECT_EQ(report(csv_files), from_whole_log);
  EXPECT_EQ(report(jsonl_files), from_whole_log);
  EXPECT_EQ(report({csv, jsonl}), (std::vector<json>{from_whole_log[0], from_whole_log[0]}));
#endif
}

struct rotation_failure {
  const char* name;
  // What stands at the second day's name before the run, and its --append.
  bool full_disk;
  bool append;
  std::string message;  // after "kesto-eval-sim: DIR/2026-01-02.csv: "
};

void PrintTo(const rotation_failure& c, std::ostream* os) { *os << c.name; }

class DailyLogFailures : public testing::TestWithParam<rotation_failure> {};

// The second day's file cannot take the log: the run ends in order with 74 after its
// last report of the first day, the first day's file stays a complete log, and the other
// log says why the run ended.
TEST_P(DailyLogFailures, EndTheRunInOrder) {
  const rotation_failure& c = GetParam();
  const std::string dir = fresh_dir("failing");
  const std::string second = dir + "/2026-01-02.csv";
  const std::string earlier = "# an earlier run's log\n";
  if (c.full_disk) {
    ASSERT_EQ(::symlink("/dev/full", second.c_str()), 0);
  } else {
    write_file(second, earlier);
  }
  const std::string jsonl = fresh_path("beside.jsonl");
  std::vector<std::string> args = {"--csv", dir + "/%Y-%m-%d.csv", "--jsonl",
                                   jsonl,   "--duration",          "1m"};
  if (c.append) args.push_back("--append");
  const auto r = run_sim(args, {}, "2026-01-01T23:59:50Z");

  EXPECT_EQ(r.run.exit_code, 74);
  EXPECT_EQ(r.run.err, "kesto-eval-sim: " + second + ": " + c.message + "\n");
  const std::vector<sim_run::csv_row> first = csv_rows(read_file(dir + "/2026-01-01.csv"));
  ASSERT_EQ(first.size(), 3u);  // 23:59:53, :56 and :59
  EXPECT_EQ(split_lines(read_file(jsonl)).back(),
            R"({"type":"stop","reason":"write","exit_status":74})");
  EXPECT_EQ(r.run.out.substr(r.run.out.size() - sim_run::kShutDown.size()), sim_run::kShutDown);
  if (!c.full_disk) {
    EXPECT_EQ(read_file(second), earlier);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EvalSim, DailyLogFailures,
    testing::Values(rotation_failure{"FullDisk", true, false, "No space left on device"},
                    rotation_failure{"ExistingFileWithoutAppend", false, false,
                                     "exists; use --append to add to it"}),
    [](const testing::TestParamInfo<rotation_failure>& p) { return std::string(p.param.name); });

TEST(DailyLogs, AnExistingDaysFileIsRefusedAtStartOrAppendedTo) {
  const std::string dir = fresh_dir("existing");
  const std::string first = dir + "/2026-01-01.csv";
  const std::string pattern = dir + "/%Y-%m-%d.csv";
  // An earlier run of the same day.
  const auto earlier = run_sim({"--csv", pattern, "--count", "2"}, {}, "2026-01-01T08:00:00Z");
  ASSERT_EQ(earlier.run.exit_code, 0) << earlier.run.err;
  const std::string before = read_file(first);

  const auto refused = run_sim({"--csv", pattern, "--count", "2"}, {}, "2026-01-01T09:00:00Z");
  EXPECT_EQ(refused.run.exit_code, 73);
  EXPECT_EQ(refused.run.err, "kesto-eval-sim: " + first + ": exists; use --append to add to it\n");
  EXPECT_EQ(refused.trace, "");
  EXPECT_EQ(read_file(first), before);

  const auto appended =
      run_sim({"--csv", pattern, "--count", "2", "--append"}, {}, "2026-01-01T09:00:00Z");
  EXPECT_EQ(appended.run.exit_code, 0) << appended.run.err;
  const std::string after = read_file(first);
  ASSERT_EQ(after.rfind(before, 0), 0u);
  EXPECT_EQ(csv_rows(after).size(), 4u);
  EXPECT_EQ(count_of(after, "# program: "), 2u);
  EXPECT_EQ(count_of(after, sim_run::kHeader), 1u);
}

struct kill_point {
  const char* name;
  std::string write;  // the write the run is killed before
  int nth;
};

void PrintTo(const kill_point& c, std::ostream* os) { *os << c.name; }

class DailyLogKill : public testing::TestWithParam<kill_point> {};

// SIGKILL at each step of a rotation: every report printed is in the logs, the logs hold
// nothing that was not printed, and every file holds whole lines.
TEST_P(DailyLogKill, LosesNoPrintedReport) {
  const kill_point& c = GetParam();
  const std::string dir = fresh_dir("killed");
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  const auto r =
      run_sim({"--csv", dir + "/%Y-%m-%d.csv", "--duration", "1m"},
              {{"LD_PRELOAD", KESTO_KILL_AT_WRITE_LIB},
               {"KESTO_KILL_AT_WRITE", c.write},
               {"KESTO_KILL_AT_COUNT", std::to_string(c.nth)},
               // The sanitized build's run-time would refuse a preloaded library.
               {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}},
              "2026-01-01T23:59:50Z");
  ASSERT_EQ(r.run.signal, SIGKILL) << r.run.err;

  std::string logged;
  for (const std::string& name : names_in(dir)) {
    const std::string text = read_file(dir + "/" + name);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << name;
    for (const sim_run::csv_row& row : csv_rows(text)) logged += sim_run::report_of(row);
  }
  const std::size_t banner = r.run.out.find(kBanner);
  ASSERT_NE(banner, std::string::npos) << r.run.out;
  EXPECT_EQ(r.run.out.substr(banner + kBanner.size()), logged);
  EXPECT_EQ(count_of(logged, "Measurement:"),
            c.write.rfind("2026-01-02T00:00:05", 0) == 0 ? 4u : 3u);
}

INSTANTIATE_TEST_SUITE_P(EvalSim, DailyLogKill,
                         testing::Values(
                             // The next day's file is open, the first not yet closed.
                             kill_point{"BeforeTheRotatedStop", "# stop: rotated", 1},
                             // The first day's file is closed, the next one still empty.
                             kill_point{"BeforeTheNextMetadata", "# program: ", 2},
                             // The next day's metadata is out, its first row not yet.
                             kill_point{"BeforeTheNextDaysFirstRow", "2026-01-02T00:00:02", 1},
                             // That row is out and printed; the second not yet.
                             kill_point{"BeforeTheNextDaysSecondRow", "2026-01-02T00:00:05", 1}),
                         [](const testing::TestParamInfo<kill_point>& p) {
                           return std::string(p.param.name);
                         });

// ---- notifications to systemd ---------------------------------------------------------

// A service manager's notification socket, as systemd gives one to a Type=notify service.
class notify_socket {
 public:
  notify_socket() : path_(temp_path("notify")) {
    std::remove(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~notify_socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  notify_socket(const notify_socket&) = delete;
  notify_socket& operator=(const notify_socket&) = delete;

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // Every datagram that has arrived, in order.
  std::vector<std::string> received() const {
    std::vector<std::string> got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
      got.emplace_back(buf, static_cast<std::size_t>(n));
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

struct notify_case {
  const char* name;
  std::vector<std::string> args;
  sim_run::env_map env;
  int exit_code;
  std::vector<std::string> heard;
};

void PrintTo(const notify_case& c, std::ostream* os) { *os << c.name; }

class ServiceNotify : public testing::TestWithParam<notify_case> {};

TEST_P(ServiceNotify, ReadyAfterIdentificationAWatchdogPerReportStoppingAtTheEnd) {
  const notify_case& c = GetParam();
  const notify_socket manager;
  ASSERT_TRUE(manager.bound());
  sim_run::env_map env = c.env;
  env["NOTIFY_SOCKET"] = manager.path();
  const auto r = run_sim(c.args, env);
  EXPECT_EQ(r.run.exit_code, c.exit_code) << r.run.err;
  EXPECT_EQ(manager.received(), c.heard);
}

const std::string kReady = "READY=1", kWatchdog = "WATCHDOG=1", kStopping = "STOPPING=1";

INSTANTIATE_TEST_SUITE_P(
    EvalSim, ServiceNotify,
    testing::Values(notify_case{"ThreeReports",
                                {"--count", "3"},
                                {},
                                0,
                                {kReady, kWatchdog, kWatchdog, kWatchdog, kStopping}},
                    // The sensor stalls after its bring-up: up, then silent, then stopping.
                    notify_case{"StalledLoop",
                                {"--stall-timeout", "10s"},
                                {{"KESTO_SIM_STALL", "1"}},
                                75,
                                {kReady, kStopping}},
                    // It never gets past identification: never up.
                    notify_case{"StalledIdentification",
                                {"--stall-timeout", "10s"},
                                {{"KESTO_SIM_BUSY_READS", "5000"}},
                                75,
                                {kStopping}},
                    // Another product: the driver's error ends the run before anything is up.
                    notify_case{
                        "WrongProduct", {}, {{"KESTO_SIM_PRODUCT_ID", "0x1234"}}, 4, {kStopping}}),
    [](const testing::TestParamInfo<notify_case>& p) { return std::string(p.param.name); });

TEST(ServiceNotify, WithoutASocketTheRunIsAsEver) {
  const auto with = run_sim({"--count", "2"}, {{"NOTIFY_SOCKET", temp_path("no-one-listens")}});
  const auto without = run_sim({"--count", "2"}, {{"NOTIFY_SOCKET", std::nullopt}});
  EXPECT_EQ(without.run.exit_code, 0) << without.run.err;
  EXPECT_EQ(without.run.err, "");
  EXPECT_EQ(with.run.exit_code, 0) << with.run.err;
  EXPECT_EQ(with.run.out, without.run.out);
  EXPECT_EQ(with.run.err, "");
  EXPECT_EQ(with.trace, without.trace);
}

}  // namespace

// Stops that always stop and outputs that never hold each other up: a stop signal while
// the sensor is still being identified or while the console is not read, a console, a
// log on a FIFO or a file-size limit that takes nothing more, the wall clock stepping
// under a run, and a resistance no sensor in working order gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_run.h"
#include "support/pins.h"

namespace {

using nlohmann::json;
using sim_run::csv_row;
using sim_run::kOpened;
using sim_run::kShutDown;
using sim_run::run_sim;
using clock_type = std::chrono::steady_clock;

const std::string kPowerOn = "Dbg (Vimo): Power on.\n";
const std::string kDropped = " reports dropped while the output was blocked\n";

std::string fresh_path(const std::string& name) {
  const std::string path = temp_path(name);
  std::remove(path.c_str());
  return path;
}

std::string reports_of(const std::vector<csv_row>& rows, std::size_t from = 0,
                       std::size_t to = SIZE_MAX) {
  std::string text;
  for (std::size_t i = from; i < rows.size() && i < to; ++i) text += sim_run::report_of(rows[i]);
  return text;
}

std::vector<json> json_lines(const std::string& path) {
  std::vector<json> records;
  for (const std::string& line : split_lines(read_file(path))) records.push_back(json::parse(line));
  return records;
}

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// The bridge's last words: the idle pin update (supply off, reset held), sleeps, the close.
void expect_powered_off(const std::string& trace) {
  const std::vector<std::string> lines = split_lines(trace);
  ASSERT_GE(lines.size(), 2u) << trace;
  EXPECT_EQ(lines.back(), "I2C_Close -> 0");
  std::size_t i = lines.size() - 1;
  while (i > 0 && lines[i - 1].rfind("Sleep ", 0) == 0) --i;
  ASSERT_GE(i, 3u);
  EXPECT_EQ(lines[i - 1], pins::kIdleUpdate);  // the close's own update
  EXPECT_EQ(lines[i - 2].rfind("Sleep ", 0), 0u) << lines[i - 2];
  EXPECT_EQ(lines[i - 3], pins::kIdleUpdate);  // the power-off
}

// A FIFO the test holds the reading end of, without reading: whatever is written to it
// stays until the pipe is full, and then the writer blocks.
struct stuck_fifo {
  std::string path;
  int reader = -1;
  explicit stuck_fifo(const std::string& name) : path(fresh_path(name)) {
    if (mkfifo(path.c_str(), 0600) != 0) return;
    // Not inherited: the program must not hold a reader of its own.
    reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~stuck_fifo() {
    if (reader >= 0) close(reader);
  }
  // What has arrived; with `until_end`, everything until the last writer has gone.
  std::string read_all(bool until_end, double timeout_s = 60) {
    std::string got;
    char buf[65536];
    const auto start = clock_type::now();
    while (seconds_since(start) < timeout_s) {
      const ssize_t n = read(reader, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || !until_end) break;  // every writer gone; or all there is for now
      usleep(1000);
    }
    return got;
  }
};

// Waits until the CSV log holds at least `rows` rows (the run goes on meanwhile).
bool wait_for_rows(const std::string& csv, std::size_t rows, double timeout_s = 60) {
  const auto start = clock_type::now();
  while (seconds_since(start) < timeout_s) {
    if (sim_run::csv_rows(read_file(csv)).size() >= rows) return true;
    usleep(20000);
  }
  return false;
}

// Stdout a FIFO that is not read, a key on the stdin pipe, the simulator in virtual time.
child_options stuck_console_run(const stuck_fifo& out, const std::vector<std::string>& args,
                                const std::string& trace) {
  child_options opts;
  opts.args = args;
  opts.env = {{"KESTO_SIM_TIME", "virtual"},
              {"KESTO_SIM_START", sim_run::kStart},
              {"KESTO_SIM_TRACE", trace}};
  opts.input = child_stdin::pipe;
  opts.stdout_file = out.path;
  return opts;
}

// ---- stop signals ----------------------------------------------------------------------

// Identification waits for the busy bit up to 1000 times 200 ms; a stop ends the wait at
// once, and the run ends by the signal, without a driver error of its own making.
TEST(Stops, AStopDuringIdentificationIsActedOnAtOnce) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string csv = fresh_path("identifying.csv");
    const std::string trace = fresh_path("identifying.trace");
    child_options opts;
    opts.args = {"--csv", csv};
    opts.env = {{"KESTO_SIM_BUSY_READS", "1000"}, {"KESTO_SIM_TRACE", trace}};
    child_process sim(sim_run::kProgram, opts);
    ASSERT_TRUE(sim.wait_for_output(kPowerOn)) << sim.error_output();
    const auto signalled = clock_type::now();
    sim.signal(sig);
    const child_end end = sim.wait_end();
    // The shut-down's own power-off pause is 1 s; the identification had 200 s to go.
    EXPECT_LT(seconds_since(signalled), 20.0);
    EXPECT_EQ(end.signal, sig) << describe(end);
    const std::string opened = kOpened.substr(0, kOpened.find(kPowerOn) + kPowerOn.size());
    EXPECT_EQ(sim.output(), opened + kShutDown);
    EXPECT_EQ(sim.error_output(), "");
    expect_powered_off(read_file(trace));
    // The sensor was never identified: the log this run created holds nothing and is gone.
    struct stat st {};
    EXPECT_NE(stat(csv.c_str(), &st), 0) << csv << " was left behind";
  }
}

// A console that takes nothing (a paused pager) blocks only itself: a stop signal ends
// the run in order, the log has every report up to the stop and says so.
TEST(Stops, AStopWithTheConsoleStuckEndsTheRunInOrder) {
  stuck_fifo out("stuck-console.out");
  ASSERT_GE(out.reader, 0);
  const std::string csv = fresh_path("beside-stuck-console.csv");
  const std::string trace = fresh_path("stuck-console.trace");
  child_process sim(sim_run::kProgram, stuck_console_run(out, {"--csv", csv}, trace));
  // Far more reports than the pipe and the console's queue hold together.
  ASSERT_TRUE(wait_for_rows(csv, 3000));
  const auto signalled = clock_type::now();
  sim.signal(SIGTERM);
  const child_end end = sim.wait_end();
  // The shut-down gives the stuck console 2 s.
  EXPECT_LT(seconds_since(signalled), 20.0);
  EXPECT_EQ(end.signal, SIGTERM) << describe(end);
  const std::string log = read_file(csv);
  EXPECT_EQ(split_lines(log).back(), "# stop: SIGTERM exit_status=143");
  const std::vector<csv_row> rows = sim_run::csv_rows(log);
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].number, i + 1);
  expect_powered_off(read_file(trace));
  // What the console got is the start of the run, report for report.
  const std::string got = out.read_all(false);
  const std::string start = kOpened + reports_of(rows);
  ASSERT_GT(got.size(), kOpened.size());
  EXPECT_EQ(got, start.substr(0, got.size()));
}

// ---- a console that is not read --------------------------------------------------------

// While the console takes nothing, the measurement and the log go on; the console keeps
// its newest reports, and once it moves again it says how many it dropped, where they
// are missing.
TEST(StuckOutputs, TheConsoleDropsItsOldestReportsAndSaysHowMany) {
  stuck_fifo out("slow-console.out");
  ASSERT_GE(out.reader, 0);
  const std::string csv = fresh_path("beside-slow-console.csv");
  const std::string trace = fresh_path("slow-console.trace");
  child_process sim(sim_run::kProgram, stuck_console_run(out, {"--csv", csv}, trace));
  ASSERT_TRUE(wait_for_rows(csv, 3000));
  // The console moves again; once it has said what it dropped, a key ends the run.
  std::string got;
  const auto reading = clock_type::now();
  while (got.find(kDropped) == std::string::npos && seconds_since(reading) < 60)
    got += out.read_all(false);
  ASSERT_NE(got.find(kDropped), std::string::npos) << got.substr(0, 2000);
  sim.send("q");
  got += out.read_all(true);
  const child_end end = sim.wait_end();
  EXPECT_TRUE(end.exited && end.code == 0) << describe(end);
  EXPECT_EQ(sim.error_output(), "");

  const std::vector<csv_row> rows = sim_run::csv_rows(read_file(csv));
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].number, i + 1);
  const std::size_t note = got.find("kesto-eval-sim: ");
  ASSERT_NE(note, std::string::npos);
  const std::size_t shown = count_of(got.substr(0, note), "Measurement:");
  const std::size_t dropped = std::stoul(got.substr(note + 16));
  EXPECT_GE(dropped, 1u);
  ASSERT_LT(shown + dropped, rows.size());
  const std::string note_line = "kesto-eval-sim: " + std::to_string(dropped) + kDropped;
  EXPECT_EQ(got, kOpened + reports_of(rows, 0, shown) + note_line +
                     reports_of(rows, shown + dropped) + kShutDown);
  expect_powered_off(read_file(trace));
}

// ---- a console on a file ----------------------------------------------------------------

// A console redirected to a regular file or to /dev/null takes its writes at once, so the
// run writes it itself: the same bytes as through a pipe, the same log beside it.
TEST(ConsoleOnAFile, AFileOrDevNullGetsWhatAPipeGets) {
  const std::string csv = fresh_path("beside-piped-console.csv");
  const auto piped = run_sim({"--count", "30", "--csv", csv});
  ASSERT_EQ(piped.run.exit_code, 0);
  ASSERT_EQ(piped.run.err, "");
  const std::string log = read_file(csv);
  ASSERT_EQ(piped.run.out, kOpened + reports_of(sim_run::csv_rows(log)) + kShutDown);
  const std::string file = fresh_path("console.out");
  for (const std::string& out : {file, std::string("/dev/null")}) {
    SCOPED_TRACE(out);
    std::remove(csv.c_str());
    child_options opts;
    opts.args = {"--count", "30", "--csv", csv};
    opts.env = {{"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_START", sim_run::kStart}};
    opts.stdout_file = out;
    const program_run r = run_program(sim_run::kProgram, opts);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(csv), log);
    if (out == file) {
      EXPECT_EQ(read_file(file), piped.run.out);
    }
  }
}

// A console file that takes no more (a file-size limit) stops the run at the report it
// could not take, as a pipe whose reader went away does: the log's last row is that
// report's, and the file holds everything before it and what fitted of it.
TEST(ConsoleOnAFile, AFileThatTakesNoMoreStopsTheRunAtThatReport) {
  const std::string out = fresh_path("limited-console.out");
  const std::string csv = fresh_path("beside-limited-console.csv");
  child_options opts;
  opts.args = {"-c", "trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$@\" >\"$OUT\"", sim_run::kProgram,
               "--csv", csv};
  opts.env = {{"KESTO_SIM_TIME", "virtual"},
              {"KESTO_SIM_START", sim_run::kStart},
              {"KESTO_SIM_TIME_LIMIT", "100000"},
              {"OUT", out}};
  const program_run r = run_program("/bin/bash", opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string log = read_file(csv);
  EXPECT_EQ(split_lines(log).back(), "# stop: output closed exit_status=0");
  const std::vector<csv_row> rows = sim_run::csv_rows(log);
  ASSERT_GE(rows.size(), 2u);
  const std::string got = read_file(out);
  EXPECT_EQ(got.size(), 4096u);
  const std::string before = kOpened + reports_of(rows, 0, rows.size() - 1);
  const std::string all = before + sim_run::report_of(rows.back());
  ASSERT_LT(before.size(), got.size());
  ASSERT_GT(all.size(), got.size());
  EXPECT_EQ(got, all.substr(0, got.size()));
}

// ---- a log that is not read ------------------------------------------------------------

// A log on a FIFO whose reader stopped reading: the run goes on until 1000 reports wait
// for it, then ends in order with 74; the other log has every report and the reason.
TEST(StuckOutputs, ALogThatTakesNothingFailsOnceItsQueueIsFull) {
  stuck_fifo fifo("stuck-log.fifo");
  ASSERT_GE(fifo.reader, 0);
  const std::string jsonl = fresh_path("beside-stuck-log.jsonl");
  const auto r = run_sim({"--csv", fifo.path, "--jsonl", jsonl});
  EXPECT_EQ(r.run.exit_code, 74);
  EXPECT_EQ(r.run.err, "kesto-eval-sim: " + fifo.path +
                           ": 1000 reports waiting: the output takes nothing (a reader that "
                           "stopped reading?)\n");
  ASSERT_TRUE(r.run.out.ends_with(kShutDown));
  expect_powered_off(r.trace);
  const std::vector<json> records = json_lines(jsonl);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.back(), json::parse(R"({"type":"stop","reason":"write","exit_status":74})"));
  EXPECT_EQ(records.size() - 2, count_of(r.run.out, "Measurement:"));

  // The FIFO holds the start of the log, whole rows, the same reports as the other log.
  const std::string got = fifo.read_all(true);
  ASSERT_TRUE(got.ends_with("\n"));
  const std::vector<csv_row> rows = sim_run::csv_rows(got);
  ASSERT_GE(rows.size(), 10u);
  // Rows in the pipe plus the 1000 waiting: no report was lost before the queue filled.
  EXPECT_GT(records.size() - 2, rows.size() + 999);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].fields.size(), 9u) << rows[i].line;
    EXPECT_EQ(records[i + 1]["time"], rows[i].fields[0]);
    EXPECT_EQ(records[i + 1]["sample"], rows[i].number);
  }
}

// A FIFO with nobody reading it would block the program in its open: refused before the
// bridge is touched.
TEST(StuckOutputs, AFifoWithoutAReaderIsRefusedAtStart) {
  const std::string fifo = fresh_path("unread.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char* option : {"--csv", "--jsonl"}) {
    SCOPED_TRACE(option);
    const auto r = run_sim({option, fifo, "--count", "1"});
    EXPECT_EQ(r.run.exit_code, 73);
    EXPECT_EQ(r.run.err, "kesto-eval-sim: " + fifo + ": a FIFO with no reader\n");
    EXPECT_EQ(r.run.out, "");
    EXPECT_EQ(r.trace, "");
  }
}

// ---- a line the system takes only in part ----------------------------------------------

// A file-size limit (or a full disk) takes part of a row: the part is cut off again, so
// the log ends with its last whole line, exactly as the same run without a limit wrote it.
TEST(TornLines, ALineWrittenOnlyInPartIsCutBack) {
  const std::string whole = fresh_path("unlimited.csv");
  ASSERT_EQ(run_sim({"--count", "200", "--csv", whole}).run.exit_code, 0);
  const std::string reference = read_file(whole);
  for (const int kib : {1, 8}) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    const std::string csv = fresh_path("limited.csv");
    child_options opts;
    opts.args = {"-c",
                 "trap '' XFSZ; ulimit -f " + std::to_string(kib) + "; exec \"$0\" \"$@\"",
                 sim_run::kProgram,
                 "--count",
                 "200",
                 "--csv",
                 csv};
    opts.env = {{"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_START", sim_run::kStart}};
    const program_run r = run_program("/bin/bash", opts);
    EXPECT_EQ(r.exit_code, 74);
    EXPECT_EQ(r.err, "kesto-eval-sim: " + csv + ": File too large\n");
    const std::string got = read_file(csv);
    const std::size_t limit = static_cast<std::size_t>(kib) * 1024;
    const std::string expected = reference.substr(0, reference.rfind('\n', limit - 1) + 1);
    EXPECT_EQ(got, expected);
    EXPECT_GT(got.size(), limit - 200);
  }
}

// ---- the wall clock stepping under a run -----------------------------------------------

struct stepped_run {
  int code;
  std::vector<csv_row> rows;
  uint64_t saved_samples;  // the samples of the state file's last save (0: none)
};

// A run with the wall clock stepping by `step` seconds at 30 s (none: 0).
stepped_run run_stepped(int64_t step, std::vector<std::string> args, const std::string& limit) {
  const std::string csv = fresh_path("stepped.csv");
  const std::string state = fresh_path("stepped.state");
  sim_run::env_map env{{"KESTO_SIM_TIME_LIMIT", limit}};
  if (step != 0) env.emplace("KESTO_SIM_CLOCK_STEP", std::to_string(step) + "@30");
  args.insert(args.end(), {"--csv", csv, "--state", state});
  const auto r = run_sim(args, env);
  const std::string text = read_file(state);
  const std::size_t at = text.find("\nsamples = ");
  return {r.run.exit_code, sim_run::csv_rows(read_file(csv)),
          at == std::string::npos ? 0 : std::stoull(text.substr(at + 11))};
}

// --duration and --state-interval count on the monotonic clock: a step of the wall clock
// (back or forward an hour) changes the times written, and nothing else.
TEST(ClockSteps, DurationAndStateIntervalIgnoreAStepOfTheWallClock) {
  const int64_t step_at_ms = sim_run::utc_ms("2026-01-01T00:00:30.000Z");
  // --duration ends the run; the time limit would end one that ran on.
  const stepped_run steady = run_stepped(0, {"--duration", "60"}, "7200");
  ASSERT_EQ(steady.code, 0);
  ASSERT_GE(steady.rows.size(), 19u);
  // The time limit ends the run without its last save: the state file holds the last one
  // the interval made.
  const stepped_run steady_saves = run_stepped(0, {"--state-interval", "20s"}, "95");
  ASSERT_EQ(steady_saves.code, 124);
  ASSERT_GE(steady_saves.saved_samples, 20u);
  for (const int64_t step : {-3600, 3600}) {
    SCOPED_TRACE(step);
    const stepped_run stepped = run_stepped(step, {"--duration", "60"}, "7200");
    EXPECT_EQ(stepped.code, 0);
    ASSERT_EQ(stepped.rows.size(), steady.rows.size());
    for (std::size_t i = 0; i < steady.rows.size(); ++i) {
      const int64_t shift = steady.rows[i].time_ms >= step_at_ms ? step * 1000 : 0;
      EXPECT_EQ(stepped.rows[i].time_ms, steady.rows[i].time_ms + shift) << i;
      EXPECT_EQ(stepped.rows[i].fields[2], steady.rows[i].fields[2]) << i;
    }
    const stepped_run saves = run_stepped(step, {"--state-interval", "20s"}, "95");
    EXPECT_EQ(saves.code, 124);
    EXPECT_EQ(saves.saved_samples, steady_saves.saved_samples);
  }
}

// ---- a resistance no working sensor gives ----------------------------------------------

// 0 ohm (a shorted sensor) would report the best air: it is a sensor fault, the run ends
// in order with the driver's sensor-fault status, and the logs say so.
TEST(SensorFaults, AResistanceOfZeroEndsTheRunAsASensorFault) {
  const std::string series = fresh_path("shorted.txt");
  write_file(series, "150000\n150000\n0\n150000\n");
  const std::string csv = fresh_path("shorted.csv");
  const std::string jsonl = fresh_path("shorted.jsonl");
  const auto r = run_sim({"--csv", csv, "--jsonl", jsonl}, {{"KESTO_SIM_RMOX", series}});
  EXPECT_EQ(r.run.exit_code, 6);
  const std::string log = read_file(csv);
  const std::vector<csv_row> rows = sim_run::csv_rows(log);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(r.run.out, kOpened + reports_of(rows) + "Error 6, exiting program!\n" + kShutDown);
  EXPECT_EQ(r.run.err,
            "kesto-eval-sim: sensor fault: a resistance of 0 ohm (not a positive finite value)\n");
  EXPECT_EQ(split_lines(log).back(), "# stop: sensor fault: rmox 0 exit_status=6");
  EXPECT_EQ(json_lines(jsonl).back(),
            json::parse(R"({"type":"stop","reason":"sensor fault: rmox 0","exit_status":6})"));
  expect_powered_off(r.trace);
}

}  // namespace

// The state file seen from the logs and from runs that do not end well: what a SIGKILL
// leaves goes on exactly as the run that never stopped, a save that fails is tried again,
// and the logs say where the run's state came from.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_run.h"

namespace {

using nlohmann::json;
using sim_run::run_sim;

const std::string kLater = "2026-01-02T00:00:00Z";

std::string fresh_path(const std::string& name) {
  const std::string path = temp_path(name);
  std::filesystem::remove_all(path);
  return path;
}

uint64_t saved_samples(const std::string& state) {
  const std::string text = read_file(state);
  const std::size_t at = text.find("\nsamples = ");
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 11));
}

std::string saved_time(const std::string& state) {
  for (const std::string& line : split_lines(read_file(state)))
    if (line.rfind("saved = ", 0) == 0) return line.substr(8);
  return "no saved line in " + read_file(state);
}

// The figures of a CSV log's rows: everything but the time and the sample number, which
// count from each run's own start.
std::vector<std::string> figures(const std::string& csv) {
  std::vector<std::string> rows;
  for (const sim_run::csv_row& r : sim_run::csv_rows(read_file(csv))) {
    const std::size_t second = r.line.find(',', r.line.find(',') + 1);
    rows.push_back(r.line.substr(second + 1));
  }
  return rows;
}

// Slow swings of the resistance with a short dip every 150 samples: the baseline, eCO2's
// offset and the odor signal keep changing, whatever sample a run stops at.
std::string series_lines(std::size_t from, std::size_t to) {
  std::string text;
  char line[32];
  for (std::size_t i = from; i < to; ++i) {
    double r = 100000.0 + 30000.0 * std::sin(static_cast<double>(i) / 40.0);
    if (i % 150 == 20) r *= 0.7;
    std::snprintf(line, sizeof line, "%.0f\n", r);
    text += line;
  }
  return text;
}
constexpr std::size_t kSeriesLength = 6000;

TEST(StateE2e, WhatASigkillLeavesGoesOnAsTheRunThatNeverStopped) {
  const std::string series = temp_path("series.txt");
  write_file(series, series_lines(0, kSeriesLength));
  constexpr std::size_t kContinued = 40;

  // After this many saves of one each sample the run is killed, at whatever it is doing.
  std::vector<uint64_t> left;
  for (const uint64_t saves : {1u, 35u, 400u}) {
    const std::string state = fresh_path("killed-" + std::to_string(saves));
    child_options opts;
    opts.args = {"--state", state, "--state-interval", "3s"};
    opts.env = {{"KESTO_SIM_TIME", "virtual"},
                {"KESTO_SIM_START", sim_run::kStart},
                {"KESTO_SIM_RMOX", series}};
    child_process run(sim_run::kProgram, opts);
    for (int polls = 0; polls < 100000 && saved_samples(state) < saves; ++polls) usleep(200);
    run.signal(SIGKILL);
    const child_end end = run.wait_end();
    ASSERT_EQ(end.signal, SIGKILL) << describe(end) << run.error_output();
    ASSERT_GE(saved_samples(state), saves);
    left.push_back(saved_samples(state));
  }

  uint64_t longest = 0;
  for (const uint64_t n : left) longest = std::max(longest, n);
  const std::string whole_csv = fresh_path("uninterrupted.csv");
  const auto whole = run_sim({"--count", std::to_string(longest + kContinued), "--csv", whole_csv},
                             {{"KESTO_SIM_RMOX", series}});
  ASSERT_EQ(whole.run.exit_code, 0) << whole.run.err;
  const std::vector<std::string> want = figures(whole_csv);

  std::size_t k = 0;
  for (const uint64_t saves : {1u, 35u, 400u}) {
    const uint64_t n = left[k++];
    SCOPED_TRACE("killed after " + std::to_string(saves) + " saves, state of " + std::to_string(n) +
                 " samples");
    const std::string state = temp_path("killed-" + std::to_string(saves));
    // Result k of a run uses line k and the last line holds: the rest of the series.
    const std::size_t from = std::min<std::size_t>(n, kSeriesLength - 1);
    const std::string rest = fresh_path("rest.txt");
    write_file(rest, series_lines(from, kSeriesLength));
    const std::string csv = fresh_path("continued.csv");
    const auto next =
        run_sim({"--state", state, "--count", std::to_string(kContinued), "--csv", csv},
                {{"KESTO_SIM_RMOX", rest}}, kLater);
    ASSERT_EQ(next.run.exit_code, 0) << next.run.err;
    EXPECT_EQ(next.run.err, "");
    EXPECT_EQ(figures(csv),
              std::vector<std::string>(want.begin() + static_cast<std::ptrdiff_t>(n),
                                       want.begin() + static_cast<std::ptrdiff_t>(n + kContinued)));
    EXPECT_EQ(saved_samples(state), n + kContinued);
  }
}

// The directory of the state file goes away while the program runs: each save fails and
// says so; the last one decides the exit status.
TEST(StateE2e, AFailedSaveIsTriedAgainAndOnlyTheLastOneDecides) {
  for (const bool comes_back : {false, true}) {
    SCOPED_TRACE(comes_back ? "the directory comes back" : "the directory stays away");
    const std::string dir = fresh_path("state-dir");
    std::filesystem::create_directory(dir);
    const std::string state = dir + "/state";
    const std::string csv = fresh_path("saving.csv");
    child_options opts;
    opts.args = {"--state", state, "--state-interval", "3s", "--csv", csv};
    opts.env = {{"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_START", sim_run::kStart}};
    opts.input = child_stdin::pipe;  // a byte sent is the key that ends the run
    child_process run(sim_run::kProgram, opts);
    for (int polls = 0; polls < 100000 && saved_samples(state) < 3; ++polls) usleep(200);
    ASSERT_GE(saved_samples(state), 3u);
    // A save may be creating its file beside the state while the directory goes.
    std::error_code ec;
    for (int tries = 0; tries < 1000 && std::filesystem::exists(dir); ++tries)
      std::filesystem::remove_all(dir, ec);
    ASSERT_FALSE(std::filesystem::exists(dir));
    ASSERT_TRUE(run.wait_for_error_output("kesto-eval-sim: " + state + ": cannot "));
    if (comes_back) {
      std::filesystem::create_directory(dir);
      for (int polls = 0; polls < 100000 && saved_samples(state) == 0; ++polls) usleep(200);
    }
    run.send("q");
    const child_end end = run.wait_end();
    ASSERT_TRUE(end.exited) << describe(end);
    EXPECT_EQ(end.code, comes_back ? 0 : 74);
    // Mostly the next file cannot be made; a save caught between making its file and
    // renaming it fails at the rename.
    for (const std::string& line : split_lines(run.error_output())) {
      EXPECT_EQ(line.rfind("kesto-eval-sim: " + state + ": cannot ", 0), 0u) << line;
      const std::string reason = ": No such file or directory";
      EXPECT_EQ(line.substr(line.size() - std::min(line.size(), reason.size())), reason) << line;
    }
    const std::string& out = run.output();
    EXPECT_EQ(out.substr(out.size() - sim_run::kShutDown.size()), sim_run::kShutDown);
    const std::string log = read_file(csv);
    EXPECT_EQ(split_lines(log).back(),
              std::string("# stop: key exit_status=") + (comes_back ? "0" : "74"));
    if (comes_back) {
      // The save at the end holds every sample of the run.
      EXPECT_EQ(saved_samples(state), sim_run::csv_rows(log).size());
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir));
    }
  }
}

// ---- the logs' metadata ---------------------------------------------------------------

json start_record(const std::string& jsonl) {
  const std::vector<std::string> lines = split_lines(read_file(jsonl));
  return lines.empty() ? json() : json::parse(lines.front());
}

std::string state_line(const std::string& csv) {
  const std::vector<std::string> lines = sim_run::lines_starting(read_file(csv), "# state: ");
  return lines.size() == 1 ? lines.front() : "not one state line in " + read_file(csv);
}

TEST(StateE2e, TheLogsSayWhereTheStateCameFrom) {
  const std::string state = fresh_path("origin-state");
  const auto logged = [&](std::vector<std::string> args, const std::string& start) {
    const std::string csv = fresh_path("origin.csv");
    const std::string jsonl = fresh_path("origin.jsonl");
    for (const std::string& a : {std::string("--csv"), csv, std::string("--jsonl"), jsonl})
      args.push_back(a);
    const auto r = run_sim(args, {}, start);
    EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
    return std::pair{state_line(csv), start_record(jsonl)["state"]};
  };

  // No file yet: a fresh start.
  auto [csv, j] = logged({"--state", state, "--count", "3"}, sim_run::kStart);
  EXPECT_EQ(csv, "# state: fresh");
  EXPECT_EQ(j, (json{{"file", state}, {"restored", false}}));

  // The next run restores it: from which file, saved when, after how many samples.
  const std::string saved = saved_time(state);
  std::tie(csv, j) = logged({"--state", state, "--count", "4"}, kLater);
  EXPECT_EQ(csv, "# state: restored from " + state + " saved " + saved + " after 3 samples");
  // And the state's variables themselves (their test is in the state program tests).
  EXPECT_EQ(j["values"]["samples"], 3);
  j.erase("values");
  EXPECT_EQ(j, (json{{"file", state}, {"restored", true}, {"saved", saved}, {"samples", 3}}));

  // Restored again, it has seen the samples of both runs.
  const std::string saved_again = saved_time(state);
  std::tie(csv, j) = logged({"--state", state, "--count", "1"}, "2026-01-03T00:00:00Z");
  EXPECT_EQ(csv, "# state: restored from " + state + " saved " + saved_again + " after 7 samples");

  // Ignored on purpose, or too old: fresh again.
  std::tie(csv, j) =
      logged({"--state", state, "--reset-state", "--count", "1"}, "2026-01-04T00:00:00Z");
  EXPECT_EQ(csv, "# state: fresh");
  EXPECT_EQ(j, (json{{"file", state}, {"restored", false}}));
  std::tie(csv, j) =
      logged({"--state", state, "--state-max-age", "1h", "--count", "1"}, "2026-01-05T00:00:00Z");
  EXPECT_EQ(csv, "# state: fresh");
  EXPECT_EQ(j, (json{{"file", state}, {"restored", false}}));
}

}  // namespace

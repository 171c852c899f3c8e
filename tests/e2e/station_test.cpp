// What a station left running for weeks relies on, through the built kesto-eval-sim:
// the stall watchdog that ends a run whose sensor has gone silent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim_run.h"

namespace {

using sim_run::kOpened;
using sim_run::kShutDown;
using sim_run::run_sim;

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

}  // namespace

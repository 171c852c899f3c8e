// The whole simulated program on a terminal, behind pipes and under signals: how a
// run ends, what the user sees last, what the bridge saw last, and the terminal after.

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/pins.h"
#include "support/text.h"

namespace {

const std::string kSim = KESTO_EVAL_SIM;

const std::string kClose = "I2C_Close -> 0";
const std::string kShutDownOutput = "Dbg (Vimo): Power off.\nDbg (Vimo): Device closed.\nBye!\n";
// Simulated seconds: far more than any of these runs needs, so that a run that does
// not end when it should fails here instead of running on.
const std::string kTimeLimit = "100000";

// The bridge's last words: the idle pin update (supply off, reset held), nothing but
// sleeps, then the close.
void expect_powered_off(const std::string& trace_path) {
  const std::vector<std::string> trace = read_lines(trace_path);
  ASSERT_FALSE(trace.empty()) << "no trace at " << trace_path;
  EXPECT_EQ(trace.back(), kClose);
  std::size_t last_gpio = trace.size();
  for (std::size_t i = trace.size(); i-- > 0;) {
    if (trace[i].rfind("I2C_SetHiSpeedDeviceGPIOs ", 0) == 0) {
      last_gpio = i;
      break;
    }
  }
  ASSERT_LT(last_gpio, trace.size()) << "no pin update in the trace";
  EXPECT_EQ(trace[last_gpio], pins::kIdleUpdate);
  for (std::size_t i = last_gpio + 1; i + 1 < trace.size(); ++i) {
    EXPECT_EQ(trace[i].rfind("Sleep ", 0), 0u) << "between power-off and close: " << trace[i];
  }
}

// The last report is complete and the shut-down follows it directly.
void expect_report_then_shut_down(const std::string& output) {
  const std::string plain = without_cr(output);
  ASSERT_TRUE(plain.ends_with(kShutDownOutput))
      << plain.substr(plain.size() > 400 ? plain.size() - 400 : 0);
  const std::string before = plain.substr(0, plain.size() - kShutDownOutput.size());
  const std::size_t last_report = before.rfind("\nMeasurement:\n");
  ASSERT_NE(last_report, std::string::npos) << plain;
  const std::string report = before.substr(last_report);
  EXPECT_EQ(count_of(report, "\n"), 7u) << report;
  EXPECT_NE(report.find("\n  odor control state "), std::string::npos) << report;
}

TEST(SimConsoleTerminal, KeyEndsTheRunAfterAReportAndRestoresTheTerminal) {
  const std::string trace = temp_path("trace");
  child_process::options o;
  o.input = child_stdin::terminal;
  o.env = {{"KESTO_SIM_TIME", "virtual"},
           {"KESTO_SIM_TIME_LIMIT", kTimeLimit},
           {"KESTO_SIM_TRACE", trace}};
  child_process sim(kSim, o);
  ASSERT_TRUE(sim.wait_for_output("Measurement:\r\n")) << sim.output();
  sim.send("@");
  const child_end end = sim.wait_end();
  EXPECT_TRUE(end.exited && end.code == 0) << describe(end);
  expect_report_then_shut_down(sim.output());
  // Not echoed: the key shows nowhere in what the terminal printed.
  EXPECT_EQ(sim.output().find('@'), std::string::npos) << sim.output();
  expect_powered_off(trace);
  EXPECT_TRUE(same_terminal_settings(sim.terminal_settings(), sim.initial_settings()))
      << "after: " << describe(sim.terminal_settings())
      << "\nbefore: " << describe(sim.initial_settings());
}

// A signal mid-run: the sensor is powered off and the bridge closed as after a key,
// "Bye!", and then the process ends by that signal. Neither the end of the input
// (/dev/null) nor an open, silent pipe ends the run before.
struct signal_case {
  const char* name;
  int sig;
  child_stdin input;
};

void PrintTo(const signal_case& c, std::ostream* os) { *os << c.name; }

class SimConsoleSignal : public testing::TestWithParam<signal_case> {};

TEST_P(SimConsoleSignal, PowersOffSaysByeAndEndsByTheSignal) {
  const signal_case& c = GetParam();
  const std::string trace = temp_path("trace");
  child_process::options o;
  o.input = c.input;
  o.merge_stderr = true;
  o.env = {{"KESTO_SIM_TIME", "virtual"},
           {"KESTO_SIM_TIME_LIMIT", kTimeLimit},
           {"KESTO_SIM_TRACE", trace}};
  child_process sim(kSim, o);
  // Two reports: the input alone did not end the run after the first.
  ASSERT_TRUE(sim.wait_for_output_times("odor control state", 2)) << sim.output();
  sim.signal(c.sig);
  const child_end end = sim.wait_end();
  EXPECT_EQ(end.signal, c.sig) << describe(end);
  expect_report_then_shut_down(sim.output());
  expect_powered_off(trace);
  if (c.input == child_stdin::terminal) {
    EXPECT_TRUE(same_terminal_settings(sim.terminal_settings(), sim.initial_settings()))
        << "after: " << describe(sim.terminal_settings());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimConsoleSignal,
    testing::Values(signal_case{"SigintOnTerminal", SIGINT, child_stdin::terminal},
                    signal_case{"SigtermOnTerminal", SIGTERM, child_stdin::terminal},
                    signal_case{"SigtermWithDevNull", SIGTERM, child_stdin::dev_null},
                    signal_case{"SighupWithSilentPipe", SIGHUP, child_stdin::pipe}),
    [](const testing::TestParamInfo<signal_case>& p) { return std::string(p.param.name); });

// `kesto-eval-sim | head -n 3`: the reader goes away after three lines; the next failed
// write stops the run, and the sensor is still powered off.
TEST(SimConsolePipe, ReaderGoingAwayStillPowersOff) {
  const std::string trace = temp_path("trace");
  child_process::options o;
  o.input = child_stdin::dev_null;
  o.merge_stderr = true;
  o.args = {"-c", "\"$0\" | head -n 3; echo \"status ${PIPESTATUS[0]}\"", kSim};
  o.env = {{"KESTO_SIM_TIME", "virtual"},
           {"KESTO_SIM_TIME_LIMIT", kTimeLimit},
           {"KESTO_SIM_TRACE", trace}};
  child_process shell("/bin/bash", o);
  const child_end end = shell.wait_end();
  EXPECT_TRUE(end.exited && end.code == 0) << describe(end);
  const std::string& out = shell.output();
  ASSERT_TRUE(out.ends_with("status 0\n")) << out;
  const std::string lines = out.substr(0, out.size() - std::string("status 0\n").size());
  EXPECT_EQ(count_of(lines, "\n"), 3u) << lines;
  EXPECT_EQ(lines.rfind("Dbg (Vimo): ", 0), 0u) << lines;
  expect_powered_off(trace);
}

}  // namespace

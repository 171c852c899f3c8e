// kesto-eval-sim as a user runs it: the console output, the error stream, the exit
// status and the bridge traffic (the simulator's trace), in virtual time.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/pins.h"
#include "support/text.h"

namespace {

// The program and golden directory paths arrive as macros from the build, and both must expand to
// string literals.
const std::string kProgram = KESTO_EVAL_SIM;
const std::string kGoldenDir = KESTO_GOLDEN_DIR;

using env_map = std::map<std::string, std::optional<std::string>>;

// Pairs what a user sees (output, error stream, exit status) with what the bridge saw. The trace
// holds one library call or sleep per element, in the order they happened, so tests can index it
// and count back from its end.
struct scenario_result {
  program_run run;
  std::vector<std::string> trace;
};

// Runs the program in virtual time with the given knobs and a trace.
scenario_result run_sim(env_map env, std::optional<std::string> input = std::nullopt) {
  const std::string trace = temp_path("trace");
  std::remove(trace.c_str());
  // `emplace` leaves a key that is already present alone, so a test that passes its own
  // KESTO_SIM_TIME_LIMIT, such as "30", keeps it and the others get 600. The trace path below is
  // assigned with `[]` instead, because the function must read back the very file it named.
  env.emplace("KESTO_SIM_TIME", "virtual");
  env.emplace("KESTO_SIM_TIME_LIMIT", "600");
  env["KESTO_SIM_TRACE"] = trace;
  child_options opts;
  opts.env = env;
  // Without input the child options keep their own stdin setting. With input the bytes go through
  // a pipe that is then closed, so the program can meet both a waiting key and the end of input.
  if (input) {
    opts.input = child_stdin::pipe;
    opts.stdin_bytes = std::move(*input);
    opts.close_stdin = true;
  }
  // This limit is real time and guards against a hang, while KESTO_SIM_TIME_LIMIT counts virtual
  // seconds. A run can therefore cover 600 simulated seconds and still finish well inside 60 real
  // ones.
  opts.timeout_s = 60;
  // The braces matter: initializers in a braced list are evaluated left to right, so the program
  // has ended before its trace is read.
  scenario_result r{run_program(kProgram, opts), split_lines(read_file(trace))};
  std::remove(trace.c_str());
  // These are EXPECT checks because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns a result.
  EXPECT_FALSE(r.run.timed_out);
  EXPECT_EQ(r.run.signal, 0);
  return r;
}

// The debug lines of a successful open of the default single bridge.
const std::string kOpened =
    "Dbg (Vimo): NumHiSpeedDevices = 1\n"
    "Dbg (Vimo): DevIdx=0, DevName=Dual RS232-HS A, LocID=529, Channel=A, HiSpeedDeviceType=1\n"
    "Dbg (Vimo): found matching device.\n"
    "Dbg (Vimo): ClockFreq=100000\n"
    "Dbg (Vimo): Device opened.\n";
const std::string kPowerOn = "Dbg (Vimo): Power on.\n";
const std::string kBanner = "Evaluate measurements in a loop. Press any key to quit.\n";
// Three steps in a fixed order: power off, close, farewell. Tests of a shut-down that fails
// halfway expect only the lines of the steps that succeeded.
const std::string kShutDown = "Dbg (Vimo): Power off.\nDbg (Vimo): Device closed.\nBye!\n";

// The same pin update occurs three times in a normal run: at the end of the open, at power-off and
// again just before the close. A search for it alone therefore does not tell which step was
// reached.
const std::string kIdleGpio = pins::kIdleUpdate;

// Builds the expected text of one report. Resistance, TVOC and eCO2 are passed as strings so that
// a test states the exact digits it expects; "80" becomes "   80" in the five-column field.
std::string report(const std::string& rmox_k, int iaq, const std::string& tvoc,
                   const std::string& eco2, int odor) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "\nMeasurement:\n  Rmox  = %5s kOhm\n  IAQ %d\n  TVOC %s mg/m^3\n  eCO2 %s\n"
                "  odor control state %d\n",
                rmox_k.c_str(), iaq, tvoc.c_str(), eco2.c_str(), odor);
  return buf;
}

// Index (0-based) of the first trace line that starts with `prefix`, or -1.
int find_call(const std::vector<std::string>& trace, const std::string& prefix, int from = 0) {
  for (int i = from; i < static_cast<int>(trace.size()); ++i) {
    // `rfind(prefix, 0)` can match only at position 0, which makes it a starts-with test that does
    // not scan the rest of the line.
    if (trace[static_cast<std::size_t>(i)].rfind(prefix, 0) == 0) return i;
  }
  return -1;
}

// 1-based number of the library call on trace line `line` (sleeps are not calls).
int call_number(const std::vector<std::string>& trace, int line) {
  // The result is in the numbering that KESTO_SIM_FAIL uses. In the bring-up trace the first
  // I2C_Write is at index 14, but one sleep line precedes it at 11 and another at 13, so it is
  // call 13.
  int n = 0;
  for (int i = 0; i <= line; ++i) {
    if (trace[static_cast<std::size_t>(i)].rfind("Sleep ", 0) != 0) ++n;
  }
  return n;
}

std::string last_lines(const std::vector<std::string>& trace, std::size_t n) {
  std::string s;
  // The size is compared before subtracting because the types are unsigned: a trace shorter than
  // `n` yields all its lines instead of a wrapped start index.
  for (std::size_t i = trace.size() >= n ? trace.size() - n : 0; i < trace.size(); ++i)
    s += trace[i] + "\n";
  return s;
}

// The golden run's output up to the end of its n-th report (no shut-down lines).
std::string golden_through_report(int n) {
  const std::string golden = read_file(kGoldenDir + "/default_5_reports.stdout");
  // The search begins at the first report, and each turn of the loop moves to the start of the
  // next one, so n = 1 cuts just before the second report. If no further report exists, `end` is
  // npos and the whole file is returned, shut-down lines included; callers pass 1 or 2, below the
  // five reports of the golden run.
  std::size_t end = golden.find("\nMeasurement:");
  for (int i = 0; i < n && end != std::string::npos; ++i)
    end = golden.find("\nMeasurement:", end + 1);
  return golden.substr(0, end);
}

// The bridge traffic of the bring-up, call for call, up to the start of the measurement
// sequence, with the simulator's default coefficients 12 32 02 58 9c 7b: set-points
// 0x0011 (initialization) and 0x002b (measurement).
const std::vector<std::string> kBringUpTrace = {
    "I2C_GetNumHiSpeedDevices -> 0 1",
    "I2C_GetHiSpeedDeviceNameLocIDChannel 0 200 8 -> 0 \"Dual RS232-HS A\" 529 \"A\" 1",
    "I2C_OpenHiSpeedDevice \"Dual RS232-HS A\" 529 \"A\" -> 0 4096",
    "I2C_InitDevice 74 -> 0",
    "I2C_SetDeviceLatencyTimer 2 -> 0",
    "I2C_TurnOffDivideByFiveClockingHiSpeedDevice -> 0",
    "I2C_SetClock 299 -> 0 100000",
    "I2C_SetLoopback 0 -> 0",
    "I2C_SetMode 2 -> 0",
    kIdleGpio,
    pins::trace_line(pins::kLowSupplyOn, pins::kHighResetHeld),
    "Sleep 100",
    pins::trace_line(pins::kLowSupplyOn, pins::kHighResetReleased),
    "Sleep 100",
    // identification: busy bit clear at the first poll
    "I2C_Write 6493 2 1 20 1 2 00 1 1 20 0,0 -> 0",
    "Sleep 200",
    "I2C_Read 6594 2 1 20 2 1 -> 0 00",
    "I2C_Read 6500 2 1 20 2 2 -> 0 2310",
    "I2C_Read 6520 2 1 20 2 6 -> 0 123202589c7b",
    // initialization sequence
    "I2C_Read 65b7 2 1 20 2 1 -> 0 00",
    "I2C_Write 6440 2 1 20 1 2 0011 2 1 20 0,0 -> 0",
    "I2C_Write 6450 2 1 20 1 2 0028 2 1 20 0,0 -> 0",
    "I2C_Write 6460 2 1 20 1 2 c3e3 2 1 20 0,0 -> 0",
    "I2C_Write 6468 2 1 20 1 2 00008040 4 1 20 0,0 -> 0",
    "I2C_Write 6493 2 1 20 1 2 80 1 1 20 0,0 -> 0",
    "Sleep 20",
    "I2C_Read 6594 2 1 20 2 1 -> 0 00",
    "*I2C_Read 6597 2 1 20 2 4 -> 0 ",  // the references: the simulator's choice
    // measurement configuration and start
    "I2C_Read 65b7 2 1 20 2 1 -> 0 00",
    "I2C_Write 6440 2 1 20 1 2 002b 2 1 20 0,0 -> 0",
    "I2C_Write 6450 2 1 20 1 2 20044009 4 1 20 0,0 -> 0",
    "I2C_Write 6460 2 1 20 1 2 03 1 1 20 0,0 -> 0",
    "I2C_Write 6468 2 1 20 1 2 00008008 4 1 20 0,0 -> 0",
    "I2C_Write 6493 2 1 20 1 2 c0 1 1 20 0,0 -> 0",
};

TEST(EvalSim, DefaultRunMatchesGoldenOutputAndBringUpCallForCall) {
  // Five as the key setting gives five reports, the number the golden file holds and the number of
  // result reads counted below.
  const auto r = run_sim({{"KESTO_SIM_KEYS", "5"}});
  EXPECT_EQ(r.run.out, read_file(kGoldenDir + "/default_5_reports.stdout"));
  EXPECT_EQ(r.run.err, "");
  EXPECT_EQ(r.run.exit_code, 0);

  // Must be an ASSERT: the loop below indexes the trace by positions of the expected list, and the
  // later subtraction of 4 from the trace size relies on it being long enough.
  ASSERT_GT(r.trace.size(), kBringUpTrace.size());
  for (std::size_t i = 0; i < kBringUpTrace.size(); ++i) {
    const std::string& want = kBringUpTrace[i];
    // A leading '*' marks an entry of which only the beginning is fixed. The rest of the line,
    // here the reference values, may be anything.
    if (want[0] == '*') {
      EXPECT_EQ(r.trace[i].rfind(want.substr(1), 0), 0u) << "line " << i << ": " << r.trace[i];
    } else {
      EXPECT_EQ(r.trace[i], want) << "line " << i;
    }
  }
  // Settle and the loop poll the status every 50 ms; nothing but polls, result reads
  // and sleeps until the shut-down.
  const std::size_t end = r.trace.size() - 4;  // power-off update, its sleep, close's update, close
  int results = 0;
  // Each turn consumes a pair, a sleep and a status poll. When a result read follows the poll, the
  // turn also consumes that read and the 65b7 read after it, so the next turn starts four lines on
  // and again at a sleep.
  for (std::size_t i = kBringUpTrace.size(); i < end; i += 2) {
    EXPECT_EQ(r.trace[i], "Sleep 50") << "line " << i;
    // Stops the test before `i + 1` could run into the shut-down lines, which happens if the
    // traffic is not made of whole pairs.
    ASSERT_LT(i + 1, end);
    EXPECT_EQ(r.trace[i + 1].rfind("I2C_Read 6594 2 1 20 2 1 -> 0 ", 0), 0u) << "line " << i + 1;
    if (i + 3 < end && r.trace[i + 2].rfind("I2C_Read 6599 ", 0) == 0) {
      // The last hex digit of the status must be 1 in the poll directly before a result read; a
      // result fetched at another step would fail here.
      EXPECT_EQ(r.trace[i + 1].substr(r.trace[i + 1].size() - 1), "1") << "read before step 1";
      EXPECT_EQ(r.trace[i + 2].rfind("I2C_Read 6599 2 1 20 2 2 -> 0 ", 0), 0u);
      EXPECT_EQ(r.trace[i + 3], "I2C_Read 65b7 2 1 20 2 1 -> 0 00");
      ++results;
      i += 2;
    }
  }
  // Exactly one result read per report: a skipped or repeated read would change the count even if
  // the console output still matched.
  EXPECT_EQ(results, 5);
  // Power-off sets the pins and waits 1000, then the close sets the same pins again before
  // releasing the device.
  EXPECT_EQ(last_lines(r.trace, 4),
            kIdleGpio + "\nSleep 1000\n" + kIdleGpio + "\nI2C_Close -> 0\n");
}

TEST(EvalSim, FirstReportOfARun) {
  // A first resistance above zero: baseline at that resistance, TVOC 0, eCO2 at its
  // lower bound, odor still warming up. 80 kOhm right-aligned in five columns.
  const std::string rmox = temp_path("rmox");
  // The file must exist before the program starts and can be removed only after `run_sim` returns,
  // since that call waits for the program to end.
  write_file(rmox, "80000\n");
  const auto r = run_sim({{"KESTO_SIM_KEYS", "1"}, {"KESTO_SIM_RMOX", rmox}});
  std::remove(rmox.c_str());
  EXPECT_EQ(r.run.out, kOpened + kPowerOn + kBanner + report("80", 1, "0.000000", "400.000000", 0) +
                           kShutDown);
  EXPECT_EQ(r.run.exit_code, 0);
}

TEST(EvalSim, ReportFormatsAtTheExtremes) {
  // 1e10 ohms prints as ten million kOhm; a tiny resistance after a large baseline maxes
  // IAQ and eCO2.
  const std::string rmox = temp_path("rmox");
  // One resistance per line, one line per report: the first sets the large baseline, the second is
  // judged against it.
  write_file(rmox, "10000000000\n2000\n");
  const auto r = run_sim({{"KESTO_SIM_KEYS", "2"}, {"KESTO_SIM_RMOX", rmox}});
  std::remove(rmox.c_str());
  const auto lines = split_lines(r.run.out);
  // Seven lines come before the first report: five for the open, one for power-on and one for the
  // banner. Each report takes seven more, starting with an empty line, so the resistance is at 7 +
  // 2 = 9 and 14 + 2 = 16, and the second IAQ is at 17.
  ASSERT_GE(lines.size(), 22u) << r.run.out;
  // Five columns is a minimum width, so the eight digits of 10000000 push the line wider and are
  // not cut.
  EXPECT_EQ(lines[9], "  Rmox  = 10000000 kOhm");
  EXPECT_EQ(lines[16], "  Rmox  =     2 kOhm");
  EXPECT_EQ(lines[17], "  IAQ 5");
  EXPECT_EQ(r.run.exit_code, 0);
}

// One row of the failure table: the knobs to set and the complete output, error text and exit
// status they must lead to. `out` also tells the test whether a shut-down is expected.
struct failure_case {
  // Becomes the suffix of the gtest test name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  env_map env;
  std::string out;
  std::string err;
  int exit_code;
};

// gtest finds this by its name and argument type and uses it to print a parameter; without it a
// failure message would show the raw bytes of the struct.
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class FailureTable : public testing::TestWithParam<failure_case> {};

TEST_P(FailureTable, OutputAndExitStatus) {
  const failure_case& c = GetParam();
  // No key setting is given by the table's rows, so a failure that did not stop the program would
  // leave it running until the virtual time limit and show up as a different exit status.
  const auto r = run_sim(c.env);
  EXPECT_EQ(r.run.out, c.out);
  EXPECT_EQ(r.run.err, c.err);
  EXPECT_EQ(r.run.exit_code, c.exit_code);
  // The expected output decides which trace is right. A failure after power-on still ends with the
  // idle pins and a close, while one during open or power-on must leave no close call at all.
  const bool shut_down = c.out.find("Dbg (Vimo): Power off.") != std::string::npos;
  if (shut_down) {
    EXPECT_EQ(last_lines(r.trace, 2), kIdleGpio + "\nI2C_Close -> 0\n");
  } else {
    EXPECT_EQ(find_call(r.trace, "I2C_Close"), -1);
  }
}

// The console output up to the point where the driver takes over. The banner is missing because
// these failures come before the measurement loop.
const std::string kDriverError = kOpened + kPowerOn;

// KESTO_SIM_FAIL is a call number, optionally followed by the status to return. Counted in the
// bring-up trace without sleeps, 7 is the clock setting, 12 the release of reset, 13 the first
// write and 14 the first status read. Statuses 255 and 256 on call 14 both print -1 and exit with
// 255. A library status of 300 also exits with 255, where plain truncation to eight bits would
// give 44.
INSTANTIATE_TEST_SUITE_P(
    EvalSim, FailureTable,
    testing::Values(failure_case{"NoBridge",
                                 {{"KESTO_SIM_DEVICES", ""}},
                                 "Dbg (Vimo): NumHiSpeedDevices = 0\n",
                                 "ERROR (Vimo): device not found\n",
                                 2},
                    failure_case{"MisnamedBridge",
                                 {{"KESTO_SIM_DEVICES", "Dual RS232-HS B"}},
                                 "Dbg (Vimo): NumHiSpeedDevices = 1\n"
                                 "Dbg (Vimo): DevIdx=0, DevName=Dual RS232-HS B, LocID=530, "
                                 "Channel=B, HiSpeedDeviceType=1\n"
                                 "Dbg (Vimo): Device not opened!\n",
                                 "ERROR (Vimo): device not found\n",
                                 2},
                    failure_case{"WrongProductShutsDownAndExitsWithTheDriverResult",
                                 {{"KESTO_SIM_PRODUCT_ID", "0x1023"}},
                                 kDriverError + "Error 4, exiting program!\n" + kShutDown,
                                 "",
                                 4},
                    failure_case{"IdentificationTimeout",
                                 {{"KESTO_SIM_BUSY_READS", "1000"}},
                                 kDriverError + "Error 2, exiting program!\n" + kShutDown,
                                 "",
                                 2},
                    failure_case{"OpenFailsAtTheClock",
                                 {{"KESTO_SIM_FAIL", "7"}},
                                 "Dbg (Vimo): NumHiSpeedDevices = 1\n"
                                 "Dbg (Vimo): DevIdx=0, DevName=Dual RS232-HS A, LocID=529, "
                                 "Channel=A, HiSpeedDeviceType=1\n"
                                 "Dbg (Vimo): found matching device.\n",
                                 "ERROR (Vimo): input/output error on the USB link\n",
                                 4},
                    failure_case{"PowerOnFailsWithoutPowerOffOrClose",
                                 {{"KESTO_SIM_FAIL", "12:39"}},
                                 kOpened,
                                 "ERROR (Vimo): no acknowledge after a control byte\n",
                                 39},
                    failure_case{"BusWriteFailsAtIdentification",
                                 {{"KESTO_SIM_FAIL", "13"}},
                                 kDriverError + "Error 3, exiting program!\n" + kShutDown,
                                 "",
                                 3},
                    failure_case{"StatusReadPassesTheBusStatusThrough",
                                 {{"KESTO_SIM_FAIL", "14:5"}},
                                 kDriverError + "Error 5, exiting program!\n" + kShutDown,
                                 "",
                                 5},
                    failure_case{"NegativeBusStatusPrintsSigned",
                                 {{"KESTO_SIM_FAIL", "14:255"}},
                                 kDriverError + "Error -1, exiting program!\n" + kShutDown,
                                 "",
                                 255},
                    failure_case{"StatusWithZeroLowByteIsStillAFailure",
                                 {{"KESTO_SIM_FAIL", "14:256"}},
                                 kDriverError + "Error -1, exiting program!\n" + kShutDown,
                                 "",
                                 255},
                    failure_case{"LibraryStatusAbove255ExitsWith255",
                                 {{"KESTO_SIM_FAIL", "1:300"}},
                                 "",
                                 "ERROR (Vimo): unknown status 300\n",
                                 255}),
    [](const testing::TestParamInfo<failure_case>& p) { return std::string(p.param.name); });

// Failures whose call number depends on the run: found in the trace of a clean run.
TEST(EvalSim, BusFailureInTheLoop) {
  // The clean run and the failing run use the same settings, so their calls agree up to the
  // failing one and a number taken from the first is valid in the second.
  const auto clean = run_sim({{"KESTO_SIM_KEYS", "5"}});
  const int second_result =
      find_call(clean.trace, "I2C_Read 6599", find_call(clean.trace, "I2C_Read 6599") + 1);
  // A missing second result read gives -1 and stops the test here, before the index is used to
  // compute a call number.
  ASSERT_GT(second_result, 0);
  const auto r =
      run_sim({{"KESTO_SIM_KEYS", "5"},
               {"KESTO_SIM_FAIL", std::to_string(call_number(clean.trace, second_result))}});
  EXPECT_EQ(r.run.out, golden_through_report(1) + "Error 3, exiting program!\n" + kShutDown);
  EXPECT_EQ(r.run.exit_code, 3);
  EXPECT_EQ(last_lines(r.trace, 2), kIdleGpio + "\nI2C_Close -> 0\n");
}

TEST(EvalSim, SensorFaultEndsTheRunAfterTheReportsBeforeIt) {
  // The key count of 5 is larger than the fault setting, so the fault and not a key press ends the
  // run.
  const auto r = run_sim({{"KESTO_SIM_FAULT_AT", "2"}, {"KESTO_SIM_KEYS", "5"}});
  EXPECT_EQ(r.run.out, golden_through_report(2) + "Error 6, exiting program!\n" + kShutDown);
  EXPECT_EQ(r.run.exit_code, 6);
}

TEST(EvalSim, FailedShutDownStepsReportTheirStatus) {
  const auto clean = run_sim({{"KESTO_SIM_KEYS", "1"}});
  // The last trace line is the close, so this is the close's call number. The two pin updates
  // before it are `calls - 1` (part of the close) and `calls - 2` (power-off), the sleep between
  // them not being counted.
  const int calls = call_number(clean.trace, static_cast<int>(clean.trace.size()) - 1);
  const std::string golden_start =
      clean.run.out.substr(0, clean.run.out.find("Dbg (Vimo): Power off."));

  // The power-off pin update fails: no close, no "Bye!".
  auto r = run_sim({{"KESTO_SIM_KEYS", "1"}, {"KESTO_SIM_FAIL", std::to_string(calls - 2)}});
  EXPECT_EQ(r.run.out, golden_start);
  EXPECT_EQ(r.run.err, "ERROR (Vimo): input/output error on the USB link\n");
  EXPECT_EQ(r.run.exit_code, 4);
  EXPECT_EQ(find_call(r.trace, "I2C_Close"), -1);

  // The close fails: powered off, but no "Bye!".
  r = run_sim({{"KESTO_SIM_KEYS", "1"}, {"KESTO_SIM_FAIL", std::to_string(calls) + ":27"}});
  EXPECT_EQ(r.run.out, golden_start + "Dbg (Vimo): Power off.\n");
  EXPECT_EQ(r.run.err, "ERROR (Vimo): device in use\n");
  EXPECT_EQ(r.run.exit_code, 27);
}

TEST(EvalSim, TheMatchingBridgeListedSecondIsOpened) {
  const auto r =
      run_sim({{"KESTO_SIM_DEVICES", "Dual RS232-HS B,Dual RS232-HS A"}, {"KESTO_SIM_KEYS", "1"}});
  // Dropping the open lines leaves power-on, banner and first report, which must not depend on
  // which bridge was chosen. The open lines themselves differ here and are spelled out below.
  const std::string first_report = golden_through_report(1).substr(kOpened.size());
  EXPECT_EQ(
      r.run.out,
      "Dbg (Vimo): NumHiSpeedDevices = 2\n"
      "Dbg (Vimo): DevIdx=0, DevName=Dual RS232-HS B, LocID=530, Channel=B, HiSpeedDeviceType=1\n"
      "Dbg (Vimo): DevIdx=1, DevName=Dual RS232-HS A, LocID=545, Channel=A, HiSpeedDeviceType=1\n"
      "Dbg (Vimo): found matching device.\n"
      "Dbg (Vimo): ClockFreq=100000\n"
      "Dbg (Vimo): Device opened.\n" +
          first_report + kShutDown);
  EXPECT_EQ(r.run.exit_code, 0);
}

TEST(EvalSim, BusyBitClearingAtThe999thPollLetsIdentificationGoOn) {
  // 998 busy answers are followed by a clear one on poll 999, the last count shown here to
  // succeed; the failure table uses 1000 for the timeout. The waiting alone takes 999 × 200 ms =
  // 199.8 virtual seconds, which fits within the limit of 600.
  const auto r = run_sim({{"KESTO_SIM_BUSY_READS", "998"}, {"KESTO_SIM_KEYS", "1"}});
  EXPECT_EQ(r.run.exit_code, 0) << r.run.out;
  EXPECT_NE(r.run.out.find("Measurement:"), std::string::npos);
  int polls = 0;
  // Identification sleeps 200 before each poll, and the measurement loop sleeps 50, so counting
  // this one line counts the identification polls.
  for (const auto& line : r.trace) polls += line == "Sleep 200" ? 1 : 0;
  EXPECT_EQ(polls, 999);
}

TEST(EvalSim, KeyPressedDuringStartUpEndsTheRunAfterTheFirstReport) {
  // stdin is a pipe here: a byte that is already waiting counts as a key press.
  const auto r = run_sim({}, std::string("q"));
  EXPECT_EQ(r.run.out, golden_through_report(1) + kShutDown);
  EXPECT_EQ(r.run.exit_code, 0);
}

TEST(EvalSim, EndOfInputIsNotAKeyPress) {
  // /dev/null as stdin: the run goes on until the simulator's time limit.
  const auto r = run_sim({{"KESTO_SIM_TIME_LIMIT", "30"}});
  EXPECT_EQ(r.run.err, "kesto-eval-sim: time limit reached\n");
  EXPECT_EQ(r.run.exit_code, 124);
  EXPECT_GE(count_of(r.run.out, "Measurement:"), 8u);
}

TEST(EvalSim, StalledSequencePrintsOnlyTheBannerAndIgnoresTheKey) {
  const auto r =
      run_sim({{"KESTO_SIM_STALL", "1"}, {"KESTO_SIM_KEYS", "1"}, {"KESTO_SIM_TIME_LIMIT", "20"}},
              std::string("q"));
  // No shut-down lines follow the banner: reaching the time limit ends the program without
  // powering off.
  EXPECT_EQ(r.run.out, kOpened + kPowerOn + kBanner);
  EXPECT_EQ(r.run.err, "kesto-eval-sim: time limit reached\n");
  EXPECT_EQ(r.run.exit_code, 124);
  // Polled every 50 ms all the while.
  const int start = find_call(r.trace, "I2C_Write 6493 2 1 20 1 2 c0");
  ASSERT_GT(start, 0);
  int polls = 0;
  // Sleeps and polls come in pairs after the start. The bound `i + 1` leaves out a final sleep
  // whose poll the time limit prevented.
  for (std::size_t i = static_cast<std::size_t>(start) + 1; i + 1 < r.trace.size(); i += 2) {
    ASSERT_EQ(r.trace[i], "Sleep 50") << i;
    ASSERT_EQ(r.trace[i + 1].rfind("I2C_Read 6594", 0), 0u) << i;
    ++polls;
  }
  // 300 polls at 50 ms are 15 of the 20 virtual seconds, which leaves room for the bring-up.
  EXPECT_GE(polls, 300);
}

TEST(EvalSim, MalformedKnobStopsBeforeAnything) {
  const auto r = run_sim({{"KESTO_SIM_KEYS", "many"}});
  EXPECT_EQ(r.run.out, "");
  EXPECT_EQ(r.run.err.rfind("kesto-eval-sim: KESTO_SIM_KEYS: ", 0), 0u) << r.run.err;
  EXPECT_EQ(r.run.exit_code, 64);
  // An empty trace shows that the setting is rejected before the first bridge call, so no hardware
  // state would need undoing.
  EXPECT_TRUE(r.trace.empty());
}

}  // namespace

namespace {

// The reports against the replay tool run over the very resistances the program read:
// the same chain, in the same order, with the same parameters, printed the same way.
TEST(EvalSim, ReportsAgreeWithTheReplayToolOverTheResistancesRead) {
  const auto r = run_sim({{"KESTO_SIM_KEYS", "100"}});
  ASSERT_EQ(r.run.exit_code, 0);

  // What the driver computed from the bus traffic: coefficient byte 1, the references
  // and every result read.
  unsigned coeff1 = 0, ref_low = 0, ref_high = 0;
  std::string rmox_lines;
  for (const auto& line : r.trace) {
    const auto hex_after = [&](const std::string& prefix) { return line.substr(prefix.size()); };
    if (line.rfind("I2C_Read 6520 2 1 20 2 6 -> 0 ", 0) == 0) {
      // Characters 2 and 3 of the hex string are byte 1: "123202589c7b" gives "32", which is 50.
      coeff1 = static_cast<unsigned>(
          std::stoul(hex_after("I2C_Read 6520 2 1 20 2 6 -> 0 ").substr(2, 2), nullptr, 16));
    } else if (line.rfind("I2C_Read 6597 2 1 20 2 4 -> 0 ", 0) == 0) {
      const std::string h = hex_after("I2C_Read 6597 2 1 20 2 4 -> 0 ");
      // The four bytes are two 16-bit values, high byte first: the low reference, then the high
      // one.
      ref_low = static_cast<unsigned>(std::stoul(h.substr(0, 4), nullptr, 16));
      ref_high = static_cast<unsigned>(std::stoul(h.substr(4, 4), nullptr, 16));
    } else if (line.rfind("I2C_Read 6599 2 1 20 2 2 -> 0 ", 0) == 0) {
      const int adc =
          static_cast<int>(std::stoul(hex_after("I2C_Read 6599 2 1 20 2 2 -> 0 "), nullptr, 16));
      // Signed differences are needed: a reading below the low reference must come out negative
      // and not wrap around to a large unsigned number.
      const int lo = adc - static_cast<int>(ref_low);
      const int hi = static_cast<int>(ref_high) - adc;
      // The resistance follows from where the reading lies between the references: with
      // coefficient 50, equal distances give 50000 ohms and a lower distance three times the upper
      // gives 150000. A reading below the low reference is set to 0.001, and one at or above the
      // high reference to 1e10, which also avoids dividing by zero.
      const float rmox = lo < 0    ? 0.001f
                         : hi <= 0 ? 1e10f
                                   : static_cast<float>(coeff1 * 1000.0 * lo / hi);
      char buf[64];
      // Nine significant digits are enough for a float to survive printing and reading back
      // unchanged, so the replay tool starts from identical values.
      std::snprintf(buf, sizeof buf, "%.9g\n", static_cast<double>(rmox));
      rmox_lines += buf;
    }
  }
  const std::string series = temp_path("series");
  write_file(series, rmox_lines);
  child_options opts;
  opts.args = {series};
  const auto replay = run_program(KESTO_REPLAY, opts);
  std::remove(series.c_str());
  ASSERT_EQ(replay.exit_code, 0) << replay.err;

  std::string expected = kOpened + kPowerOn + kBanner;
  const auto rows = split_lines(replay.out);
  // One header row and one row for each of the 100 reports; the loop below starts at 1 to skip the
  // header.
  ASSERT_EQ(rows.size(), 101u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    float rmox = 0, r_cda = 0, tvoc = 0, eco2 = 0;
    int iaq = 0, odor = 0;
    // All six columns must parse. `r_cda` is read only to reach the columns after it, since the
    // report does not print it.
    ASSERT_EQ(
        std::sscanf(rows[i].c_str(), "%g,%g,%g,%d,%g,%d", &rmox, &r_cda, &tvoc, &iaq, &eco2, &odor),
        6)
        << rows[i];
    char buf[256];
    // The replay gives ohms and the report shows whole kOhm, so 150000 becomes "  150".
    std::snprintf(buf, sizeof buf,
                  "\nMeasurement:\n  Rmox  = %5.0f kOhm\n  IAQ %d\n  TVOC %f mg/m^3\n  eCO2 %f\n  "
                  "odor control state %d\n",
                  static_cast<double>(rmox) / 1000.0, iaq, static_cast<double>(tvoc),
                  static_cast<double>(eco2), odor);
    expected += buf;
  }
  // Comparing the whole output at once also catches a missing, extra or reordered report.
  EXPECT_EQ(r.run.out, expected + kShutDown);
}

}  // namespace

namespace {

// Started with its standard descriptors closed, the program must not let the trace file
// take their place: the report would land in the trace, or the trace be polled as keys.
TEST(EvalSim, ClosedStandardDescriptorsAreNotReusedForTheTrace) {
  // A newly opened file gets the lowest free descriptor, so with 1 closed the trace could become
  // standard output, and with 0 and 1 closed it could become standard input.
  for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{0, 1}}) {
    const std::string trace = temp_path("closed-trace");
    std::remove(trace.c_str());
    child_options opts;
    // The environment is built here and not by `run_sim`, which has no way to pass the descriptors
    // to close.
    opts.env = {{"KESTO_SIM_TIME", "virtual"},
                {"KESTO_SIM_KEYS", "1"},
                {"KESTO_SIM_TRACE", trace},
                {"KESTO_SIM_TIME_LIMIT", "60"}};
    opts.closed_fds = closed;
    const auto r = run_program(kProgram, opts);
    const auto lines = split_lines(read_file(trace));
    std::remove(trace.c_str());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
      // Report text in the trace would fail on its first line, since no line of a report starts
      // with either prefix.
      ASSERT_TRUE(line.rfind("I2C_", 0) == 0 || line.rfind("Sleep ", 0) == 0) << line;
    }
    // The close as last line shows that the program still went through its shut-down although its
    // output had nowhere to go.
    EXPECT_EQ(lines.back(), "I2C_Close -> 0");
  }
}

}  // namespace

// Several boards on one machine, as kesto-eval-sim shows them: --list opens and powers
// nothing, --location opens the channel it names, and a location that is not there or
// cannot be read is refused the way the user sees it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/text.h"

namespace {

// The build passes the program's location in as a macro, so the tests run that binary as a child
// process and judge it by exit code, output and trace file.
const std::string kProgram = KESTO_EVAL_SIM;

// The trace is read back once the program has ended, one element per line, so it can be checked
// next to the exit code and output of the same run.
struct traced_run {
  program_run run;
  std::vector<std::string> trace;
};

// Runs the simulator under virtual time with its trace sent to a file. The word "default" leaves
// KESTO_SIM_DEVICES unset, while an empty string sets it to nothing; the list test expects one
// channel from the first and none from the second.
traced_run run_with(const std::string& devices, std::vector<std::string> args) {
  const std::string trace = temp_path("trace");
  // A leftover file at this path would pass for the trace of the new run and spoil the checks that
  // a refused run leaves no trace.
  std::remove(trace.c_str());
  child_options o;
  o.args = std::move(args);
  o.env = {
      {"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_TIME_LIMIT", "600"}, {"KESTO_SIM_TRACE", trace}};
  if (devices != "default") o.env["KESTO_SIM_DEVICES"] = devices;
  traced_run r{run_program(kProgram, o), {}};
  r.trace = read_lines(trace);
  return r;
}

bool any_line_starts(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines) {
    // With a start position of 0, rfind can match at the beginning of the line and nowhere else,
    // which makes it a prefix test.
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

struct list_case {
  const char* devices;
  const char* expected;
};

// The output is compared whole. A location given as 0x400 is listed in decimal as 1024, and
// channels under another name are still listed, with "no" in the last column.
TEST(Boards, ListShowsEveryChannelAndOpensNothing) {
  const list_case cases[] = {
      {"", "INDEX NAME LOCID CHANNEL USABLE\n"},
      {"default", "INDEX NAME LOCID CHANNEL USABLE\n0 \"Dual RS232-HS A\" 529 A yes\n"},
      {"Dual RS232-HS A,Dual RS232-HS B,Dual RS232-HS A@0x400,USB Serial",
       "INDEX NAME LOCID CHANNEL USABLE\n"
       "0 \"Dual RS232-HS A\" 529 A yes\n"
       "1 \"Dual RS232-HS B\" 546 B no\n"
       "2 \"Dual RS232-HS A\" 1024 A yes\n"
       "3 \"USB Serial\" 577 A no\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devices);
    const traced_run r = run_with(c.devices, {"--list"});
    EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
    EXPECT_EQ(r.run.out, c.expected);
    EXPECT_EQ(r.run.err, "");
    EXPECT_FALSE(any_line_starts(r.trace, "I2C_OpenHiSpeedDevice"));
    EXPECT_FALSE(any_line_starts(r.trace, "I2C_SetHiSpeedDeviceGPIOs"));
  }
}

// Both channels carry the same name, so the location alone decides. It is configured as decimal
// 1024 and asked for as 0x400, which shows that the numbers are compared and not their spelling.
TEST(Boards, LocationOpensTheChannelItNames) {
  const traced_run r =
      run_with("Dual RS232-HS A,Dual RS232-HS A@1024", {"--location", "0x400", "--count", "2"});
  ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
  // The discovery lines as always; the chosen one is the second.
  const auto lines = split_lines(r.run.out);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(
      lines[1],
      "Dbg (Vimo): DevIdx=0, DevName=Dual RS232-HS A, LocID=529, Channel=A, HiSpeedDeviceType=1");
  EXPECT_EQ(
      lines[2],
      "Dbg (Vimo): DevIdx=1, DevName=Dual RS232-HS A, LocID=1024, Channel=A, HiSpeedDeviceType=1");
  EXPECT_EQ(lines[3], "Dbg (Vimo): found matching device.");
  EXPECT_EQ(count_of(r.run.out, "found matching device."), 1u);
  EXPECT_TRUE(
      any_line_starts(r.trace, "I2C_OpenHiSpeedDevice \"Dual RS232-HS A\" 1024 \"A\" -> 0"));
  EXPECT_FALSE(any_line_starts(r.trace, "I2C_OpenHiSpeedDevice \"Dual RS232-HS A\" 529"));
  EXPECT_EQ(count_of(r.run.out, "Measurement:"), 2u);
}

TEST(Boards, EveryMatchingChannelHasItsOwnSensor) {
  // The second board reports like the first: its own sensor, brought up from reset.
  const traced_run first = run_with("Dual RS232-HS A,Dual RS232-HS A@1024", {"--count", "3"});
  const traced_run second =
      run_with("Dual RS232-HS A,Dual RS232-HS A@1024", {"--location", "1024", "--count", "3"});
  ASSERT_EQ(first.run.exit_code, 0);
  ASSERT_EQ(second.run.exit_code, 0) << second.run.err;
  // The discovery lines before this heading differ between the runs, so they are cut off. If the
  // heading is missing, find yields npos and substr throws, which fails the test instead of
  // comparing two empty strings.
  const auto reports = [](const std::string& out) {
    return out.substr(out.find("Evaluate measurements"));
  };
  EXPECT_EQ(reports(first.run.out), reports(second.run.out));
}

// Location 546 does exist here, as the B channel, but its name is not the one the program looks
// for, so the answer is the same as for an absent device.
TEST(Boards, LocationNotThereIsDeviceNotFound) {
  const traced_run r = run_with("Dual RS232-HS A,Dual RS232-HS B", {"--location", "546"});
  EXPECT_EQ(r.run.exit_code, 2);
  EXPECT_EQ(r.run.err,
            "ERROR (Vimo): device not found\nkesto-eval-sim: no bridge \"Dual RS232-HS A\" at "
            "LocID 546\n");
  EXPECT_EQ(count_of(r.run.out, "found matching device."), 0u);
  EXPECT_FALSE(any_line_starts(r.trace, "I2C_OpenHiSpeedDevice"));
}

TEST(Boards, MalformedChoiceIsAUsageError) {
  // In turn: no digits at all, a prefix without digits, a sign, 2^32 as the first value beyond 32
  // bits, and trailing text after a number.
  for (const char* bad : {"zz", "0x", "-1", "4294967296", "12a"}) {
    SCOPED_TRACE(bad);
    const traced_run r = run_with("default", {"--location", bad});
    EXPECT_EQ(r.run.exit_code, 64);
    EXPECT_EQ(r.run.out, "");
    EXPECT_EQ(r.run.err.rfind("kesto-eval-sim: ", 0), 0u) << r.run.err;
    EXPECT_TRUE(r.trace.empty());
  }
  const traced_run both = run_with("default", {"--list", "--location", "529"});
  EXPECT_EQ(both.run.exit_code, 64);
  EXPECT_TRUE(both.trace.empty());
  // The locations 7 and 0x7 are the same number, so the device list itself is refused, even for a
  // plain listing.
  const traced_run twice = run_with("Dual RS232-HS A@7,Dual RS232-HS A@0x7", {"--list"});
  EXPECT_EQ(twice.run.exit_code, 64);
  EXPECT_EQ(twice.run.err.rfind("kesto-eval-sim: KESTO_SIM_DEVICES: two channels at location 7", 0),
            0u)
      << twice.run.err;
}

}  // namespace

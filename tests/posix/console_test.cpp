// The POSIX console seen from outside, through console_probe: what the terminal shows,
// which input counts as a key, how the process ends and what the terminal looks like
// afterwards.

#include <gtest/gtest.h>
#include <termios.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

const std::string kProbe = KESTO_CONSOLE_PROBE;

// The terminal turns "\n" into "\r\n" on output.
std::string on_terminal(std::string text, bool terminal) {
  if (!terminal) return text;
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

child_process::options run(child_stdin input, std::vector<std::string> args = {}) {
  child_process::options o;
  o.input = input;
  o.args = std::move(args);
  // What a user would see behind a pipe or on a terminal: both streams, in order.
  o.merge_stderr = true;
  return o;
}

void expect_end(const child_end& end, int code, int sig) {
  if (sig != 0) {
    EXPECT_EQ(end.signal, sig) << describe(end);
  } else {
    EXPECT_TRUE(end.exited) << describe(end);
    EXPECT_EQ(end.code, code) << describe(end);
  }
}

TEST(ConsoleTerminal, KeyIsSeenWithoutEnterAndWithoutEcho) {
  child_process probe(kProbe, run(child_stdin::terminal, {"--status", "3"}));
  ASSERT_TRUE(probe.wait_for_output("ready\r\n")) << probe.output();
  probe.send("x");
  ASSERT_TRUE(probe.wait_for_output("key")) << probe.output();
  expect_end(probe.wait_end(), 3, 0);
  // No echo of the "x", and the key still there for the program to read.
  EXPECT_EQ(probe.output(), "ready\r\nkey 78\r\n");
  EXPECT_TRUE(same_terminal_settings(probe.terminal_settings(), probe.initial_settings()))
      << "after: " << describe(probe.terminal_settings())
      << "\nbefore: " << describe(probe.initial_settings());
}

// How a run can end, and what the user is left with: the last lines printed, the exit
// status or the signal the parent sees, and on a terminal its original settings.
struct way_out {
  const char* name;
  child_stdin input;
  std::vector<std::string> args;
  std::string key;    // typed (or written to the pipe) after start-up
  int first_signal;   // sent after start-up
  int second_signal;  // sent once the slow shut-down has begun
  std::string expected_output;
  int expected_code;
  int expected_signal;
};

void PrintTo(const way_out& c, std::ostream* os) { *os << c.name; }

class ConsoleWayOut : public testing::TestWithParam<way_out> {};

TEST_P(ConsoleWayOut, EndsAsExpectedAndRestoresTheTerminal) {
  const way_out& c = GetParam();
  const bool terminal = c.input == child_stdin::terminal;
  child_process probe(kProbe, run(c.input, c.args));
  ASSERT_TRUE(probe.wait_for_output(on_terminal("ready\n", terminal))) << probe.output();
  if (!c.key.empty()) probe.send(c.key);
  if (c.first_signal != 0) probe.signal(c.first_signal);
  if (c.second_signal != 0) {
    ASSERT_TRUE(probe.wait_for_output("stopping")) << probe.output();
    probe.signal(c.second_signal);
  }
  expect_end(probe.wait_end(), c.expected_code, c.expected_signal);
  EXPECT_EQ(probe.output(), on_terminal(c.expected_output, terminal));
  if (terminal) {
    EXPECT_TRUE(same_terminal_settings(probe.terminal_settings(), probe.initial_settings()))
        << "after: " << describe(probe.terminal_settings())
        << "\nbefore: " << describe(probe.initial_settings());
  }
}

const child_stdin kTerm = child_stdin::terminal;
const child_stdin kPipe = child_stdin::pipe;

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleWayOut,
    testing::Values(
        way_out{
            "KeyThenPlatformExit", kTerm, {"--status", "3"}, "x", 0, 0, "ready\nkey 78\n", 3, 0},
        way_out{"KeyThenPlainExit",
                kTerm,
                {"--exit-direct", "--status", "3"},
                "q",
                0,
                0,
                "ready\nkey 71\n",
                3,
                0},
        way_out{"Sigint", kTerm, {"--status", "3"}, "", SIGINT, 0, "ready\nstop\n", 0, SIGINT},
        way_out{"Sigterm", kTerm, {}, "", SIGTERM, 0, "ready\nstop\n", 0, SIGTERM},
        way_out{"Sighup", kTerm, {}, "", SIGHUP, 0, "ready\nstop\n", 0, SIGHUP},
        way_out{"SecondSignalDuringShutDown",
                kTerm,
                {"--linger"},
                "",
                SIGINT,
                SIGTERM,
                "ready\nstop\nstopping\n",
                0,
                SIGTERM},
        way_out{"SameSignalTwice",
                kTerm,
                {"--linger"},
                "",
                SIGHUP,
                SIGHUP,
                "ready\nstop\nstopping\n",
                0,
                SIGHUP},
        way_out{"Sigquit", kTerm, {}, "", SIGQUIT, 0, "ready\n", 0, SIGQUIT},
        // Behind a pipe stdout is fully buffered: the lines printed before the process
        // ends by the signal must still come out.
        way_out{"SigtermBehindPipes", kPipe, {}, "", SIGTERM, 0, "ready\nstop\n", 0, SIGTERM},
        way_out{"SecondSignalBehindPipes",
                kPipe,
                {"--linger"},
                "",
                SIGTERM,
                SIGINT,
                "ready\nstop\nstopping\n",
                0,
                SIGINT},
        // A stop the program asked for itself ends normally, with its status.
        way_out{"RequestedStop",
                kPipe,
                {"--request-stop", "--status", "3"},
                "",
                0,
                0,
                "ready\nstop\n",
                3,
                0}),
    [](const testing::TestParamInfo<way_out>& p) { return std::string(p.param.name); });

// Which standard inputs count as a key: any byte does, the end of the input and a
// missing stdin never do. The probe gives up after 25 polls.
struct stream_case {
  const char* name;
  child_stdin input;
  std::string bytes;
  bool close_after_bytes;
  std::string expected_output;
};

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

class ConsoleStream : public testing::TestWithParam<stream_case> {};

TEST_P(ConsoleStream, ByteCountsEndOfInputNever) {
  const stream_case& c = GetParam();
  child_process::options o = run(c.input, {"--ticks", "25"});
  o.stdin_bytes = c.bytes;
  o.close_stdin = c.close_after_bytes;
  child_process probe(kProbe, o);
  expect_end(probe.wait_end(), 0, 0);
  EXPECT_EQ(probe.output(), c.expected_output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleStream,
    testing::Values(
        stream_case{"PipeWithByte", child_stdin::pipe, "k", false, "ready\nkey 6b\n"},
        stream_case{"PipeWithByteThenEnd", child_stdin::pipe, "k", true, "ready\nkey 6b\n"},
        stream_case{"PipeEndedEmpty", child_stdin::pipe, "", true, "ready\nno key\n"},
        stream_case{"PipeOpenEmpty", child_stdin::pipe, "", false, "ready\nno key\n"},
        stream_case{"FileWithContents", child_stdin::file, "q\n", false, "ready\nkey 71\n"},
        stream_case{"EmptyFile", child_stdin::file, "", false, "ready\nno key\n"},
        stream_case{"DevNull", child_stdin::dev_null, "", false, "ready\nno key\n"},
        stream_case{"ClosedStdin", child_stdin::closed, "", false, "ready\nno key\n"}),
    [](const testing::TestParamInfo<stream_case>& p) { return std::string(p.param.name); });

TEST(ConsoleStream, ByteArrivingLaterCounts) {
  child_process probe(kProbe, run(child_stdin::pipe));
  ASSERT_TRUE(probe.wait_for_output("ready\n")) << probe.output();
  probe.send("z");
  expect_end(probe.wait_end(), 0, 0);
  EXPECT_EQ(probe.output(), "ready\nkey 7a\n");
}

// A background job must leave the terminal alone (changing it would stop the job with
// SIGTTOU, or change the settings under the shell), and the keys typed there belong to
// the foreground.
TEST(ConsoleBackground, LeavesTheTerminalAndItsInputAlone) {
  child_process::options o = run(child_stdin::background_terminal, {"--ticks", "25"});
  o.typeahead = "x\n";
  child_process probe(kProbe, o);
  ASSERT_TRUE(probe.wait_for_output("ready\r\n")) << probe.output();
  EXPECT_TRUE(same_terminal_settings(probe.terminal_settings(), probe.initial_settings()))
      << "while running: " << describe(probe.terminal_settings());
  expect_end(probe.wait_end(), 0, 0);
  // The terminal echoes the typed-ahead line whenever its line discipline gets to it, so
  // it may stand anywhere in the output; the job itself must not have taken it as a key.
  EXPECT_NE(probe.output().find("no key\r\n"), std::string::npos) << probe.output();
  EXPECT_EQ(probe.output().find("key 78"), std::string::npos) << probe.output();
  EXPECT_TRUE(same_terminal_settings(probe.terminal_settings(), probe.initial_settings()))
      << "after: " << describe(probe.terminal_settings());
}

TEST(ConsoleBackground, SignalStillStopsAndEndsByIt) {
  child_process probe(kProbe, run(child_stdin::background_terminal));
  ASSERT_TRUE(probe.wait_for_output("ready\r\n")) << probe.output();
  probe.signal(SIGTERM);
  expect_end(probe.wait_end(), 0, SIGTERM);
  EXPECT_EQ(probe.output(), "ready\r\nstop\r\n");
  EXPECT_TRUE(same_terminal_settings(probe.terminal_settings(), probe.initial_settings()))
      << "after: " << describe(probe.terminal_settings());
}

TEST(ConsoleSleep, SignalsDoNotShortenIt) {
  child_process probe(kProbe, run(child_stdin::pipe, {"--sleep-test"}));
  expect_end(probe.wait_end(), 0, 0);
  EXPECT_EQ(probe.output(), "ready\nslept full\n");
}

TEST(ConsoleSleep, StopSignalEndsIt) {
  child_process probe(kProbe, run(child_stdin::pipe, {"--long-sleep"}));
  ASSERT_TRUE(probe.wait_for_output("sleeping\n")) << probe.output();
  ASSERT_TRUE(probe.wait_until_sleeping()) << "the probe never went to sleep";
  probe.signal(SIGINT);
  expect_end(probe.wait_end(), 0, SIGINT);
  EXPECT_EQ(probe.output(), "ready\nsleeping\nwoke\n");
}

}  // namespace

// The child runner against /bin/sh: what reaches the program (arguments, environment,
// stdin in each form, closed descriptors) and what comes back (both streams, apart or
// merged, the terminal's view, the exit status or signal, the deadline).

#include "support/child_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <string>

namespace {

const std::string kShell = "/bin/sh";

// The text runs as `sh -c text`. The 30 second deadline is only a net: a script that hangs comes
// back as timed_out instead of holding up the test run.
child_options script(const std::string& text) {
  child_options o;
  o.args = {"-c", text};
  o.timeout_s = 30;
  return o;
}

struct run_case {
  const char* name;
  child_options opts;
  std::string out;
  std::string err;
  int exit_code;
};

// GoogleTest finds this overload by the argument's type and prints the case by its name; otherwise
// a failure would dump the struct's raw bytes.
void PrintTo(const run_case& c, std::ostream* os) { *os << c.name; }

child_options with(child_options o, child_stdin input, std::string bytes = "", bool close = false) {
  o.input = input;
  o.stdin_bytes = std::move(bytes);
  o.close_stdin = close;
  return o;
}

child_options merged(child_options o) {
  o.merge_stderr = true;
  return o;
}

child_options closing(child_options o, std::vector<int> fds) {
  o.closed_fds = std::move(fds);
  return o;
}

// With `cat` as the program, the runner has to read while it writes: `cat` stops reading its input
// once its own output pipe is full, so writing everything first would block both sides.
const std::string kBig(300000, 'k');  // several times what a pipe holds

class RunProgram : public testing::TestWithParam<run_case> {};

TEST_P(RunProgram, OutputErrorAndExitStatus) {
  const run_case& c = GetParam();
  const program_run r = run_program(kShell, c.opts);
  // The deadline and the signal are checked too because exit_code is valid only when the program
  // ended by itself.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.exit_code, c.exit_code);
}

// In FileWithBytes both `cat` share one file offset, so the second finds the end and the text
// appears once. In ClosedStdout the first echo fails, but the exit status is that of the last one,
// 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunProgram,
    testing::Values(
        run_case{"StreamsApart", script("printf out1; printf err1 >&2; printf out2; exit 3"),
                 "out1out2", "err1", 3},
        run_case{"StreamsMergedInOrder", merged(script("printf a; printf b >&2; printf c")), "abc",
                 "", 0},
        run_case{"ArgumentsInOrder",
                 [] {
                   child_options o = script("printf '%s|' \"$@\"");
                   // The first argument after the script text becomes $0, so "sh" is not part of
                   // "$@". printf repeats its format for each of the other three, and the empty
                   // one still yields its own bar: `one|two words||`.
                   o.args.insert(o.args.end(), {"sh", "one", "two words", ""});
                   return o;
                 }(),
                 "one|two words||", "", 0},
        run_case{"DevNullIsTheDefaultStdin", script("cat; echo end"), "end\n", "", 0},
        run_case{"PipeWithBytesThenEndOfInput",
                 with(script("cat"), child_stdin::pipe, "q\nr", true), "q\nr", "", 0},
        run_case{"PipeLargerThanThePipeHolds", with(script("cat"), child_stdin::pipe, kBig, true),
                 kBig, "", 0},
        run_case{"FileWithBytes", with(script("cat; cat"), child_stdin::file, "file\n"), "file\n",
                 "", 0},
        run_case{"NoStdinAtAll",
                 with(script("if [ -e /proc/self/fd/0 ]; then echo open; else echo none; fi"),
                      child_stdin::closed),
                 "none\n", "", 0},
        run_case{
            "ClosedStdinByDescriptor",
            closing(script("if [ -e /proc/self/fd/0 ]; then echo open; else echo none; fi"), {0}),
            "none\n", "", 0},
        run_case{"ClosedStdout", closing(script("echo lost 2>/dev/null; echo kept >&2"), {1}), "",
                 "kept\n", 0}),
    [](const testing::TestParamInfo<run_case>& p) { return std::string(p.param.name); });

TEST(RunProgramEnvironment, KnobsOfTheTestAreDroppedTheTestsOwnApplied) {
  setenv("KESTO_SIM_INHERITED", "from the runner", 1);
  setenv("KESTO_SUPPORT_REMOVED", "from the runner", 1);
  setenv("KESTO_SUPPORT_KEPT", "kept", 1);
  // `${X-unset}` without a colon prints "unset" only for a variable that is absent; one passed on
  // as empty would print as nothing and fail the comparison.
  child_options o = script(
      "echo \"${KESTO_SIM_INHERITED-unset} ${KESTO_SIM_GIVEN-unset} ${KESTO_SUPPORT_REMOVED-unset} "
      "${KESTO_SUPPORT_KEPT-unset}\"");
  // KESTO_SIM_GIVEN has the dropped prefix itself, so it arrives only if these entries are applied
  // after the inherited variables are filtered.
  o.env = {{"KESTO_SIM_GIVEN", "given"}, {"KESTO_SUPPORT_REMOVED", std::nullopt}};
  const program_run r = run_program(kShell, o);
  // setenv changed the test process itself, so tests run later in it would inherit these values.
  unsetenv("KESTO_SIM_INHERITED");
  unsetenv("KESTO_SUPPORT_REMOVED");
  unsetenv("KESTO_SUPPORT_KEPT");
  EXPECT_EQ(r.out, "unset given unset kept\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProgramEnd, DeathBySignalIsNotAnExit) {
  // `$$` is the shell's own pid and SIGUSR1 ends a process by default, so the second echo is never
  // reached and exit_code keeps its initial -1.
  const program_run r = run_program(kShell, script("kill -USR1 $$; echo after"));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGUSR1);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "");
}

TEST(RunProgramEnd, TheDeadlineKillsAProgramThatRunsOn) {
  // exec puts sleep in the shell's place, so the kill hits sleep itself. As a child of the shell
  // it would survive and hold the output pipe open.
  child_options o = script("echo started; exec sleep 600");
  o.timeout_s = 0.5;
  const program_run r = run_program(kShell, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
}

TEST(ChildProcess, SignalAfterSomeOutputEndsTheProgramByIt) {
  child_process child(kShell, script("echo ready; echo warming >&2; exec sleep 600"));
  // Both texts must have arrived before the signal goes out, or the program could die before
  // printing them and the comparisons below would depend on timing.
  ASSERT_TRUE(child.wait_for_output("ready\n")) << child.output();
  ASSERT_TRUE(child.wait_for_error_output("warming\n")) << child.error_output();
  child.signal(SIGTERM);
  const child_end end = child.wait_end();
  EXPECT_EQ(end.signal, SIGTERM) << describe(end);
  EXPECT_FALSE(end.exited);
  EXPECT_EQ(child.output(), "ready\n");
  EXPECT_EQ(child.error_output(), "warming\n");
}

TEST(ChildProcess, WaitForOutputGivesUpWhenTheOutputEnds) {
  child_process child(kShell, script("echo one; echo one"));
  // The count covers all output so far, not just what is new. A third "one" never comes, so the
  // next call returns false when the output ends.
  EXPECT_TRUE(child.wait_for_output_times("one", 2));
  EXPECT_FALSE(child.wait_for_output_times("one", 3));
  EXPECT_TRUE(child.wait_end().exited);
}

TEST(ChildProcess, InputSentAndClosedWhileRunning) {
  child_process child(
      kShell, with(script("echo ready; read line; echo \"got $line\"; cat"), child_stdin::pipe));
  ASSERT_TRUE(child.wait_for_output("ready\n"));
  // `read` takes the line "abc" and leaves the 300000 bytes after it to `cat`, far more than the
  // pipe accepts at once.
  child.send("abc\n" + kBig);
  // Takes effect after the pending bytes are written. Without it `cat` would never see the end of
  // its input and would run until the deadline.
  child.close_stdin();
  const child_end end = child.wait_end();
  EXPECT_TRUE(end.exited && end.code == 0) << describe(end);
  EXPECT_EQ(child.output(), "ready\ngot abc\n" + kBig);
}

TEST(ChildProcess, OnATerminalBothStreamsInterleavedAndTheTerminalIsStdin) {
  child_options o = with(
      script(
          "test -t 0 && test -t 1 && test -t 2 && echo tty; echo err >&2; read k; echo \"key $k\""),
      child_stdin::terminal);
  child_process child(kShell, o);
  // Typing only after "err" is out fixes where the echoed "x" lands in the expected text. The
  // terminal turns each "\n" printed into "\r\n".
  ASSERT_TRUE(child.wait_for_output("err\r\n")) << child.output();
  child.send("x\n");
  const child_end end = child.wait_end();
  EXPECT_TRUE(end.exited && end.code == 0) << describe(end);
  // The terminal echoes what was typed.
  EXPECT_EQ(child.output(), "tty\r\nerr\r\nx\r\nkey x\r\n");
  EXPECT_EQ(child.error_output(), "");
  EXPECT_TRUE(same_terminal_settings(child.terminal_settings(), child.initial_settings()));
}

TEST(ChildProcess, ABackgroundJobStoppedByTheTerminalIsReportedSo) {
  // Changing the terminal's settings from the background stops the job (SIGTTOU).
  child_process child(kShell,
                      with(script("stty -echo; echo changed"), child_stdin::background_terminal));
  const child_end end = child.wait_end();
  EXPECT_TRUE(end.stopped) << describe(end);
  // SIGTTOU stops the whole process group, the shell as well as stty, so the script never gets to
  // its echo.
  EXPECT_EQ(child.output().find("changed"), std::string::npos) << child.output();
}

}  // namespace

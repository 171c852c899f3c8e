// The files kesto-eval-sim's logs go to, as a hostile or careless user names them: a log
// appended to something that is not one, a log whose last line a crash cut off, two
// outputs on one file, the standard output under other names or closed, a dangling
// link, names with control characters. Each run's files are compared byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sim_run.h"
#include "support/bounded.h"

namespace {

using sim_run::kHeader;
using sim_run::run_sim;

std::string fresh_path(const std::string& name) {
  const std::string path = temp_path(name);
  std::remove(path.c_str());
  return path;
}

// What a run of `count` reports from `start` writes to a new log (--csv or --jsonl).
std::string log_alone(const char* option, const std::string& count, const std::string& start) {
  const std::string path = fresh_path("alone.log");
  const auto r = run_sim({option, path, "--count", count}, {}, start);
  EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
  return read_file(path);
}

const std::string kLater = "2026-01-02T00:00:00Z";

std::string replaced_once(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// ---- --append only onto a log of the same kind ------------------------------------------

TEST(LogFiles, AppendOnlyOntoALogOfThisProgramOfTheSameKind) {
  const std::string csv_log = log_alone("--csv", "2", sim_run::kStart);
  const std::string jsonl_log = log_alone("--jsonl", "2", sim_run::kStart);
  const struct {
    const char* option;
    std::string contents;
    std::string reason;
  } cases[] = {
      {"--jsonl", csv_log, "a CSV log, not a JSON Lines log"},
      {"--csv", jsonl_log, "a JSON Lines log, not a CSV log"},
      {"--csv", "rmox\n150000\n", "not a CSV log of this program (its first line is \"rmox\")"},
      {"--csv", kHeader + "\n2026-01-01T00:00:03.120Z,1,150000,150000,0,1,400,0,1\n",
       "not a CSV log of this program (its first line is "
       "\"time,sample,rmox,r_cda,tvoc,iaq,eco2,odo...\")"},
      {"--jsonl", "{\"type\":\"start\",\"program\":\"other\"}\n",
       "not a JSON Lines log of this program (its first line is "
       "\"{\"type\":\"start\",\"program\":\"other\"}\")"},
      {"--jsonl", "{\"type\":\"start\",\"program\":\"kesto-eval\"",
       "not a JSON Lines log of this program (its first line is "
       "\"{\"type\":\"start\",\"program\":\"kesto-eval\"\")"},
      {"--csv", std::string("\x1b]0;owned\x07\0rest\n", 16),
       "not a CSV log of this program (its first line is \"\\x1b]0;owned\\x07\\x00rest\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " onto " + c.contents.substr(0, 20));
    const std::string path = fresh_path("not-for-appending");
    write_file(path, c.contents);
    const auto r = run_sim({c.option, path, "--append", "--count", "1"});
    EXPECT_EQ(r.run.exit_code, 73);
    EXPECT_EQ(r.run.err, "kesto-eval-sim: " + path + ": " + c.reason + "\n");
    EXPECT_EQ(r.run.out, "");
    EXPECT_EQ(r.trace, "");
    EXPECT_EQ(read_file(path), c.contents);
  }
}

// A run cut off mid-line (a crash, a full disk) leaves a torn last line: the next run
// with --append removes it, says so, and its own lines follow the last whole one.
TEST(LogFiles, AppendCutsATornTailBackToTheLastWholeLine) {
  const struct {
    const char* option;
    std::string torn;
  } cases[] = {
      {"--csv", "2026-01-01T00:00:09.120Z,3,1480"},
      {"--jsonl", "{\"type\":\"sample\",\"time\":\"2026-01-01T00:00:09.120Z\",\"sam"},
      // Longer than any block the cut reads back through.
      {"--csv", "# stop: " + std::string(9000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.torn.substr(0, 30));
    const std::string first = log_alone(c.option, "2", sim_run::kStart);
    const std::string path = fresh_path("torn.log");
    write_file(path, first + c.torn);
    const auto r = run_sim({c.option, path, "--append", "--count", "3"}, {}, kLater);
    EXPECT_EQ(r.run.exit_code, 0);
    EXPECT_EQ(r.run.err, "kesto-eval-sim: " + path + ": removed an unterminated last line (" +
                             std::to_string(c.torn.size()) +
                             " bytes, left by a run that was cut off) before appending\n");
    std::string second = log_alone(c.option, "3", kLater);
    if (std::string(c.option) == "--csv") second = replaced_once(second, kHeader + "\n", "");
    EXPECT_EQ(read_file(path), first + second);
  }
  // A file that holds only a torn start of a log is cut to nothing and begins anew.
  const std::string path = fresh_path("torn-start.csv");
  write_file(path, "# program: kesto-eval-sim 0.1");
  const auto r = run_sim({"--csv", path, "--append", "--count", "3"}, {}, kLater);
  EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
  EXPECT_EQ(read_file(path), log_alone("--csv", "3", kLater));
}

// ---- two outputs, one file -----------------------------------------------------------------

TEST(LogFiles, TwoOutputsOnOneFileAreAUsageError) {
  const std::string dir = fresh_path("same-file");
  mkdir(dir.c_str(), 0755);
  const std::string p = dir + "/p";
  const std::string existing = dir + "/existing.log";
  write_file(existing, "");
  symlink("existing.log", (dir + "/link").c_str());
  link(existing.c_str(), (dir + "/hard").c_str());
  symlink("later.state", (dir + "/dangling").c_str());
  mkdir((dir + "/sub").c_str(), 0755);
  const struct {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"--csv", p, "--jsonl", p}, "--csv " + p + " and --jsonl " + p + " name the same file"},
      {{"--csv", existing, "--jsonl", existing, "--append"},
       "--csv " + existing + " and --jsonl " + existing + " name the same file"},
      {{"--jsonl", p, "--state", p}, "--jsonl " + p + " and --state " + p + " name the same file"},
      {{"--csv", existing, "--jsonl", dir + "/link", "--append"},
       "--csv " + existing + " and --jsonl " + dir + "/link name the same file"},
      {{"--csv", dir + "/hard", "--state", existing},
       "--csv " + dir + "/hard and --state " + existing + " name the same file"},
      {{"--csv", dir + "/sub/../p", "--jsonl", p},
       "--csv " + dir + "/sub/../p and --jsonl " + p + " name the same file"},
      {{"--csv", dir + "/dangling", "--state", dir + "/later.state"},
       "--csv " + dir + "/dangling and --state " + dir + "/later.state name the same file"},
      {{"--csv", "-", "--jsonl", "/dev/stdout"}, "only one log can go to standard output"},
      {{"--csv", "/dev/fd/1", "--jsonl", "/dev/stdout"}, "only one log can go to standard output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--count", "1"});
    const auto r = run_sim(args);
    EXPECT_EQ(r.run.exit_code, 64);
    EXPECT_EQ(r.run.err, "kesto-eval-sim: " + c.reason +
                             "\nTry 'kesto-eval-sim --help' for more information.\n");
    EXPECT_EQ(r.run.out, "");
    EXPECT_EQ(r.trace, "");
    EXPECT_FALSE(std::filesystem::exists(p));
    EXPECT_FALSE(std::filesystem::exists(dir + "/later.state"));
    EXPECT_EQ(read_file(existing), "");
  }
  // Character devices are shared without harm.
  const auto r = run_sim({"--csv", "/dev/null", "--jsonl", "/dev/null", "--count", "1"});
  EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
}

// ---- the standard output -------------------------------------------------------------------

TEST(LogFiles, TheStandardOutputUnderAnotherNameIsTakenAsDash) {
  const auto dash = run_sim({"--csv", "-", "--count", "3"});
  ASSERT_EQ(dash.run.exit_code, 0);
  ASSERT_EQ(dash.run.out.rfind("# program: ", 0), 0u) << dash.run.out;
  for (const std::string name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    SCOPED_TRACE(name);
    const auto r = run_sim({"--csv", name, "--count", "3"});
    EXPECT_EQ(r.run.exit_code, 0);
    EXPECT_EQ(r.run.out, dash.run.out);
    EXPECT_EQ(r.run.err, dash.run.err);
  }
}

TEST(LogFiles, ALogOnAClosedStandardOutputIsRefused) {
  for (const std::string name : {"-", "/dev/stdout"}) {
    SCOPED_TRACE(name);
    const std::string trace = fresh_path("closed-trace");
    const std::string other = fresh_path("other.jsonl");
    child_options o;
    // The other log is opened first, where a careless program would be given fd 1.
    o.args = {"--jsonl", other, "--csv", name, "--count", "1"};
    o.env = {{"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_TRACE", trace}};
    o.closed_fds = {1};
    const program_run r = run_program(sim_run::kProgram, o);
    EXPECT_EQ(r.exit_code, 73);
    EXPECT_EQ(r.err, "kesto-eval-sim: --csv " + name + ": standard output is closed\n");
    EXPECT_EQ(read_file(trace), "");
    EXPECT_FALSE(std::filesystem::exists(other));
  }
  // Without a log on it, the report that cannot be written ends the run in order, and
  // the log keeps its own lines only.
  const std::string csv = fresh_path("beside-closed.csv");
  child_options o;
  o.args = {"--csv", csv, "--count", "3"};
  o.env = {{"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_START", sim_run::kStart}};
  o.closed_fds = {1};
  const program_run r = run_program(sim_run::kProgram, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string text = read_file(csv);
  EXPECT_EQ(text.find("Measurement"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("# program: kesto-eval-sim", 0), 0u) << text;
  EXPECT_NE(text.find("\n# stop: output closed exit_status=0\n"), std::string::npos) << text;
}

// ---- names ---------------------------------------------------------------------------------

TEST(LogFiles, ADanglingLinkSaysWhatItIs) {
  const std::string link = fresh_path("dangling.csv");
  symlink("/nonexistent/target.csv", link.c_str());
  for (const bool append : {false, true}) {
    std::vector<std::string> args = {"--csv", link, "--count", "1"};
    if (append) args.push_back("--append");
    const auto r = run_sim(args);
    EXPECT_EQ(r.run.exit_code, 73);
    EXPECT_EQ(r.run.err, "kesto-eval-sim: " + link +
                             ": a symbolic link to /nonexistent/target.csv, which does not exist; "
                             "create it or name another file\n");
    EXPECT_EQ(r.trace, "");
  }
}

// A line feed in a file name must not end a metadata line and start a row, nor an escape
// sequence in one reach the terminal.
TEST(LogFiles, ControlCharactersInNamesAreEscapedInLogsAndMessages) {
  const std::string dir = fresh_path("odd-names");
  mkdir(dir.c_str(), 0755);
  const std::string state = dir + "/st\nate\x1b[2J";
  ASSERT_EQ(run_sim({"--state", state, "--count", "2"}).run.exit_code, 0);
  const std::string csv = dir + "/log.csv";
  const auto r = run_sim({"--state", state, "--count", "1", "--csv", csv}, {}, kLater);
  ASSERT_EQ(r.run.exit_code, 0) << r.run.err;
  const std::string text = read_file(csv);
  EXPECT_NE(text.find("\n# state: restored from " + dir +
                      "/st\\nate\\x1b[2J saved 2026-01-01T00:00:06.720Z after 2 samples\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);

  const std::string bad = dir + "/missing\x1b]0;x\x07/log.csv";
  const auto refused = run_sim({"--csv", bad, "--count", "1"});
  EXPECT_EQ(refused.run.exit_code, 73);
  EXPECT_EQ(refused.run.err, "kesto-eval-sim: " + dir +
                                 "/missing\\x1b]0;x\\x07/log.csv: No such file or directory\n");
}

}  // namespace

namespace {

// Outside text in a message: quoted, cut after 40 bytes, control characters escaped, so
// that neither a flood nor an escape sequence reaches the terminal.
TEST(LogFiles, OutsideTextInMessagesIsQuotedShortAndEscaped) {
  const std::string flood = "\x1b]0;owned\x07" + std::string(100000, '9');
  const std::string shown = "\"\\x1b]0;owned\\x07" + std::string(30, '9') + "...\"";
  const struct {
    std::vector<std::string> args;
    sim_run::env_map env;
    std::string err;
  } cases[] = {
      {{"--duration", flood},
       {},
       "kesto-eval-sim: --duration: expected a duration such as 90, 90s, 30m, 24h or 7d, got " +
           shown + "\nTry 'kesto-eval-sim --help' for more information.\n"},
      {{"--count", "1"},
       {{"KESTO_SIM_TIME_LIMIT", flood}},
       "kesto-eval-sim: KESTO_SIM_TIME_LIMIT: expected seconds such as 30 or 2.5, got " + shown +
           "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.substr(0, 40));
    sim_run::env_map env = c.env;
    const auto r = run_sim(c.args, env);
    EXPECT_EQ(r.run.exit_code, 64);
    EXPECT_EQ(r.run.err, c.err);
  }
}

}  // namespace

namespace {

// The simulator's resistance file is read a line at a time: an endless line (/dev/zero)
// is refused at 64 KiB, in memory far below the address space the program is given, and
// before the bridge.
TEST(InputBounds, AnEndlessResistanceFileIsRefusedInBoundedMemory) {
  const std::string trace = fresh_path("zero-trace");
  child_options o;
  o.args = {"--count", "1"};
  o.env = {
      {"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_RMOX", "/dev/zero"}, {"KESTO_SIM_TRACE", trace}};
  const bounded_run bounded = run_bounded(sim_run::kProgram, o, 131072);
  const program_run& r = bounded.run;
  EXPECT_TRUE(bounded.within_bound);
  EXPECT_EQ(r.exit_code, 64) << r.err;
  EXPECT_EQ(r.err, "kesto-eval-sim: KESTO_SIM_RMOX: /dev/zero: line 1: longer than 64 KiB\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(trace));
}

}  // namespace

namespace {

// The names a USB device gives itself are outside text too: escaped in the channel list
// and in the debug lines.
TEST(LogFiles, ADevicesNameIsEscapedWhereverItIsShown) {
  const std::string odd = "Ev\x1b]0;x\x07il\nname";
  const auto list = run_sim({"--list"}, {{"KESTO_SIM_DEVICES", "Dual RS232-HS A," + odd}});
  EXPECT_EQ(list.run.exit_code, 0);
  EXPECT_EQ(list.run.out,
            "INDEX NAME LOCID CHANNEL USABLE\n"
            "0 \"Dual RS232-HS A\" 529 A yes\n"
            "1 \"Ev\\x1b]0;x\\x07il\\nname\" 545 A no\n");
  const auto run = run_sim({"--count", "1"}, {{"KESTO_SIM_DEVICES", odd + ",Dual RS232-HS A"}});
  EXPECT_EQ(run.run.exit_code, 0);
  EXPECT_NE(run.run.out.find("Dbg (Vimo): DevIdx=0, DevName=Ev\\x1b]0;x\\x07il\\nname, LocID=529,"),
            std::string::npos)
      << run.run.out;
  EXPECT_EQ(run.run.out.find('\x1b'), std::string::npos);
}

}  // namespace

namespace {

// The reproduction: a log cut off by a file-size limit, then a run with --append. Every
// line of the file ends whole, and the new run's metadata starts on a line of its own.
TEST(LogFiles, AppendAfterAFileSizeLimitNeverGluesTwoRuns) {
  const std::string path = fresh_path("limited.csv");
  child_options o;
  o.args = {"-c", "trap '' XFSZ; ulimit -f 8 && exec \"$0\" --count 200 --csv \"$1\"",
            sim_run::kProgram, path};
  o.env = {{"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_START", sim_run::kStart}};
  const program_run cut = run_program("/bin/sh", o);
  EXPECT_EQ(cut.exit_code, 74) << cut.err;
  const std::string before = read_file(path);
  ASSERT_FALSE(before.empty());
  const std::string whole = before.substr(0, before.rfind('\n') + 1);

  const auto r = run_sim({"--csv", path, "--append", "--count", "3"}, {}, kLater);
  EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
  const std::string after = read_file(path);
  ASSERT_EQ(after.rfind(whole, 0), 0u);
  EXPECT_EQ(after.substr(whole.size()),
            replaced_once(log_alone("--csv", "3", kLater), kHeader + "\n", ""));
  if (whole.size() == before.size()) {
    EXPECT_EQ(r.run.err, "");
  } else {
    EXPECT_EQ(r.run.err, "kesto-eval-sim: " + path + ": removed an unterminated last line (" +
                             std::to_string(before.size() - whole.size()) +
                             " bytes, left by a run that was cut off) before appending\n");
  }
}

}  // namespace

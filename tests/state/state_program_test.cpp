// The state file as a user meets it: kesto-eval-sim and kesto-replay with --state, run
// one after the other, against one run that never stopped; refusals of a state that
// cannot be trusted; runs killed at any moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "state_series.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/text.h"

namespace {

const std::string kProgram = KESTO_EVAL_SIM;
const std::string kReplay = KESTO_REPLAY;
const std::string kStart = "2026-03-01T08:00:00Z";
// A run after the one that saved, as after a reboot.
const std::string kLater = "2026-03-01T09:00:00Z";

using env_map = std::map<std::string, std::optional<std::string>>;

// The simulated program in virtual time, its clock starting at `start` (empty: now).
program_run run_sim(const std::vector<std::string>& args, env_map env = {},
                    const std::string& start = kStart) {
  env.emplace("KESTO_SIM_TIME", "virtual");
  env.emplace("KESTO_SIM_TIME_LIMIT", "100000");
  if (!start.empty()) env.emplace("KESTO_SIM_START", start);
  child_options opts;
  opts.args = args;
  opts.env = std::move(env);
  opts.timeout_s = 60;
  program_run r = run_program(kProgram, opts);
  EXPECT_FALSE(r.timed_out);
  return r;
}

program_run run_replay(const std::vector<std::string>& args) {
  child_options opts;
  opts.args = args;
  opts.timeout_s = 60;
  return run_program(kReplay, opts);
}

// A temporary file `name` of the resistances rmox[from, to), one a line; its path.
std::string series_file(const std::string& name, const std::vector<float>& rmox, std::size_t from,
                        std::size_t to) {
  std::string text;
  char line[64];
  for (std::size_t i = from; i < to; ++i) {
    std::snprintf(line, sizeof line, "%.9g\n", static_cast<double>(rmox[i]));
    text += line;
  }
  const std::string path = temp_path(name);
  write_file(path, text);
  return path;
}

// A temporary path with no file at it yet.
std::string fresh_path(const std::string& name) {
  const std::string path = temp_path(name);
  std::remove(path.c_str());
  return path;
}

// The whole series in one run of the program without a state, its CSV log at `csv`.
program_run run_whole(const std::vector<float>& rmox, const std::string& csv) {
  return run_sim({"--count", std::to_string(rmox.size()), "--csv", csv},
                 {{"KESTO_SIM_RMOX", series_file("whole.txt", rmox, 0, rmox.size())}});
}

// The report blocks of a run's standard output, each from its empty line to the odor line.
std::vector<std::string> reports(const std::string& out) {
  std::vector<std::string> blocks;
  const std::string head = "\nMeasurement:\n";
  const std::string tail = "  odor control state ";
  for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    const std::size_t odor = out.find(tail, at);
    const std::size_t end = odor == std::string::npos ? out.size() : out.find('\n', odor) + 1;
    blocks.push_back(out.substr(at, end - at));
  }
  return blocks;
}

// The CSV log's rows without the time and sample columns (both count from each run's
// start), the figures and the warm-up flag kept.
std::vector<std::string> csv_figures(const std::string& path) {
  std::vector<std::string> rows;
  for (const std::string& line : split_lines(read_file(path))) {
    if (line.empty() || line[0] == '#' || line.rfind("time,", 0) == 0) continue;
    const std::size_t second = line.find(',', line.find(',') + 1);
    rows.push_back(line.substr(second + 1));
  }
  return rows;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- continuity -----------------------------------------------------------------------

struct stop_point {
  const char* where;
  std::size_t after;  // samples in the first run
};

// Inside the odor warm-up (15 samples), during the odor hold (the event at 21, held for
// 24 samples), and while eCO2's offset is taking up the falling resistance.
const stop_point kStops[] = {{"odor warm-up", 8}, {"odor hold", 30}, {"eCO2 rise", 70}};

TEST(StateProgram, TwoRunsWithAStateReportAsOneRun) {
  const std::vector<float> rmox = state_series();
  const std::string whole_csv = fresh_path("whole.csv");
  const program_run whole = run_whole(rmox, whole_csv);
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  ASSERT_EQ(reports(whole.out).size(), rmox.size());

  for (const stop_point& stop : kStops) {
    SCOPED_TRACE(stop.where);
    const std::string state = temp_path(std::string("state-") + std::to_string(stop.after));
    const std::string first_file = series_file("first.txt", rmox, 0, stop.after);
    const std::string second_file = series_file("second.txt", rmox, stop.after, rmox.size());
    const std::string first_csv = fresh_path("first.csv");
    const std::string second_csv = fresh_path("second.csv");

    const program_run first =
        run_sim({"--state", state, "--count", std::to_string(stop.after), "--csv", first_csv},
                {{"KESTO_SIM_RMOX", first_file}});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.err, "");
    // The second run starts an hour later, as after a reboot.
    const program_run second =
        run_sim({"--state", state, "--count", std::to_string(rmox.size() - stop.after), "--csv",
                 second_csv},
                {{"KESTO_SIM_RMOX", second_file}}, kLater);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.err, "");

    EXPECT_EQ(joined(reports(first.out), reports(second.out)), reports(whole.out));
    EXPECT_EQ(joined(csv_figures(first_csv), csv_figures(second_csv)), csv_figures(whole_csv));
    EXPECT_NE(read_file(second_csv).find("# state: restored from " + state), std::string::npos)
        << read_file(second_csv);
    EXPECT_NE(read_file(state).find("\nsamples = " + std::to_string(rmox.size()) + "\n"),
              std::string::npos)
        << read_file(state);
  }
}

TEST(StateProgram, ReplayInTwoHalvesGivesTheWholeReplay) {
  const std::vector<float> rmox = state_series();
  const program_run whole = run_replay({series_file("whole.txt", rmox, 0, rmox.size())});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  std::vector<std::string> want = split_lines(whole.out);

  for (const stop_point& stop : kStops) {
    SCOPED_TRACE(stop.where);
    const std::string state = temp_path(std::string("replay-state-") + std::to_string(stop.after));
    const std::string first_file = series_file("first.txt", rmox, 0, stop.after);
    const std::string second_file = series_file("second.txt", rmox, stop.after, rmox.size());
    const program_run first = run_replay({"--state", state, first_file});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const program_run second = run_replay({"--state", state, second_file});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    std::vector<std::string> got = split_lines(first.out);
    std::vector<std::string> rest = split_lines(second.out);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front(), want.front());  // each run writes its header
    got.insert(got.end(), rest.begin() + 1, rest.end());
    EXPECT_EQ(got, want);
  }
}

// A recorded series replayed with --state, then the sensor goes on from the replay's state.
TEST(StateProgram, TheProgramContinuesAReplaysState) {
  const std::vector<float> rmox = state_series();
  const std::size_t half = 50;
  const std::string whole_csv = fresh_path("whole.csv");
  const program_run whole = run_whole(rmox, whole_csv);
  ASSERT_EQ(whole.exit_code, 0) << whole.err;

  // The replay reads the resistances as the program measured them: its own CSV log.
  std::string recorded;
  for (const std::string& line : split_lines(read_file(whole_csv))) {
    if (line.empty() || line[0] == '#') continue;
    recorded += line + "\n";
    if (split_lines(recorded).size() == half + 1) break;  // the header and `half` rows
  }
  const std::string recorded_file = temp_path("recorded.csv");
  write_file(recorded_file, recorded);
  const std::string state = temp_path("replay-then-sensor");
  const program_run replay = run_replay({"--state", state, recorded_file});
  ASSERT_EQ(replay.exit_code, 0) << replay.err;
  ASSERT_NE(read_file(state).find("\nproduct = none\n"), std::string::npos) << read_file(state);

  const std::string second_file = series_file("second.txt", rmox, half, rmox.size());
  const program_run second =
      run_sim({"--state", state, "--count", std::to_string(rmox.size() - half)},
              {{"KESTO_SIM_RMOX", second_file}}, "");  // kesto-replay saves at the real time
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  const std::vector<std::string> all = reports(whole.out);
  EXPECT_EQ(reports(second.out),
            std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(half), all.end()));
}

// ---- killed runs ----------------------------------------------------------------------

// A start time in March 2026: day 1 to 31, hour 0 to 23.
std::string march(int day, int hour) {
  char text[32];
  std::snprintf(text, sizeof text, "2026-03-%02dT%02d:00:00Z", day, hour);
  return text;
}

uint64_t saved_samples(const std::string& state) {
  const std::string text = read_file(state);
  const std::size_t at = text.find("\nsamples = ");
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 11));
}

TEST(StateProgram, AfterASigkillAtAnyMomentTheNextRunRestores) {
  const std::string state = temp_path("killed-state");
  std::mt19937 gen(14);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint64_t before = saved_samples(state);
    child_options opts;
    opts.args = {"--state", state, "--state-interval", "3s"};
    // Each run starts later than the one before it, so no state looks saved in the future.
    opts.env = {{"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_START", march(1 + round, 8)}};
    child_process run(kProgram, opts);
    // A state saved every sample: the kill comes after 0 to 19 of this run's saves (0: in
    // the bring-up or the first sample), and then at a random moment of the next ones.
    const uint64_t saves = gen() % 20;
    for (int polls = 0; polls < 100000 && saved_samples(state) < before + saves; ++polls)
      usleep(200);
    ASSERT_GE(saved_samples(state), before + saves);
    usleep(static_cast<useconds_t>(gen() % 3000));
    run.signal(SIGKILL);
    const child_end end = run.wait_end();
    ASSERT_EQ(end.signal, SIGKILL) << describe(end) << run.error_output();
    const uint64_t left = saved_samples(state);

    // The next run restores what the killed one left and goes on from it.
    const program_run next = run_sim({"--state", state, "--count", "1"}, {}, march(1 + round, 20));
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(saved_samples(state), left + 1);
  }
}

// ---- refusals -------------------------------------------------------------------------

// A state the program saved, as a starting point for files it must refuse.
std::string a_saved_state(const std::string& path) {
  std::remove(path.c_str());
  const program_run r = run_sim({"--state", path, "--count", "3"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return read_file(path);
}

TEST(StateProgram, ABadStateIsRefusedBeforeTheBridgeIsOpened) {
  const std::string state = temp_path("bad-state");
  const std::string saved = a_saved_state(state);
  const std::string good = as_version_1(saved);
  ASSERT_NE(good.find("\nsamples = 3\n"), std::string::npos) << good;
  const std::size_t cut = good.find("odor.conc_mean");
  std::string big = good;
  while (big.size() <= 64 * 1024) big += "padding = " + std::string(80, 'x') + "\n";
  const struct {
    const char* what;
    std::string text;
    std::string reason;
  } cases[] = {
      {"truncated", good.substr(0, cut + 4), "line 18: truncated: the line has no end"},
      {"wrong version", replaced(good, "version = 1", "version = 9"),
       "line 2: version \"9\" is not supported (this program reads versions 1 to 2)"},
      {"unknown name", replaced(good, "odor.cs_state", "odor.state"),
       "line 19: unknown name \"odor.state\""},
      {"missing name", replaced(good, "samples = 3\n", ""),
       "line 21: samples missing (the file ends here)"},
      {"not finite", replaced(good, "eco2.conc_tvoc_filt = ", "eco2.conc_tvoc_filt = inf\n#"),
       "line 14: eco2.conc_tvoc_filt: \"inf\" is not a finite number"},
      {"one digit changed",
       replaced(saved, "r_cda.r_cda_last = 150000", "r_cda.r_cda_last = 950000"),
       "line 22: checksum: \"" + saved.substr(saved.rfind("crc32 "), 14) +
           "\" does not match the content: the file was changed after it was saved"},
      {"implausible baseline",
       replaced(good, "r_cda.r_cda_last = 150000", "r_cda.r_cda_last = 1e39"),
       "line 8: r_cda.r_cda_last: 9.9999999999999994e+38 is implausible: the baseline is from 0 to "
       "2000000 ohms"},
      {"larger than 64 KiB", big,
       "line " + std::to_string(21 + 1 + (64 * 1024 - good.size()) / 91) + ": larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(state, c.text);
    const std::string trace = fresh_path("trace");
    const program_run r = run_sim({"--state", state, "--count", "3"}, {{"KESTO_SIM_TRACE", trace}});
    EXPECT_EQ(r.exit_code, 65);
    EXPECT_EQ(r.err, "kesto-eval-sim: " + state + ": " + c.reason + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(trace), "");  // not one call of the bridge library
    EXPECT_EQ(read_file(state), c.text);
  }
}

TEST(StateProgram, AnUnreadableStateGivesTheSystemsReason) {
  const std::string state = temp_path("a-directory");
  ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
  const program_run r = run_sim({"--state", state, "--count", "1"});
  EXPECT_EQ(r.exit_code, 65);
  EXPECT_EQ(r.err, "kesto-eval-sim: " + state + ": cannot read: Is a directory\n");
  EXPECT_EQ(r.out, "");
}

TEST(StateProgram, AnUnwritableStatePathIsFoundAtTheStart) {
  const std::string dir = temp_path("no-such-dir");
  const program_run r = run_sim({"--state", dir + "/state", "--count", "1"});
  EXPECT_EQ(r.exit_code, 73);
  EXPECT_EQ(r.err, "kesto-eval-sim: " + dir + "/state: cannot create a file in " + dir +
                       ": No such file or directory\n");
  EXPECT_EQ(r.out, "");
}

TEST(StateProgram, AVersion1FileIsRestoredAndSavedAsVersion2) {
  const std::string state = temp_path("version-1");
  const std::string v1 = as_version_1(a_saved_state(state));
  write_file(state, v1);
  const program_run r = run_sim({"--state", state, "--count", "2"}, {}, kLater);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string now = read_file(state);
  EXPECT_EQ(now.rfind("format = kesto-eval state\nversion = 2\n", 0), 0u) << now;
  EXPECT_NE(now.find("\nsamples = 5\n"), std::string::npos) << now;
  EXPECT_EQ(now.find("checksum = crc32 "), now.rfind('\n', now.size() - 2) + 1) << now;
}

// The first run holds its state file until its end; a second one is refused at once,
// before the bridge, and the first goes on untouched.
TEST(StateProgram, ASecondRunOnTheSameStateIsRefused) {
  const std::string state = temp_path("shared-state");
  child_options first_opts;
  first_opts.args = {"--state", state};
  child_process first(kProgram, first_opts);  // real time, until signalled
  ASSERT_TRUE(first.wait_for_output("Evaluate measurements in a loop."));
  const std::string holder = std::to_string(first.pid());
  const std::string in_use =
      state + ": in use by process " + holder + " (its lock " + state + ".lock)\n";

  const std::string trace = fresh_path("trace");
  const program_run second =
      run_sim({"--state", state, "--count", "1"}, {{"KESTO_SIM_TRACE", trace}});
  EXPECT_EQ(second.exit_code, 73);
  EXPECT_EQ(second.err, "kesto-eval-sim: " + in_use);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(read_file(trace), "");
  const program_run replay = run_replay({"--state", state, "/dev/null"});
  EXPECT_EQ(replay.exit_code, 73);
  EXPECT_EQ(replay.err, "kesto-replay: " + in_use);

  first.signal(SIGTERM);
  const child_end end = first.wait_end();
  EXPECT_EQ(end.signal, SIGTERM) << describe(end) << first.error_output();
  EXPECT_EQ(first.error_output(), "");
  EXPECT_FALSE(std::filesystem::exists(state + ".lock"));
  // The state it saved at its end is there to continue.
  EXPECT_EQ(run_sim({"--state", state, "--count", "1"}, {}, "").exit_code, 0);
}

TEST(StateProgram, AnotherSensorsStateIsRefusedAfterIdentification) {
  const std::string state = temp_path("other-sensor");
  const std::string saved = a_saved_state(state);
  ASSERT_NE(saved.find("\ncoefficients = 0x12 0x32 0x02 0x58 0x9c 0x7b\n"), std::string::npos)
      << saved;
  const program_run r = run_sim({"--state", state, "--count", "3"},
                                {{"KESTO_SIM_COEFF", "12,32,02,58,9c,7c"}}, kLater);
  EXPECT_EQ(r.exit_code, 65);
  EXPECT_EQ(r.err,
            "kesto-eval-sim: " + state +
                ": saved for another sensor (product 0x2310, coefficients 0x12 0x32 0x02 0x58 0x9c "
                "0x7b); use --reset-state to start fresh\n");
  // The orderly shut-down, and no report.
  EXPECT_NE(r.out.find("Dbg (Vimo): Power off.\nDbg (Vimo): Device closed.\nBye!\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(reports(r.out).empty()) << r.out;
  EXPECT_EQ(read_file(state), saved);

  // --reset-state starts fresh and saves the new sensor's state in its place.
  const program_run reset = run_sim({"--state", state, "--reset-state", "--count", "3"},
                                    {{"KESTO_SIM_COEFF", "12,32,02,58,9c,7c"}}, kLater);
  EXPECT_EQ(reset.exit_code, 0) << reset.err;
  EXPECT_EQ(reports(reset.out),
            reports(run_sim({"--count", "3"}, {{"KESTO_SIM_COEFF", "12,32,02,58,9c,7c"}}).out));
  const std::string now = read_file(state);
  EXPECT_NE(now.find("\ncoefficients = 0x12 0x32 0x02 0x58 0x9c 0x7c\n"), std::string::npos) << now;
  EXPECT_NE(now.find("\nsamples = 3\n"), std::string::npos) << now;
}

// What was learned with other parameters is refused before the bridge is opened and left as
// it was; --reset-state starts fresh with the new parameters, which the file then records.
TEST(StateProgram, AStateLearnedWithOtherParametersIsRefusedBeforeTheBridge) {
  const std::string state = temp_path("other-parameters");
  const std::string saved = a_saved_state(state);
  const std::vector<std::string> tuned = {"--param", "odor.threshold=1.2", "--param",
                                          "eco2.max=900"};
  std::vector<std::string> args = {"--state", state, "--count", "3"};
  args.insert(args.end(), tuned.begin(), tuned.end());
  const std::string refusal =
      state +
      ": learned with other parameters (eco2.max=5000, now 900, odor.threshold=1.29999995, now "
      "1.20000005); use --reset-state to start fresh\n";
  const program_run r = run_sim(args, {}, kLater);
  EXPECT_EQ(r.exit_code, 65);
  EXPECT_EQ(r.err, "kesto-eval-sim: " + refusal);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(state), saved);
  // kesto-replay keeps the computer's clock, so the simulated save time is long ago.
  std::vector<std::string> replay_args = {"--state", state, "--state-max-age", "1000d",
                                          "/dev/null"};
  replay_args.insert(replay_args.begin(), tuned.begin(), tuned.end());
  const program_run replay = run_replay(replay_args);
  EXPECT_EQ(replay.exit_code, 65);
  EXPECT_EQ(replay.err, "kesto-replay: " + refusal);
  EXPECT_EQ(read_file(state), saved);

  args.push_back("--reset-state");
  const program_run reset = run_sim(args, {}, kLater);
  EXPECT_EQ(reset.exit_code, 0) << reset.err;
  const std::string now = read_file(state);
  EXPECT_NE(now.find("\nparameters = tvoc.scale=680034 tvoc.alpha=0.699999988 eco2.min=400 "
                     "eco2.max=900 eco2.tvoc_gain=800 eco2.rise_limit=0.300000012 "
                     "eco2.fall_limit=-0.0500000007 odor.alpha=0.800000012 odor.stop_delay=24 "
                     "odor.threshold=1.20000005 odor.tau=720 odor.warmup_samples=15\n"),
            std::string::npos)
      << now;
  // With the same parameters it is restored; with the defaults it is refused in turn.
  args.pop_back();
  EXPECT_EQ(run_sim(args, {}, kLater).exit_code, 0);
  EXPECT_EQ(saved_samples(state), 6u);
  EXPECT_EQ(run_sim({"--state", state, "--count", "1"}, {}, kLater).exit_code, 65);
}

// A restored run's logs carry the restored state's variables as the state file gave them:
// the CSV in a "# restored:" line, the JSON Lines start object under state.values.
TEST(StateProgram, ARestoredRunsLogsCarryTheRestoredValues) {
  const std::string state = temp_path("carried");
  const std::string saved = a_saved_state(state);
  const std::string csv = temp_path("carried.csv");
  const std::string jsonl = temp_path("carried.jsonl");
  std::remove(csv.c_str());
  std::remove(jsonl.c_str());
  const program_run r =
      run_sim({"--state", state, "--count", "2", "--csv", csv, "--jsonl", jsonl}, {}, kLater);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want = "# restored:";
  std::string want_json = "\"values\":{";
  for (const std::string& line : split_lines(saved)) {
    const std::size_t eq = line.find(" = ");
    const std::string name = line.substr(0, eq);
    if (name == "samples" || name.find('.') != std::string::npos) {
      if (name == "parameters") continue;
      want += " " + name + "=" + line.substr(eq + 3);
      want_json += (want_json.back() == '{' ? "\"" : ",\"") + name + "\":" + line.substr(eq + 3);
    }
  }
  want_json += "}";
  std::vector<std::string> found;
  for (const std::string& line : split_lines(read_file(csv)))
    if (line.rfind("# restored:", 0) == 0) found.push_back(line);
  EXPECT_EQ(found, std::vector<std::string>{want});
  const std::string start = split_lines(read_file(jsonl)).front();
  EXPECT_NE(start.find(want_json + "}}"), std::string::npos) << start << "\n" << want_json;
}

// An immutable file (chattr +i) cannot be replaced, not even by root, while its
// directory takes new files: every save fails at the rename.
class immutable_file {
 public:
  explicit immutable_file(std::string path) : path_(std::move(path)) {
    ok_ = std::system(("chattr +i '" + path_ + "' 2>/dev/null").c_str()) == 0;
  }
  ~immutable_file() {
    if (ok_) std::system(("chattr -i '" + path_ + "'").c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

TEST(StateProgram, WhenTheLastSaveFailsTheRunExits74) {
  const std::string state = temp_path("immutable-state");
  const std::string saved = a_saved_state(state);
  const immutable_file lock(state);
  if (!lock.ok()) GTEST_SKIP() << "chattr +i is not available here";

  const program_run r =
      run_sim({"--state", state, "--state-interval", "6s", "--count", "5"}, {}, kLater);
  EXPECT_EQ(r.exit_code, 74);
  // Each failed save is reported (twice while running, once at the end), and the run
  // still goes through its reports and its shut-down.
  const std::vector<std::string> errors = split_lines(r.err);
  EXPECT_EQ(errors.size(), 3u) << r.err;
  for (const std::string& e : errors) {
    EXPECT_EQ(e.rfind("kesto-eval-sim: " + state + ": cannot rename " + state + ".tmp-", 0), 0u)
        << e;
    EXPECT_NE(e.find(" to " + state + ": Operation not permitted"), std::string::npos) << e;
  }
  EXPECT_EQ(reports(r.out).size(), 5u);
  EXPECT_NE(r.out.find("Dbg (Vimo): Power off.\nDbg (Vimo): Device closed.\nBye!\n"),
            std::string::npos);
  EXPECT_EQ(read_file(state), saved);
  // No new file of a failed save is left beside it.
  const std::string dir = state.substr(0, state.rfind('/'));
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().rfind("immutable-state.tmp-", 0), std::string::npos)
        << entry.path();
}

TEST(StateProgram, ResetStateIgnoresABadFileAndReplacesIt) {
  const std::string state = temp_path("reset-bad");
  write_file(state, "not a state\n");
  const program_run r = run_sim({"--state", state, "--reset-state", "--count", "2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(state).rfind("format = kesto-eval state\nversion = 2\n", 0), 0u)
      << read_file(state);
}

TEST(StateProgram, AnOldStateStartsFreshAFutureOneIsRestored) {
  const std::string state = temp_path("aged");
  // Saved after three samples of 150 kOhm (the default profile's start); the later runs
  // see 100 kOhm, which a fresh run takes as its baseline and a restored one does not.
  const std::string low = temp_path("low.txt");
  write_file(low, "100000\n");
  const env_map low_env = {{"KESTO_SIM_RMOX", low}};
  a_saved_state(state);
  const std::string saved_line = split_lines(read_file(state))[5];
  ASSERT_EQ(saved_line.rfind("saved = 2026-03-01T08:00:", 0), 0u) << saved_line;
  const std::string saved_at = saved_line.substr(8);
  const std::vector<std::string> fresh = reports(run_sim({"--count", "3"}, low_env).out);

  // Eight days later: older than the default 7d.
  const program_run old =
      run_sim({"--state", state, "--count", "3"}, low_env, "2026-03-09T08:00:00Z");
  EXPECT_EQ(old.exit_code, 0) << old.err;
  EXPECT_EQ(old.err.rfind("kesto-eval-sim: " + state + ": saved " + saved_at + ", 7d23h59m", 0), 0u)
      << old.err;
  EXPECT_NE(old.err.find(" ago, longer than --state-max-age 7d; starting fresh\n"),
            std::string::npos)
      << old.err;
  EXPECT_EQ(reports(old.out), fresh);
  EXPECT_NE(read_file(state).find("\nsamples = 3\n"), std::string::npos) << read_file(state);

  // The same age within a longer --state-max-age: restored, the figures go on.
  a_saved_state(state);
  const program_run kept = run_sim({"--state", state, "--state-max-age", "10d", "--count", "3"},
                                   low_env, "2026-03-09T08:00:00Z");
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.err, "");
  EXPECT_NE(reports(kept.out), fresh);
  EXPECT_NE(read_file(state).find("\nsamples = 6\n"), std::string::npos) << read_file(state);

  // The next run on the same simulated start: its clock is the first run's seconds
  // behind the save, which is no clock step. Restored without a word.
  a_saved_state(state);
  const program_run again = run_sim({"--state", state, "--count", "3"}, low_env);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_NE(reports(again.out), fresh);

  // Saved "later" than the clock says now: restored, with a warning.
  a_saved_state(state);
  const program_run future =
      run_sim({"--state", state, "--count", "3"}, low_env, "2026-02-01T08:00:00Z");
  EXPECT_EQ(future.exit_code, 0) << future.err;
  EXPECT_EQ(future.err,
            "kesto-eval-sim: " + state + ": saved " + saved_at +
                ", later than the clock's time 2026-02-01T08:00:00.000Z (was the clock set "
                "back?); restoring it\n");
  EXPECT_NE(reports(future.out), fresh);
  EXPECT_NE(read_file(state).find("\nsamples = 6\n"), std::string::npos) << read_file(state);
}

}  // namespace

// kesto-replay judges a state's age by the wall clock: the state saved on the simulated
// 2026-03-01 is months old today.
TEST(StateProgram, ReplayStartsFreshFromAnOldStateUnlessMaxAgeAllowsIt) {
  const std::string state = temp_path("replay-aged");
  const std::string series_file = temp_path("replay-aged.txt");
  write_file(series_file, "100000\n100000\n");
  const program_run fresh = run_replay({series_file});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;

  a_saved_state(state);
  const program_run old = run_replay({"--state", state, series_file});
  EXPECT_EQ(old.exit_code, 0) << old.err;
  EXPECT_EQ(old.err.rfind("kesto-replay: " + state + ": saved 2026-03-01T08:00:", 0), 0u)
      << old.err;
  EXPECT_NE(old.err.find(" ago, longer than --state-max-age 7d; starting fresh\n"),
            std::string::npos)
      << old.err;
  EXPECT_EQ(old.out, fresh.out);
  EXPECT_NE(read_file(state).find("\nsamples = 2\n"), std::string::npos) << read_file(state);

  a_saved_state(state);
  const program_run kept = run_replay({"--state", state, "--state-max-age", "36500d", series_file});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.err, "");
  EXPECT_NE(kept.out, fresh.out);
  EXPECT_NE(read_file(state).find("\nsamples = 5\n"), std::string::npos) << read_file(state);
}

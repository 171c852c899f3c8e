// The README's examples, run as written, as a newcomer following it from the top would
// run them. The examples come from README.md itself, so they cannot drift from it.
//
// The rule (README.md says it too, in a comment below its first section):
// - a fenced block whose info string is exactly `sh` is an example to run. The blocks run
//   in the order they stand, each as one `bash -e` script, all in one scratch copy of the
//   project, so a later block finds what an earlier one made (day.csv);
// - a fenced `output` block right after an `sh` block is that block's exact standard
//   output;
// - nothing else is run: indented blocks and other fences are for examples that need a
//   board, root, Windows or a network.
// The scratch copy holds the tracked files as the source tree has them, committed in a
// repository of its own, and build/ holding the programs this build made: the ones that
// scripts/run-sim builds, which is what a newcomer has after the README's first command
// (checked below against run-sim's target list). After the last block no tracked file
// may have changed.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/text.h"

namespace {

struct example {
  std::size_t line = 0;  // where its fence opens, 1-based
  std::string script;
  std::optional<std::string> output;  // its ```output block, when one follows
};

// The README's fenced blocks: each one's info string, first line and text.
struct fence {
  std::string info;
  std::size_t line;
  std::string text;
};

std::vector<fence> fences(const std::string& markdown) {
  std::vector<fence> out;
  const std::vector<std::string> lines = split_lines(markdown);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("```")) continue;
    fence f{lines[i].substr(3), i + 1, {}};
    for (++i; i < lines.size() && lines[i] != "```"; ++i) f.text += lines[i] + "\n";
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<example> examples(const std::string& markdown) {
  std::vector<example> out;
  const std::vector<fence> all = fences(markdown);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].info != "sh") continue;
    example e{all[i].line, all[i].text, std::nullopt};
    if (i + 1 < all.size() && all[i + 1].info == "output") e.output = all[i + 1].text;
    out.push_back(std::move(e));
  }
  return out;
}

const std::string kReadme = std::string(KESTO_SOURCE_DIR) + "/README.md";

// `script` run by bash -e in `dir`, with `args` as $1, $2, ...
program_run shell(const std::string& script, const std::string& dir,
                  const std::vector<std::string>& args = {}) {
  child_options opts;
  opts.args = {"-ec", "cd \"$0\"\n" + script, dir};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  // Debian's default PATH, as on a fresh machine: the tools scripts/setup installs, not
  // whatever this host has put in front of them.
  opts.env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
              {"HOME", temp_path("home")},
              {"TZ", "UTC"},
              {"LC_ALL", "C.UTF-8"}};
  opts.timeout_s = 300;  // a safety net only
  return run_program("/bin/bash", opts);
}

TEST(Readme, ExamplesRunInOrderOnAFreshCopyAndChangeNoTrackedFile) {
  const std::string src = KESTO_SOURCE_DIR;
  const std::string git = KESTO_GIT;
  // Whoever owns the checkout, it is read only here (git refuses "dubious ownership"
  // otherwise when the tests run as another user).
  if (shell("\"$1\" -c safe.directory='*' rev-parse --is-inside-work-tree", src, {git}).exit_code !=
      0) {
    GTEST_SKIP() << src << " is not a git checkout: no tracked files to copy";
  }
  const std::string copy = temp_path("fresh");
  const program_run made = shell(
      "set -o pipefail\n"
      "mkdir -p \"$1\" \"$2\"\n"
      "\"$3\" -c safe.directory='*' ls-files -z | xargs -0 cp -P --parents -t \"$1\"\n"
      "cd \"$1\"\n"
      "\"$3\" init -q && \"$3\" add -A\n"
      "\"$3\" -c user.name=readme -c user.email=readme@invalid commit -qm 'fresh copy'\n"
      "mkdir -p build/app build/plot\n"
      "ln -s \"$4\" build/app/kesto-eval-sim\n"
      "ln -s \"$5\" build/app/kesto-replay\n"
      "ln -s \"$6\" build/plot/kesto-plot\n"
      "ln -s \"$7\" build/app/kesto-report\n",
      src, {copy, temp_path("home"), git, KESTO_EVAL_SIM, KESTO_REPLAY, KESTO_PLOT, KESTO_REPORT});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  const std::vector<example> all = examples(read_file(kReadme));
  ASSERT_FALSE(all.empty()) << "no ```sh block in " << kReadme;
  for (const example& e : all) {
    SCOPED_TRACE("README.md line " + std::to_string(e.line) + ":\n" + e.script);
    const program_run r = shell(e.script, copy);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (e.output) {
      EXPECT_EQ(r.out, *e.output);
    }
  }
  const program_run status = shell("\"$1\" status --porcelain --untracked-files=no", copy, {git});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "") << "the examples changed tracked files";
}

// The programs the examples call from build/ are all built by the README's first command.
TEST(Readme, RunSimBuildsEveryProgramTheExamplesUse) {
  const std::string run_sim = read_file(std::string(KESTO_SOURCE_DIR) + "/scripts/run-sim");
  const std::smatch targets_line = [&] {
    std::smatch m;
    std::regex_search(run_sim, m, std::regex("KESTO_TARGETS=\"([^\"]*)\""));
    return m;
  }();
  ASSERT_FALSE(targets_line.empty()) << "scripts/run-sim names no KESTO_TARGETS";
  std::set<std::string> built;
  const std::string list = targets_line[1].str();
  const std::regex word("[^ ]+");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), word); it != std::sregex_iterator();
       ++it) {
    built.insert(it->str());
  }
  const std::regex program("build/(app|plot)/([A-Za-z0-9_-]+)");
  for (const example& e : examples(read_file(kReadme))) {
    for (auto it = std::sregex_iterator(e.script.begin(), e.script.end(), program);
         it != std::sregex_iterator(); ++it) {
      EXPECT_EQ(built.count((*it)[2].str()), 1u)
          << "README.md line " << e.line << " uses " << it->str()
          << ", which scripts/run-sim does not build";
    }
  }
}

}  // namespace

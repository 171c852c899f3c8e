// The text kesto-plot hands gnuplot: quoting of user text, the x values of each kind of
// log, and the data file: a block per series, breaks between runs, the rows kept.

#include "plot_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(GnuplotQuote, QuotesBackslashesBackquotesMacrosAndLineEndsNeedCare) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"day", R"("day")"},
      {"", R"("")"},
      {"it's", R"("it's")"},
      {"'quoted' it''s", R"("'quoted' it''s")"},
      {R"(say "hi" \n)", R"("say \"hi\" \\n")"},
      // What gnuplot would run or expand is written so that it cannot.
      {"`rm -rf ~` @macro $x", R"("\140rm -rf ~\140 \100macro $x")"},
      // A line end would end the command and start a new one.
      {"a\nsystem(\"touch x\")", R"q("a system(\"touch x\")")q"},
      {"a\r\n\tb\x7f", R"("a   b ")"},
      {"kΩ mg/m³ 日本", R"("kΩ mg/m³ 日本")"},
      // Not UTF-8: an SVG must stay well-formed XML.
      {"a\xff"
       "b\xc3",
       R"("a?b?")"},
      {"\xc0\xaf", R"("??")"},       // an overlong '/'
      {"\xed\xa0\x80", R"("???")"},  // a surrogate
      {"\xef\xbf\xbe", R"("?")"},    // U+FFFE, not allowed in XML
      {"\xc2\x85", R"(" ")"},        // U+0085, a C1 line end
      {std::string("a\0b", 3), R"("a b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(gnuplot_quote(c.in), c.out) << c.in;
}

plot_log two_runs() {
  plot_log log;
  log.has_time = true;
  log.time_ms = {1767225603250, 1767225606250, 1767225609250, 1767312000000};
  log.rmox = {150000, 140000, 0, 130000};
  log.run_starts = {3};
  return log;
}

TEST(PlotX, TimesAreUtcSecondsOrTheLocalWallClock) {
  const plot_log log = two_runs();
  EXPECT_EQ(plot_x(log, false),
            (std::vector<double>{1767225603.25, 1767225606.25, 1767225609.25, 1767312000.0}));
  // Two hours east of UTC, no tzdata needed for a POSIX zone.
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "XYZ-2", 1);
  tzset();
  const std::vector<double> local = plot_x(log, true);
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(local[0], 1767225603.25 + 7200);
  EXPECT_EQ(local[3], 1767312000.0 + 7200);
}

TEST(PlotX, WithoutTimesTheSamplePeriodCounts) {
  plot_log log;
  log.rmox = {1, 2, 3};
  log.sample_period_s = 3;
  EXPECT_EQ(plot_x(log, false), (std::vector<double>{0, 3, 6}));
}

// What write_plot_data writes for `log`, x in UTC seconds, split into its blocks (one per
// series, apart by two blank lines); nothing when it reports a failure.
std::optional<std::vector<std::string>> plot_data_blocks(const plot_log& log, bool full = false) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&buf, &size);
  plot_options opts;
  opts.full = full;
  const bool written = write_plot_data(f, log, plot_x(log, false), opts);
  std::fclose(f);
  const std::string text(buf, size);
  std::free(buf);
  if (!written) return std::nullopt;
  std::vector<std::string> blocks;
  for (std::size_t from = 0;;) {
    const std::size_t at = text.find("\n\n\n", from);
    blocks.push_back(text.substr(from, at == std::string::npos ? at : at + 1 - from));
    if (at == std::string::npos) break;
    from = at + 3;
  }
  return blocks;
}

TEST(PlotData, ABlockPerSeriesWithABreakBeforeANewRunOrAGap) {
  plot_log log = two_runs();
  log.has_tvoc = true;
  log.tvoc = {0, 0.5f, HUGE_VALF, 1};
  const auto blocks = plot_data_blocks(log);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(plot_series_of(log), (std::vector<plot_series>{plot_series::rmox, plot_series::tvoc}));
  // A zero resistance cannot be drawn on the log axis; an infinite TVOC not at all.
  EXPECT_EQ(*blocks, (std::vector<std::string>{"1767225603.250 150\n"
                                               "1767225606.250 140\n"
                                               "1767225609.250 NaN\n"
                                               "\n"
                                               "1767312000.000 130\n",
                                               "1767225603.250 0\n"
                                               "1767225606.250 0.5\n"
                                               "1767225609.250 NaN\n"
                                               "\n"
                                               "1767312000.000 1\n"}));
}

TEST(PlotData, AGapOfMoreThanTenPeriodsBreaksTheCurve) {
  plot_log log;
  log.has_time = true;
  log.time_ms = {0, 3000, 33000, 63001};
  log.rmox = {1000, 1000, 1000, 1000};
  const auto blocks = plot_data_blocks(log);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(*blocks, std::vector<std::string>{"0.000 1\n"
                                              "3.000 1\n"
                                              "33.000 1\n"
                                              "\n"
                                              "63.001 1\n"});
}

// A step holds its level until the next row, so the rows where it changes and the ends of
// each stretch draw the same steps as every row; --full keeps them all.
TEST(PlotData, AStepSeriesKeepsEveryChangeAndTheEndsOfEachStretch) {
  plot_log log;
  log.has_iaq = true;
  for (int i = 0; i < 1000; ++i) {
    log.rmox.push_back(1000);
    log.iaq.push_back(i == 700 ? 4 : i < 500 ? 1 : 2);
  }
  log.run_starts = {800};
  const auto blocks = plot_data_blocks(log);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[1],
            "0.000 1\n"
            "1500.000 2\n"
            "2100.000 4\n"
            "2103.000 2\n"
            "2397.000 2\n"
            "\n"
            "2400.000 2\n"
            "2997.000 2\n");
  const auto all = plot_data_blocks(log, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(std::count((*all)[1].begin(), (*all)[1].end(), '\n'), 1001);
}

// A log of one row for naming: its file, and its run's bridge and parameters when given.
plot_log named(const std::string& file, const std::string& bridge = "",
               const std::string& parameters = "") {
  plot_log log;
  log.file = file;
  log.rmox = {1000};
  if (!bridge.empty() || !parameters.empty()) {
    plot_run r;
    r.program = "kesto-eval-sim 0.1.0";
    r.bridge = bridge;
    r.parameters = parameters;
    log.runs.push_back(r);
  }
  return log;
}

// The edges of naming logs apart: the same name twice, a log that lacks what the others
// differ by, and values shown as short as they read.
TEST(PlotLogNames, NamesTellEveryLogApart) {
  const std::string b529 = "\"Dual RS232-HS A\" location 529 channel A";
  const std::string b1057 = "\"Dual RS232-HS A\" location 1057 channel A";
  const struct {
    const char* what;
    std::vector<plot_log> logs;
    std::vector<std::string> names;
  } cases[] = {
      {"one file twice",
       {named("logs/day.csv"), named("logs/day.csv")},
       {"logs/day.csv (1)", "logs/day.csv (2)"}},
      {"one name in two folders",
       {named("a/day.csv"), named("b/day.csv")},
       {"a/day.csv", "b/day.csv"}},
      {"a log without parameters or board",
       {named("a.csv", b529, "odor.tau=720"), named("b.csv", b1057, "odor.tau=60"), named("c.csv")},
       {"a.csv", "b.csv", "c.csv"}},
      {"a bridge without a location",
       {named("a.csv", "\"Dual RS232-HS A\" channel A"), named("b.csv", b529)},
       {"\"Dual RS232-HS A\" channel A", "location 529"}},
      {"several parameters, as short as they read",
       {named("a.csv", b529, "tvoc.alpha=0.699999988 odor.threshold=1.29999995"),
        named("b.csv", b529, "tvoc.alpha=0.5 odor.threshold=1.20000005")},
       {"tvoc.alpha=0.7, odor.threshold=1.3", "tvoc.alpha=0.5, odor.threshold=1.2"}},
      {"a parameter only one log names",
       {named("a.csv", b529, "odor.tau=720"), named("b.csv", b529, "odor.tau=720 odor.alpha=0.5")},
       {"odor.alpha not given", "odor.alpha=0.5"}},
      {"control characters", {named("a\x1b[2J.csv"), named("b.csv")}, {"a\\x1b[2J.csv", "b.csv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plot_log_names(c.logs), c.names);
  }
}

// A name longer than the legend's room is cut short and stays inside the picture.
TEST(PlotLogNames, ALongNameIsCutShortInTheLegend) {
  std::string many;
  std::string other;
  for (int i = 0; i < 12; ++i) {
    many += " p" + std::to_string(i) + "=1";
    other += " p" + std::to_string(i) + "=2";
  }
  std::vector<plot_log> logs = {named("a.csv", "", many.substr(1)),
                                named("b.csv", "", other.substr(1))};
  for (plot_log& l : logs) l.has_time = false;
  plot_options opts;
  opts.data_path = "data";
  const std::string script = plot_script(logs, plot_xs(logs, false), opts);
  EXPECT_NE(script.find("title \"p0=1, p1=1, p2=1, "), std::string::npos);
  EXPECT_NE(script.find("…\""), std::string::npos);
  EXPECT_EQ(script.find("p11=1"), std::string::npos);
}

}  // namespace

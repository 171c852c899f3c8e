// kesto-plot as a user runs it: a simulated day's log and a replay's CSV drawn as PNG and
// SVG, read back with libpng and libxml2; the title that tries to become gnuplot commands;
// and every bad input, each with its message and status and an OUT left as it was.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "picture.h"
#include "plot_log.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

const std::string kHint = "Try 'kesto-plot --help' for more information.\n";

const std::string kPlot = KESTO_PLOT;
const std::string kReplay = KESTO_REPLAY;
// KESTO_SIM_TIME=virtual KESTO_SIM_PROFILE=day KESTO_SIM_START=2026-01-01T00:00:00Z
// kesto-eval-sim --csv day.csv --duration 24h, made once by the plot_day_log test.
const std::string kDayLog = KESTO_DAY_LOG;

program_run plot(const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env = {}) {
  child_options o;
  o.args = args;
  o.env = env;
  return run_program(kPlot, o);
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string fresh_dir(const std::string& name) {
  const std::string d = temp_path(name);
  ::mkdir(d.c_str(), 0700);
  return d;
}

// The fill colours of the IAQ panel's five bands, drawn solid.
const std::set<uint32_t> kIaqBands = {0xd8eed0, 0xecf3c8, 0xfbefc4, 0xf9dcc4, 0xf4c4c4};

void expect_a_real_picture(const png_picture& png, uint32_t width, uint32_t height) {
  ASSERT_TRUE(png.ok) << png.error;
  EXPECT_EQ(png.width, width);
  EXPECT_EQ(png.height, height);
  const std::set<uint32_t> colours = png.colours();
  EXPECT_GT(colours.size(), 50u) << "curves, text and fills are drawn anti-aliased";
  for (const uint32_t band : kIaqBands) EXPECT_TRUE(colours.count(band)) << std::hex << band;
  EXPECT_GT(png.drawn_share(), 0.15);
  EXPECT_LT(png.drawn_share(), 0.9);
}

void expect_a_curve_per_panel(const svg_picture& svg, std::size_t points) {
  ASSERT_TRUE(svg.ok) << svg.error;
  for (const char* label :
       {"resistance (kΩ, log)", "TVOC (mg/m³)", "IAQ level", "eCO2 (ppm)", "odor"}) {
    EXPECT_TRUE(svg.has_text(label)) << label;
  }
  ASSERT_EQ(svg.curve_points.size(), 5u);
  for (const auto& [panel, n] : svg.curve_points) {
    EXPECT_GE(n, points) << "panel " << panel;
  }
}

// The fixture itself: the program ran the day profile on the simulated wall clock.
TEST(PlotDay, TheLogIsASimulatedDayFromMidnight) {
  std::FILE* f = std::fopen(kDayLog.c_str(), "r");
  ASSERT_NE(f, nullptr) << kDayLog;
  plot_log log;
  const auto err = read_plot_log(f, &log);
  std::fclose(f);
  ASSERT_FALSE(err) << err->line << ": " << err->reason;
  ASSERT_EQ(log.size(), 28800u);
  constexpr int64_t kMidnight = 1767225600000;
  EXPECT_GE(log.time_ms.front(), kMidnight);
  EXPECT_LT(log.time_ms.front(), kMidnight + 4000);
  int night_worst = 0;
  int cooking_worst = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const double h = static_cast<double>(log.time_ms[i] - kMidnight) / 3.6e6;
    if (h >= 1 && h < 6) night_worst = std::max(night_worst, static_cast<int>(log.iaq[i]));
    if (h >= 17.75 && h < 18.75)
      cooking_worst = std::max(cooking_worst, static_cast<int>(log.iaq[i]));
  }
  EXPECT_EQ(night_worst, 1);
  EXPECT_EQ(cooking_worst, 5);
}

TEST(PlotDay, PngHasTheRequestedSizeAndIsNotFlat) {
  const std::string out = temp_path("day.png");
  const program_run r = plot({kDayLog, "-o", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "") << "gnuplot had something to say about the script";
  expect_a_real_picture(read_png(out), 1600, 1000);

  const std::string small = temp_path("small.png");
  const program_run s = plot({kDayLog, "--size", "900x600", "-o", small, "--title", "small"});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  expect_a_real_picture(read_png(small), 900, 600);
}

TEST(PlotDay, SvgIsXmlWithACurvePerPanelTheRunsMetadataAndADayOfTimes) {
  const std::string out = temp_path("day.svg");
  const program_run r = plot({kDayLog, "--full", "-o", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const svg_picture svg = read_svg(out);
  // With --full every one of the day's 28,800 samples is a point of its curves.
  expect_a_curve_per_panel(svg, 28800);
  EXPECT_EQ(svg.width, "1600");
  EXPECT_EQ(svg.height, "1000");
  EXPECT_TRUE(svg.has_text("kesto evaluation: day.csv"));
  EXPECT_TRUE(svg.has_text(
      "start 2026-01-01T00:00:00.000Z  ·  28,800 samples over 24 h 0 min  ·  end: duration, exit "
      "status 0"));
  bool identity = false;
  for (const std::string& t : svg.texts) {
    identity |= t.rfind("kesto-eval-sim ", 0) == 0 &&
                t.find("sensor product 0x2310, coefficients 0x12 ") != std::string::npos &&
                t.find("bridge \"Dual RS232-HS A\" location ") != std::string::npos;
  }
  EXPECT_TRUE(identity);
  EXPECT_TRUE(svg.has_text("time (UTC)  ·  2026-01-01 to 2026-01-02"));
  for (const char* tic : {"00:00", "06:00", "12:00", "18:00"})
    EXPECT_TRUE(svg.has_text(tic)) << tic;
  for (const char* band : {"1 excellent", "3 moderate", "5 unhealthy", "floor 400"}) {
    EXPECT_TRUE(svg.has_text(band)) << band;
  }
  // The day's eCO2 peaks well below 5000 ppm: its panel ends short of the ceiling.
  EXPECT_FALSE(svg.has_text("ceiling 5000"));
}

// The eCO2 panel's range fits the data: a rise from 400 to 535 ppm fills the panel, with
// tics a few tens of ppm apart and the floor drawn; a log that reaches the ceiling draws
// both bounds.
TEST(PlotEco2, TheRangeFitsTheDataAndTheBoundsShowWhereInView) {
  const struct {
    double from;
    double to;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  } cases[] = {
      {400, 535, {"floor 400", "450", "500", "eCO2 (ppm)"}, {"ceiling 5000", "2000"}},
      {700, 5000, {"floor 400", "ceiling 5000"}, {}},
      {1200, 1400, {"1300"}, {"floor 400", "ceiling 5000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    std::string text = "time,sample,rmox,r_cda,tvoc,iaq,eco2,odor,warmup\n";
    for (int i = 0; i < 200; ++i) {
      const double eco2 = c.from + (c.to - c.from) * i / 199.0;
      char row[160];
      std::snprintf(row, sizeof row,
                    "2026-01-01T00:%02d:%02d.000Z,%d,150000,150000,0.1,1,%.3f,0,0\n", (i * 3) / 60,
                    (i * 3) % 60, i + 1, eco2);
      text += row;
    }
    // The floor is in view for the first case only through its padding: 400 is the data's
    // lowest value, so the range goes a little below it.
    const std::string log = temp_path("eco2.csv");
    write_file(log, text);
    const std::string out = temp_path("eco2.svg");
    const program_run r = plot({log, "-o", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const svg_picture svg = read_svg(out);
    ASSERT_TRUE(svg.ok) << svg.error;
    for (const std::string& t : c.shown) EXPECT_TRUE(svg.has_text(t)) << t;
    for (const std::string& t : c.not_shown) EXPECT_FALSE(svg.has_text(t)) << t;
  }
}

// A small picture gets fewer time labels, so they keep room between them: the day at
// 800x600 is labelled every three hours, at the default size every two.
TEST(PlotDay, ASmallPictureHasFewerTimeLabels) {
  const struct {
    const char* size;
    std::vector<std::string> labels;
    std::vector<std::string> not_labels;
  } cases[] = {
      {"1600x1000", {"00:00", "02:00", "04:00", "22:00"}, {}},
      {"800x600", {"00:00", "03:00", "06:00", "21:00"}, {"02:00", "04:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string out = temp_path("sized.svg");
    const program_run r = plot({kDayLog, "--size", c.size, "-o", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const svg_picture svg = read_svg(out);
    ASSERT_TRUE(svg.ok) << svg.error;
    for (const std::string& t : c.labels) EXPECT_TRUE(svg.has_text(t)) << t;
    for (const std::string& t : c.not_labels) EXPECT_FALSE(svg.has_text(t)) << t;
  }
}

TEST(PlotReplay, ACsvWithoutTimesPlotsOnSecondsFromTheFirstSample) {
  child_options o;
  o.args = {kDayLog};
  const program_run replay = run_program(kReplay, o);
  ASSERT_EQ(replay.exit_code, 0) << replay.err;
  const std::string csv = temp_path("replay.csv");
  write_file(csv, replay.out);

  const std::string png = temp_path("replay.png");
  const program_run p = plot({csv, "-o", png});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  EXPECT_EQ(p.err, "");
  expect_a_real_picture(read_png(png), 1600, 1000);

  const std::string svg_path = temp_path("replay.svg");
  const program_run s = plot({csv, "--full", "-o", svg_path});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  const svg_picture svg = read_svg(svg_path);
  expect_a_curve_per_panel(svg, 28800);
  EXPECT_TRUE(svg.has_text("no run metadata in the log (a kesto-replay CSV?)"));
  EXPECT_TRUE(svg.has_text("28,800 samples over 24 h 0 min at the 3 s sample period"));
  EXPECT_TRUE(svg.has_text("time from the first sample (h:mm), at the 3 s sample period"));
  for (const char* tic : {"0:00", "12:00", "24:00"}) EXPECT_TRUE(svg.has_text(tic)) << tic;
}

// Ten minutes of a log from midnight UTC.
std::string ten_minutes() {
  std::string text = "time,sample,rmox,r_cda,tvoc,iaq,eco2,odor,warmup\n";
  for (int i = 0; i < 200; ++i) {
    char row[128];
    std::snprintf(row, sizeof row, "2026-01-01T00:%02d:%02d.250Z,%d,%d,150000,0.1,1,400,0,%d\n",
                  (3 + 3 * i) / 60, (3 + 3 * i) % 60, i + 1, 150000 - 100 * (i % 7), i < 15);
    text += row;
  }
  return text;
}

// Five hours at 3 s with noise on every curve, and the rows a reduction could lose: a
// one-row spike and a one-row dip of the resistance (TVOC and IAQ spiking with the first),
// the odor signal on for one row, and a gap of 150 s where rows are missing.
std::string five_hours_with_extremes() {
  std::string text = "time,sample,rmox,r_cda,tvoc,iaq,eco2,odor,warmup\n";
  uint32_t state = 12345;
  const auto noise = [&state] {  // in [-1, 1)
    state = state * 1103515245u + 12345u;
    return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
  };
  for (int i = 0; i < 6000; ++i) {
    if (i >= 4000 && i < 4050) continue;
    double rmox = 100000 * (1 + 0.02 * noise());
    double tvoc = 0.5 + 0.2 * noise();
    int iaq = 1 + (i / 700) % 3;
    if (i == 1500) rmox = 400000, tvoc = 8, iaq = 5;
    if (i == 3000) rmox = 20000;
    const int t = 3 * i;
    char row[200];
    std::snprintf(row, sizeof row, "2026-01-01T%02d:%02d:%02d.000Z,%d,%.1f,%d,%.4f,%d,%.2f,%d,%d\n",
                  t / 3600, t / 60 % 60, t % 60, i + 1, rmox, 120000 - i, tvoc, iaq,
                  600 + 100 * noise(), i == 2500 ? 1 : 0, i < 15 ? 1 : 0);
    text += row;
  }
  return text;
}

// The y extent a plot covers in each pixel column, its segments clipped to the column:
// `inner` over the column narrowed by kSlack on each side, `outer` over it widened so.
// gnuplot rounds a vertex's position to its own grid, so that a row on a column's edge
// may fall on either side of it: two pictures agree where each one's inner extent lies
// within the other's outer one.
constexpr double kSlack = 0.05;  // pixels
using extent = std::pair<double, double>;
struct coverage {
  std::map<long, extent> inner;
  std::map<long, extent> outer;
};

coverage covered(const std::vector<std::vector<svg_picture::vertex>>& subpaths) {
  coverage c;
  const auto add = [](std::map<long, extent>* m, long column, double y0, double y1) {
    const auto [lo, hi] = std::minmax(y0, y1);
    const auto [it, fresh] = m->emplace(column, extent{lo, hi});
    if (!fresh) it->second = {std::min(it->second.first, lo), std::max(it->second.second, hi)};
  };
  // The segment from a to b (a lone vertex when they are one) over x in [from, to].
  const auto clip = [&](std::map<long, extent>* m, long column, svg_picture::vertex a,
                        svg_picture::vertex b, double from, double to) {
    const double x0 = std::max(std::min(a.first, b.first), from);
    const double x1 = std::min(std::max(a.first, b.first), to);
    if (x0 > x1) return;
    if (a.first == b.first) return add(m, column, a.second, b.second);
    const auto y_at = [&](double x) {
      return a.second + (b.second - a.second) * (x - a.first) / (b.first - a.first);
    };
    add(m, column, y_at(x0), y_at(x1));
  };
  for (const auto& sub : subpaths) {
    for (std::size_t k = 0; k < sub.size(); ++k) {
      const svg_picture::vertex a = sub[k == 0 ? 0 : k - 1];
      const svg_picture::vertex b = sub[k];
      if (k == 0 && sub.size() > 1) continue;  // a lone vertex, or the segments that follow
      const auto first = static_cast<long>(std::floor(std::min(a.first, b.first) - kSlack));
      const auto last = static_cast<long>(std::floor(std::max(a.first, b.first) + kSlack));
      for (long col = first; col <= last; ++col) {
        const auto x = static_cast<double>(col);
        clip(&c.inner, col, a, b, x + kSlack, x + 1 - kSlack);
        clip(&c.outer, col, a, b, x - kSlack, x + 1 + kSlack);
      }
    }
  }
  return c;
}

// Where `a` covers a column's inside that `b` does not reach near it.
std::string uncovered(const coverage& a, const coverage& b) {
  for (const auto& [col, e] : a.inner) {
    const auto it = b.outer.find(col);
    if (it == b.outer.end()) return "column " + std::to_string(col) + " is empty";
    if (e.first < it->second.first - 1e-9 || e.second > it->second.second + 1e-9) {
      return "column " + std::to_string(col) + ": " + std::to_string(e.first) + " to " +
             std::to_string(e.second) + " against " + std::to_string(it->second.first) + " to " +
             std::to_string(it->second.second);
    }
  }
  return "";
}

TEST(PlotReduced, EveryPixelColumnReachesWhatEveryRowReachesAndGapsStay) {
  const std::string log = temp_path("extremes.csv");
  write_file(log, five_hours_with_extremes());
  const std::string full = temp_path("full.svg");
  const std::string reduced = temp_path("reduced.svg");
  const program_run f = plot({log, "--full", "--size", "1000x600", "-o", full});
  const program_run r = plot({log, "--size", "1000x600", "-o", reduced});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const svg_picture a = read_svg(full);
  const svg_picture b = read_svg(reduced);
  ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
  // rmox, baseline and the warm-up's legend entry; TVOC, IAQ, eCO2, odor fill and line.
  ASSERT_EQ(a.plot_paths.size(), 8u);
  ASSERT_EQ(b.plot_paths.size(), a.plot_paths.size());
  for (const auto& [id, subpaths] : a.plot_paths) {
    ASSERT_TRUE(b.plot_paths.count(id)) << id;
    const coverage every_row = covered(subpaths);
    const coverage kept = covered(b.plot_paths.at(id));
    EXPECT_EQ(uncovered(every_row, kept), "") << id << " lost what every row drew";
    EXPECT_EQ(uncovered(kept, every_row), "") << id << " drew what no row did";
    // The gap: columns left of the legend that a curve leaves out, in both pictures (not
    // the warm-up's legend entry, nor the odor's fill, which closes along the axis).
    if (id == "3a" || id == "1e") continue;
    for (const coverage* c : {&every_row, &kept}) {
      long previous = -1;
      long widest = 0;
      for (const auto& [col, e] : c->outer) {
        if (col > 880) break;
        if (previous >= 0) widest = std::max(widest, col - previous - 1);
        previous = col;
      }
      EXPECT_GE(widest, 4) << id;
    }
  }
  std::size_t all_vertices = 0;
  std::size_t kept_vertices = 0;
  for (const auto& sub : a.plot_paths.at("1a")) all_vertices += sub.size();
  for (const auto& sub : b.plot_paths.at("1a")) kept_vertices += sub.size();
  EXPECT_LT(kept_vertices, all_vertices / 2) << "the resistance curve was not reduced";
  // IAQ (the third panel) keeps every change of level, the one-row 5 among them.
  const auto levels = [](const svg_picture& svg) {
    std::vector<double> ys;
    for (const auto& sub : svg.plot_paths.at("1c")) {
      for (const auto& v : sub) {
        if (ys.empty() || ys.back() != v.second) ys.push_back(v.second);
      }
    }
    return ys;
  };
  EXPECT_EQ(levels(b), levels(a));
  // Nine stretches of 700 rows at 1, 2, 3 in turn, and the one-row 5 in the third.
  EXPECT_EQ(levels(a).size(), 11u);
}

// The same rows as a JSON Lines log: one sample object per CSV row, in the program's keys.
std::string as_json_lines(const std::string& csv) {
  std::string out;
  std::size_t from = csv.find('\n') + 1;  // past the header
  for (std::size_t end; (end = csv.find('\n', from)) != std::string::npos; from = end + 1) {
    std::vector<std::string> f;
    for (std::size_t a = from, comma;; a = comma + 1) {
      comma = csv.find(',', a);
      if (comma == std::string::npos || comma > end) {
        f.push_back(csv.substr(a, end - a));
        break;
      }
      f.push_back(csv.substr(a, comma - a));
    }
    out += "{\"type\":\"sample\",\"time\":\"" + f[0] + "\",\"sample\":" + f[1] +
           ",\"rmox\":" + f[2] + ",\"r_cda\":" + f[3] + ",\"tvoc\":" + f[4] + ",\"iaq\":" + f[5] +
           ",\"eco2\":" + f[6] + ",\"odor\":" + f[7] +
           ",\"warmup\":" + (f[8] == "1" ? "true" : "false") + "}\n";
  }
  return out;
}

TEST(PlotReduced, ACsvLogAndItsJsonLinesDrawTheSamePicture) {
  const std::string text = five_hours_with_extremes();
  const std::string csv = temp_path("extremes.csv");
  const std::string jsonl = temp_path("extremes.jsonl");
  write_file(csv, text);
  write_file(jsonl, as_json_lines(text));
  const std::string from_csv = temp_path("from-csv.svg");
  const std::string from_jsonl = temp_path("from-jsonl.svg");
  for (const auto& [log, out] : {std::pair{csv, from_csv}, std::pair{jsonl, from_jsonl}}) {
    const program_run r = plot({log, "--title", "extremes", "-o", out});
    ASSERT_EQ(r.exit_code, 0) << log << ": " << r.err;
    EXPECT_EQ(r.err, "") << log;
  }
  const std::string picture = read_file(from_csv);
  EXPECT_TRUE(read_svg(from_csv).ok);
  EXPECT_EQ(read_file(from_jsonl), picture);
}

TEST(PlotTime, LocalShowsTheLocalWallClock) {
  const std::string log = temp_path("ten.csv");
  write_file(log, ten_minutes());
  const std::string utc = temp_path("utc.svg");
  const std::string local = temp_path("local.svg");
  ASSERT_EQ(plot({log, "-o", utc}, {{"TZ", "XYZ-5:30"}}).exit_code, 0);
  ASSERT_EQ(plot({log, "-o", local, "--local"}, {{"TZ", "XYZ-5:30"}}).exit_code, 0);
  const svg_picture u = read_svg(utc);
  const svg_picture l = read_svg(local);
  ASSERT_TRUE(u.ok && l.ok);
  EXPECT_TRUE(u.has_text("00:05") && !u.has_text("05:35"));
  EXPECT_TRUE(l.has_text("05:35") && !l.has_text("00:05"));
  EXPECT_TRUE(u.has_text("time (UTC)  ·  2026-01-01"));
  EXPECT_TRUE(l.has_text("time (local time, XYZ)  ·  2026-01-01"));
}

TEST(PlotRuns, AnAppendedLogShowsItsRunsInTheTitleBlock) {
  const std::string meta =
      "# program: kesto-eval-sim 0.1.0\n# bridge: \"Dual RS232-HS A\" location 529 channel A\n"
      "# product: 0x2310\n# coefficients: 0x12 0x32 0x02 0x58 0x9c 0x7b\n";
  std::string text = meta + "# start: 2026-01-01T00:00:00.000Z\n";
  std::string rows = ten_minutes();
  text += rows + "# stop: SIGTERM exit_status=143\n" + meta + "# start: 2026-01-01T01:00:00.000Z\n";
  // The second run's rows, an hour later, without a second header.
  for (std::size_t at = 0; (at = rows.find("T00:", at)) != std::string::npos;)
    rows.replace(at, 4, "T01:");
  text += rows.substr(rows.find('\n') + 1) + "# stop: count exit_status=0\n";
  const std::string log = temp_path("two-runs.csv");
  write_file(log, text);
  const std::string out = temp_path("two-runs.svg");
  const program_run r = plot({log, "-o", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const svg_picture svg = read_svg(out);
  ASSERT_TRUE(svg.ok) << svg.error;
  EXPECT_TRUE(svg.has_text(
      "2 runs  ·  first start 2026-01-01T00:00:00.000Z  ·  400 samples over 1 h 10 min  ·  last "
      "end: count, exit status 0"));
  EXPECT_TRUE(svg.has_text("time (UTC)  ·  2026-01-01"));
}

// ---- several logs in one picture ----

// The colours kesto-plot gives the first logs of a picture.
constexpr uint32_t kFirstLog = 0x1f5fa8;
constexpr uint32_t kSecondLog = 0xd0661a;
constexpr uint32_t kThirdLog = 0x2b8a3e;

// Per panel (a, b, ...), the colours of the plots that draw a curve (more than a legend
// entry's two points), and how many of them each colour draws.
std::map<char, std::map<uint32_t, int>> curves_by_colour(const svg_picture& svg) {
  std::map<char, std::map<uint32_t, int>> out;
  for (const auto& [id, subpaths] : svg.plot_paths) {
    std::size_t points = 0;
    for (const auto& sub : subpaths) points += sub.size();
    if (points <= 2) continue;
    ++out[id.back()][svg.plot_colour.at(id)];
  }
  return out;
}

// The legend entries: each plot's texts, in plot order within the first panel.
std::vector<std::string> legend_of(const svg_picture& svg) {
  std::vector<std::pair<int, std::string>> entries;
  for (const auto& [id, texts] : svg.plot_texts) {
    if (id.back() != 'a') continue;
    for (const std::string& t : texts) entries.emplace_back(std::stoi(id), t);
  }
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.second);
  return out;
}

program_run simulate_day(const std::string& csv, const std::vector<std::string>& extra) {
  child_options o;
  o.args = {"--csv", csv, "--duration", "24h"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.env = {{"KESTO_SIM_TIME", "virtual"},
           {"KESTO_SIM_PROFILE", "day"},
           {"KESTO_SIM_START", "2026-01-01T00:00:00Z"}};
  ::unlink(csv.c_str());
  return run_program(KESTO_EVAL_SIM, o);
}

// The day of the plot tests again under another odor threshold: each panel draws a curve
// of each log in its colour, the legend names each by its threshold, and the odor signal,
// in a lane of each log's own, switches where that log's did.
TEST(PlotLogs, ADayUnderTwoParameterSetsIsACurveOfEachInEveryPanel) {
  const std::string tuned = temp_path("tuned.csv");
  const program_run sim = simulate_day(tuned, {"--param", "odor.threshold=1.2"});
  ASSERT_EQ(sim.exit_code, 0) << sim.err;
  const std::string out = temp_path("two.svg");
  const program_run r = plot({kDayLog, tuned, "-o", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const svg_picture svg = read_svg(out);
  ASSERT_TRUE(svg.ok) << svg.error;
  const auto curves = curves_by_colour(svg);
  // rmox and baseline; TVOC; IAQ; eCO2; the odor's steps (its fill has no stroke).
  const std::map<char, int> per_log = {{'a', 2}, {'b', 1}, {'c', 1}, {'d', 1}, {'e', 1}};
  ASSERT_EQ(curves.size(), per_log.size());
  for (const auto& [panel, n] : per_log) {
    EXPECT_EQ(curves.at(panel), (std::map<uint32_t, int>{{kFirstLog, n}, {kSecondLog, n}}))
        << "panel " << panel;
  }
  EXPECT_EQ(legend_of(svg), (std::vector<std::string>{"odor.threshold=1.3", "odor.threshold=1.2",
                                                      "baseline (dashed)", "warm-up"}));
  EXPECT_TRUE(svg.has_text("kesto evaluation: day.csv and tuned.csv"));
  EXPECT_TRUE(svg.has_text("time (UTC)  ·  2026-01-01 to 2026-01-02"));
  // Each log's odor steps: where they switch (x) differs between the two thresholds, and
  // the lanes (y) do not overlap.
  std::map<uint32_t, std::set<double>> switch_x;
  std::map<uint32_t, std::pair<double, double>> lane_y;
  for (const auto& [id, subpaths] : svg.plot_paths) {
    if (id.back() != 'e' || !svg.plot_colour.count(id)) continue;
    const uint32_t c = svg.plot_colour.at(id);
    if (c != kFirstLog && c != kSecondLog) continue;
    auto& [lo, hi] = lane_y.try_emplace(c, INFINITY, -INFINITY).first->second;
    for (const auto& sub : subpaths) {
      for (std::size_t k = 1; k < sub.size(); ++k) {
        if (sub[k].second != sub[k - 1].second) switch_x[c].insert(sub[k].first);
        lo = std::min(lo, sub[k].second);
        hi = std::max(hi, sub[k].second);
      }
    }
  }
  ASSERT_EQ(switch_x.size(), 2u);
  EXPECT_FALSE(switch_x[kFirstLog].empty());
  EXPECT_NE(switch_x[kFirstLog], switch_x[kSecondLog]);
  EXPECT_LT(lane_y[kFirstLog].second, lane_y[kSecondLog].first) << "the first log's lane on top";
}

// A short log of the program with the metadata given ("# parameters: ..." and the like).
std::string log_with(const std::string& bridge_location, const std::string& threshold,
                     const std::string& tau = "720") {
  return "# program: kesto-eval-sim 0.1.0\n# start: 2026-01-01T00:00:00.000Z\n"
         "# bridge: \"Dual RS232-HS A\" location " +
         bridge_location +
         " channel A\n# product: 0x2310\n# parameters: tvoc.scale=680034 "
         "eco2.min=400 eco2.max=5000 odor.threshold=" +
         threshold + " odor.tau=" + tau + " odor.warmup_samples=15\n# sample_period_s: 3\n" +
         ten_minutes() + "# stop: key exit_status=0\n";
}

// The legend names each log by what tells it apart: the parameters that differ from the
// first log's, else the board, else the file; any name is shown as it is, never a
// gnuplot command.
TEST(PlotLogs, EachLogIsNamedByWhatTellsItApart) {
  const std::string odd = "$(touch plot-owned-1)`touch plot-owned-2`@x\x1b.csv";
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> logs;  // file name, text
    std::vector<std::string> names;
  } cases[] = {
      {"parameters",
       {{"a.csv", log_with("529", "1.29999995")},
        {"b.csv", log_with("529", "1.20000005")},
        {"c.csv", log_with("529", "1.29999995", "60")}},
       {"odor.threshold=1.3, odor.tau=720", "odor.threshold=1.2", "odor.tau=60"}},
      {"boards",
       {{"a.csv", log_with("529", "1.29999995")},
        {"b.csv", log_with("1057", "1.29999995")},
        {"c.csv", log_with("1058", "1.29999995")}},
       {"location 529", "location 1057", "location 1058"}},
      {"parameters, then boards",
       {{"a.csv", log_with("529", "1.29999995")},
        {"b.csv", log_with("1057", "1.29999995")},
        {"c.csv", log_with("529", "1.20000005")}},
       {"odor.threshold=1.3  ·  location 529", "odor.threshold=1.3  ·  location 1057",
        "odor.threshold=1.2  ·  location 529"}},
      // A CSV log and a JSON Lines log of the same board and parameters; a bare series has
      // neither, so neither tells the logs apart.
      {"files",
       {{"a.csv", log_with("529", "1.29999995")},
        {"b.jsonl",
         "{\"type\":\"start\",\"program\":\"kesto-eval-sim\",\"version\":\"0.1.0\","
         "\"start\":\"2026-01-01T05:00:00.000Z\",\"bridge\":{\"name\":\"Dual "
         "RS232-HS A\",\"location\":529,\"channel\":\"A\"},\"parameters\":{\"odor\":"
         "{\"threshold\":1.20000005}}}\n" +
             as_json_lines(ten_minutes())},
        {"bare.csv", "rmox\n150000\n140000\n"}},
       {"a.csv", "b.jsonl", "bare.csv"}},
      {"outside text",
       {{"a.csv", ten_minutes()}, {odd, ten_minutes()}},
       {"a.csv", "$(touch plot-owned-1)`touch plot-owned-2`@x\\x1b.csv"}},
  };
  const std::string dir = fresh_dir("names");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    for (const auto& [name, text] : c.logs) {
      args.push_back(dir + "/" + name);
      write_file(args.back(), text);
    }
    const std::string out = dir + "/names.svg";
    args.insert(args.end(), {"-o", out});
    const program_run r = plot(args, {{"TMPDIR", dir}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const svg_picture svg = read_svg(out);
    ASSERT_TRUE(svg.ok) << svg.error;
    std::vector<std::string> legend = legend_of(svg);
    legend.resize(std::min(legend.size(), c.names.size()));
    EXPECT_EQ(legend, c.names);
    const std::map<uint32_t, int> resistance = curves_by_colour(svg)['a'];
    EXPECT_EQ(resistance.size(), c.names.size());
  }
  for (const char* owned : {"plot-owned-1", "plot-owned-2"}) {
    struct stat st {};
    EXPECT_NE(::stat(owned, &st), 0) << owned;
    EXPECT_NE(::stat((dir + "/" + owned).c_str(), &st), 0) << owned;
  }
}

// Ten minutes of rows as kesto-replay writes them: no times, no warm-up.
std::string without_times(const std::string& csv) {
  std::string out = "rmox,r_cda,tvoc,iaq,eco2,odor\n";
  std::size_t from = csv.find('\n') + 1;
  for (std::size_t end; (end = csv.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string row = csv.substr(from, end - from);
    std::size_t a = row.find(',');
    a = row.find(',', a + 1);
    const std::string rest = row.substr(a + 1);
    out += rest.substr(0, rest.rfind(',')) + "\n";
  }
  return out;
}

// UTC when every log has times, the logs where their clocks put them; otherwise each log
// from its own first sample, so that they start together.
TEST(PlotLogs, TheTimeAxisIsUtcWhenEveryLogHasTimesElseFromEachLogsFirstSample) {
  const std::string morning = temp_path("morning.csv");
  std::string later = ten_minutes();
  for (std::size_t at = 0; (at = later.find("T00:", at)) != std::string::npos;)
    later.replace(at, 4, "T05:");
  write_file(morning, later);
  const std::string midnight = temp_path("midnight.csv");
  write_file(midnight, ten_minutes());
  const std::string replayed = temp_path("replayed.csv");
  write_file(replayed, without_times(ten_minutes()));
  // The leftmost x of each log's rmox curve.
  const auto starts = [](const svg_picture& svg) {
    std::map<uint32_t, double> first;
    for (const auto& [id, subpaths] : svg.plot_paths) {
      if (id.back() != 'a' || subpaths.size() < 2) continue;  // the key sample, then the curve
      const uint32_t c = svg.plot_colour.at(id);
      if (first.count(c)) continue;  // its rmox comes before its baseline
      first[c] = subpaths[1].front().first;
    }
    return first;
  };
  const struct {
    std::vector<std::string> logs;
    std::string label;
    bool together;
  } cases[] = {
      {{midnight, morning}, "time (UTC)  ·  2026-01-01", false},
      {{midnight, replayed}, "seconds from each log's first sample", true},
      {{morning, midnight, replayed}, "seconds from each log's first sample", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out = temp_path("axis.svg");
    std::vector<std::string> args = c.logs;
    args.insert(args.end(), {"-o", out});
    const program_run r = plot(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const svg_picture svg = read_svg(out);
    ASSERT_TRUE(svg.ok) << svg.error;
    EXPECT_TRUE(svg.has_text(c.label));
    const std::map<uint32_t, double> first = starts(svg);
    ASSERT_EQ(first.size(), c.logs.size());
    const double a = first.at(kFirstLog);
    const double b = first.at(kSecondLog);
    if (c.together) {
      EXPECT_NEAR(a, b, 0.01);
      if (c.logs.size() == 3) {
        EXPECT_NEAR(first.at(kThirdLog), a, 0.01);
      }
    } else {
      EXPECT_GT(b, a + 1000) << "five hours later, at the right";
      EXPECT_TRUE(svg.has_text("05:00"));
    }
  }
}

// A run's daily files are one log among several, and alone draw as the one log they are;
// a file of several that gives no samples is named.
TEST(PlotLogs, OneRunsRotatedFilesAreOneLogAndAnEmptyOneIsNamed) {
  const std::string meta = "# program: kesto-eval-sim 0.1.0\n# start: 2026-01-01T00:00:00.000Z\n";
  const std::string rows = ten_minutes();
  const std::size_t half = rows.find("2026-01-01T00:05:");
  const std::string day1 = temp_path("rot-1.csv");
  const std::string day2 = temp_path("rot-2.csv");
  write_file(day1, meta + rows.substr(0, half) + "# stop: rotated\n");
  write_file(day2, meta + rows.substr(0, rows.find('\n') + 1) + rows.substr(half) +
                       "# stop: key exit_status=0\n");
  const std::string whole = temp_path("rot-whole.csv");
  write_file(whole, meta + rows + "# stop: key exit_status=0\n");
  const std::string other = temp_path("rot-other.csv");
  write_file(other, log_with("1057", "1.29999995"));

  const std::string from_days = temp_path("rot-days.svg");
  const std::string from_whole = temp_path("rot-whole.svg");
  ASSERT_EQ(plot({day1, day2, "-o", from_days, "--title", "t"}).exit_code, 0);
  ASSERT_EQ(plot({whole, "-o", from_whole, "--title", "t"}).exit_code, 0);
  EXPECT_TRUE(read_file(from_days) == read_file(from_whole));

  const std::string with_other = temp_path("rot-other.svg");
  const program_run r = plot({day1, day2, other, "-o", with_other});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const svg_picture svg = read_svg(with_other);
  ASSERT_TRUE(svg.ok) << svg.error;
  EXPECT_EQ(curves_by_colour(svg)['b'], (std::map<uint32_t, int>{{kFirstLog, 1}, {kSecondLog, 1}}));
  EXPECT_TRUE(svg.has_text("kesto evaluation: rot-1.csv and rot-other.csv"));
  const std::vector<std::string> legend = legend_of(svg);
  ASSERT_GE(legend.size(), 2u);
  EXPECT_EQ(legend[0], "rot-1.csv");
  EXPECT_EQ(legend[1], "rot-other.csv");

  const std::string header_only = temp_path("rot-header.csv");
  write_file(header_only, "time,sample,rmox\n");
  const program_run bad = plot({day1, day2, header_only, "-o", temp_path("rot-bad.svg")});
  EXPECT_EQ(bad.exit_code, 65);
  EXPECT_EQ(bad.err, "kesto-plot: " + header_only + ": no samples in the log\n");
}

TEST(PlotTitle, IsTextAndNeverAGnuplotCommand) {
  const std::string log = temp_path("ten.csv");
  write_file(log, ten_minutes());
  const std::string marker = temp_path("injected");
  const struct {
    std::string title;
    std::string shown;
  } cases[] = {
      {"x'; system('touch " + marker + "'); print '",
       "x'; system('touch " + marker + "'); print '"},
      {"x\nsystem('touch " + marker + "')", "x system('touch " + marker + "')"},
      {"`touch " + marker + "`", "`touch " + marker + "`"},
      {"@GPVAL_TERM \\' \" & <b>", "@GPVAL_TERM \\' \" & <b>"},
      {"bad \xff utf-8", "bad ? utf-8"},
  };
  for (const auto& c : cases) {
    const std::string out = temp_path("title.svg");
    const program_run r = plot({log, "-o", out, "--title", c.title});
    ASSERT_EQ(r.exit_code, 0) << c.title << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.title;
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the title ran a command: " << c.title;
    const svg_picture svg = read_svg(out);
    ASSERT_TRUE(svg.ok) << svg.error;
    EXPECT_TRUE(svg.has_text(c.shown)) << c.title;
  }
}

TEST(PlotTitle, TheLogsMetadataIsTextToo) {
  const std::string marker = temp_path("injected-by-log");
  const std::string bridge = "\"x'; system('touch " + marker + "'); print '\" location 1 channel A";
  const std::string log = temp_path("hostile.csv");
  write_file(log, "# program: kesto-eval-sim `touch " + marker + "`\n# bridge: " + bridge + "\n" +
                      ten_minutes());
  const std::string out = temp_path("hostile.svg");
  const program_run r = plot({log, "-o", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the log's metadata ran a command";
  const svg_picture svg = read_svg(out);
  ASSERT_TRUE(svg.ok) << svg.error;
  bool shown = false;
  for (const std::string& t : svg.texts) shown |= t.find("bridge " + bridge) != std::string::npos;
  EXPECT_TRUE(shown);
}

// Whatever text a title holds is drawn as it is: quotes at the start or doubled, double
// quotes, backslashes, backquotes, macros, UTF-8. Random strings as well as the ones
// that once made gnuplot fail, each through the real gnuplot and found in the SVG.
TEST(PlotTitle, AnyTextIsDrawnAsItIs) {
  const std::string log = temp_path("ten-titles.csv");
  write_file(log, ten_minutes());
  std::vector<std::string> titles = {
      "'quoted' title", "it''s", "''", "'", "\"", "\\", "a\\nb", "`date` @x $y", "kΩ mg/m³ ä 日本"};
  const std::string pool = " !\"#$%&'()*+,-./0123456789:;<=>?@ABCXYZ[\\]^_`abcxyz{|}~";
  const std::vector<std::string> wide = {"Ω", "³", "ä", "日", "€"};
  std::mt19937 rng(23);
  for (int n = 0; n < 25; ++n) {
    std::string t;
    const auto length = std::uniform_int_distribution<int>(1, 24)(rng);
    for (int i = 0; i < length; ++i) {
      const auto k =
          std::uniform_int_distribution<std::size_t>(0, pool.size() + wide.size() - 1)(rng);
      t += k < pool.size() ? std::string(1, pool[k]) : wide[k - pool.size()];
    }
    // gnuplot draws no text at all for blank margins; the text between them is the test.
    t.erase(0, t.find_first_not_of(' '));
    t.erase(t.find_last_not_of(' ') + 1);
    if (!t.empty()) titles.push_back(t);
  }
  const std::string out = temp_path("title.svg");
  for (const std::string& title : titles) {
    SCOPED_TRACE("title [" + title + "]");
    const program_run r = plot({log, "-o", out, "--title", title});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const svg_picture svg = read_svg(out);
    ASSERT_TRUE(svg.ok) << svg.error;
    EXPECT_TRUE(svg.has_text(title));
  }
}

TEST(PlotLogInput, StandardInputAsTheLog) {
  child_options o;
  const std::string out = temp_path("stdin.png");
  o.args = {"-", "-o", out};
  o.input = child_stdin::file;
  o.stdin_bytes = ten_minutes();
  const program_run r = run_program(kPlot, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const png_picture png = read_png(out);
  ASSERT_TRUE(png.ok) << png.error;
}

TEST(PlotOut, ReplacesAnExistingPictureAndLeavesNothingElseBehind) {
  const std::string dir = fresh_dir("out");
  const std::string tmp = fresh_dir("tmp");
  const std::string out = dir + "/day.png";
  write_file(out, "an older picture");
  const std::string log = temp_path("ten.csv");
  write_file(log, ten_minutes());
  const program_run r = plot({log, "-o", out}, {{"TMPDIR", tmp}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(read_png(out).ok);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"day.png"});
  EXPECT_EQ(names_in(tmp), std::vector<std::string>{});
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "a picture is as readable as any new file";
}

// A stand-in for gnuplot: a shell script in a folder of its own.
std::string fake_gnuplot(const std::string& name, const std::string& body) {
  const std::string dir = fresh_dir(name);
  const std::string path = dir + "/gnuplot";
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return dir;
}

TEST(PlotBadInput, EachHasItsMessageAndStatusAndOutStaysAsItWas) {
  const std::string dir = fresh_dir("bad");
  const std::string tmp = fresh_dir("bad-tmp");
  const std::string out = dir + "/day.png";
  const std::string good = temp_path("good.csv");
  write_file(good, ten_minutes());
  const std::string no_rmox = temp_path("no-rmox.csv");
  write_file(no_rmox, "# program: kesto-eval-sim 0.1.0\ntime,tvoc\n");
  const std::string bad_row = temp_path("bad-row.csv");
  write_file(bad_row, "rmox,tvoc\n1000,0\nx,0\n");
  const std::string hostile_row = temp_path("hostile-row.csv");
  write_file(hostile_row, "rmox,tvoc\n1000,0\n\x1b]0;owned\x07" + std::string(100, 'x') + ",0\n");
  const std::string missing = temp_path("missing.csv");
  const std::string missing_odd = temp_path("missing\n\x1b[2J.csv");
  const std::string failing = fake_gnuplot("failing", "echo 'line 7: boom' >&2\nexit 3\n");
  const std::string truncating = fake_gnuplot("truncating", "printf '\\211PNG\\r\\n\\032\\n'\n");
  // A folder named on PATH relative to the current one is never searched.
  const std::string cwd_bin = "plot-test-bin-" + std::to_string(::getpid());
  ::mkdir(cwd_bin.c_str(), 0700);
  write_file(cwd_bin + "/gnuplot", "#!/bin/sh\nexit 0\n");
  ::chmod((cwd_bin + "/gnuplot").c_str(), 0755);

  const std::string no_gnuplot =
      "kesto-plot: gnuplot not found on PATH; install the Debian package gnuplot-nox "
      "(apt-get install gnuplot-nox)\n";
  using env_t = std::map<std::string, std::optional<std::string>>;
  const struct {
    const char* name;
    std::vector<std::string> args;
    env_t env;
    int status;
    std::string err;
  } cases[] = {
      {"missing log",
       {missing, "-o", out},
       {},
       66,
       "kesto-plot: " + missing + ": No such file or directory\n"},
      {"log is a folder", {dir, "-o", out}, {}, 66, "kesto-plot: " + dir + ": Is a directory\n"},
      // Outside text quoted by the suite's one rule: escaped, and a value cut short.
      {"a name with control characters",
       {missing_odd, "-o", out},
       {},
       66,
       "kesto-plot: " + temp_path("missing\\n\\x1b[2J.csv") + ": No such file or directory\n"},
      {"a row with control characters",
       {hostile_row, "-o", out},
       {},
       65,
       "kesto-plot: " + hostile_row +
           ": line 3: rmox: expected a resistance in ohms, found \"\\x1b]0;owned\\x07" +
           std::string(30, 'x') + "...\"\n"},
      {"no rmox column",
       {no_rmox, "-o", out},
       {},
       65,
       "kesto-plot: " + no_rmox + ": line 2: no rmox column in the header\n"},
      {"a row that does not parse",
       {bad_row, "-o", out},
       {},
       65,
       "kesto-plot: " + bad_row + ": line 3: rmox: expected a resistance in ohms, found \"x\"\n"},
      {"another extension",
       {good, "-o", dir + "/day.jpg"},
       {},
       64,
       "kesto-plot: --output: the picture's name must end in .png or .svg, got \"" + dir +
           "/day.jpg\"\n" + kHint},
      {"no extension",
       {good, "-o", dir + "/png"},
       {},
       64,
       "kesto-plot: --output: the picture's name must end in .png or .svg, got \"" + dir +
           "/png\"\n" + kHint},
      {"bad size",
       {good, "-o", out, "--size", "1600"},
       {},
       64,
       "kesto-plot: --size: expected WIDTHxHEIGHT in pixels, each from 200 to 10000, got "
       "\"1600\"\n" +
           kHint},
      {"size too small",
       {good, "-o", out, "--size", "100x100"},
       {},
       64,
       "kesto-plot: --size: expected WIDTHxHEIGHT in pixels, each from 200 to 10000, got "
       "\"100x100\"\n" +
           kHint},
      {"gnuplot missing", {good, "-o", out}, {{"PATH", "/nonexistent"}}, 69, no_gnuplot},
      {"gnuplot only in a relative folder",
       {good, "-o", out},
       {{"PATH", cwd_bin + "::."}},
       69,
       no_gnuplot},
      {"gnuplot fails",
       {good, "-o", out},
       {{"PATH", failing + ":/usr/bin:/bin"}},
       70,
       "kesto-plot: gnuplot failed (exit status 3):\nline 7: boom\n"},
      {"gnuplot stops half-way",
       {good, "-o", out},
       {{"PATH", truncating + ":/usr/bin:/bin"}},
       74,
       "kesto-plot: " + out + ": the picture gnuplot wrote is incomplete\n"},
      {"OUT in a missing folder",
       {good, "-o", dir + "/none/day.png"},
       {},
       73,
       "kesto-plot: " + dir + "/none/day.png: No such file or directory\n"},
      {"OUT is a folder",
       {good, "-o", tmp + ".png"},
       {},
       73,
       "kesto-plot: " + tmp + ".png: Is a directory\n"},
  };
  ::mkdir((tmp + ".png").c_str(), 0700);
  for (const auto& c : cases) {
    write_file(out, "the picture from before");
    env_t env = c.env;
    env["TMPDIR"] = tmp;
    const program_run r = plot(c.args, env);
    EXPECT_EQ(r.exit_code, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(read_file(out), "the picture from before") << c.name;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"day.png"}) << c.name;
    EXPECT_EQ(names_in(tmp), std::vector<std::string>{}) << c.name;
  }
  ::unlink((cwd_bin + "/gnuplot").c_str());
  ::rmdir(cwd_bin.c_str());
}

TEST(PlotOut, AStopSignalEndsGnuplotTooAndLeavesOutAsItWas) {
  const std::string dir = fresh_dir("signal");
  const std::string tmp = fresh_dir("signal-tmp");
  const std::string out = dir + "/day.png";
  write_file(out, "the picture from before");
  const std::string log = temp_path("ten.csv");
  write_file(log, ten_minutes());
  const std::string pid_file = temp_path("gnuplot.pid");
  // A gnuplot that never finishes, and says who it is once it runs.
  const std::string slow = fake_gnuplot(
      "slow", "echo $$ > \"$PID_FILE.new\"\nmv \"$PID_FILE.new\" \"$PID_FILE\"\nexec sleep 60\n");
  child_options o;
  o.args = {log, "-o", out};
  o.env = {{"PATH", slow + ":/usr/bin:/bin"}, {"TMPDIR", tmp}, {"PID_FILE", pid_file}};
  child_process plot_run(kPlot, o);
  for (int i = 0; i < 1000 && read_file(pid_file).empty(); ++i) ::usleep(10000);
  const std::string pid_text = read_file(pid_file);
  ASSERT_FALSE(pid_text.empty()) << "the stand-in gnuplot never started";
  const pid_t gnuplot = static_cast<pid_t>(std::stol(pid_text));
  plot_run.signal(SIGTERM);
  const child_end end = plot_run.wait_end();
  EXPECT_EQ(end.signal, SIGTERM) << describe(end);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(gnuplot, 0) != 0 && errno == ESRCH;
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone) << "gnuplot still runs";
  if (!gone) ::kill(gnuplot, SIGKILL);
  EXPECT_EQ(read_file(out), "the picture from before");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"day.png"});
  EXPECT_EQ(names_in(tmp), std::vector<std::string>{});
}

// Each usage error in the program's own words, with the hint, before anything is read.
TEST(PlotUsage, MissingOperandsAreUsageErrors) {
  const std::string log = temp_path("ten.csv");
  write_file(log, ten_minutes());
  const std::string out = temp_path("x.png");
  const struct {
    std::vector<std::string> args;
    std::string reason;
  } rows[] = {
      {{log}, "--output: required"},
      {{"-o", out}, "missing LOG"},
      {{log, "-o", out, "--bogus"}, "unknown option \"--bogus\""},
      {{log, "-o", out, "-o", out}, "--output: given twice"},
      {{log, "-o"}, "--output: needs a value (OUT)"},
      {{log, "-o", out, "--local=banana"}, "--local: takes no value, got \"banana\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const program_run r = plot(row.args);
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_EQ(r.err, "kesto-plot: " + row.reason + "\n" + kHint);
    EXPECT_EQ(r.out, "");
  }
  // A second operand is a second log (the next file of a daily log): a missing one is an
  // input that cannot be read, by its name.
  const program_run second = plot({log, "extra", "-o", out});
  EXPECT_EQ(second.exit_code, 66);
  EXPECT_EQ(second.err, "kesto-plot: extra: No such file or directory\n");
  const program_run help = plot({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--local"), std::string::npos);
  const program_run version = plot({"--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, std::string("kesto-eval ") + KESTO_VERSION + "\n");
}

}  // namespace

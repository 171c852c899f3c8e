// kesto-report's figures on synthetic logs with known answers: an exponential step
// exposure, two exposures, one at the log's end and one before its start, noise below the
// threshold, gaps of known sizes, a log still warming up, and small hand-checked tables
// for the percentiles, the IAQ shares, the odor runs and the baseline's drift.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log_sink.h"
#include "report.h"
#include "support/files.h"

namespace {

constexpr int64_t kStart = 1767225600000;  // 2026-01-01T00:00:00Z
constexpr double kBaseline = 150000.0;

const std::string kMeta =
    "# program: kesto-eval-sim 0.1.0\n"
    "# start: 2026-01-01T00:00:00.000Z\n"
    "# bridge: \"Dual RS232-HS A\" location 529 channel A\n"
    "# product: 0x2310\n"
    "# sample_period_s: 3\n"
    "time,sample,rmox,r_cda,tvoc,iaq,eco2,odor,warmup\n";

// A row at `t_s` seconds after the start whose resistance is the fraction `d` below a
// flat baseline.
sample row_at(double t_s, double d) {
  sample s;
  s.time_ms = kStart + std::llround(t_s * 1000.0);
  s.rmox = static_cast<float>(kBaseline * (1.0 - d));
  s.r_cda = static_cast<float>(kBaseline);
  s.tvoc = static_cast<float>(d * 10.0);
  s.iaq = static_cast<uint8_t>(1 + std::min(4, static_cast<int>(d * 8.0)));
  s.eco2 = static_cast<float>(400.0 + d * 1000.0);
  return s;
}

// Rows every 3 s from 0 to `end_s` (exclusive) of the depth `d(t)`.
std::vector<sample> rows_of(double end_s, const std::function<double(double)>& d) {
  std::vector<sample> rows;
  for (double t = 0; t < end_s; t += 3.0) rows.push_back(row_at(t, d(t)));
  return rows;
}

report_summary report_of(std::vector<sample> rows, double threshold = kDefaultExposureThreshold,
                         const std::string& meta = kMeta) {
  std::string text = meta;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].number = i + 1;
    text += csv_row(rows[i]) + "\n";
  }
  const std::string path = temp_path("synthetic.csv");
  write_file(path, text);
  report_log log;
  log_error error;
  std::vector<std::string> warnings;
  EXPECT_TRUE(read_report_log(path, &log, &error, &warnings)) << error.message();
  EXPECT_TRUE(warnings.empty());
  return summarize(log, threshold);
}

// An exposure from `on_s` to `off_s` that approaches `depth` with the time constant
// `tau_s` and decays with it after.
std::function<double(double)> step(double on_s, double off_s, double depth, double tau_s) {
  return [=](double t) {
    if (t < on_s) return 0.0;
    const double at_off = depth * (1.0 - std::exp(-(off_s - on_s) / tau_s));
    if (t < off_s) return depth * (1.0 - std::exp(-(t - on_s) / tau_s));
    return at_off * std::exp(-(t - off_s) / tau_s);
  };
}

std::function<double(double)> sum(std::function<double(double)> a,
                                  std::function<double(double)> b) {
  return [=](double t) { return a(t) + b(t); };
}

double at(double t_s) { return static_cast<double>(kStart) + t_s * 1000.0; }

// ---- exposures ------------------------------------------------------------------------

TEST(ReportExposure, AnExponentialStepGivesItsResponseRecoveryAndSensitivity) {
  // tau = 100 s, on at 600 s for 15 min (9 tau), towards a depth of 0.6.
  const report_summary s = report_of(rows_of(3000, step(600, 1500, 0.6, 100)));
  ASSERT_EQ(s.exposures.size(), 1u);
  const report_exposure& e = s.exposures[0];
  const double depth = 0.6 * (1 - std::exp(-9.0));  // reached at the switch-off
  // d reaches 0.1 at 600 + 100 ln(6/5) = 618.2 s (the row at 621 s) and falls below 0.05
  // at 1500 + 100 ln(depth / 0.05) = 1748.5 s (the row at 1749 s); the deepest row is the
  // one at the switch-off.
  EXPECT_EQ(static_cast<double>(e.start_ms), at(621));
  EXPECT_EQ(static_cast<double>(e.minimum_ms), at(1500));
  ASSERT_TRUE(e.end_ms);
  EXPECT_EQ(static_cast<double>(*e.end_ms), at(1749));
  // 10 % of the depth at 10.5 s after the step (the last row at or below: 609 s), 90 % at
  // 230.2 s (the first row at or above: 831 s): 222 s, tau ln 9 = 219.7 s on 3 s rows.
  ASSERT_TRUE(e.response_s);
  EXPECT_EQ(*e.response_s, 222.0);
  EXPECT_NEAR(*e.response_s, 100 * std::log(9.0), 3.0);
  // The decay mirrors it: the last row at 90 % is 1509 s, the first at 10 % 1731 s.
  ASSERT_TRUE(e.recovery_s);
  EXPECT_EQ(*e.recovery_s, 222.0);
  EXPECT_NEAR(e.sensitivity, 1.0 / (1.0 - depth), 1e-5);
  EXPECT_EQ(e.baseline, kBaseline);
  EXPECT_NEAR(e.min_rmox, kBaseline * (1 - depth), 0.01);
  EXPECT_NEAR(e.tvoc_max, 10 * depth, 1e-5);
  EXPECT_EQ(e.iaq_max, 5);
  EXPECT_NEAR(e.eco2_max, 400 + 1000 * depth, 1e-3);
}

TEST(ReportExposure, TwoExposuresEachWithItsOwnFigures) {
  const report_summary s =
      report_of(rows_of(7200, sum(step(600, 1500, 0.5, 60), step(4000, 4300, 0.3, 30))));
  ASSERT_EQ(s.exposures.size(), 2u);
  EXPECT_NEAR(s.exposures[0].sensitivity, 2.0, 1e-5);
  EXPECT_NEAR(s.exposures[1].sensitivity, 1.0 / 0.7, 1e-3);
  EXPECT_EQ(static_cast<double>(s.exposures[1].minimum_ms), at(4299));  // the last row on
  for (const report_exposure& e : s.exposures) {
    EXPECT_TRUE(e.end_ms && e.response_s && e.recovery_s);
  }
  // tau 30 s from 4000 s: 10 % of the depth at 3.2 s (the last row at or below: 4002 s),
  // 90 % at 69.1 s (the first row at or above: 4071 s).
  EXPECT_EQ(*s.exposures[1].response_s, 69.0);
}

TEST(ReportExposure, AtTheLogsEndAndBeforeItsStart) {
  // Still exposed when the log ends: no end and no recovery, but a response.
  const report_summary late = report_of(rows_of(1500, step(900, 1e9, 0.5, 60)));
  ASSERT_EQ(late.exposures.size(), 1u);
  EXPECT_FALSE(late.exposures[0].end_ms);
  EXPECT_FALSE(late.exposures[0].recovery_s);
  EXPECT_TRUE(late.exposures[0].response_s);

  // Exposed from the first row on: no row before at 10 %, so no response; it recovers.
  const report_summary early =
      report_of(rows_of(1800, [](double t) { return 0.5 * std::exp(-t / 60); }));
  ASSERT_EQ(early.exposures.size(), 1u);
  EXPECT_EQ(static_cast<double>(early.exposures[0].start_ms), at(0));
  EXPECT_FALSE(early.exposures[0].response_s);
  ASSERT_TRUE(early.exposures[0].recovery_s);
  // From the row at 6 s (d = 0.452, the last at 90 %) to the row at 141 s (first at 10 %).
  EXPECT_EQ(*early.exposures[0].recovery_s, 135.0);
}

TEST(ReportExposure, NoiseBelowTheThresholdIsNoExposureUntilTheThresholdIsLower) {
  // A deterministic wobble of up to 0.09 around the baseline.
  const auto wobble = [](double t) { return 0.09 * std::sin(t / 37.0) * std::cos(t / 11.0); };
  EXPECT_TRUE(report_of(rows_of(7200, wobble)).exposures.empty());
  EXPECT_FALSE(report_of(rows_of(7200, wobble), 0.05).exposures.empty());
}

// ---- the run's course -----------------------------------------------------------------

TEST(ReportCourse, GapsOfKnownSizes) {
  std::vector<sample> rows;
  double t = 0;
  // Intervals: 3 s, then 10 s (3 periods: 2 missing), 4.4 s (under 1.5 periods: none),
  // 4.6 s (2 periods: 1 missing), 30 s (10 periods: 9 missing), 3 s.
  for (const double step_s : {0.0, 3.0, 10.0, 4.4, 4.6, 30.0, 3.0}) {
    t += step_s;
    rows.push_back(row_at(t, 0));
  }
  const report_summary s = report_of(rows);
  EXPECT_EQ(s.samples, 7u);
  EXPECT_EQ(s.duration_s, 55.0);
  EXPECT_EQ(s.gap_count, 3u);
  EXPECT_EQ(s.gap_longest_s, 30.0);
  EXPECT_EQ(s.gap_missing, 12u);
  EXPECT_FALSE(s.drift_per_day);  // under an hour
}

TEST(ReportCourse, OnlyWarmUpRowsAndTheWarmUpsEnd) {
  std::vector<sample> rows = rows_of(60, [](double) { return 0.0; });
  for (sample& r : rows) r.warmup = true;
  EXPECT_FALSE(report_of(rows).warmup_end_ms);
  rows[7].warmup = false;
  rows[8].warmup = false;
  const report_summary s = report_of(rows);
  ASSERT_TRUE(s.warmup_end_ms);
  EXPECT_EQ(static_cast<double>(*s.warmup_end_ms), at(21));
}

// ---- levels on small tables -----------------------------------------------------------

TEST(ReportLevels, NearestRankPercentiles) {
  struct table_case {
    std::vector<double> sorted;
    double p05, median, p95;
  };
  const table_case cases[] = {
      {{7}, 7, 7, 7},
      {{1, 2}, 1, 1, 2},
      // n = 7: ranks ceil(0.35) = 1, ceil(3.5) = 4, ceil(6.65) = 7.
      {{10, 20, 30, 40, 50, 60, 70}, 10, 40, 70},
      // n = 20: ranks 1, 10 and 19 exactly (no rounding up of an exact product).
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 1, 10, 19},
      // n = 21: ranks ceil(1.05) = 2, ceil(10.5) = 11, ceil(19.95) = 20.
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, 2, 11, 20},
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.sorted.size());
    EXPECT_EQ(nearest_rank(c.sorted, 5), c.p05);
    EXPECT_EQ(nearest_rank(c.sorted, 50), c.median);
    EXPECT_EQ(nearest_rank(c.sorted, 95), c.p95);
  }
}

TEST(ReportLevels, StatisticsSharesOdorRunsAndDriftOfAHandTable) {
  // Eight rows an hour apart with given resistances, levels and odor states.
  const float rmox[] = {120000, 80000, 100000, 150000, 90000, 110000, 60000, 130000};
  const uint8_t iaq[] = {1, 1, 2, 5, 1, 3, 1, 2};
  const int32_t odor[] = {0, 1, 1, 0, 1, 0, 1, 1};
  std::vector<sample> rows;
  for (std::size_t i = 0; i < 8; ++i) {
    sample s = row_at(3600.0 * static_cast<double>(i), 0);
    s.rmox = rmox[i];
    s.r_cda = 100000.0f + 1000.0f * static_cast<float>(i);  // 7 % over 7 h
    s.iaq = iaq[i];
    s.odor = odor[i];
    s.tvoc = static_cast<float>(i);
    rows.push_back(s);
  }
  const report_summary s = report_of(rows, 0.9);  // no exposure disturbs this table
  ASSERT_TRUE(s.rmox);
  // Sorted: 60 80 90 100 110 120 130 150 (kOhm); ranks 1, 4 and 8.
  EXPECT_EQ(s.rmox->min, 60000);
  EXPECT_EQ(s.rmox->p05, 60000);
  EXPECT_EQ(s.rmox->median, 100000);
  EXPECT_EQ(s.rmox->p95, 150000);
  EXPECT_EQ(s.rmox->max, 150000);
  EXPECT_EQ(s.rmox->mean, 105000);
  EXPECT_EQ(s.tvoc->mean, 3.5);
  EXPECT_EQ(s.iaq_share[0], 0.5);
  EXPECT_EQ(s.iaq_share[1], 0.25);
  EXPECT_EQ(s.iaq_share[2], 0.125);
  EXPECT_EQ(s.iaq_share[3], 0.0);
  EXPECT_EQ(s.iaq_share[4], 0.125);
  // Runs of odor 1: rows 1-2, 4, 6-7.
  EXPECT_EQ(s.odor_events, 3u);
  EXPECT_EQ(s.odor_on_s, 5 * 3.0);
  EXPECT_EQ(s.odor_longest_s, 2 * 3.0);
  EXPECT_EQ(s.baseline_first, 100000);
  EXPECT_EQ(s.baseline_last, 107000);
  ASSERT_TRUE(s.drift_per_day);
  EXPECT_NEAR(*s.drift_per_day, 0.07 / (7.0 / 24.0), 1e-12);
}

TEST(ReportLevels, TheJsonObjectHasEveryKeyInOrder) {
  const report_summary s = report_of(rows_of(3000, step(600, 1500, 0.6, 100)));
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(report_json(s));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"file", "program", "bridge", "product", "first", "last",
                                      "samples", "duration_s", "gaps", "warmup_end", "iaq", "rmox",
                                      "tvoc", "eco2", "odor", "baseline", "exposures"}));
  EXPECT_EQ(j["first"], "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(j["last"], "2026-01-01T00:49:57.000Z");
  EXPECT_EQ(j["gaps"], nlohmann::ordered_json::parse(R"({"count":0,"longest_s":0.0,"missing":0})"));
  EXPECT_TRUE(j["warmup_end"] == "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(j["rmox"]["max"], 150000.0);
  EXPECT_TRUE(j["baseline"]["drift_per_day"].is_null());
  const auto& e = j["exposures"].at(0);
  std::vector<std::string> exposure_keys;
  for (auto it = e.begin(); it != e.end(); ++it) exposure_keys.push_back(it.key());
  EXPECT_EQ(exposure_keys, (std::vector<std::string>{
                               "start", "minimum", "end", "baseline", "min_rmox", "sensitivity",
                               "response_s", "recovery_s", "tvoc_max", "iaq_max", "eco2_max"}));
  EXPECT_EQ(e["start"], "2026-01-01T00:10:21.000Z");
  EXPECT_EQ(e["end"], "2026-01-01T00:29:09.000Z");
  EXPECT_EQ(e["response_s"], 222.0);
  EXPECT_EQ(e["iaq_max"], 5);
}

}  // namespace

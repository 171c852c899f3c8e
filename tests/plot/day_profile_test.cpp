// The simulator's day profile (KESTO_SIM_PROFILE=day) through the evaluation chain with
// the program's parameters: an indoor day an engineer recognises, the same in every run
// and placed on the simulated wall clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "eval_step.h"
#include "sensor_model.h"
#include "sim_knobs.h"

namespace {

constexpr int64_t kMidnight = 1767225600000;  // 2026-01-01T00:00:00Z
constexpr uint32_t kDay = 28800;              // results in a day at one per 3 s

std::vector<float> day_from(int64_t origin_ms, uint32_t results = kDay) {
  sim_sensor_config cfg;
  cfg.day_profile = true;
  cfg.utc_origin_ms = origin_ms;
  const sim_sensor sensor(cfg);
  std::vector<float> r;
  for (uint32_t k = 1; k <= results; ++k) r.push_back(sensor.rmox_for_result(k));
  return r;
}

// The results whose time of day (result k is ready 2.7 s + 3 (k - 1) s after midnight)
// lies in [from_h, to_h).
std::vector<evaluation> window(const std::vector<evaluation>& day, double from_h, double to_h) {
  std::vector<evaluation> w;
  for (std::size_t i = 0; i < day.size(); ++i) {
    const double h = (2.7 + 3.0 * static_cast<double>(i)) / 3600.0;
    if (h >= from_h && h < to_h) w.push_back(day[i]);
  }
  return w;
}

int max_iaq(const std::vector<evaluation>& w) {
  int m = 0;
  for (const evaluation& e : w) m = std::max(m, static_cast<int>(e.iaq));
  return m;
}

double share(const std::vector<evaluation>& w, bool (*pred)(const evaluation&)) {
  return static_cast<double>(std::count_if(w.begin(), w.end(), pred)) /
         static_cast<double>(w.size());
}

TEST(DayProfile, IsTheSameInEveryRunAndFollowsTheWallClock) {
  const std::vector<float> a = day_from(kMidnight);
  EXPECT_EQ(a, day_from(kMidnight));
  // A run started at 06:00 meets at its result k what the midnight run met at k + 7200.
  const std::vector<float> b = day_from(kMidnight + 6 * 3600 * 1000, kDay - 7200);
  for (uint32_t k = 0; k < b.size(); ++k) ASSERT_EQ(b[k], a[k + 7200]) << k;
  // The next day is another day of the same kind, not a copy of this one.
  EXPECT_NE(day_from(kMidnight + 86400 * 1000), a);
}

TEST(DayProfile, DefaultProfileIsUntouchedByTheClock) {
  sim_sensor_config plain;
  sim_sensor_config placed;
  placed.utc_origin_ms = kMidnight;
  const sim_sensor x(plain);
  const sim_sensor y(placed);
  for (uint32_t k = 1; k <= 300; ++k) ASSERT_EQ(x.rmox_for_result(k), y.rmox_for_result(k)) << k;
  EXPECT_EQ(x.rmox_for_result(1), 150000.0f);
  EXPECT_EQ(x.rmox_for_result(101), 150000.0f);  // it repeats every 100 results
}

TEST(DayProfile, AResistanceFileDecidesFirst) {
  sim_sensor_config cfg;
  cfg.day_profile = true;
  cfg.utc_origin_ms = kMidnight;
  cfg.rmox = {90000.0f, 80000.0f};
  const sim_sensor sensor(cfg);
  EXPECT_EQ(sensor.rmox_for_result(1), 90000.0f);
  EXPECT_EQ(sensor.rmox_for_result(2), 80000.0f);
  EXPECT_EQ(sensor.rmox_for_result(3), 80000.0f);
}

TEST(DayProfile, ShowsAnIndoorDayThroughTheEvaluation) {
  std::vector<evaluation> day;
  for (const float r : day_from(kMidnight)) day.push_back(evaluate_step(r));

  // A quiet night near the clean-air resistance, with noise but no jumps.
  const std::vector<evaluation> night = window(day, 0.5, 6.5);
  EXPECT_EQ(max_iaq(night), 1);
  std::set<float> distinct;
  for (std::size_t i = 1; i < night.size(); ++i) {
    EXPECT_GT(night[i].rmox, 0.9f * night[i].r_cda);
    EXPECT_LT(std::fabs(night[i].rmox / night[i - 1].rmox - 1.0f), 0.02f) << i;
    distinct.insert(night[i].rmox);
  }
  EXPECT_GT(distinct.size(), night.size() / 2) << "small noise on every sample";
  EXPECT_FALSE(
      std::any_of(night.begin(), night.end(), [](const evaluation& e) { return e.odor != 0; }));

  // Morning activity: the air gets noticeably worse for a while, the odor signal reacts.
  const std::vector<evaluation> morning = window(day, 6.75, 8.0);
  EXPECT_GE(max_iaq(morning), 3);
  EXPECT_TRUE(
      std::any_of(morning.begin(), morning.end(), [](const evaluation& e) { return e.odor == 1; }));

  // The empty flat in the afternoon: good air again.
  EXPECT_LE(max_iaq(window(day, 11.0, 17.0)), 1);

  // Cooking: the worst air of the day, the odor signal on.
  const std::vector<evaluation> cooking = window(day, 17.75, 18.75);
  EXPECT_EQ(max_iaq(cooking), 5);
  EXPECT_GT(share(cooking, [](const evaluation& e) { return e.odor == 1; }), 0.3);

  // The airing: TVOC falls from cooking levels to clean air within its quarter of an hour,
  // and the cool outdoor air lifts the resistance above the baseline, which follows it.
  const std::vector<evaluation> before = window(day, 18.70, 18.75);
  const std::vector<evaluation> after = window(day, 18.95, 19.0);
  EXPECT_GT(before.back().tvoc, 3.0f);
  EXPECT_LT(after.back().tvoc, 0.3f);
  EXPECT_GT(after.back().r_cda, before.back().r_cda * 1.01f);

  // Guests: IAQ 3 or worse most of the evening, eCO2 well above its floor.
  const std::vector<evaluation> evening = window(day, 20.0, 23.0);
  EXPECT_GT(share(evening, [](const evaluation& e) { return e.iaq >= 3; }), 0.7);
  float eco2 = 0;
  for (const evaluation& e : evening) eco2 = std::max(eco2, e.eco2);
  EXPECT_GT(eco2, 2000.0f);

  // Late at night the guests are gone and the air is good again.
  EXPECT_LE(max_iaq(window(day, 23.75, 24.0)), 2);
}

const char* lookup(const char* name, void* context) {
  const auto* v = static_cast<const std::map<std::string, std::string>*>(context);
  const auto it = v->find(name);
  return it == v->end() ? nullptr : it->second.c_str();
}

TEST(DayProfile, TheKnob) {
  const struct {
    std::map<std::string, std::string> vars;
    bool day;
    std::string error;
  } cases[] = {
      {{}, false, ""},
      {{{"KESTO_SIM_PROFILE", "default"}}, false, ""},
      {{{"KESTO_SIM_PROFILE", "day"}}, true, ""},
      {{{"KESTO_SIM_PROFILE", "Day"}}, false, "expected default or day, got \"Day\""},
      {{{"KESTO_SIM_PROFILE", ""}}, false, "expected default or day, got \"\""},
      // The file decides the resistances (the sensor model prefers it); the knob stays valid.
      {{{"KESTO_SIM_PROFILE", "day"}, {"KESTO_SIM_RMOX", "r.txt"}}, true, ""},
  };
  for (const auto& c : cases) {
    auto vars = c.vars;
    sim_knobs k;
    const auto err = parse_sim_knobs(lookup, &vars, &k);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err->name << ": " << err->reason;
      EXPECT_EQ(k.day_profile, c.day);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->name, "KESTO_SIM_PROFILE");
      EXPECT_EQ(err->reason, c.error);
    }
  }
}

}  // namespace

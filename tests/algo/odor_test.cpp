// Odor control signal with the program's parameters, each test from program start.
#include "odor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "params.h"
#include "series.h"
#include "support/run_in_child.h"

namespace {

std::vector<int32_t> run(const std::vector<float>& rmox) {
  std::vector<int32_t> out;
  for (const float r : rmox) out.push_back(calc_odor(r, &kOdorParams));
  return out;
}

std::vector<int32_t> states(std::initializer_list<std::pair<int32_t, std::size_t>> runs) {
  std::vector<int32_t> all;
  for (const auto& [state, n] : runs) all.insert(all.end(), n, state);
  return all;
}

struct odor_case {
  const char* name;
  std::vector<float> rmox;
  std::vector<int32_t> expected;
};

void PrintTo(const odor_case& c, std::ostream* os) { *os << c.name; }

class OdorSeries : public ::testing::TestWithParam<odor_case> {};

TEST_P(OdorSeries, ControlStates) { EXPECT_EQ(run(GetParam().rmox), GetParam().expected); }

// After 15 warm-up samples at 100 kOhm, a 16th at 81040.1875 ohms gives a ratio of
// exactly 1.3 (the threshold) and the next float up gives 1.29999983.
INSTANTIATE_TEST_SUITE_P(
    Threshold, OdorSeries,
    ::testing::Values(
        odor_case{"SwitchesOnAfterWarmUp", concat({repeat(100000.0f, 15), {75000.0f}}),
                  states({{0, 15}, {1, 1}})},
        odor_case{"RatioExactlyAtThresholdSwitchesOn",
                  concat({repeat(100000.0f, 15), {0x1.3c903p+16f}}), states({{0, 15}, {1, 1}})},
        odor_case{"RatioJustBelowThresholdStaysOff",
                  concat({repeat(100000.0f, 15), {0x1.3c9032p+16f}}), states({{0, 16}})},
        // The 15th sample is still warm-up: its ratio is 1 whatever it is.
        odor_case{"FifteenthSampleIsStillWarmUp",
                  concat({repeat(100000.0f, 14), {75000.0f, 75000.0f}}), states({{0, 16}})},
        odor_case{"NoSwitchDuringWarmUp",
                  {100000.0f, 1000.0f, 1e7f, 10.0f, 100000.0f, 50.0f, 2e6f, 1.0f, 3e5f, 100.0f,
                   1e9f, 5.0f, 7e4f, 20.0f, 100000.0f},
                  states({{0, 15}})}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The hold: on at call 16, then 24 samples below the threshold keep it on, the 25th
// switches it off. A new crossing during the hold reloads the timer.
INSTANTIATE_TEST_SUITE_P(
    Hold, OdorSeries,
    ::testing::Values(odor_case{"HeldForStopDelaySamples",
                                concat({repeat(100000.0f, 15), {75000.0f}, repeat(100000.0f, 30)}),
                                states({{0, 15}, {1, 25}, {0, 6}})},
                      odor_case{"CrossingDuringHoldReloads",
                                concat({repeat(100000.0f, 15),
                                        {75000.0f},
                                        repeat(100000.0f, 10),
                                        {75000.0f},
                                        repeat(100000.0f, 30)}),
                                states({{0, 15}, {1, 1 + 10 + 1 + 24}, {0, 6}})},
                      odor_case{"StaysOnWhileAboveThreshold",
                                concat({repeat(100000.0f, 15), repeat(75000.0f, 5),
                                        repeat(100000.0f, 26)}),
                                states({{0, 15}, {1, 5 + 24}, {0, 2}})}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A zero (or negative) resistance gives a concentration that is not finite. It is
// skipped: the call returns the current state, and the hold timer, the warm-up count
// and the mean are untouched, so the following calls are exactly those of the series
// without it.
TEST(Odor, NonFiniteConcentrationIsSkipped) {
  const std::vector<float> clean =
      concat({repeat(100000.0f, 15), {75000.0f}, repeat(100000.0f, 30)});
  const std::vector<int32_t> reference = run_in_child<int32_t>([&] { return run(clean); });
  ASSERT_EQ(reference, states({{0, 15}, {1, 25}, {0, 6}}));

  // In the warm-up, right after the switch-on, within the hold and after it.
  const std::vector<std::size_t> before = {0, 7, 16, 17, 30, 30, 40, 43};
  std::vector<float> series;
  std::vector<int> origin;
  std::size_t next_bad = 0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    while (next_bad < before.size() && before[next_bad] == i) {
      series.push_back(next_bad % 2 == 0 ? 0.0f : -5000.0f);
      origin.push_back(-1);
      ++next_bad;
    }
    series.push_back(clean[i]);
    origin.push_back(static_cast<int>(i));
  }
  const std::vector<int32_t> out = run(series);
  for (std::size_t k = 0; k < series.size(); ++k) {
    const int32_t expected =
        origin[k] < 0 ? (k == 0 ? 0 : out[k - 1]) : reference[static_cast<std::size_t>(origin[k])];
    EXPECT_EQ(out[k], expected) << "call " << k + 1 << " rmox " << series[k];
  }
}

}  // namespace

// Clean-air baseline: what the tracker returns for a series of resistances, starting
// from program start in each test.
#include "r_cda.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

struct baseline_case {
  const char* name;
  std::vector<float> samples;
  std::vector<float> expected;
};

void PrintTo(const baseline_case& c, std::ostream* os) { *os << c.name; }

class BaselineSeries : public ::testing::TestWithParam<baseline_case> {};

TEST_P(BaselineSeries, ReturnsExpectedBaselines) {
  const baseline_case& c = GetParam();
  ASSERT_EQ(c.samples.size(), c.expected.size());
  for (std::size_t i = 0; i < c.samples.size(); ++i)
    EXPECT_EQ(r_cda_tracker(c.samples[i]), c.expected[i])
        << "sample " << i + 1 << " (" << c.samples[i] << " ohms)";
}

// 100 kOhm lowered by 1.16e-5 of the difference to 50 kOhm is 99999.42; the nearest
// float is 99999.421875. Lowered by 1.16e-5 of itself (a zero sample): 99998.84.
INSTANTIATE_TEST_SUITE_P(
    Steps, BaselineSeries,
    ::testing::Values(
        baseline_case{"FirstSampleBecomesBaseline", {150000.0f}, {150000.0f}},
        baseline_case{"FirstSampleAboveCapIsCapped", {3e6f}, {2e6f}},
        baseline_case{
            "AboveCapWhateverTheBaseline", {100000.0f, 3e6f, 2500000.0f}, {100000.0f, 2e6f, 2e6f}},
        baseline_case{"CapThenLowerSampleFallsSlowly", {3e6f, 1e6f}, {2e6f, 1999988.375f}},
        baseline_case{"RisingSampleReplacesAtOnce", {100000.0f, 180000.5f}, {100000.0f, 180000.5f}},
        baseline_case{"FallingStep", {100000.0f, 50000.0f}, {100000.0f, 99999.421875f}},
        baseline_case{"FallingStepsAccumulate",
                      {100000.0f, 50000.0f, 50000.0f},
                      {100000.0f, 99999.421875f, 99998.84375f}},
        baseline_case{"EqualSampleKeepsBaseline",
                      {100000.0f, 100000.0f, 100000.0f},
                      {100000.0f, 100000.0f, 100000.0f}},
        baseline_case{
            "ZeroSampleLowersByTheFallingWeight", {100000.0f, 0.0f}, {100000.0f, 99998.84375f}},
        baseline_case{"RiseAfterFallTakesTheSample",
                      {100000.0f, 50000.0f, 99999.5f},
                      {100000.0f, 99999.421875f, 99999.5f}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The baseline is kept as a double between calls. A sample one float step (1/128 ohm)
// below 100 kOhm moves a double baseline by about 1e-7 ohm per call: the returned float
// only shows it once the gap has decayed below half a step, after ln 2 / 1.16e-5 (about
// 59754) calls. A baseline kept in float would never move at all.
TEST(Baseline, KeptInDoubleSoTinyFallsAccumulate) {
  const float below = 99999.9921875f;
  ASSERT_EQ(r_cda_tracker(100000.0f), 100000.0f);
  for (int i = 1; i <= 59000; ++i) ASSERT_EQ(r_cda_tracker(below), 100000.0f) << "call " << i;
  int calls = 59000;
  while (r_cda_tracker(below) == 100000.0f && calls < 61000) ++calls;
  ++calls;
  EXPECT_GT(calls, 59000);
  EXPECT_LT(calls, 61000) << "the baseline never reached the lower sample";
  EXPECT_EQ(r_cda_tracker(below), below);
}

}  // namespace

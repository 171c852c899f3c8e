// eCO2 estimator: series of TVOC values with the program's parameters, each test from
// program start.
#include "eco2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "params.h"
#include "series.h"
#include "support/run_in_child.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

std::vector<float> run(const std::vector<float>& tvoc, float period = kSamplePeriod) {
  std::vector<float> out;
  for (const float t : tvoc) out.push_back(calc_eco2(t, period, &kEco2Params));
  return out;
}

struct constant_case {
  const char* name;
  float tvoc;
  float estimate;
};

void PrintTo(const constant_case& c, std::ostream* os) { *os << c.name; }

class Eco2Constant : public ::testing::TestWithParam<constant_case> {};

// A constant input must give the same estimate from the first call on: at 0 and 10 the
// first call clamps and sets the offset so that the estimate sits exactly on the bound,
// and no later call may drift off it.
TEST_P(Eco2Constant, SameEstimateOnEveryCall) {
  const constant_case& c = GetParam();
  const std::vector<float> out = run(repeat(c.tvoc, 40));
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], c.estimate) << "call " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Levels, Eco2Constant,
                         ::testing::Values(constant_case{"One", 1.0f, 800.0f},
                                           constant_case{"ZeroSitsOnLowerBound", 0.0f, 400.0f},
                                           constant_case{"TenSitsOnUpperBound", 10.0f, 5000.0f}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// Six calls at 1.0, six at 3.0, then back to 1.0: the rise is taken into the offset, so
// the estimate holds at 800 through the 13th call; from the 14th the fall scales the
// offset and the estimate drops in proportion.
TEST(Eco2, RiseIsHeldAndFallFollows) {
  const std::vector<float> out = run(concat({repeat(1.0f, 6), repeat(3.0f, 6), repeat(1.0f, 4)}));
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(out[i], 800.0f) << "call " << i + 1;
  EXPECT_NEAR(out[13], 743.69f, 0.005f);
  EXPECT_NEAR(out[14], 695.22f, 0.005f);
  EXPECT_LT(out[15], out[14]);
}

// A drop from 10 to 0 leaves the upper bound (the offset was set by the clamp) and comes
// down to the lower bound, where it stays exactly.
TEST(Eco2, FallsFromUpperToLowerBound) {
  const std::vector<float> out = run(concat({repeat(10.0f, 5), repeat(0.0f, 200)}));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(out[i], 5000.0f) << "call " << i + 1;
  EXPECT_LT(out[5], 5000.0f);
  EXPECT_GT(out[5], 400.0f);
  for (std::size_t i = 6; i < out.size(); ++i) EXPECT_LE(out[i], out[i - 1]) << "call " << i + 1;
  EXPECT_EQ(out.back(), 400.0f);
}

// The slope limit rise_limit x d is compared unrounded. With a 5-second period the float
// product 0.3f x d rounds up, so a diff exactly equal to that float is above the exact
// product and counts as a rise: the offset takes it up and the estimate stays on the
// lower bound. A comparison against the rounded product would see no rise and report
// (0.6) x 800 = 480.
TEST(Eco2, RiseLimitProductIsNotRounded) {
  const float period = 5.0f;
  const float d = static_cast<float>(static_cast<long double>(period) / 60.0L * 4.0L);
  const float limit = kEco2Params.rise_limit * d;
  ASSERT_GT(static_cast<long double>(limit),
            static_cast<long double>(kEco2Params.rise_limit) * static_cast<long double>(d));
  // Four calls at 1/16 keep the smoothed value exactly at 1/16; the fifth input brings it
  // to exactly 1/16 + limit.
  const std::vector<float> out = run(concat({repeat(0.0625f, 4), {0x1.07773p-1f}}), period);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], 400.0f) << "call " << i + 1;
  EXPECT_NEAR(out[4], 400.0f, 0.001f);
}

// The fall limit likewise: with a 5-second period the float product -0.05f x d rounds
// away from zero, so a diff exactly equal to it is below the exact product and counts as
// a fall. Bounds 0 and 1000 with a gain of 50000 keep the estimate off the lower bound,
// where the scaled offset shows: the fall gives about 196.22, no fall would give 167.
TEST(Eco2, FallLimitProductIsNotRounded) {
  const eco2_params params = {0, 1000, 50000.0f, 0.3f, -0.05f};
  const float period = 5.0f;
  const float d = static_cast<float>(static_cast<long double>(period) / 60.0L * 4.0L);
  const float limit = params.fall_limit * d;
  ASSERT_LT(static_cast<long double>(limit),
            static_cast<long double>(params.fall_limit) * static_cast<long double>(d));
  // 0.03 four times (the first clamps to 1000 and leaves the offset at 0.01), three
  // zeros, then an input that makes the smoothed value exactly 0.03 + limit.
  const std::vector<float> tvoc =
      concat({repeat(0x1.eb851ep-6f, 4), repeat(0.0f, 3), {0x1.5443e2p-7f}});
  std::vector<float> out;
  for (const float t : tvoc) out.push_back(calc_eco2(t, period, &params));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], 1000.0f) << "call " << i + 1;
  EXPECT_NEAR(out[7], 196.22f, 0.01f);
}

// The smoothed value is one rounding of (1 - lpa) x tvoc + lpa x previous. For 1.0
// followed by this input the exact sum is a double, so the expected smoothed value is
// that double rounded to float; evaluated in float the sum would round to the
// neighbouring float and the estimate would differ.
TEST(Eco2, SmoothingIsRoundedOnce) {
  const float first = 1.0f;
  const float second = 0x1.004352p+1f;
  const float lpa = static_cast<float>(std::exp(-0.15));
  const double exact = static_cast<double>(1.0f - lpa) * static_cast<double>(second) +
                       static_cast<double>(lpa) * static_cast<double>(first);
  const float smoothed = static_cast<float>(exact);
  const float in_float = (1.0f - lpa) * second + lpa * first;
  ASSERT_NE(smoothed * 800.0f, in_float * 800.0f);
  const std::vector<float> out = run({first, second});
  EXPECT_EQ(out[0], 800.0f);
  EXPECT_EQ(out[1], smoothed * 800.0f);
}

// Calls 2 to 4 smooth but never move the offset, whatever the (zero) history says; the
// slope tests start with the fifth call, which then takes up the rise.
TEST(Eco2, SlopeTestsStartWithFifthCall) {
  const std::vector<float> out = run({1.0f, 1.0f, 1.0f, 3.0f, 3.0f});
  const float lpa = static_cast<float>(std::exp(-0.15));
  const float smoothed =
      static_cast<float>(static_cast<double>(1.0f - lpa) * 3.0 + static_cast<double>(lpa));
  EXPECT_EQ(out[0], 800.0f);
  EXPECT_EQ(out[3], smoothed * 800.0f);
  EXPECT_NEAR(out[4], out[3], 0.001f);
}

// The call counter stops counting: far beyond 255 calls the estimator still smooths and
// still takes a rise into the offset, so a jump from 0 to 10 stays on the lower bound.
TEST(Eco2, LongRunKeepsSmoothing) {
  const std::vector<float> out =
      run(concat({repeat(0.0f, 256), repeat(10.0f, 3), repeat(0.0f, 300), repeat(10.0f, 3)}));
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 400.0f) << "call " << i + 1;
}

// A TVOC that is not finite (from a zero resistance) is skipped: the call returns the
// previous estimate and the following calls go on exactly as if it had never come.
TEST(Eco2, NonFiniteInputIsSkippedWithoutStateChange) {
  const std::vector<float> clean = concat({repeat(1.0f, 6), repeat(3.0f, 6), repeat(1.0f, 8)});
  const std::vector<float> reference = run_in_child<float>([&] { return run(clean); });
  ASSERT_EQ(reference.size(), clean.size());

  // Bad samples in the first calls, in the rise and in the fall.
  const std::vector<std::size_t> before = {2, 4, 7, 7, 13, 15};
  std::vector<float> series;
  std::vector<int> origin;  // index into clean, or -1 for an inserted sample
  std::size_t next_bad = 0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    while (next_bad < before.size() && before[next_bad] == i) {
      series.push_back(next_bad % 2 == 0 ? kInf : kNan);
      origin.push_back(-1);
      ++next_bad;
    }
    series.push_back(clean[i]);
    origin.push_back(static_cast<int>(i));
  }
  const std::vector<float> out = run(series);
  for (std::size_t k = 0; k < series.size(); ++k) {
    const float expected =
        origin[k] < 0 ? out[k - 1] : reference[static_cast<std::size_t>(origin[k])];
    EXPECT_EQ(out[k], expected) << "call " << k + 1 << " input " << series[k];
  }
}

// Before any finite TVOC the estimate is the lower bound, and the first finite sample is
// then the first call (used unsmoothed): 10 gives the upper bound at once.
TEST(Eco2, NonFiniteBeforeAnyFiniteSample) {
  const std::vector<float> out = run({kNan, kInf, 10.0f, 10.0f});
  EXPECT_EQ(out, (std::vector<float>{400.0f, 400.0f, 5000.0f, 5000.0f}));
}

}  // namespace

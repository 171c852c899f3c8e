// TVOC and IAQ level with the program's parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "iaq.h"
#include "params.h"
#include "tvoc.h"

namespace {

struct level_case {
  const char* name;
  float rmox;
  float r_cda;
  float tvoc;       // expected TVOC
  float tolerance;  // 0: the value must be exact
  int iaq;
};

void PrintTo(const level_case& c, std::ostream* os) { *os << c.name; }

class TvocLevels : public ::testing::TestWithParam<level_case> {};

TEST_P(TvocLevels, TvocAndIaq) {
  const level_case& c = GetParam();
  const float t = calc_tvoc(c.rmox, c.r_cda, &kTvocParams);
  if (std::isnan(c.tvoc)) {
    EXPECT_TRUE(std::isnan(t)) << t;
  } else if (c.tolerance == 0.0f) {
    EXPECT_EQ(t, c.tvoc);
  } else {
    EXPECT_NEAR(t, c.tvoc, c.tolerance);
  }
  EXPECT_EQ(calc_iaq(c.rmox, c.r_cda, &kTvocParams), c.iaq);
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Baseline100k, TvocLevels,
    ::testing::Values(level_case{"AtBaseline", 100000.0f, 100000.0f, 0.0f, 0.0f, 1},
                      level_case{"AboveBaseline", 150000.0f, 100000.0f, 0.0f, 0.0f, 1},
                      level_case{"R95k", 95000.0f, 100000.0f, 0.2304f, 0.00005f, 1},
                      level_case{"R90k", 90000.0f, 100000.0f, 0.6701f, 0.00005f, 2},
                      level_case{"R80k", 80000.0f, 100000.0f, 2.134f, 0.0005f, 3},
                      level_case{"R70k", 70000.0f, 100000.0f, 4.609f, 0.0005f, 4},
                      level_case{"R50k", 50000.0f, 100000.0f, 15.46f, 0.005f, 5},
                      level_case{"ZeroResistance", 0.0f, 100000.0f, kInf, 0.0f, 5},
                      level_case{"ZeroResistanceAndBaseline", 0.0f, 0.0f, kNan, 0.0f, 1}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Resistance pairs whose TVOC lands exactly on a level threshold (an exact 3 is not
// reachable with these parameters). The lowest threshold is the double 0.3, so the float
// nearest 0.3 lies above it; the others are strict tests against floats.
INSTANTIATE_TEST_SUITE_P(OnThresholds, TvocLevels,
                         ::testing::Values(level_case{"FloatNearest0_3IsLevel2", 0x1.6f5e36p+16f,
                                                      0x1.86a008p+16f, 0.3f, 0.0f, 2},
                                           level_case{"Exactly1IsLevel2", 0x1.548c12p+16f,
                                                      0x1.86a008p+16f, 1.0f, 0.0f, 2},
                                           level_case{"Exactly10IsLevel4", 0x1.c1c4d6p+15f,
                                                      100000.0f, 10.0f, 0.0f, 4}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// Just below the baseline the two reciprocals cancel. Formed in double, the difference
// rounds to a float one step above the one extended precision gives; the TVOC must come
// from the lower one.
TEST(Tvoc, CancellationNeedsExtendedPrecision) {
  const float rmox = 91833.09375f;
  const float r_cda = 91833.1171875f;
  const float x_double =
      static_cast<float>(1.0 / static_cast<double>(rmox) - 1.0 / static_cast<double>(r_cda));
  const float x_expected = std::nextafter(x_double, 0.0f);
  const float exponent = 1.0f / kTvocParams.alpha;
  const float expected = powf(kTvocParams.scale * x_expected, exponent);
  const float from_double = powf(kTvocParams.scale * x_double, exponent);
  ASSERT_NE(expected, from_double);
  EXPECT_EQ(calc_tvoc(rmox, r_cda, &kTvocParams), expected);
}

}  // namespace

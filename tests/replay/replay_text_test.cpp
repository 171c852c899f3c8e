// The replay tool's number text: the fast conversions must give exactly what strtof
// reads and what printf("%.9g") prints.
#include "replay_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// printf's "%.9g", except that a NaN of either sign is "nan" (printf says "-nan" for a
// negative one), as every output of the programs writes it.
std::string printf_g9(float v) {
  if (std::isnan(v)) return "nan";
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
  return text;
}

std::string fast_g9(float v) {
  char text[kReplayNumberMax];
  return std::string(text, format_replay_float(text, v));
}

// Floats that stress the conversion: every power of two (the extremes of each binade,
// subnormals included), decimal ties at the ninth digit (multiples of 2^-13 have ten
// significant digits ending in 5), integers around 2^24, the specials, an even sweep
// over all bit patterns and random ones.
std::vector<float> awkward_floats() {
  std::vector<float> v = {0.0f,
                          -0.0f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::denorm_min(),
                          0.1f,
                          0.3f,
                          99999.9453f,
                          400.0078125f,
                          1e10f};
  for (int e = -149; e <= 127; ++e) {
    const float p = std::ldexp(1.0f, e);
    v.push_back(p);
    v.push_back(std::nextafter(p, 0.0f));
    v.push_back(std::nextafter(p, std::numeric_limits<float>::infinity()));
  }
  for (int k = 1; k < 20000; k += 2) v.push_back(std::ldexp(static_cast<float>(k), -13));
  for (int k = -3000; k <= 3000; ++k) v.push_back(16777216.0f + static_cast<float>(k));
  // Every binade and sign, evenly: one bit pattern in 2053.
  for (uint64_t bits = 0; bits <= 0xffffffffu; bits += 2053)
    v.push_back(std::bit_cast<float>(static_cast<uint32_t>(bits)));
  std::mt19937 rng(20261222);
  for (int i = 0; i < 300000; ++i) v.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
  return v;
}

TEST(ReplayText, FloatTextIsPrintfG9) {
  int mismatches = 0;
  for (const float f : awkward_floats()) {
    const std::string expected = printf_g9(f);
    const std::string got = fast_g9(f);
    if (got != expected && ++mismatches <= 10)
      ADD_FAILURE() << std::hexfloat << f << ": " << got << " vs printf " << expected;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(ReplayText, NotANumberIsNanWhateverItsSign) {
  for (const float f :
       {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::signaling_NaN()}) {
    EXPECT_EQ(fast_g9(f), "nan");
  }
}

TEST(ReplayText, IntegerTextIsPrintfD) {
  for (const int32_t v : {0, 1, 5, -1, 400, 2147483647, -2147483647 - 1}) {
    char text[kReplayNumberMax];
    char expected[32];
    std::snprintf(expected, sizeof expected, "%d", v);
    EXPECT_EQ(std::string(text, format_replay_int(text, v)), expected);
  }
}

// What the parser takes from a field must be what strtof reads from it, for the texts
// a recording holds: printed floats in every common format, long digit strings,
// decimal ties between floats and numbers beyond float range.
TEST(ReplayText, FieldValueIsStrtof) {
  std::vector<std::string> texts = {
      "0",
      "0.0",
      "00012",
      "1e5",
      "1E5",
      "1.5e+05",
      "+2000",
      ".5",
      "5.",
      "1e-50",
      "1e-45",
      "7e-46",
      "3.4028235e38",
      "3.40282357e38",
      "16777217",
      "16777219",
      "0.000000000000000000000000000000000000000000001401298464324817",
      "123456789012345678901234567890",
      "9.999999999999999999999e3"};
  char text[64];
  std::mt19937 rng(7);
  for (const float f : awkward_floats()) {
    if (!std::isfinite(f) || std::signbit(f)) continue;
    if (rng() % 64 != 0) continue;
    for (const char* fmt : {"%.9g", "%.6g", "%.12e", "%.3f", "%.17g"}) {
      std::snprintf(text, sizeof text, fmt, static_cast<double>(f));
      texts.push_back(text);
    }
  }
  // Midpoints between neighbouring floats, written out exactly (a double holds them).
  for (int i = 0; i < 20000; ++i) {
    const float a = std::bit_cast<float>(static_cast<uint32_t>(rng() % 0x7f000000u));
    const double mid =
        (static_cast<double>(a) + static_cast<double>(std::nextafter(a, 1e38f))) / 2.0;
    std::snprintf(text, sizeof text, "%.40g", mid);
    texts.push_back(text);
  }
  int mismatches = 0;
  for (const std::string& t : texts) {
    const float expected = std::strtof(t.c_str(), nullptr);
    const replay_line line = parse_replay_line(t);
    const bool finite = std::isfinite(expected);
    const bool same =
        finite ? line.kind == replay_line_kind::resistance &&
                     std::bit_cast<uint32_t>(line.value) == std::bit_cast<uint32_t>(expected)
               : line.kind == replay_line_kind::bad_value;
    if (!same && ++mismatches <= 10)
      ADD_FAILURE() << "'" << t << "': strtof " << expected << ", parser " << line.value;
  }
  EXPECT_EQ(mismatches, 0);
}

struct line_case {
  const char* line;
  replay_line_kind kind;
  const char* field;
};

TEST(ReplayText, LineKinds) {
  const line_case cases[] = {
      {"", replay_line_kind::skip, ""},
      {" \t\r", replay_line_kind::skip, ""},
      {"# 100000", replay_line_kind::skip, "# 100000"},
      {"  #x", replay_line_kind::skip, "#x"},
      {"100000", replay_line_kind::resistance, "100000"},
      {" 100000 , 5,x\r", replay_line_kind::resistance, "100000"},
      {"rmox,r_cda", replay_line_kind::not_a_number, "rmox"},
      {",100000", replay_line_kind::not_a_number, ""},
      {"1 2", replay_line_kind::not_a_number, "1 2"},
      {"++1", replay_line_kind::not_a_number, "++1"},
      {"+-1", replay_line_kind::not_a_number, "+-1"},
      {"+", replay_line_kind::not_a_number, "+"},
      {"0x1p4", replay_line_kind::not_a_number, "0x1p4"},
      {"1e", replay_line_kind::not_a_number, "1e"},
      {"1e500x", replay_line_kind::not_a_number, "1e500x"},
      {"-1", replay_line_kind::bad_value, "-1"},
      {"-0.0", replay_line_kind::bad_value, "-0.0"},
      {"inf", replay_line_kind::bad_value, "inf"},
      {"+Infinity", replay_line_kind::bad_value, "+Infinity"},
      {"NaN", replay_line_kind::bad_value, "NaN"},
      {"1e39", replay_line_kind::bad_value, "1e39"},
  };
  for (const line_case& c : cases) {
    const replay_line l = parse_replay_line(c.line);
    EXPECT_EQ(l.kind, c.kind) << "'" << c.line << "'";
    EXPECT_EQ(l.field, c.field) << "'" << c.line << "'";
  }
}

}  // namespace

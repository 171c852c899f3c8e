// The parameters by name: what each accepts at the edges of its range, the messages of
// what it refuses, a parameters file's syntax and the order in which settings apply.
#include "param_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

namespace {

// One row of the table: an assignment and what must come of it. The default for text lets refused
// rows leave it out.
struct setting {
  const char* assignment;
  // Empty: accepted, and the parameter then reads back as `text`. Otherwise the message.
  std::string message;
  std::string text = {};
};

// GoogleTest finds this by its signature and uses it to print a failing case; without it the
// struct would appear as raw bytes.
void PrintTo(const setting& s, std::ostream* os) { *os << s.assignment; }

class ParamSetting : public testing::TestWithParam<setting> {};

// An accepted assignment must be marked as set and read back as text; a refused one must leave the
// overrides untouched, so that an error cannot half apply.
TEST_P(ParamSetting, AcceptsItsRangeAndNamesWhatItRefuses) {
  const setting& s = GetParam();
  param_overrides o;
  const std::string message = apply_param(s.assignment, "--param", &o);
  EXPECT_EQ(message, s.message);
  if (s.message.empty()) {
    // Takes the characters before the equals sign, so "odor.tau=1" gives "odor.tau". Accepted rows
    // have one, and their names are known, so the index below can be dereferenced.
    const std::string name(s.assignment, std::string(s.assignment).find('='));
    const std::size_t index = *param_index(name);
    EXPECT_TRUE(o.set[index]);
    // Read back through the defaults with the override laid over them, so the text is the stored
    // value printed anew: 007 comes back as 7 and 1.2 as 1.20000005.
    EXPECT_EQ(param_text(o.over(kDefaultParams), index), s.text);
  } else {
    EXPECT_FALSE(o.any());
  }
}

// The tail of the unknown-name message, beginning with a space because it follows the quoted name
// directly. A parameter added or renamed changes this text too.
const std::string kNames =
    " (the parameters are tvoc.scale, tvoc.alpha, eco2.min, eco2.max, eco2.tvoc_gain, "
    "eco2.rise_limit, eco2.fall_limit, odor.alpha, odor.stop_delay, odor.threshold, odor.tau, "
    "odor.warmup_samples)";

// Rows come in pairs around each edge. 4294967295 is the most 32 bits hold, so the next number is
// refused. eco2.min stops at 65534, which leaves room for a larger eco2.max. For floats, 1.4e-45
// reads as the smallest value above 0, while 1e-50 would round to 0 and 3.5e38 exceeds the largest
// finite float. The last row has an escape character, which the message must show as a question
// mark. Tests are named by index, because dots and equals signs are not allowed in their names.
INSTANTIATE_TEST_SUITE_P(
    Table, ParamSetting,
    testing::Values(
        // Whole numbers: each lower edge, and the upper edge where the field is narrower.
        setting{"odor.tau=0", "--param odor.tau=0: expected a whole number from 1, got \"0\""},
        setting{"odor.tau=1", "", "1"}, setting{"odor.tau=4294967295", "", "4294967295"},
        setting{"odor.tau=4294967296",
                "--param odor.tau=4294967296: expected a whole number from 1 to 4294967295, got "
                "\"4294967296\""},
        setting{"odor.warmup_samples=0",
                "--param odor.warmup_samples=0: expected a whole number from 1, got \"0\""},
        setting{"odor.warmup_samples=1", "", "1"}, setting{"odor.stop_delay=0", "", "0"},
        setting{"odor.stop_delay=-1",
                "--param odor.stop_delay=-1: expected a whole number from 0, got \"-1\""},
        setting{"eco2.min=0", "", "0"},
        setting{"eco2.min=65535",
                "--param eco2.min=65535: expected a whole number from 0 to 65534, got \"65535\""},
        setting{"eco2.max=65535", "", "65535"},
        setting{"eco2.max=65536",
                "--param eco2.max=65536: expected a whole number from 1 to 65535, got \"65536\""},
        setting{"eco2.max=0",
                "--param eco2.max=0: expected a whole number from 1 to 65535, got \"0\""},
        setting{"odor.tau=1.5",
                "--param odor.tau=1.5: expected a whole number from 1, got \"1.5\""},
        setting{"odor.tau=+5", "--param odor.tau=+5: expected a whole number from 1, got \"+5\""},
        setting{"odor.tau=", "--param odor.tau=: expected a whole number from 1, got \"\""},
        setting{"odor.tau=007", "", "7"},
        // Floats: the nearest float to the text; finite; above 0 for scales and exponents.
        setting{"odor.threshold=1.2", "", "1.20000005"}, setting{"odor.threshold=-0.5", "", "-0.5"},
        setting{"eco2.fall_limit=-1e-3", "", "-0.00100000005"},
        setting{"eco2.rise_limit=+0.25", "", "0.25"},
        setting{"tvoc.scale=1.4e-45", "", "1.40129846e-45"},
        setting{"tvoc.scale=3.4028235e38", "", "3.40282347e+38"},
        setting{"tvoc.scale=3.5e38",
                "--param tvoc.scale=3.5e38: expected a finite number above 0, got \"3.5e38\""},
        setting{"tvoc.scale=1e-50",
                "--param tvoc.scale=1e-50: expected a finite number above 0, got \"1e-50\""},
        setting{"tvoc.alpha=0",
                "--param tvoc.alpha=0: expected a finite number above 0, got \"0\""},
        setting{"odor.alpha=-0.8",
                "--param odor.alpha=-0.8: expected a finite number above 0, got \"-0.8\""},
        setting{"eco2.tvoc_gain=inf",
                "--param eco2.tvoc_gain=inf: expected a finite number above 0, got \"inf\""},
        setting{"odor.threshold=nan",
                "--param odor.threshold=nan: expected a finite number, got \"nan\""},
        setting{"odor.threshold=1,2",
                "--param odor.threshold=1,2: expected a finite number, got \"1,2\""},
        setting{"odor.threshold=0x1p0",
                "--param odor.threshold=0x1p0: expected a finite number, got \"0x1p0\""},
        // Names and the form.
        setting{"odor.taux=5", "--param odor.taux=5: unknown parameter \"odor.taux\"" + kNames},
        setting{"=5", "--param =5: unknown parameter \"\"" + kNames},
        setting{"odor.tau", "--param odor.tau: expected NAME=VALUE"},
        setting{"odor.tau=\x1b[2J",
                "--param odor.tau=?[2J: expected a whole number from 1, got \"?[2J\""}),
    [](const testing::TestParamInfo<setting>& p) { return "Case" + std::to_string(p.index); });

// The float read is the nearest to the decimal text, with no locale in between.
TEST(ParamValue, FloatIsTheNearestToItsText) {
  eval_params p = kDefaultParams;
  ASSERT_EQ(set_param_value(*param_index("odor.threshold"), "1.3", &p), "");
  // Comparing the bits shows that the text and the compiler's literal give the very same float,
  // the one printed elsewhere as 1.29999995.
  EXPECT_EQ(std::bit_cast<uint32_t>(p.odor.threshold), std::bit_cast<uint32_t>(1.3f));
  // Halfway between two floats (1 + 2^-24): ties to even, down to 1.
  ASSERT_EQ(set_param_value(*param_index("odor.threshold"), "1.000000059604644775390625", &p), "");
  EXPECT_EQ(p.odor.threshold, 1.0f);
  // One more in the last digit puts the text just above halfway, so it must round up to 1 + 2^-23.
  // Reading it through a double would fail here: the double loses that digit, lands on the halfway
  // point and then rounds down to 1.
  ASSERT_EQ(set_param_value(*param_index("odor.threshold"), "1.000000059604644775390626", &p), "");
  EXPECT_EQ(p.odor.threshold, std::nextafter(1.0f, 2.0f));
}

TEST(ParamFile, LinesCommentsAndBlanks) {
  param_overrides o;
  // Covers a comment, a blank line, spaces around the equals sign, a carriage return before the
  // line feed and leading spaces. odor.threshold is set twice, and the later 1.1 must win.
  EXPECT_EQ(apply_params_text("# tuned for the hood\n\nodor.threshold = 1.2\r\n  odor.tau=600\n"
                              "odor.threshold=1.1\n",
                              "--params hood.txt", &o),
            "");
  const eval_params p = o.over(kDefaultParams);
  // Lists just the parameters that differ from the defaults. Nine significant digits are printed,
  // enough to read any float back exactly, hence 1.10000002.
  EXPECT_EQ(params_text(p, param_differences(kDefaultParams, p)),
            "odor.threshold=1.10000002 odor.tau=600");
}

TEST(ParamFile, ErrorsNameTheLine) {
  const struct {
    const char* text;
    std::string message;
  } cases[] = {
      {"odor.tau=5\n\n# x\nodor.tau=0\n",
       "--params f.txt: line 4: odor.tau=0: expected a whole number from 1, got \"0\""},
      {"odor.tau 5\n", "--params f.txt: line 1: odor.tau 5: expected NAME=VALUE"},
      {"\nbogus=1", "--params f.txt: line 2: bogus=1: unknown parameter \"bogus\"" + kNames},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a setting accepted before an error does not carry over into the
    // next.
    param_overrides o;
    EXPECT_EQ(apply_params_text(c.text, "--params f.txt", &o), c.message) << c.text;
  }
}

// Settings apply in their order; the cross check blames the later of eco2.min and max.
TEST(ParamOrder, LaterSettingsWinAndTheCrossCheckNamesTheLastOne) {
  param_overrides o;
  ASSERT_EQ(apply_params_text("odor.tau=600\neco2.max=900\n", "--params f.txt", &o), "");
  ASSERT_EQ(apply_param("odor.tau=50", "--param", &o), "");
  EXPECT_EQ(o.over(kDefaultParams).odor.tau, 50u);
  EXPECT_EQ(check_params(kDefaultParams, o), "");
  // Accepted on its own, since 900 is within the range of eco2.min; that it must lie below
  // eco2.max is seen only by check_params, run after the settings are applied. Equal values are
  // refused too.
  ASSERT_EQ(apply_param("eco2.min=900", "--param", &o), "");
  EXPECT_EQ(check_params(kDefaultParams, o),
            "--param eco2.min=900: expected a whole number below eco2.max (900), got \"900\"");

  // Here eco2.min was never set and keeps its default of 400, so the message has to name eco2.max,
  // the one setting given.
  param_overrides lowered;
  ASSERT_EQ(apply_param("eco2.max=400", "--param", &lowered), "");
  EXPECT_EQ(check_params(kDefaultParams, lowered),
            "--param eco2.max=400: expected a whole number above eco2.min (400), got \"400\"");
}

TEST(ParamText, TheLogsLineReadsBackExactly) {
  param_overrides o;
  ASSERT_EQ(apply_param("odor.threshold=1.2", "--param", &o), "");
  ASSERT_EQ(apply_param("eco2.fall_limit=-0.07", "--param", &o), "");
  const eval_params p = o.over(kDefaultParams);
  // Starts zeroed, so a parameter that the parser failed to fill would show up as a difference
  // from p.
  eval_params back{};
  ASSERT_EQ(parse_params_text(params_text(p), &back), "");
  EXPECT_TRUE(param_differences(p, back).empty());
  // Pins the defaults, their order and their digits: 0.7 prints as 0.699999988, the float nearest
  // to it. Changing a default means changing this text.
  EXPECT_EQ(params_text(kDefaultParams),
            "tvoc.scale=680034 tvoc.alpha=0.699999988 eco2.min=400 eco2.max=5000 "
            "eco2.tvoc_gain=800 eco2.rise_limit=0.300000012 eco2.fall_limit=-0.0500000007 "
            "odor.alpha=0.800000012 odor.stop_delay=24 odor.threshold=1.29999995 odor.tau=720 "
            "odor.warmup_samples=15");
  // A line with one of the twelve parameters is refused, so a cut-off line cannot pass with the
  // rest left at zero.
  EXPECT_NE(parse_params_text("tvoc.scale=1", &back), "");
}

}  // namespace

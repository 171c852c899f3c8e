// The exposition text of a run's figures, byte for byte, and the address syntax of
// --metrics. promtool (Prometheus's own checker) reads the same texts.
#include "exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "http_sink.h"
#include "started_figures.h"
#include "support/child_process.h"

namespace {

// Every float here is exact in binary (152340.5, 0.125, 412.5), so the expected text shows short
// decimals with no rounding tail.
sample a_sample() {
  sample s;
  s.time_ms = 1767225603250;
  s.number = 7;
  s.rmox = 152340.5f;
  s.r_cda = 150000.0f;
  s.tvoc = 0.125f;
  s.iaq = 2;
  s.eco2 = 412.5f;
  s.odor = 1;
  s.warmup = true;
  return s;
}

// The expected texts are joined from these blocks and compared whole, so a change to a HELP
// wording, a TYPE or the order of families has to be made here too.
const char kHead[] =
    "# HELP kesto_up 1 while the sensor runs and reports, 0 before its first report and after "
    "an error.\n"
    "# TYPE kesto_up gauge\n";
const char kInfoHelp[] =
    "# HELP kesto_info The sensor's product identifier and the program's version.\n"
    "# TYPE kesto_info gauge\n";
const char kCountersHelp[] =
    "# HELP kesto_samples_total Results the sensor reported in this run.\n"
    "# TYPE kesto_samples_total counter\n";
const char kBusHelp[] =
    "# HELP kesto_bus_errors_total Failed transfers on the sensor's bus in this run.\n"
    "# TYPE kesto_bus_errors_total counter\n";

// Default-constructed figures stand for the state before identification. The whole text must be
// empty, even with a non-zero error count.
TEST(Exposition, BeforeTheSensorIsIdentifiedIsEmpty) {
  metrics_figures f;
  f.bus_errors = 3;  // failed identification transfers: no labels to show them with yet
  EXPECT_EQ(format_exposition(f), "");
}

TEST(Exposition, BeforeTheFirstReportHasNoReportGaugesAndIsDown) {
  // The label values expected below (529, A, 0x2310, 0.1.0) come from started_figures(). Only the
  // error count is set here, so up and the sample count must show as 0.
  metrics_figures f = started_figures();
  f.bus_errors = 2;
  // The first operand has to be a std::string, because two char arrays cannot be added. Each later
  // + then appends to that string from left to right.
  const std::string expected =
      std::string(kHead) + "kesto_up{location=\"529\",channel=\"A\"} 0\n" + kInfoHelp +
      "kesto_info{location=\"529\",channel=\"A\",product=\"0x2310\","
      "version=\"0.1.0\"} 1\n" +
      kCountersHelp + "kesto_samples_total{location=\"529\",channel=\"A\"} 0\n" + kBusHelp +
      "kesto_bus_errors_total{location=\"529\",channel=\"A\"} 2\n";
  EXPECT_EQ(format_exposition(f), expected);
}

TEST(Exposition, AReportGivesEveryGauge) {
  metrics_figures f = started_figures();
  f.up = true;
  f.samples = 7;
  // has_sample is separate from up: ValuesAndTimes sets only has_sample and still expects a
  // timestamp line.
  f.has_sample = true;
  f.latest = a_sample();
  const std::string l = "{location=\"529\",channel=\"A\"}";
  // The order of the families is part of the check. The timestamp comes last, which ValuesAndTimes
  // relies on, and 1767225603250 ms must print as 1767225603.250, with the trailing zero kept.
  const std::string expected =
      std::string(kHead) + "kesto_up" + l + " 1\n" + kInfoHelp +
      "kesto_info{location=\"529\",channel=\"A\",product=\"0x2310\",version=\"0.1.0\"} 1\n" +
      kCountersHelp + "kesto_samples_total" + l + " 7\n" + kBusHelp + "kesto_bus_errors_total" + l +
      " 0\n" +
      "# HELP kesto_rmox_ohms Sensor resistance of the latest result, in ohms.\n"
      "# TYPE kesto_rmox_ohms gauge\n"
      "kesto_rmox_ohms" +
      l + " 152340.5\n" +
      "# HELP kesto_baseline_ohms Clean-air baseline resistance at the latest result, in ohms.\n"
      "# TYPE kesto_baseline_ohms gauge\n"
      "kesto_baseline_ohms" +
      l + " 150000\n" +
      "# HELP kesto_tvoc_mg_per_m3 Total volatile organic compounds of the latest result, in "
      "mg/m^3.\n"
      "# TYPE kesto_tvoc_mg_per_m3 gauge\n"
      "kesto_tvoc_mg_per_m3" +
      l + " 0.125\n" +
      "# HELP kesto_iaq_level Indoor air quality level of the latest result, from 1 (best) to 5.\n"
      "# TYPE kesto_iaq_level gauge\n"
      "kesto_iaq_level" +
      l + " 2\n" +
      "# HELP kesto_eco2_ppm Equivalent CO2 of the latest result, in ppm.\n"
      "# TYPE kesto_eco2_ppm gauge\n"
      "kesto_eco2_ppm" +
      l + " 412.5\n" +
      "# HELP kesto_odor_on 1 while the odor signal of the latest result is on.\n"
      "# TYPE kesto_odor_on gauge\n"
      "kesto_odor_on" +
      l + " 1\n" +
      "# HELP kesto_warmup 1 while an evaluation stage was still starting up at the latest "
      "result.\n"
      "# TYPE kesto_warmup gauge\n"
      "kesto_warmup" +
      l + " 1\n" +
      "# HELP kesto_last_sample_timestamp_seconds When the latest result was read, in seconds "
      "since 1970 (UTC).\n"
      "# TYPE kesto_last_sample_timestamp_seconds gauge\n"
      "kesto_last_sample_timestamp_seconds" +
      l + " 1767225603.250\n";
  EXPECT_EQ(format_exposition(f), expected);
}

TEST(Exposition, LabelValuesAreEscaped) {
  metrics_figures f = started_figures();
  // At run time this holds plain quotes, one backslash and a real newline. The newline must come
  // out as the two characters \n, since a raw one would split the sample line in two.
  f.channel = "A \"quoted\" \\ back\nslash";
  // A backslash followed by a quote shows up a wrong order of escaping. The right result is three
  // backslashes and a quote; replacing quotes first and backslashes second would give four
  // backslashes and a quote.
  f.version = "0.1.0\\\"";
  const std::string text = format_exposition(f);
  EXPECT_NE(
      text.find("kesto_up{location=\"529\",channel=\"A \\\"quoted\\\" \\\\ back\\nslash\"} 0\n"),
      std::string::npos)
      << text;
  // The search starts at the comma before product, so this check does not depend on how the
  // channel was escaped.
  EXPECT_NE(text.find(",product=\"0x2310\",version=\"0.1.0\\\\\\\"\"} 1\n"), std::string::npos)
      << text;
}

TEST(Exposition, ValuesAndTimes) {
  struct value_case {
    float v;
    const char* text;
  };
  // Nine significant digits are enough to tell any two floats apart, which is why 0.1f prints as
  // 0.100000001. 1.5e7 stays in plain digits while 3.0e38 takes an exponent, and negative zero
  // keeps its sign.
  for (const value_case& c :
       {value_case{0.0f, "0"}, value_case{-0.0f, "-0"}, value_case{0.1f, "0.100000001"},
        value_case{1.5e7f, "15000000"}, value_case{3.0e38f, "3.00000001e+38"},
        value_case{std::numeric_limits<float>::quiet_NaN(), "NaN"},
        value_case{std::numeric_limits<float>::infinity(), "+Inf"},
        value_case{-std::numeric_limits<float>::infinity(), "-Inf"}}) {
    EXPECT_EQ(metric_value(c.v), c.text);
  }
  struct time_case {
    int64_t ms;
    const char* text;
  };
  // The negative times guard the sign: in integer arithmetic -1 / 1000 is 0, so printing quotient
  // and remainder separately would lose the minus of -0.001 or put it in the wrong place.
  for (const time_case& c : {time_case{0, " 0.000\n"}, time_case{1, " 0.001\n"},
                             time_case{1767225603999, " 1767225603.999\n"},
                             time_case{-1, " -0.001\n"}, time_case{-1500, " -1.500\n"}}) {
    metrics_figures f = started_figures();
    f.has_sample = true;
    f.latest.time_ms = c.ms;
    const std::string text = format_exposition(f);
    // The text from the last space on is the value of the last line plus its newline. This works
    // only while the timestamp is the last family written.
    EXPECT_EQ(text.substr(text.rfind(' ')), c.text) << c.ms;
  }
}

TEST(MetricsAddress, Syntax) {
  struct address_case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  };
  // A bare port means the loopback. Ports run from 1 to 65535, with both ends and their neighbours
  // 0 and 65536 listed. An IPv6 address needs brackets, as ::1:9464 does not show where the port
  // begins.
  const address_case cases[] = {
      {"9464", "127.0.0.1", 9464},
      {"0.0.0.0:9464", "0.0.0.0", 9464},
      {"192.0.2.7:1", "192.0.2.7", 1},
      {"localhost:65535", "localhost", 65535},
      {"[::1]:9464", "::1", 9464},
      {"[::]:80", "::", 80},
      {"", nullptr, 0},
      {"0", nullptr, 0},
      {"65536", nullptr, 0},
      {"+9464", nullptr, 0},
      {"-1", nullptr, 0},
      {"94 64", nullptr, 0},
      {"9464x", nullptr, 0},
      {":9464", nullptr, 0},
      {"host:", nullptr, 0},
      {"::1:9464", nullptr, 0},
      {"[::1]9464", nullptr, 0},
      {"[::1", nullptr, 0},
      {"[]:9464", nullptr, 0},
      // Names are never looked up: what is bound is what the command line says.
      {"station.example:9464", nullptr, 0},
      {"999.0.0.1:9464", nullptr, 0},
      {"[station]:9464", nullptr, 0},
  };
  for (const address_case& c : cases) {
    // Both outputs are new for each case, so a host or message left from an earlier one cannot
    // make a later check pass.
    http_address a;
    std::string error;
    const bool ok = parse_http_address(c.text, "--metrics", &a, &error);
    if (c.host == nullptr) {
      EXPECT_FALSE(ok) << c.text;
      // rfind with position 0 matches only at the start, so the message must begin with the option
      // and the refused text, for example "--metrics 65536: ".
      EXPECT_EQ(error.rfind(std::string("--metrics ") + c.text + ": ", 0), 0u) << error;
    } else {
      ASSERT_TRUE(ok) << c.text << ": " << error;
      EXPECT_EQ(a.host, c.host);
      EXPECT_EQ(a.port, c.port);
    }
  }
  // Printing puts the brackets back around an IPv6 host, so both results are again in a form that
  // the table above accepts.
  EXPECT_EQ(to_string(http_address{"127.0.0.1", 9464}), "127.0.0.1:9464");
  EXPECT_EQ(to_string(http_address{"::1", 9464}), "[::1]:9464");
}

// promtool's own parser and linter on the texts a scrape can return.
TEST(Exposition, PromtoolAcceptsEveryStage) {
  // Without promtool the test fails here instead of being skipped, and no empty program path
  // reaches run_program().
  ASSERT_STRNE(KESTO_PROMTOOL, "")
      << "promtool is not installed (Debian package prometheus); scripts/setup installs it";
  metrics_figures before = started_figures();
  metrics_figures reporting = started_figures();
  reporting.up = true;
  reporting.samples = 7;
  reporting.bus_errors = 1;
  reporting.has_sample = true;
  reporting.latest = a_sample();
  // Copied from reporting after all its fields are set, so this stage has every gauge and differs
  // only in awkward labels and non-finite values.
  metrics_figures odd = reporting;
  odd.channel = "B \"x\" \\ y\nz";
  odd.version = "\\\"";
  odd.latest.tvoc = std::numeric_limits<float>::quiet_NaN();
  odd.latest.eco2 = -std::numeric_limits<float>::infinity();
  // The first entry gives an empty text, which promtool has to accept as well.
  for (const metrics_figures& f : {metrics_figures{}, before, reporting, odd}) {
    child_options o;
    o.args = {"check", "metrics"};
    o.input = child_stdin::file;
    o.stdin_bytes = format_exposition(f);
    const program_run r = run_program(KESTO_PROMTOOL, o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err << "\n" << o.stdin_bytes;
    // Output is checked besides the exit code, so a remark from the linter fails the test even if
    // promtool exits with 0.
    EXPECT_EQ(r.out + r.err, "") << o.stdin_bytes;
  }
}

}  // namespace

// The state file: its text, what it refuses, and how it is written to the disk.
#include "state_file.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "eval_step.h"
#include "params.h"
#include "state_series.h"
#include "support/files.h"
#include "support/run_in_child.h"

namespace {

// ---- fixtures ---------------------------------------------------------------------------

// A directory of its own for each test.
class scratch_dir {
 public:
  // If mkdtemp fails, the constructor throws, so the destructor never runs and remove_all is never
  // called with an empty or half-made path.
  scratch_dir() {
    std::string templ = ::testing::TempDir() + "kesto_state_XXXXXX";
    // mkdtemp overwrites the six X's in the buffer it is given, so it needs writable storage, and
    // path_ may take the name only after the call.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  // Runs on each way out of a test, an early return from a failed ASSERT included. The error_code
  // overload is needed because the throwing one would end the whole test program from inside a
  // destructor; a directory that can't be removed is simply left.
  ~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Gives a plain string, not a filesystem path. Since / binds tighter than +, dir / "adir" + ":
  // text" joins the path first and then appends the text, a form the expected messages below rely
  // on.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

  // The names in the directory, sorted.
  std::set<std::string> names() const;

 private:
  // Full path without a trailing slash; operator/ puts the slash in.
  std::string path_;
};

// What `fn` returns when run as a user without privileges: the test's own when it is
// not root, otherwise "nobody" in a child process (root may read and write anything).
std::string unprivileged(const std::function<std::string()>& fn) {
  // Without root there is nothing to give up, so fn runs right here in the test process. Otherwise
  // it runs in a child, and variables it changes by reference stay unchanged in the parent.
  if (geteuid() != 0) return fn();
  const std::vector<char> out = run_in_child<char>([&] {
    // The order matters: setgroups and setgid need root's privileges, so setuid has to come last.
    // _exit leaves the child without running the exit handlers it inherited from the test program.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // The result crosses the process border as plain characters. A caller that wants a status as
    // well as a message therefore packs both into the one string.
    const std::string text = fn();
    return std::vector<char>(text.begin(), text.end());
  });
  return std::string(out.begin(), out.end());
}

// A free function as well as a member, so that tests can list subdirectories too. A directory that
// can't be opened gives the same empty set as one with nothing in it; "." and ".." are left out.
std::set<std::string> scratch_dir_names(const std::string& path) {
  std::set<std::string> out;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  closedir(d);
  return out;
}

std::set<std::string> scratch_dir::names() const { return scratch_dir_names(path_); }

// The base that most tests here edit. Its values agree with each other, so load_state_file accepts
// it: conc_tvoc_filt equals prev_conc_tvoc_filt[0] (0.5), the odor count 15 and the timer 24 sit
// exactly on their limits, the signal is on while the timer is not 0, and 200 samples is no less
// than either counter. Changing a value here also changes the expected text, its checksum and the
// messages that quote it.
state_record sample_record() {
  state_record r;
  r.program = "kesto-eval-sim 0.1.0";
  r.sensor = sensor_identity{0x2310, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}};
  r.saved_ms = 1767226200250;  // 2026-01-01T00:10:00.250Z
  r.eval.samples = 200;
  r.eval.r_cda = {99999.42};
  // In order: the call count, the four kept smoothed values with the newest first, the current
  // smoothed value, the offset and the last estimate.
  r.eval.eco2 = {5, {0.5f, 0.25f, 0.1f, 0.0f}, 0.5f, -0.5f, 400.0f};
  r.eval.odor = {15, 1.2345e-06f, 1, 24};
  return r;
}

// Every stored value bit for bit, so that -0 and 0 count as different.
void expect_same_bits(const state_record& want, const state_record& got) {
  EXPECT_EQ(want.program, got.program);
  // Stops before the dereference below when just one side has a sensor. An ASSERT returns from
  // this helper alone, so the calling test goes on after it.
  ASSERT_EQ(want.sensor.has_value(), got.sensor.has_value());
  if (want.sensor) {
    EXPECT_EQ(*want.sensor, *got.sensor);
  }
  EXPECT_EQ(want.saved_ms, got.saved_ms);
  const evaluation_state& w = want.eval;
  const evaluation_state& g = got.eval;
  EXPECT_EQ(w.samples, g.samples);
  // Comparing the bit patterns as integers is what tells -0 from 0; a comparison of the doubles
  // themselves would call them equal.
  EXPECT_EQ(std::bit_cast<uint64_t>(w.r_cda.r_cda_last),
            std::bit_cast<uint64_t>(g.r_cda.r_cda_last));
  EXPECT_EQ(w.eco2.sample_number, g.eco2.sample_number);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(std::bit_cast<uint32_t>(w.eco2.prev_conc_tvoc_filt[i]),
              std::bit_cast<uint32_t>(g.eco2.prev_conc_tvoc_filt[i]))
        << i;
  EXPECT_EQ(std::bit_cast<uint32_t>(w.eco2.conc_tvoc_filt),
            std::bit_cast<uint32_t>(g.eco2.conc_tvoc_filt));
  EXPECT_EQ(std::bit_cast<uint32_t>(w.eco2.non_corr_con_tvoc),
            std::bit_cast<uint32_t>(g.eco2.non_corr_con_tvoc));
  EXPECT_EQ(std::bit_cast<uint32_t>(w.eco2.last_estimate),
            std::bit_cast<uint32_t>(g.eco2.last_estimate));
  EXPECT_EQ(w.odor.sample_no, g.odor.sample_no);
  EXPECT_EQ(std::bit_cast<uint32_t>(w.odor.conc_mean), std::bit_cast<uint32_t>(g.odor.conc_mean));
  EXPECT_EQ(w.odor.cs_state, g.odor.cs_state);
  EXPECT_EQ(w.odor.control_signal_stop_timer, g.odor.control_signal_stop_timer);
}

// ASSERT can't be used in a function that returns a value, so a refused text is reported with
// EXPECT and the record is returned as parse_state left it. The caller's comparison may then add
// further failures.
state_record parsed(const std::string& text) {
  state_record r;
  std::string error;
  EXPECT_TRUE(parse_state(text, &r, &error)) << error << "\n" << text;
  return r;
}

// ---- the text ---------------------------------------------------------------------------

TEST(StateText, IsOneNameAndValuePerLineInAFixedOrder) {
  // Pins the exact bytes. Floats carry up to 9 significant digits and doubles up to 17, enough to
  // read back to the same bits: 0.1f becomes 0.100000001 and 99999.42 becomes 99999.419999999998.
  // The parameters line prints the stage parameters, so a changed default alters this text and the
  // checksum too.
  EXPECT_EQ(format_state(sample_record()),
            "format = kesto-eval state\n"
            "version = 2\n"
            "program = kesto-eval-sim 0.1.0\n"
            "product = 0x2310\n"
            "coefficients = 0x12 0x34 0x56 0x78 0x9a 0xbc\n"
            "saved = 2026-01-01T00:10:00.250Z\n"
            "samples = 200\n"
            "r_cda.r_cda_last = 99999.419999999998\n"
            "eco2.sample_number = 5\n"
            "eco2.prev_conc_tvoc_filt[0] = 0.5\n"
            "eco2.prev_conc_tvoc_filt[1] = 0.25\n"
            "eco2.prev_conc_tvoc_filt[2] = 0.100000001\n"
            "eco2.prev_conc_tvoc_filt[3] = 0\n"
            "eco2.conc_tvoc_filt = 0.5\n"
            "eco2.non_corr_con_tvoc = -0.5\n"
            "eco2.last_estimate = 400\n"
            "odor.sample_no = 15\n"
            "odor.conc_mean = 1.23450002e-06\n"
            "odor.cs_state = 1\n"
            "odor.control_signal_stop_timer = 24\n"
            "parameters = tvoc.scale=680034 tvoc.alpha=0.699999988 eco2.min=400 eco2.max=5000 "
            "eco2.tvoc_gain=800 eco2.rise_limit=0.300000012 eco2.fall_limit=-0.0500000007 "
            "odor.alpha=0.800000012 odor.stop_delay=24 odor.threshold=1.29999995 odor.tau=720 "
            "odor.warmup_samples=15\n"
            "checksum = crc32 f55b1f7d\n");
}

// A record without a sensor still writes both lines, with "none" as the value, so the count and
// order of lines stay the same. The newline before "product" in the search ties the match to the
// start of a line.
TEST(StateText, WithoutASensorSaysNone) {
  state_record r = sample_record();
  r.sensor.reset();
  const std::string text = format_state(r);
  EXPECT_NE(text.find("\nproduct = none\ncoefficients = none\n"), std::string::npos) << text;
  expect_same_bits(r, parsed(text));
}

// Goes through parse_state alone. Several of these values, such as an eCO2 count of 255, are
// refused as implausible by load_state_file, so here it is the text conversion that is tested and
// not the meaning of the values.
TEST(StateText, OddValuesReadBackToTheSameBits) {
  state_record r = sample_record();
  r.eval.samples = UINT64_MAX;
  // strtod may report ERANGE for a subnormal result although the value is right. A reader that
  // took each ERANGE for "out of range" would refuse this number and the subnormal floats below.
  r.eval.r_cda.r_cda_last = 4.9406564584124654e-324;  // the smallest double
  // Covers the edges of the float format: negative zero, the largest values of both signs, the
  // smallest subnormal, the smallest normal value, and the largest subnormal in both signs.
  r.eval.eco2 = {255,
                 {-0.0f, FLT_MAX, -FLT_MAX, 1.40129846e-45f},
                 FLT_MIN,
                 std::nextafter(FLT_MIN, 0.0f),
                 -1.17549421e-38f};
  // The float just above 1 prints as 1.00000012 with 9 digits; with 6 digits it would print as 1
  // and come back as a different number.
  r.eval.odor = {UINT32_MAX, std::nextafter(1.0f, 2.0f), 0, UINT32_MAX};
  r.sensor = sensor_identity{0xffff, {0, 0xff, 1, 0xfe, 0x80, 0x7f}};
  // The last millisecond that a year of four digits can express.
  r.saved_ms = 253402300799999;  // 9999-12-31T23:59:59.999Z
  expect_same_bits(r, parsed(format_state(r)));

  // A second pass for values that had no free field in the first: the largest double, a negative
  // zero in the smoothed value, and a save time of exactly the epoch.
  r.eval.r_cda.r_cda_last = DBL_MAX;
  r.eval.eco2.conc_tvoc_filt = -0.0f;
  r.saved_ms = 0;
  expect_same_bits(r, parsed(format_state(r)));
}

// The seed is fixed, so a failing pattern comes up again on the next run.
TEST(StateText, RandomFiniteBitPatternsReadBack) {
  std::mt19937 gen(20261222);
  for (int i = 0; i < 20000; ++i) {
    state_record r = sample_record();
    // Draws bit patterns rather than numbers, so subnormals and extreme exponents come up as well.
    // About one pattern in 256 has all exponent bits set, which means infinity or NaN; the format
    // refuses those, so they are drawn again.
    auto any_finite_float = [&] {
      for (;;) {
        // The generator's result type may be wider than 32 bits, while bit_cast needs both types
        // to have the same size; hence the cast.
        const float f = std::bit_cast<float>(static_cast<uint32_t>(gen()));
        if (std::isfinite(f)) return f;
      }
    };
    for (float& f : r.eval.eco2.prev_conc_tvoc_filt) f = any_finite_float();
    r.eval.eco2.conc_tvoc_filt = any_finite_float();
    r.eval.eco2.non_corr_con_tvoc = any_finite_float();
    r.eval.eco2.last_estimate = any_finite_float();
    r.eval.odor.conc_mean = any_finite_float();
    for (;;) {
      // Two 32-bit draws form one 64-bit pattern. As with the floats, infinities and NaNs are
      // thrown away and drawn anew.
      const uint64_t bits = (static_cast<uint64_t>(gen()) << 32) | gen();
      r.eval.r_cda.r_cda_last = std::bit_cast<double>(bits);
      if (std::isfinite(r.eval.r_cda.r_cda_last)) break;
    }
    const state_record back = parsed(format_state(r));
    expect_same_bits(r, back);
    // The EXPECTs in the helper don't end the test, so without this check one broken conversion
    // could print thousands of failures.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(StateText, ReadsNamesInAnyOrderWithBlanksAroundThem) {
  const state_record r = sample_record();
  // Version 1 has no checksum. In version 2 the moved lines would be refused as a change made
  // after the save.
  std::string text = as_version_1(format_state(r));
  // Swap two lines and loosen the spacing of another; CR LF line ends as an editor may save.
  const std::string a = "samples = 200\n";
  const std::string b = "odor.cs_state = 1\n";
  // The line goes in without blanks round the equals sign. That keeps the search for the spaced
  // form two lines below from finding this new copy; it finds the original further down, and the
  // two lines end up swapped.
  text.replace(text.find(a), a.size(), "odor.cs_state=1\r\n");
  text.replace(text.find(b), b.size(), "  samples\t=  200 \n");
  expect_same_bits(r, parsed(text));
}

// ---- bad files --------------------------------------------------------------------------

struct bad_case {
  const char* what;
  // A std::string because one case holds a zero byte in the middle, which would end a C string
  // early.
  std::string text;
  std::string error;  // after "FILE: "
};

// Shared by two tests: one loads each text from a file, the other hands it straight to
// parse_state. The expected line numbers count from a version 1 text of 21 lines, whose last line
// is the parameters.
std::vector<bad_case> bad_cases() {
  // Version 1, so that each edit is judged by the line it damages and not by a checksum that no
  // longer fits.
  const std::string good = as_version_1(format_state(sample_record()));
  const std::size_t odor_mean = good.find("odor.conc_mean");
  std::vector<bad_case> c = {
      {"empty", "", "line 1: truncated: the file is empty"},
      {"cut inside a value", good.substr(0, good.size() - 2),
       "line 21: truncated: the line has no end"},
      {"cut inside a name", good.substr(0, odor_mean + 6),
       "line 18: truncated: the line has no end"},
      {"cut after a line", good.substr(0, odor_mean),
       "line 18: odor.conc_mean missing (the file ends here)"},
      {"another format", replaced(good, "format = kesto-eval state", "format = kesto-eval status"),
       "line 1: not a kesto-eval state file (the first line is not \"format = kesto-eval state\")"},
      {"a CSV log", "time,sample,rmox\n1,2,3\n",
       "line 1: not a kesto-eval state file (the first line is not \"format = kesto-eval state\")"},
      {"format line later", "version = 1\n" + replaced(good, "version = 1\n", ""),
       "line 1: not a kesto-eval state file (the first line is not \"format = kesto-eval state\")"},
      {"newer version", replaced(good, "version = 1", "version = 3"),
       "line 2: version \"3\" is not supported (this program reads versions 1 to 2)"},
      {"no version", replaced(good, "version = 1\n", ""),
       "line 2: no version (the second line is not \"version = N\")"},
      {"unknown name", replaced(good, "samples = 200", "sample = 200"),
       "line 7: unknown name \"sample\""},
      {"name of another stage", replaced(good, "odor.sample_no", "eco2.sample_no"),
       "line 17: unknown name \"eco2.sample_no\""},
      {"duplicate", good + "eco2.conc_tvoc_filt = 0.5\n",
       "line 22: eco2.conc_tvoc_filt given twice (first on line 14)"},
      {"second format line", good + "format = kesto-eval state\n",
       "line 22: format given twice (first on line 1)"},
      {"missing in the middle", replaced(good, "eco2.last_estimate = 400\n", ""),
       "line 21: eco2.last_estimate missing (the file ends here)"},
      {"missing sensor", replaced(good, "product = 0x2310\n", ""),
       "line 21: product missing (the file ends here)"},
      {"no equals sign", replaced(good, "samples = 200", "samples 200"),
       "line 7: not of the form \"name = value\""},
      {"blank line", replaced(good, "samples", "\nsamples"),
       "line 7: not of the form \"name = value\""},
      {"float not a number",
       replaced(good, "eco2.conc_tvoc_filt = 0.5", "eco2.conc_tvoc_filt = 0.5.1"),
       "line 14: eco2.conc_tvoc_filt: \"0.5.1\" is not a number"},
      {"float empty", replaced(good, "odor.conc_mean = 1.23450002e-06", "odor.conc_mean ="),
       "line 18: odor.conc_mean: \"\" is not a number"},
      {"float with a unit",
       replaced(good, "eco2.last_estimate = 400", "eco2.last_estimate = 400ppm"),
       "line 16: eco2.last_estimate: \"400ppm\" is not a number"},
      {"float too large", replaced(good, "eco2.last_estimate = 400", "eco2.last_estimate = 3.5e38"),
       "line 16: eco2.last_estimate: \"3.5e38\" is out of range"},
      {"float infinite",
       replaced(good, "eco2.non_corr_con_tvoc = -0.5", "eco2.non_corr_con_tvoc = -inf"),
       "line 15: eco2.non_corr_con_tvoc: \"-inf\" is not a finite number"},
      {"float nan", replaced(good, "odor.conc_mean = 1.23450002e-06", "odor.conc_mean = nan"),
       "line 18: odor.conc_mean: \"nan\" is not a finite number"},
      {"double infinite",
       replaced(good, "r_cda.r_cda_last = 99999.419999999998", "r_cda.r_cda_last = inf"),
       "line 8: r_cda.r_cda_last: \"inf\" is not a finite number"},
      {"double nan",
       replaced(good, "r_cda.r_cda_last = 99999.419999999998", "r_cda.r_cda_last = NaN"),
       "line 8: r_cda.r_cda_last: \"NaN\" is not a finite number"},
      {"double too large",
       replaced(good, "r_cda.r_cda_last = 99999.419999999998", "r_cda.r_cda_last = 1e309"),
       "line 8: r_cda.r_cda_last: \"1e309\" is out of range"},
      {"counter too large for 8 bits",
       replaced(good, "eco2.sample_number = 5", "eco2.sample_number = 256"),
       "line 9: eco2.sample_number: \"256\" is not a whole number from 0 to 255"},
      {"negative counter", replaced(good, "odor.sample_no = 15", "odor.sample_no = -1"),
       "line 17: odor.sample_no: \"-1\" is not a whole number from 0 to 4294967295"},
      {"counter with a sign", replaced(good, "samples = 200", "samples = +200"),
       "line 7: samples: \"+200\" is not a whole number from 0 to 18446744073709551615"},
      {"counter beyond 64 bits", replaced(good, "samples = 200", "samples = 18446744073709551616"),
       "line 7: samples: \"18446744073709551616\" is not a whole number from 0 to "
       "18446744073709551615"},
      {"timer as a float",
       replaced(good, "odor.control_signal_stop_timer = 24",
                "odor.control_signal_stop_timer = 24.0"),
       "line 20: odor.control_signal_stop_timer: \"24.0\" is not a whole number from 0 to "
       "4294967295"},
      {"signal neither on nor off", replaced(good, "odor.cs_state = 1", "odor.cs_state = 2"),
       "line 19: odor.cs_state: \"2\" is not 0 or 1"},
      {"product too wide", replaced(good, "product = 0x2310", "product = 0x12310"),
       "line 4: product: \"0x12310\" is not 0xHHHH or none"},
      {"product in decimal", replaced(good, "product = 0x2310", "product = 8976"),
       "line 4: product: \"8976\" is not 0xHHHH or none"},
      {"five coefficients", replaced(good, " 0xbc\n", "\n"),
       "line 5: coefficients: \"0x12 0x34 0x56 0x78 0x9a\" is not six bytes 0xHH or none"},
      {"seven coefficients", replaced(good, " 0xbc\n", " 0xbc 0x00\n"),
       "line 5: coefficients: \"0x12 0x34 0x56 0x78 0x9a 0xbc 0x00\" is not six bytes 0xHH or "
       "none"},
      {"coefficient too wide", replaced(good, "0x9a", "0x19a"),
       "line 5: coefficients: \"0x12 0x34 0x56 0x78 0x19a 0xbc\" is not six bytes 0xHH or none"},
      {"half a sensor", replaced(good, "product = 0x2310", "product = none"),
       "line 5: product and coefficients are not both none or both given"},
      {"save time not UTC",
       replaced(good, "2026-01-01T00:10:00.250Z", "2026-01-01T00:10:00.250+01:00"),
       "line 6: saved: \"2026-01-01T00:10:00.250+01:00\" is not a UTC time "
       "(YYYY-MM-DDTHH:MM:SS.mmmZ)"},
      {"save time no date", replaced(good, "2026-01-01T00:10:00.250Z", "2026-02-30T00:10:00.250Z"),
       "line 6: saved: \"2026-02-30T00:10:00.250Z\" is not a UTC time (YYYY-MM-DDTHH:MM:SS.mmmZ)"},
      {"empty program", replaced(good, "program = kesto-eval-sim 0.1.0", "program = "),
       "line 3: program: empty"},
      {"control bytes escaped",
       replaced(good, "samples = 200", std::string("samples = 2\x1b]0;x\a\0\xc2\x9b", 20)),
       "line 7: samples: \"2\\x1b]0;x\\x07\\x00\\xc2\\x9b\" is not a whole number from 0 to "
       "18446744073709551615"},
      {"long value cut short",
       replaced(good, "samples = 200", "samples = " + std::string(100, '9')),
       "line 7: samples: \"" + std::string(40, '9') +
           "...\" is not a whole number from 0 to 18446744073709551615"},
  };
  // Larger than 64 KiB: a valid state followed by lines of padding. The line named is the
  // one that holds the first byte past the limit.
  std::string big = good;
  // Line count of the good text; the loop keeps it in step with the padding.
  int line = 21;
  // Each pass adds one line of 100 bytes: 2 for "# ", 97 dots and the newline. Before the last
  // pass the text was still within the limit, so the last line added is the one that holds the
  // first byte too many, and its number is what the error must name.
  while (big.size() <= kStateFileMaxBytes) {
    big += "# " + std::string(97, '.') + "\n";
    ++line;
  }
  c.push_back({"larger than 64 KiB", big, "line " + std::to_string(line) + ": larger than 64 KiB"});
  std::string exactly = good;
  exactly.resize(kStateFileMaxBytes + 1, '\n');
  c.push_back({"one byte over 64 KiB", exactly,
               "line " + std::to_string(21 + kStateFileMaxBytes - good.size() + 1) +
                   ": larger than 64 KiB"});
  return c;
}

TEST(StateFileBad, EachIsRefusedWithItsLineAndReasonAndLeftAsItWas) {
  for (const bad_case& c : bad_cases()) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const std::string path = dir / "state";
    write_file(path, c.text);
    // Taken before the load and compared afterwards. Equal content alone would not show a file
    // that was rewritten with the same bytes; the modification time, down to the nanosecond,
    // would.
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    const state_load got = load_state_file(path);
    EXPECT_EQ(got.status, state_load_status::failed);
    // load_state_file puts the path and ": " in front of the parser's own message.
    EXPECT_EQ(got.error, path + ": " + c.error);

    EXPECT_EQ(read_file(path), c.text);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // A refused load must not leave a copy, a lock or a temporary beside the file either.
    EXPECT_EQ(dir.names(), std::set<std::string>{"state"});
  }
}

// The same table without the disk: the messages come from parse_state itself and hold no path. The
// cases over 64 KiB are included, so the size limit has to hold for text that never was a file.
TEST(StateFileBad, ParseErrorIsTheSameWithoutAFile) {
  for (const bad_case& c : bad_cases()) {
    state_record r;
    std::string error;
    EXPECT_FALSE(parse_state(c.text, &r, &error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
}

// Damaged copies of a good file: each is either refused with a line that exists (or the
// one after the last, for a missing name) or read as a state that writes back the same.
TEST(StateFileBad, DamagedFilesAreRefusedOrReadWhole) {
  // Version 2 with its checksum, so edits that leave each line well formed are normally caught as
  // well. An edit may also put back the character that was there, so some copies are accepted
  // rightly.
  const std::string good = format_state(sample_record());
  std::mt19937 gen(1234);
  // Characters that the format itself uses, along with line ends, so that many edits give text
  // that is almost valid instead of plain noise.
  const std::string alphabet = "0123456789abcdefx.-+e =\n\r\t#[]_infa";
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = good;
    for (int edits = 1 + static_cast<int>(gen() % 3); edits > 0; --edits) {
      // The position may be one past the last character, which insert and resize accept. Erasing
      // and overwriting need an existing character, so those two check first. The + 1 also keeps
      // the modulus above zero when an earlier edit emptied the text.
      const std::size_t at = gen() % (text.size() + 1);
      switch (gen() % 4) {
        case 0:
          if (at < text.size()) text.erase(at, 1 + gen() % 8);
          break;
        case 1:
          text.insert(at, 1, alphabet[gen() % alphabet.size()]);
          break;
        case 2:
          if (at < text.size()) text[at] = alphabet[gen() % alphabet.size()];
          break;
        default:
          // Cuts the text at the position, as an interrupted copy would. If the position is the
          // end, nothing changes.
          text.resize(at);
          break;
      }
    }
    state_record r;
    std::string error;
    if (!parse_state(text, &r, &error)) {
      ++refused;
      // The + 1 counts a last line that has no newline.
      const std::size_t lines =
          static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
      const std::size_t colon = error.find(": ");
      // rfind with start position 0 can match only at the beginning, which makes it a test for a
      // prefix.
      ASSERT_EQ(error.rfind("line ", 0), 0u) << error;
      ASSERT_NE(colon, std::string::npos) << error;
      const std::size_t n = std::stoul(error.substr(5, colon - 5));
      ASSERT_GE(n, 1u) << error;
      ASSERT_LE(n, lines + 1) << error << "\n" << text;
      ASSERT_GT(error.size(), colon + 2) << error;
      continue;
    }
    // A text that was accepted must have been read whole. Writing it and reading it again has to
    // give the same bits, which a half-filled record or a value outside the format would not.
    state_record again;
    ASSERT_TRUE(parse_state(format_state(r), &again, &error)) << error;
    expect_same_bits(r, again);
    ASSERT_FALSE(::testing::Test::HasFailure()) << text;
  }
  // Guards the test itself: if nothing were refused, the checks on the messages above would never
  // have run.
  EXPECT_GT(refused, 0);
}

TEST(StateFileBad, JustUnderTheLimitIsRead) {
  // Version 1 has no checksum, so blanks can be added after formatting.
  std::string text = as_version_1(format_state(sample_record()));
  // Blank-padded values still read; the padding brings the file to exactly 64 KiB.
  text = replaced(text, "samples = 200",
                  "samples = 200" + std::string(kStateFileMaxBytes - text.size(), ' '));
  // Makes sure the text really sits on the limit. The limit is inclusive: 65536 bytes are read,
  // one more is refused in the table above.
  ASSERT_EQ(text.size(), kStateFileMaxBytes);
  scratch_dir dir;
  write_file(dir / "state", text);
  const state_load got = load_state_file(dir / "state");
  ASSERT_EQ(got.status, state_load_status::loaded) << got.error;
  expect_same_bits(sample_record(), got.record);
}

// An absent file is a status of its own and not a failure, and it carries no message. Looking for
// the file must not create it.
TEST(StateFileRead, AbsentFileMeansStartFresh) {
  scratch_dir dir;
  const state_load got = load_state_file(dir / "none");
  EXPECT_EQ(got.status, state_load_status::absent);
  EXPECT_EQ(got.error, "");
  EXPECT_TRUE(dir.names().empty());
}

TEST(StateFileRead, UnreadableGivesTheSystemsReason) {
  scratch_dir dir;
  // Sets up three things that can't be read as a state file: a directory, a FIFO, and a regular
  // file used as if it were a directory.
  ASSERT_EQ(mkdir((dir / "adir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  write_file(dir / "file", "x\n");
  // The last case must not pass for an absent file: with a regular file in the middle of the path
  // the system says "Not a directory", which is a failure, whereas a missing name would mean a
  // fresh start.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir / "adir", dir / "adir" + ": cannot read: Is a directory"},
      // A FIFO with no writer would block an ordinary open for ever.
      {dir / "fifo", dir / "fifo" + ": cannot read: not a regular file"},
      {dir / "file/state", dir / "file/state" + ": cannot read: Not a directory"},
  };
  for (const auto& c : cases) {
    const state_load got = load_state_file(c.path);
    EXPECT_EQ(got.status, state_load_status::failed) << c.path;
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(StateFileRead, PermissionDeniedGivesTheSystemsReason) {
  scratch_dir dir;
  // mkdtemp makes the directory with mode 0700. It is opened up so that the unprivileged user can
  // get to the file and the refusal comes from the file's own mode of 0.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir / "state";
  write_file(path, format_state(sample_record()));
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // Status and message are joined into one string because only characters come back from the child
  // process.
  EXPECT_EQ(unprivileged([&] {
              const state_load got = load_state_file(path);
              return std::to_string(static_cast<int>(got.status)) + " " + got.error;
            }),
            std::to_string(static_cast<int>(state_load_status::failed)) + " " + path +
                ": cannot read: Permission denied");
}

// ---- saving -----------------------------------------------------------------------------

TEST(StateFileSave, WritesTheTextAndReadsBack) {
  scratch_dir dir;
  const std::string path = dir / "state";
  state_record r = sample_record();
  std::string error;
  ASSERT_TRUE(save_state_file(path, r, &error)) << error;
  EXPECT_EQ(read_file(path), format_state(r));
  EXPECT_EQ(dir.names(), std::set<std::string>{"state"});

  // The second save meets an existing file and has to replace it. The odor mean becomes the
  // smallest subnormal float, which is still above 0 and so passes the plausibility check on
  // loading.
  r.eval.samples = 201;
  r.eval.odor.conc_mean = 1.40129846e-45f;
  ASSERT_TRUE(save_state_file(path, r, &error)) << error;
  const state_load got = load_state_file(path);
  ASSERT_EQ(got.status, state_load_status::loaded) << got.error;
  expect_same_bits(r, got.record);
  EXPECT_EQ(dir.names(), std::set<std::string>{"state"});
}

TEST(StateFileSave, KeepsTheUsersPermissionMask) {
  scratch_dir dir;
  // The mask belongs to the whole process, so it is put back right after the save, before an
  // ASSERT can leave the test.
  const mode_t old = umask(027);
  std::string error;
  const bool saved = save_state_file(dir / "state", sample_record(), &error);
  umask(old);
  ASSERT_TRUE(saved) << error;
  struct stat st {};
  ASSERT_EQ(stat((dir / "state").c_str(), &st), 0);
  // A new file asks for 0666, and the mask 027 takes away group write and everything for others:
  // 0640. A file left with the 0600 that mkstemp gives would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Checks by chance and repetition that a save swaps the file in one step: whenever the saver is
// killed, the path must hold one complete state.
TEST(StateFileSave, AKilledSaverLeavesTheOldStateOrTheNewOne) {
  scratch_dir dir;
  const std::string path = dir / "state";
  state_record r = sample_record();
  std::string error;
  ASSERT_TRUE(save_state_file(path, r, &error)) << error;
  std::mt19937 gen(7);
  int advanced = 0;  // rounds in which the saver got at least one save through
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves as fast as it can, each state a little longer than the one before, so a
      // torn file would read as a truncated or a mixed state.
      state_record mine = r;
      // Has no end of its own; the child leaves by the parent's SIGKILL or by _exit(1) when a save
      // fails.
      for (uint64_t i = 1;; ++i) {
        mine.eval.samples = r.eval.samples + i;
        mine.program = "kesto-eval-sim " + std::string(i % 50, 'x');
        std::string e;
        // A failed save ends the child normally, so WIFSIGNALED in the parent is false and the
        // round fails with the status shown.
        if (!save_state_file(path, mine, &e)) _exit(1);
      }
    }
    // Waits 0 to 2999 microseconds, so the kill can land before the first save, inside one or
    // between two.
    usleep(static_cast<useconds_t>(gen() % 3000));
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is gone, so nothing writes to the directory while the parent reads it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: " << status;

    const state_load got = load_state_file(path);
    ASSERT_EQ(got.status, state_load_status::loaded) << got.error;
    // The sample count only rises within a round, so a smaller one would mean that an older state
    // had come back.
    EXPECT_GE(got.record.eval.samples, r.eval.samples);
    if (got.record.eval.samples > r.eval.samples) ++advanced;
    // The next round starts from what the disk holds, so the count climbs from round to round and
    // an old state can be told from a new one.
    r = got.record;
    r.program = "kesto-eval-sim";
  }
  // Without this the test would also pass if each kill came before the first save was done, which
  // would prove nothing.
  EXPECT_GT(advanced, 0);
  // A save killed between creating its new file and the rename leaves that file behind;
  // nothing else is ever left.
  for (const std::string& name : dir.names())
    EXPECT_TRUE(name == "state" || name.rfind("state.tmp-", 0) == 0) << name;
}

TEST(StateFileSave, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  scratch_dir dir;
  const std::string path = dir / "state";
  const std::string old_text = format_state(sample_record());
  write_file(path, old_text);

  // A file size limit makes the write of the new file fail the way a full disk does.
  signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG, "File too large"; by default
  // the signal would end the test program.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  // A state text is longer than 100 bytes, so the temporary file can be created but not completed.
  // Lowering just the soft limit lets an unprivileged process raise it again afterwards.
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  state_record r = sample_record();
  r.eval.samples = 999;
  std::string error;
  const bool saved = save_state_file(path, r, &error);
  // Put back before the results are looked at, since the limit applies to each file this process
  // writes, the test's own reports included.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);

  EXPECT_FALSE(saved);
  // The temporary's name ends in parts that vary, the process id among them, so the message is
  // compared up to ".tmp-" and the system's reason is looked for separately.
  EXPECT_EQ(error.rfind(path + ": cannot write " + path + ".tmp-", 0), 0u) << error;
  EXPECT_NE(error.find(": File too large"), std::string::npos) << error;
  EXPECT_EQ(read_file(path), old_text);
  EXPECT_EQ(dir.names(), std::set<std::string>{"state"});
}

TEST(StateFileSave, AFailedRenameLeavesNoTemporary) {
  scratch_dir dir;
  const std::string path = dir / "state";
  // A directory in the place of the state file lets the temporary be created and written in full,
  // so the save fails at its last step, the rename.
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  write_file(path + "/keep", "x");
  std::string error;
  EXPECT_FALSE(save_state_file(path, sample_record(), &error));
  EXPECT_EQ(error.rfind(path + ": cannot rename " + path + ".tmp-", 0), 0u) << error;
  EXPECT_NE(error.find(" to " + path + ": Is a directory"), std::string::npos) << error;
  EXPECT_EQ(dir.names(), std::set<std::string>{"state"});
  // The directory and what is in it stay as they were; the save must not clear the way for its own
  // file.
  EXPECT_EQ(read_file(path + "/keep"), "x");
}

TEST(StateFileSave, NoDirectoryNoFile) {
  scratch_dir dir;
  // The temporary is created beside the state file, so a missing directory already shows when it
  // is created. The save does not make the directory.
  const std::string path = dir / "missing/state";
  std::string error;
  EXPECT_FALSE(save_state_file(path, sample_record(), &error));
  EXPECT_EQ(error.rfind(path + ": cannot create " + path + ".tmp-", 0), 0u) << error;
  EXPECT_NE(error.find(": No such file or directory"), std::string::npos) << error;
  EXPECT_TRUE(dir.names().empty());
}

TEST(StateFileSave, ReplacesAFileOfTheTemporarysNameNever) {
  // A leftover of another process with the name this one would pick first is not touched.
  scratch_dir dir;
  const std::string path = dir / "state";
  // The pattern is the state's path, ".tmp-", the process id, "-" and a number. With this name
  // taken, the save has to move on to another one instead of opening the file that is there.
  const std::string other = path + ".tmp-" + std::to_string(getpid()) + "-0";
  write_file(other, "someone else's");
  std::string error;
  ASSERT_TRUE(save_state_file(path, sample_record(), &error)) << error;
  EXPECT_EQ(read_file(other), "someone else's");
  EXPECT_EQ(read_file(path), format_state(sample_record()));
  EXPECT_EQ(dir.names(),
            (std::set<std::string>{"state", "state.tmp-" + std::to_string(getpid()) + "-0"}));
}

TEST(StateFileSave, PathWithoutADirectoryIsTheWorkingDirectory) {
  scratch_dir dir;
  char cwd[4096];
  // The working directory belongs to the whole process. It is remembered here so that later tests
  // don't run inside a directory that is about to be deleted.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string error;
  // Results are kept in variables and checked after the way back, so that a failed expectation
  // can't leave the process in the scratch directory.
  const bool writable = check_state_path_writable("state", &error);
  const bool saved = save_state_file("state", sample_record(), &error);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(writable);
  EXPECT_TRUE(saved) << error;
  EXPECT_EQ(dir.names(), std::set<std::string>{"state"});
}

// ---- the start-time check ----------------------------------------------------------------

TEST(StatePathCheck, AWritableDirectoryPassesAndKeepsNothing) {
  scratch_dir dir;
  std::string error;
  EXPECT_TRUE(check_state_path_writable(dir / "state", &error)) << error;
  // Whatever the check creates to find out whether it can, it has to take away again; the state
  // file itself must not appear either.
  EXPECT_TRUE(dir.names().empty());

  write_file(dir / "state", "old");
  // With a state already there, the check has to answer without touching its content.
  EXPECT_TRUE(check_state_path_writable(dir / "state", &error)) << error;
  EXPECT_EQ(read_file(dir / "state"), "old");
  EXPECT_EQ(dir.names(), std::set<std::string>{"state"});
}

TEST(StatePathCheck, UnwritablePathsAreFoundWithTheReason) {
  scratch_dir dir;
  write_file(dir / "file", "x");
  ASSERT_EQ(mkdir((dir / "adir").c_str(), 0755), 0);
  // When the directory is at fault, the message names the path and then the directory; when the
  // path itself is a directory, it names just the path.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir / "missing/state", dir / "missing/state" + ": cannot create a file in " +
                                  dir / "missing" + ": No such file or directory"},
      {dir / "file/state",
       dir / "file/state" + ": cannot create a file in " + dir / "file" + ": Not a directory"},
      {dir / "adir", dir / "adir" + ": Is a directory"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(check_state_path_writable(c.path, &error)) << c.path;
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(dir.names(), (std::set<std::string>{"adir", "file"}));
}

TEST(StatePathCheck, ADirectoryWithoutWritePermissionIsFound) {
  scratch_dir dir;
  // Opens the scratch directory, which mkdtemp made with mode 0700, so that another user can pass
  // through it to "ro".
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "ro").c_str(), 0755), 0);
  const std::string path = dir / "ro/state";
  EXPECT_EQ(unprivileged([&] {
              std::string error;
              return std::to_string(check_state_path_writable(path, &error)) + " " + error;
            }),
            "0 " + path + ": cannot create a file in " + dir / "ro" + ": Permission denied");
  EXPECT_TRUE(scratch_dir_names(dir / "ro").empty());
}

// ---- whose state, how old -----------------------------------------------------------------

TEST(StateSensor, OnlyTheSameProductAndCoefficientsMatch) {
  const state_record r = sample_record();
  const sensor_identity same = *r.sensor;
  EXPECT_EQ(check_state_sensor("S", r, same), "");

  const std::string refusal =
      "S: saved for another sensor (product 0x2310, coefficients 0x12 0x34 0x56 0x78 0x9a 0xbc); "
      "use --reset-state to start fresh";
  // One product number off by one, with the same coefficients, must already be refused.
  sensor_identity other_product = same;
  other_product.product_id = 0x2311;
  EXPECT_EQ(check_state_sensor("S", r, other_product), refusal);
  for (std::size_t i = 0; i < same.coeff.size(); ++i) {
    sensor_identity other = same;
    // Flips the lowest bit of one coefficient at a time, which shows that each of the six bytes
    // takes part in the comparison.
    other.coeff[i] ^= 0x01;
    EXPECT_EQ(check_state_sensor("S", r, other), refusal) << i;
  }

  state_record odd = r;
  // Small values show the fixed width in the message: four hex digits for the product and two for
  // each coefficient, so 7 is written 0x0007 and 0 is written 0x00. The path given appears in
  // front unchanged.
  odd.sensor = sensor_identity{0x0007, {0, 1, 2, 3, 4, 0xff}};
  EXPECT_EQ(check_state_sensor("/x/S", odd, same),
            "/x/S: saved for another sensor (product 0x0007, coefficients 0x00 0x01 0x02 0x03 0x04 "
            "0xff); "
            "use --reset-state to start fresh");
}

TEST(StateSensor, AStateSavedWithoutASensorIsContinuedByAny) {
  state_record r = sample_record();
  // Without a recorded sensor there is nothing to compare with, so the state is accepted for
  // whatever sensor is connected.
  r.sensor.reset();
  EXPECT_EQ(
      check_state_sensor("S", r, sensor_identity{0x2310, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}}),
      "");
  EXPECT_EQ(check_state_sensor("S", r, sensor_identity{0x0001, {}}), "");
}

TEST(StateAge, OldStatesStartFreshFutureOnesAreRestored) {
  constexpr int64_t kSaved = 1767226200250;  // 2026-01-01T00:10:00.250Z
  constexpr int64_t kDay = 86400000;
  const struct {
    // The clock's time at the start, in milliseconds since the epoch, as the save time is.
    int64_t now;
    // The limit is inclusive: an age of exactly 7 days is restored and one millisecond more starts
    // fresh. With 0, a state one millisecond old is already too old.
    int64_t max_age;
    // A save time ahead of the clock is always restored in these cases, even with a maximum age of
    // 0; being ahead affects the warning alone.
    bool restore;
    // Empty when there is nothing to say. Ages are cut to whole seconds: 5999 ms over 8 days and 2
    // hours reads 8d2h5s, and an age of 1 ms reads 0s. A save up to 60000 ms ahead of the clock
    // gives no warning; at 60001 ms it does.
    std::string warning;
  } cases[] = {
      {kSaved, 7 * kDay, true, ""},
      {kSaved + 7 * kDay, 7 * kDay, true, ""},
      {kSaved + 7 * kDay + 1, 7 * kDay, false,
       "S: saved 2026-01-01T00:10:00.250Z, 7d ago, longer than --state-max-age 7d; starting fresh"},
      {kSaved + 8 * kDay + 2 * 3600000 + 5999, 7 * kDay, false,
       "S: saved 2026-01-01T00:10:00.250Z, 8d2h5s ago, longer than --state-max-age 7d; starting "
       "fresh"},
      {kSaved + 61000, 60000, false,
       "S: saved 2026-01-01T00:10:00.250Z, 1m1s ago, longer than --state-max-age 1m; starting "
       "fresh"},
      {kSaved + 1, 0, false,
       "S: saved 2026-01-01T00:10:00.250Z, 0s ago, longer than --state-max-age 0s; starting fresh"},
      // A save a little ahead of the clock is no clock step: up to a minute, no warning.
      {kSaved - 35, 7 * kDay, true, ""},
      {kSaved - 60000, 7 * kDay, true, ""},
      {kSaved - 60001, 7 * kDay, true,
       "S: saved 2026-01-01T00:10:00.250Z, later than the clock's time 2026-01-01T00:09:00.249Z "
       "(was the clock set back?); restoring it"},
      {kSaved - 400 * kDay, 0, true,
       "S: saved 2026-01-01T00:10:00.250Z, later than the clock's time 2024-11-27T00:10:00.250Z "
       "(was the clock set back?); restoring it"},
  };
  for (const auto& c : cases) {
    const state_age_verdict v = check_state_age("S", kSaved, c.now, c.max_age);
    // The distance from the save time is printed on failure, as it tells the cases apart.
    EXPECT_EQ(v.restore, c.restore) << c.now - kSaved;
    EXPECT_EQ(v.warning, c.warning) << c.now - kSaved;
  }
}

TEST(StateAge, DurationsAreWrittenLargestUnitFirst) {
  // Parts that are zero are left out, so 5400000 ms is 1h30m and 604800000 ms is 7d, as days are
  // the largest unit. Milliseconds appear as a fraction of the seconds without trailing zeros:
  // 3600020 ms is 1h0.02s. Zero itself is written 0s.
  const struct {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "0.001s"},
      {2500, "2.5s"},
      {59999, "59.999s"},
      {60000, "1m"},
      {5400000, "1h30m"},
      {86400000, "1d"},
      {604800000, "7d"},
      {90061001, "1d1h1m1.001s"},
      {3600000 + 20, "1h0.02s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_state_duration(c.ms), c.text) << c.ms;
}

}  // namespace

namespace {

// ---- the checksum --------------------------------------------------------------------------

TEST(StateChecksum, AnEditAfterTheSaveIsRefusedWithTheChecksumsLine) {
  const std::string good = format_state(sample_record());
  // Skips the 11 characters of "checksum = " and takes 14: "crc32 " and 8 hex digits. Taking the
  // value from the text keeps the cases right when the sample record changes, except for the one
  // with upper-case digits, which spells it out.
  const std::string sum = good.substr(good.rfind("checksum = ") + 11, 14);
  // The first two edits leave well-formed lines with valid values, so the checksum is what gives
  // them away. Reordering lines, which version 1 allows, counts as a change too. Upper-case digits
  // stand for the same number but are refused for their form, and a version 2 text relabelled as
  // version 1 fails because that version does not know the name "checksum".
  const bad_case cases[] = {
      {"one digit changed", replaced(good, "samples = 200", "samples = 900"),
       "line 22: checksum: \"" + sum +
           "\" does not match the content: the file was changed after it was saved"},
      {"a line swapped for another",
       replaced(replaced(good, "odor.cs_state = 1\n", ""), "samples = 200\n",
                "samples = 200\nodor.cs_state = 1\n"),
       "line 22: checksum: \"" + sum +
           "\" does not match the content: the file was changed after it was saved"},
      {"no checksum", replaced(good, "checksum = " + sum + "\n", ""),
       "line 22: checksum missing (the file ends here)"},
      {"a line after it", good + "samples = 200\n",
       "line 23: after the checksum, which is the last line"},
      {"not a CRC-32", replaced(good, sum, "crc32 1234"),
       "line 22: checksum: \"crc32 1234\" is not \"crc32 \" and 8 hex digits"},
      {"upper-case digits", replaced(good, sum, "crc32 F55B1F7D"),
       "line 22: checksum: \"crc32 F55B1F7D\" is not \"crc32 \" and 8 hex digits"},
      {"version 1 has none", replaced(good, "version = 2", "version = 1"),
       "line 22: unknown name \"checksum\""},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    write_file(dir / "state", c.text);
    const state_load got = load_state_file(dir / "state");
    EXPECT_EQ(got.status, state_load_status::failed);
    EXPECT_EQ(got.error, dir / "state" + ": " + c.error);
    EXPECT_EQ(read_file(dir / "state"), c.text);
  }
}

TEST(StateChecksum, AVersion1FileWithoutOneIsRead) {
  scratch_dir dir;
  // The missing checksum is accepted because of the version the text states; the same gap in a
  // version 2 file is refused in the test above.
  write_file(dir / "state", as_version_1(format_state(sample_record())));
  const state_load got = load_state_file(dir / "state");
  ASSERT_EQ(got.status, state_load_status::loaded) << got.error;
  expect_same_bits(sample_record(), got.record);
}

// ---- plausibility --------------------------------------------------------------------------

TEST(StatePlausibility, AValueTheChainCannotReachIsRefusedNamingIt) {
  // Each case starts from the valid sample record and breaks one rule, so the message shows which
  // rule was at work. With 4 samples both counters are too large, the eCO2 count of 5 and the odor
  // count of 15; the one on the earlier line, 9, is reported.
  const struct {
    const char* what;
    // Changes the state in place before it is written to text.
    std::function<void(evaluation_state&)> edit;
    std::string error;  // after "FILE: "
  } cases[] = {
      {"baseline of 1e39", [](evaluation_state& s) { s.r_cda.r_cda_last = 1e39; },
       "line 8: r_cda.r_cda_last: 9.9999999999999994e+38 is implausible: the baseline is from 0 "
       "to 2000000 ohms"},
      {"negative baseline", [](evaluation_state& s) { s.r_cda.r_cda_last = -1; },
       "line 8: r_cda.r_cda_last: -1 is implausible: the baseline is from 0 to 2000000 ohms"},
      {"odor mean of 0", [](evaluation_state& s) { s.odor.conc_mean = 0; },
       "line 18: odor.conc_mean: 0 is implausible: a mean of concentrations is above 0"},
      {"odor mean of -5", [](evaluation_state& s) { s.odor.conc_mean = -5; },
       "line 18: odor.conc_mean: -5 is implausible: a mean of concentrations is above 0"},
      {"stop timer of 2^32-1",
       [](evaluation_state& s) { s.odor.control_signal_stop_timer = 4294967295u; },
       "line 20: odor.control_signal_stop_timer: 4294967295 is implausible: the signal is held "
       "for 24 samples at most"},
      {"timer running with the signal off",
       [](evaluation_state& s) {
         // Both fields are set because a timer of 3 is fine as long as the signal is on; it is the
         // pair that can't occur.
         s.odor.cs_state = 0;
         s.odor.control_signal_stop_timer = 3;
       },
       "line 20: odor.control_signal_stop_timer: 3 is implausible: not 0 while odor.cs_state is 0"},
      {"odor warm-up past its end", [](evaluation_state& s) { s.odor.sample_no = 16; },
       "line 17: odor.sample_no: 16 is implausible: the mean takes 15 samples to start"},
      {"eCO2 estimate of -1e6", [](evaluation_state& s) { s.eco2.last_estimate = -1e6f; },
       "line 16: eco2.last_estimate: -1000000 is implausible: the estimate is from 400 to 5000"},
      {"eCO2 offset that puts the estimate out",
       [](evaluation_state& s) { s.eco2.non_corr_con_tvoc = -100.0f; },
       "line 15: eco2.non_corr_con_tvoc: -100 is implausible: it puts the estimate outside 400 "
       "to 5000"},
      {"eCO2 call count past 5", [](evaluation_state& s) { s.eco2.sample_number = 6; },
       "line 9: eco2.sample_number: 6 is implausible: it counts to 5"},
      {"smoothed TVOC apart from the newest kept",
       [](evaluation_state& s) { s.eco2.conc_tvoc_filt = 0.75f; },
       "line 14: eco2.conc_tvoc_filt: 0.75 is implausible: not eco2.prev_conc_tvoc_filt[0] (0.5)"},
      {"negative smoothed TVOC", [](evaluation_state& s) { s.eco2.prev_conc_tvoc_filt[2] = -1; },
       "line 12: eco2.prev_conc_tvoc_filt[2]: -1 is implausible: a smoothed TVOC is not negative"},
      {"sample count near 2^64", [](evaluation_state& s) { s.samples = 18446744073709551615u; },
       "line 7: samples: 18446744073709551615 is implausible: more than 2^53 samples"},
      {"more warm-up samples than samples", [](evaluation_state& s) { s.samples = 10; },
       "line 17: odor.sample_no: 15 is implausible: more than samples (10)"},
      {"more eCO2 calls than samples", [](evaluation_state& s) { s.samples = 4; },
       "line 9: eco2.sample_number: 5 is implausible: more than samples (4)"},
      {"learned before the first sample",
       [](evaluation_state& s) {
         // Goes back to the fresh state with no samples, then gives it a baseline of 150000. That
         // is well within 0 to 2000000, but nothing can have been learned before the first sample.
         s = evaluation_state{};
         s.r_cda.r_cda_last = 150000;
       },
       "line 8: r_cda.r_cda_last: 150000 is implausible: not 0 before the first sample"},
      {"an eCO2 value kept before its call",
       [](evaluation_state& s) {
         // After two calls the kept values at 2 and 3 must still be 0. The sample record has 0.1
         // at index 2, so that one is reported; index 3 is 0.
         s.eco2.sample_number = 2;
         s.eco2.prev_conc_tvoc_filt[3] = 0;
       },
       "line 12: eco2.prev_conc_tvoc_filt[2]: 0.100000001 is implausible: not 0 with "
       "eco2.sample_number 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state_record r = sample_record();
    c.edit(r.eval);
    scratch_dir dir;
    // Formatted after the edit, so the checksum fits the odd value. The file is intact as text,
    // and the plausibility check is what refuses it.
    const std::string text = format_state(r);
    write_file(dir / "state", text);
    const state_load got = load_state_file(dir / "state");
    EXPECT_EQ(got.status, state_load_status::failed);
    EXPECT_EQ(got.error, dir / "state" + ": " + c.error);
    EXPECT_EQ(read_file(dir / "state"), text);
  }
}

// Every state the chain passes through is taken back, from the fresh one on, for series
// with resistances far outside the sensor's range too.
TEST(StatePlausibility, EveryStateTheChainReachesPasses) {
  // The checks must not be stricter than the chain itself, or a state saved in normal use could
  // not be restored. That is why real runs are used here and not hand-made states.
  std::vector<std::vector<float>> series = {state_series()};
  // Starts with a 0, a sample the stages skip, so the sample count gets ahead of the stage
  // counters. The rest runs from 0.001 to 1e9.
  series.push_back({0.0f, 150000.0f, 0.0f, 1e-3f, 2.5e6f, 1e9f, 10.0f, 150000.0f});
  std::vector<float> swings;
  // Every seventh value, the first included, drops to 20000; the others fall slowly from 179700 at
  // i = 1 to 120300 at i = 199.
  for (int i = 0; i < 200; ++i)
    swings.push_back(i % 7 == 0 ? 20000.0f : 180000.0f - 300.0f * static_cast<float>(i));
  series.push_back(swings);
  for (const auto& rs : series) {
    // The chain keeps its state between calls, so without this each series would carry on from the
    // one before, or from an earlier test.
    restore_evaluation_state(evaluation_state{});
    uint64_t n = 0;
    // The fresh state with a count of 0 must pass as well, before a sample has been evaluated.
    ASSERT_EQ(find_implausible(capture_evaluation_state(n), kEco2Params, kOdorParams),
              std::nullopt);
    for (const float r : rs) {
      evaluate_step(r);
      // The count goes up for skipped samples too, so that it matches the number of evaluate_step
      // calls made so far.
      const auto bad = find_implausible(capture_evaluation_state(++n), kEco2Params, kOdorParams);
      // The message parts are evaluated only when the assertion fails, so bad is read only when it
      // holds a value.
      ASSERT_FALSE(bad.has_value())
          << "after sample " << n << " (" << r << "): " << bad->name << ": " << bad->reason;
    }
  }
}

// ---- the lock ------------------------------------------------------------------------------

TEST(StateLock, ASecondTakerIsRefusedNamingTheHolder) {
  scratch_dir dir;
  const std::string path = dir / "state";
  std::string error;
  // Null means refused, with the reason in error; otherwise the lock lasts as long as the returned
  // object.
  auto held = state_file_lock::take(path, &error);
  ASSERT_NE(held, nullptr) << error;
  EXPECT_EQ(read_file(path + ".lock"), std::to_string(getpid()) + "\n");

  // Through a link to it as well: the lock is the file's, not the name's.
  ASSERT_EQ(symlink("state", (dir / "link").c_str()), 0);
  // Both takers are this same process, and they must be refused too. A POSIX record lock taken
  // with fcntl would not do that, as it never conflicts within one process. The lock file named in
  // the message is the target's in both cases, not one beside the link.
  for (const std::string& name : {path, dir / "link"}) {
    EXPECT_EQ(state_file_lock::take(name, &error), nullptr);
    EXPECT_EQ(error, name + ": in use by process " + std::to_string(getpid()) + " (its lock " +
                         path + ".lock)");
  }
  // Giving up the lock also removes its file. The state file was never created, so just the link
  // is left.
  held.reset();
  EXPECT_EQ(dir.names(), std::set<std::string>{"link"});
  // The returned object dies at the end of the statement, so this lock is released again at once.
  EXPECT_NE(state_file_lock::take(path, &error), nullptr) << error;
}

TEST(StateLock, ALockOfAProcessThatDiedIsTakenOver) {
  scratch_dir dir;
  const std::string path = dir / "state";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string e;
    // Named, so that it is still held when the child leaves; _exit runs no destructors.
    auto mine = state_file_lock::take(path, &e);
    _exit(mine == nullptr ? 1 : 0);  // dies holding it: no release, the file stays
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Exit status 0 means that the child did get the lock; otherwise the take-over below would show
  // nothing.
  ASSERT_EQ(status, 0);
  ASSERT_EQ(dir.names(), std::set<std::string>{"state.lock"});
  std::string error;
  auto held = state_file_lock::take(path, &error);
  ASSERT_NE(held, nullptr) << error;
  // The lock file was already there with the dead child's id in it; the new holder must have
  // replaced that with its own.
  EXPECT_EQ(read_file(path + ".lock"), std::to_string(getpid()) + "\n");
}

// ---- what saves keep -----------------------------------------------------------------------

TEST(StateFileSave, KeepsTheFilesModeAndOwner) {
  scratch_dir dir;
  const std::string path = dir / "state";
  write_file(path, "old\n");
  // Narrower than a common mask such as 022 would give a new file (0644), so a save that forgot to
  // carry the old mode over would show.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const bool root = geteuid() == 0;
  if (root) {
    // Giving a file away needs root, so the owner is checked in that case alone. A file that a
    // root process creates for the save would otherwise belong to root.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  std::string error;
  ASSERT_TRUE(save_state_file(path, sample_record(), &error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 07777 takes in the set-id and sticky bits, so a save that added one of them would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(read_file(path), format_state(sample_record()));
}

TEST(StateFileSave, ALinkStaysAndItsTargetIsReplacedInItsOwnDirectory) {
  scratch_dir dir;
  // Links and target lie in different directories, so a temporary made beside the link instead of
  // the target, or a relative link read from the wrong place, would show.
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "links").c_str(), 0755), 0);
  write_file(dir / "real/state", "old\n");
  ASSERT_EQ(chmod((dir / "real/state").c_str(), 0640), 0);
  // A relative link to a relative link: each is read from its own directory.
  ASSERT_EQ(symlink("../real/state", (dir / "links/one").c_str()), 0);
  ASSERT_EQ(symlink("one", (dir / "links/two").c_str()), 0);
  // A dangling link: the first save creates the file it names.
  ASSERT_EQ(symlink("../real/new", (dir / "links/dangling").c_str()), 0);
  std::string error;
  // Follows two links: "two" leads to "one" in links, and that leads to ../real/state.
  ASSERT_TRUE(save_state_file(dir / "links/two", sample_record(), &error)) << error;
  ASSERT_TRUE(save_state_file(dir / "links/dangling", sample_record(), &error)) << error;

  const std::string text = format_state(sample_record());
  EXPECT_EQ(read_file(dir / "real/state"), text);
  EXPECT_EQ(read_file(dir / "real/new"), text);
  char target[64] = {};
  // readlink writes no terminating zero. The buffer starts as zeros and its last byte is held
  // back, so target is a proper C string.
  ASSERT_GT(readlink((dir / "links/two").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "one");
  struct stat st {};
  ASSERT_EQ(stat((dir / "real/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // No temporary may be left in either directory, and the link's own directory must not have
  // gained a regular file.
  EXPECT_EQ(scratch_dir_names(dir / "real"), (std::set<std::string>{"new", "state"}));
  EXPECT_EQ(scratch_dir_names(dir / "links"), (std::set<std::string>{"dangling", "one", "two"}));

  // A link to itself can't be followed to an end, so the save has to give up with the system's
  // reason instead of going round for ever.
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  EXPECT_FALSE(save_state_file(dir / "loop", sample_record(), &error));
  EXPECT_EQ(error, dir / "loop" + ": Too many levels of symbolic links");
}

TEST(StateFileSave, NamesBesideALongStateNameStayWithinTheLimit) {
  // File names on common Linux file systems end at 255 bytes. With 200 there is room for ".lock"
  // (205), but at 254 it would come to 259, so the names beside a long state name can't be made by
  // simply appending.
  for (const std::size_t length : {200u, 229u, 230u, 254u, 255u}) {
    SCOPED_TRACE(length);
    scratch_dir dir;
    const std::string path = dir / std::string(length, 's');
    std::string error;
    ASSERT_TRUE(check_state_path_writable(path, &error)) << error;
    auto lock = state_file_lock::take(path, &error);
    ASSERT_NE(lock, nullptr) << error;
    // Looked at while the lock is held, so that its file is among the names measured.
    for (const std::string& name : dir.names()) EXPECT_LE(name.size(), 255u) << name;
    ASSERT_TRUE(save_state_file(path, sample_record(), &error)) << error;
    // The first save creates the file and the second replaces it, since the two may go different
    // ways.
    ASSERT_TRUE(save_state_file(path, sample_record(), &error)) << error;
    EXPECT_EQ(read_file(path), format_state(sample_record()));
    // Released before the directory is listed, because the lock file would otherwise be counted.
    lock.reset();
    EXPECT_EQ(dir.names(), std::set<std::string>{std::string(length, 's')});
  }
}

TEST(StateFileSave, TemporariesOfDeadProcessesAreRemovedOthersKept) {
  scratch_dir dir;
  const std::string path = dir / "state";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child exits at once; it is needed just for a process id that is known to have ended.
  if (child == 0) _exit(0);
  // Collecting the child matters: until then it remains as a zombie, and its id still counts as
  // that of an existing process.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = "state.tmp-" + std::to_string(child) + "-3";
  const std::string alive = "state.tmp-1-0";  // init runs as long as the machine does
  // This process is running, so its own temporary may belong to a save in progress and must stay.
  const std::string mine = "state.tmp-" + std::to_string(getpid()) + "-7";
  // Names that look similar but don't fit the pattern: the state file itself, an id that is not a
  // number, the dead child's id under another state's name, and an id without the number after it.
  // They are kept even though the child is dead.
  const std::string others[] = {"state", "state.tmp-x-1",
                                "other.tmp-" + std::to_string(child) + "-0",
                                "state.tmp-" + std::to_string(child)};
  for (const std::string& n : {dead, alive, mine}) write_file(dir / n, "half a save");
  for (const std::string& n : others) write_file(dir / n, "not ours");
  remove_stale_state_temps(path);
  // What should remain is the full set without the dead child's file, the one name that both fits
  // the pattern and has no living process.
  std::set<std::string> want(std::begin(others), std::end(others));
  want.insert(alive);
  want.insert(mine);
  EXPECT_EQ(dir.names(), want);
}

}  // namespace

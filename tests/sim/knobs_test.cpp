// The simulator's knobs and its resistance file: what each well-formed value configures,
// and the exact line a malformed one ends the program with.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "knob_vars.h"
#include "sim_knobs.h"
#include "sim_world.h"

namespace {

// Checks the knob parser and the resistance reader with tables of cases. Knob values go from a map
// through lookup() into parse_sim_knobs(); a good case is compared with default knobs plus the
// changes it names, a bad one with the full line made by sim_knob_error_line(). Resistance texts
// go through both the in-memory parser and the file reader, which must agree. same() compares
// field by field, and looks inside the clock step only when both sides have one. A field added to
// sim_knobs must be added to same() too, or a difference in it goes unnoticed.
bool same(const sim_knobs& a, const sim_knobs& b) {
  return a.virtual_time == b.virtual_time && a.keys == b.keys &&
         a.time_limit_us == b.time_limit_us && a.devices == b.devices &&
         a.product_id == b.product_id && std::memcmp(a.coeff, b.coeff, 6) == 0 &&
         a.busy_reads == b.busy_reads && a.stall == b.stall && a.rmox_file == b.rmox_file &&
         a.fault_at == b.fault_at && a.fail_call == b.fail_call && a.fail_status == b.fail_status &&
         a.trace_file == b.trace_file && a.clock_step.has_value() == b.clock_step.has_value() &&
         (!a.clock_step || (a.clock_step->step_ms == b.clock_step->step_ms &&
                            a.clock_step->at_us == b.clock_step->at_us)) &&
         a.hold_us == b.hold_us;
}

// expect changes only what env should change. Since every other field is compared as well, a knob
// that disturbs an unrelated setting fails its case.
struct good_case {
  vars env;
  std::function<void(sim_knobs&)> expect;  // applied to the defaults
};

TEST(SimKnobs, WellFormedValuesConfigureTheWorld) {
  // An empty function marks an input that must leave the defaults as they are, such as "real", a
  // stall of 0 or an unknown knob. Seconds become whole microseconds: 2.5 gives 2500000 and .25
  // gives 250000. The key number 4294967295 is the largest accepted; one more is among the
  // malformed values.
  const std::vector<good_case> cases = {
      {{}, [](sim_knobs&) {}},
      {{{"KESTO_SIM_TIME", "virtual"}}, [](sim_knobs& k) { k.virtual_time = true; }},
      {{{"KESTO_SIM_TIME", "real"}}, [](sim_knobs&) {}},
      {{{"KESTO_SIM_KEYS", "1"}}, [](sim_knobs& k) { k.keys = 1; }},
      {{{"KESTO_SIM_KEYS", "4294967295"}}, [](sim_knobs& k) { k.keys = 4294967295u; }},
      {{{"KESTO_SIM_TIME_LIMIT", "30"}}, [](sim_knobs& k) { k.time_limit_us = 30000000; }},
      {{{"KESTO_SIM_TIME_LIMIT", "2.5"}}, [](sim_knobs& k) { k.time_limit_us = 2500000; }},
      {{{"KESTO_SIM_TIME_LIMIT", ".25"}}, [](sim_knobs& k) { k.time_limit_us = 250000; }},
      {{{"KESTO_SIM_DEVICES", ""}}, [](sim_knobs& k) { k.devices.clear(); }},
      {{{"KESTO_SIM_DEVICES", "Dual RS232-HS B,Dual RS232-HS A"}},
       [](sim_knobs& k) {
         // Only the comma separates names, so spaces inside them stay and the order is kept as
         // written.
         k.devices = {"Dual RS232-HS B", "Dual RS232-HS A"};
       }},
      {{{"KESTO_SIM_DEVICES", " spaced name "}},
       [](sim_knobs& k) { k.devices = {" spaced name "}; }},
      {{{"KESTO_SIM_PRODUCT_ID", "0x1023"}}, [](sim_knobs& k) { k.product_id = 0x1023; }},
      {{{"KESTO_SIM_PRODUCT_ID", "0XaB"}}, [](sim_knobs& k) { k.product_id = 0xAB; }},
      {{{"KESTO_SIM_COEFF", "00,ff,1,Ab,7f,80"}},
       [](sim_knobs& k) {
         // A byte may have one or two hex digits in either case: "1" gives 0x01 and "Ab" gives
         // 0xAB.
         const uint8_t c[6] = {0x00, 0xFF, 0x01, 0xAB, 0x7F, 0x80};
         std::memcpy(k.coeff, c, 6);
       }},
      {{{"KESTO_SIM_BUSY_READS", "0"}}, [](sim_knobs&) {}},
      {{{"KESTO_SIM_BUSY_READS", "999"}}, [](sim_knobs& k) { k.busy_reads = 999; }},
      {{{"KESTO_SIM_STALL", "1"}}, [](sim_knobs& k) { k.stall = true; }},
      {{{"KESTO_SIM_STALL", "0"}}, [](sim_knobs&) {}},
      {{{"KESTO_SIM_RMOX", "/tmp/r.txt"}}, [](sim_knobs& k) { k.rmox_file = "/tmp/r.txt"; }},
      {{{"KESTO_SIM_FAULT_AT", "3"}}, [](sim_knobs& k) { k.fault_at = 3; }},
      {{{"KESTO_SIM_FAIL", "12"}}, [](sim_knobs& k) { k.fail_call = 12; }},
      {{{"KESTO_SIM_FAIL", "5:300"}},
       [](sim_knobs& k) {
         // The part after the colon is the status. In the case above, "12" has none, so
         // fail_status must keep its default.
         k.fail_call = 5;
         k.fail_status = 300;
       }},
      {{{"KESTO_SIM_TRACE", "trace.txt"}}, [](sim_knobs& k) { k.trace_file = "trace.txt"; }},
      {{{"KESTO_SIM_CLOCK_STEP", "-3600@30"}},
       [](sim_knobs& k) {
         // The two halves use different units: the step of -3600 s becomes -3600000 ms, the moment
         // of 30 s becomes 30000000 us.
         k.clock_step = sim_knobs::wall_clock_step{-3600000, 30000000};
       }},
      {{{"KESTO_SIM_CLOCK_STEP", "+1.5@0.25"}},
       [](sim_knobs& k) {
         k.clock_step = sim_knobs::wall_clock_step{1500, 250000};
       }},
      {{{"KESTO_SIM_CLOCK_STEP", "86400@0"}},
       [](sim_knobs& k) {
         // Zero is a valid moment for the step, whereas the time limit refuses it.
         k.clock_step = sim_knobs::wall_clock_step{86400000, 0};
       }},
      {{{"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_HOLD", "7.5"}},
       [](sim_knobs& k) {
         // The hold is accepted only together with virtual time, so this case sets both knobs; the
         // malformed table has the hold alone.
         k.virtual_time = true;
         k.hold_us = 7500000;
       }},
      {{{"KESTO_SIM_UNKNOWN", "whatever"}}, [](sim_knobs&) {}},
  };
  for (const good_case& c : cases) {
    sim_knobs want;
    c.expect(want);
    sim_knobs got;
    // The context is a plain void*, which lookup() casts back to vars, so exactly that type must
    // be passed. A copy is needed because c is const, and it must outlive the call since lookup()
    // returns pointers into its strings.
    vars env = c.env;
    const auto err = parse_sim_knobs(lookup, &env, &got);
    const std::string where =
        env.empty() ? "(none)" : env.begin()->first + "=" + env.begin()->second;
    EXPECT_FALSE(err) << where << ": " << (err ? err->reason : "");
    EXPECT_TRUE(same(got, want)) << where;
  }
}

struct bad_case {
  const char* name;
  const char* value;
  const char* line;
};

TEST(SimKnobs, MalformedValuesNameTheKnobAndTheReason) {
  // Each line is compared in full, prefix and quotes included, so rewording a message means
  // changing it here. An empty value reads differently from knob to knob. "3:4:5" is split at the
  // first colon, which is why the rest, "4:5", is quoted as the bad number.
  const std::vector<bad_case> cases = {
      {"KESTO_SIM_TIME", "Virtual",
       "kesto-eval-sim: KESTO_SIM_TIME: expected real or virtual, got \"Virtual\""},
      {"KESTO_SIM_TIME", "", "kesto-eval-sim: KESTO_SIM_TIME: expected real or virtual, got \"\""},
      {"KESTO_SIM_KEYS", "0", "kesto-eval-sim: KESTO_SIM_KEYS: the first key test is number 1"},
      {"KESTO_SIM_KEYS", "-1",
       "kesto-eval-sim: KESTO_SIM_KEYS: expected a whole number, got \"-1\""},
      {"KESTO_SIM_KEYS", " 3",
       "kesto-eval-sim: KESTO_SIM_KEYS: expected a whole number, got \" 3\""},
      {"KESTO_SIM_KEYS", "3x",
       "kesto-eval-sim: KESTO_SIM_KEYS: expected a whole number, got \"3x\""},
      {"KESTO_SIM_KEYS", "", "kesto-eval-sim: KESTO_SIM_KEYS: empty value"},
      {"KESTO_SIM_KEYS", "4294967296",
       "kesto-eval-sim: KESTO_SIM_KEYS: number out of range: 4294967296"},
      {"KESTO_SIM_TIME_LIMIT", "0",
       "kesto-eval-sim: KESTO_SIM_TIME_LIMIT: seconds must lie above 0 and at most 1000000000"},
      {"KESTO_SIM_TIME_LIMIT", "1e3",
       "kesto-eval-sim: KESTO_SIM_TIME_LIMIT: expected seconds such as 30 or 2.5, got \"1e3\""},
      {"KESTO_SIM_TIME_LIMIT", "1.2.3",
       "kesto-eval-sim: KESTO_SIM_TIME_LIMIT: expected seconds such as 30 or 2.5, got \"1.2.3\""},
      {"KESTO_SIM_TIME_LIMIT", ".",
       "kesto-eval-sim: KESTO_SIM_TIME_LIMIT: expected seconds such as 30 or 2.5, got \".\""},
      {"KESTO_SIM_TIME_LIMIT", "2000000000",
       "kesto-eval-sim: KESTO_SIM_TIME_LIMIT: seconds must lie above 0 and at most 1000000000"},
      {"KESTO_SIM_DEVICES", "A,,B",
       "kesto-eval-sim: KESTO_SIM_DEVICES: empty device name in \"A,,B\""},
      {"KESTO_SIM_DEVICES", "Dual RS232-HS A,",
       "kesto-eval-sim: KESTO_SIM_DEVICES: empty device name in \"Dual RS232-HS A,\""},
      {"KESTO_SIM_PRODUCT_ID", "2310",
       "kesto-eval-sim: KESTO_SIM_PRODUCT_ID: expected 0x and up to four hex digits, got \"2310\""},
      {"KESTO_SIM_PRODUCT_ID", "0x12345",
       "kesto-eval-sim: KESTO_SIM_PRODUCT_ID: expected 0x and up to four hex digits, got "
       "\"0x12345\""},
      {"KESTO_SIM_PRODUCT_ID", "0x",
       "kesto-eval-sim: KESTO_SIM_PRODUCT_ID: expected 0x and up to four hex digits, got \"0x\""},
      {"KESTO_SIM_PRODUCT_ID", "0xg0",
       "kesto-eval-sim: KESTO_SIM_PRODUCT_ID: expected 0x and up to four hex digits, got \"0xg0\""},
      {"KESTO_SIM_COEFF", "12,32,02,58,9c",
       "kesto-eval-sim: KESTO_SIM_COEFF: expected six hex bytes separated by commas, got "
       "\"12,32,02,58,9c\""},
      {"KESTO_SIM_COEFF", "12,32,02,58,9c,7b,00",
       "kesto-eval-sim: KESTO_SIM_COEFF: expected six hex bytes separated by commas, got "
       "\"12,32,02,58,9c,7b,00\""},
      {"KESTO_SIM_COEFF", "12,32,02,58,9c,100",
       "kesto-eval-sim: KESTO_SIM_COEFF: expected six hex bytes separated by commas, got "
       "\"12,32,02,58,9c,100\""},
      {"KESTO_SIM_COEFF", "12,32,,58,9c,7b",
       "kesto-eval-sim: KESTO_SIM_COEFF: expected six hex bytes separated by commas, got "
       "\"12,32,,58,9c,7b\""},
      {"KESTO_SIM_CLOCK_STEP", "3600",
       "kesto-eval-sim: KESTO_SIM_CLOCK_STEP: expected STEP@AT in seconds such as -3600@30, got "
       "\"3600\""},
      {"KESTO_SIM_CLOCK_STEP", "-@30",
       "kesto-eval-sim: KESTO_SIM_CLOCK_STEP: expected STEP@AT in seconds such as -3600@30, got "
       "\"-@30\""},
      {"KESTO_SIM_CLOCK_STEP", "60@-1",
       "kesto-eval-sim: KESTO_SIM_CLOCK_STEP: expected STEP@AT in seconds such as -3600@30, got "
       "\"60@-1\""},
      {"KESTO_SIM_CLOCK_STEP", "2000000000@1",
       "kesto-eval-sim: KESTO_SIM_CLOCK_STEP: seconds must lie at most 1000000000"},
      {"KESTO_SIM_BUSY_READS", "many",
       "kesto-eval-sim: KESTO_SIM_BUSY_READS: expected a whole number, got \"many\""},
      {"KESTO_SIM_STALL", "yes", "kesto-eval-sim: KESTO_SIM_STALL: expected 0 or 1, got \"yes\""},
      {"KESTO_SIM_RMOX", "", "kesto-eval-sim: KESTO_SIM_RMOX: empty file name"},
      {"KESTO_SIM_FAULT_AT", "0",
       "kesto-eval-sim: KESTO_SIM_FAULT_AT: the first result is number 1"},
      {"KESTO_SIM_FAIL", "0", "kesto-eval-sim: KESTO_SIM_FAIL: the first call is number 1"},
      {"KESTO_SIM_FAIL", "3:0",
       "kesto-eval-sim: KESTO_SIM_FAIL: status 0 is success, not a failure"},
      {"KESTO_SIM_FAIL", "3:", "kesto-eval-sim: KESTO_SIM_FAIL: empty value"},
      {"KESTO_SIM_FAIL", ":4", "kesto-eval-sim: KESTO_SIM_FAIL: empty value"},
      {"KESTO_SIM_FAIL", "3:4:5",
       "kesto-eval-sim: KESTO_SIM_FAIL: expected a whole number, got \"4:5\""},
      {"KESTO_SIM_TRACE", "", "kesto-eval-sim: KESTO_SIM_TRACE: empty file name"},
      {"KESTO_SIM_HOLD", "30",
       "kesto-eval-sim: KESTO_SIM_HOLD: holds the virtual clock only (KESTO_SIM_TIME=virtual)"},
      {"KESTO_SIM_HOLD", "-1",
       "kesto-eval-sim: KESTO_SIM_HOLD: expected seconds such as 30 or 2.5, got \"-1\""},
  };
  for (const bad_case& c : cases) {
    vars env = {{c.name, c.value}};
    sim_knobs got;
    const auto err = parse_sim_knobs(lookup, &env, &got);
    // Fatal, because the next line reads *err, which must hold a value.
    ASSERT_TRUE(err) << c.name << "=" << c.value;
    EXPECT_EQ(sim_knob_error_line(*err), c.line);
  }
}

TEST(SimKnobs, TheFirstMalformedKnobIsReported) {
  // Two knobs are malformed and one is fine. The parser asks for values by name, so which one
  // counts as first comes from its own order and not from the order written here, where the trace
  // stands before the keys.
  vars env = {{"KESTO_SIM_TRACE", ""}, {"KESTO_SIM_KEYS", "x"}, {"KESTO_SIM_TIME", "virtual"}};
  sim_knobs got;
  const auto err = parse_sim_knobs(lookup, &env, &got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->name, "KESTO_SIM_KEYS");
}

// values is compared only when the text parses; after an error the output is not looked at.
struct rmox_case {
  std::string text;
  std::vector<float> values;
  const char* error;  // nullptr: parses
};

// The same text read from a file, as the simulator reads it: a line at a time.
std::optional<std::string> read_through_a_file(const std::string& text, std::vector<float>* out) {
  std::FILE* f = std::tmpfile();
  // The message takes the place of a parse result, so the case fails with a reason and no null
  // stream is used.
  if (f == nullptr) return std::string("no temporary file");
  std::fwrite(text.data(), 1, text.size(), f);
  // A stream opened for update must be repositioned between writing and reading; this also takes
  // the reader back to the first byte.
  std::rewind(f);
  auto err = read_rmox_file(f, out);
  std::fclose(f);
  return err;
}

TEST(SimKnobs, ResistanceFileHoldsOneFiniteResistancePerLine) {
  // Lines around the reader's buffer: just under the limit, across its end, over it.
  std::string long_lines;
  std::vector<float> long_values;
  // Each line has four digits, 0 to 49 spaces and a newline, 88500 bytes in all. That is more than
  // 64 KiB, and the varying lengths put line ends at shifting offsets.
  for (int i = 0; i < 3000; ++i) {
    long_lines +=
        std::to_string(1000 + i) + std::string(static_cast<std::size_t>(i % 50), ' ') + "\n";
    long_values.push_back(static_cast<float>(1000 + i));
  }
  // One digit and kRmoxLineMax - 1 spaces make a line of exactly the limit, newline not counted.
  // It must parse with or without a final newline, while a single space more is refused.
  const std::string padded = "7" + std::string(kRmoxLineMax - 1, ' ');
  const std::vector<rmox_case> cases = {
      {long_lines, long_values, nullptr},
      {padded + "\n" + padded, {7.0f, 7.0f}, nullptr},
      {"1\n" + padded + " \n2\n", {}, "line 2: longer than 64 KiB"},
      {"1\n" + std::string(3 * kRmoxLineMax, '9'), {}, "line 2: longer than 64 KiB"},
      {"150000\n80000\n", {150000.0f, 80000.0f}, nullptr},
      {"1.5e5\r\n\n  2e6\t", {150000.0f, 2e6f}, nullptr},
      {"0\n12.5", {0.0f, 12.5f}, nullptr},
      {"", {}, "no resistances in the file"},
      {"\n \n", {}, "no resistances in the file"},
      {"abc\n", {}, "line 1: not a resistance: \"abc\""},
      {"100\n100 ohm\n", {}, "line 2: not a resistance: \"100 ohm\""},
      {"100\n\n-5\n", {}, "line 3: resistance out of range: \"-5\""},
      {"-0", {}, "line 1: resistance out of range: \"-0\""},
      {"1e39", {}, "line 1: resistance out of range: \"1e39\""},
      {"nan", {}, "line 1: resistance out of range: \"nan\""},
      {"inf", {}, "line 1: resistance out of range: \"inf\""},
      {"0x10", {}, "line 1: not a resistance: \"0x10\""},
  };
  for (const rmox_case& c : cases) {
    using reader =
        std::function<std::optional<std::string>(const std::string&, std::vector<float>*)>;
    const reader in_memory = [](const std::string& t, std::vector<float>* o) {
      return parse_rmox_text(t, o);
    };
    // A braced list needs elements of one type, hence the explicit conversion of the function to
    // reader.
    for (const reader& read : {in_memory, reader(read_through_a_file)}) {
      // Shortened so that a failure does not print a text of many kilobytes.
      const std::string what = c.text.substr(0, 40);
      std::vector<float> got;
      const auto err = read(c.text, &got);
      if (c.error == nullptr) {
        EXPECT_FALSE(err) << what << ": " << err.value_or("");
        EXPECT_EQ(got, c.values) << what;
      } else {
        ASSERT_TRUE(err) << what;
        EXPECT_EQ(*err, c.error);
      }
    }
  }
}

}  // namespace

// The simulator's knobs: environment variables that configure the simulated hardware.
// Parsing is a pure function of a getenv-like lookup, so tests and fuzzers can call it
// with any values; reading the resistance file is kept apart for the same reason.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sim_knobs {
  bool virtual_time = false;              // KESTO_SIM_TIME=real|virtual
  std::optional<uint32_t> keys;           // KESTO_SIM_KEYS=N: pressed from the N-th key test on
  std::optional<uint64_t> time_limit_us;  // KESTO_SIM_TIME_LIMIT=S (seconds, decimals allowed)
  std::vector<std::string> devices{"Dual RS232-HS A"};  // KESTO_SIM_DEVICES=NAME[@LOCID],...
  // The location each entry named (NAME@LOCID); none: the one its position gives.
  std::vector<std::optional<uint32_t>> device_locations{std::nullopt};
  uint16_t product_id = 0x2310;                    // KESTO_SIM_PRODUCT_ID=0xHHHH
  uint8_t coeff[6] = {0x12, 50, 2, 88, 156, 123};  // KESTO_SIM_COEFF=HH,HH,HH,HH,HH,HH
  uint32_t busy_reads = 0;                         // KESTO_SIM_BUSY_READS=N
  bool stall = false;                              // KESTO_SIM_STALL=0|1
  std::string rmox_file;                           // KESTO_SIM_RMOX=FILE (empty: built-in profile)
  uint32_t fault_at = 0;                           // KESTO_SIM_FAULT_AT=N (0: never)
  uint32_t fail_call = 0;                          // KESTO_SIM_FAIL=N[:STATUS] (0: no failure)
  uint32_t fail_status = 4;
  std::string trace_file;           // KESTO_SIM_TRACE=FILE (empty: no trace)
  std::optional<int64_t> start_ms;  // KESTO_SIM_START=2026-01-01T00:00:00Z (UTC ms)
  bool day_profile = false;         // KESTO_SIM_PROFILE=default|day (KESTO_SIM_RMOX decides first)
  // KESTO_SIM_CLOCK_STEP=S@T: the wall clock steps by S seconds (negative: back) once the
  // simulated clock reaches T seconds; the simulated clock itself runs on undisturbed.
  struct wall_clock_step {
    int64_t step_ms = 0;
    uint64_t at_us = 0;
  };
  std::optional<wall_clock_step> clock_step;
  // KESTO_SIM_HOLD=S (virtual time only): the simulated clock stops at S seconds and every
  // sleep from then on takes its real time, so a run stays at a known moment, still
  // polling and serving, until it is stopped from outside.
  std::optional<uint64_t> hold_us;
};

// A malformed knob: its name and why, for "kesto-eval-sim: NAME: REASON".
struct sim_knob_error {
  std::string name;
  std::string reason;
};

// The location ID of channel `i`: the one its entry named, or ((0x21 + i) << 4) | c
// with c = 2 for a name ending in " B", else 1 (529 for the first).
uint32_t sim_device_location(const sim_knobs& k, std::size_t i);

// Returns the value of a variable, or nullptr when it is unset.
using sim_lookup_fn = const char* (*)(const char* name, void* context);

// Fills *out from the variables the lookup knows; the first malformed one (in the order
// of the struct above) is returned and *out is then unspecified.
std::optional<sim_knob_error> parse_sim_knobs(sim_lookup_fn lookup, void* context, sim_knobs* out);

// The resistance file's text: one resistance in ohms per line (a finite number >= 0;
// blank lines and lines starting with '#' are skipped, a final line without newline
// counts), or a CSV log of the program: a header line naming a column "rmox", whose
// field is then the resistance. An error names the line, e.g. "line 3: not a resistance".
std::optional<std::string> parse_rmox_text(std::string_view text, std::vector<float>* out);

// Lines of the resistance file are at most this long.
inline constexpr std::size_t kRmoxLineMax = 64 * 1024;

// The same read from an open file as a stream, a line at a time, never more than one
// line in memory: a line longer than kRmoxLineMax (an endless one: /dev/zero) is an
// error naming it; a read that fails is "cannot read: REASON".
std::optional<std::string> read_rmox_file(std::FILE* in, std::vector<float>* out);

// The reading of the resistance file, one line (without its '\n') after the other.
class rmox_lines {
 public:
  explicit rmox_lines(std::vector<float>* out) : out_(out) { out_->clear(); }
  // The error of this line ("line N: REASON"), if any.
  std::optional<std::string> line(std::string_view line);
  // After the last line: the error of a file without any resistance.
  std::optional<std::string> finish() const;

 private:
  std::vector<float>* out_;
  std::optional<std::size_t> column_;  // the rmox field of a CSV log
  bool seen_content_ = false;
  std::size_t line_no_ = 0;
};

// The simulator's knob parser and its resistance-file parser over fuzzed values.
// Checks: an error names a knob that was set, with a reason, and it is the first
// malformed one (each knob before it parses alone, the knob itself fails alone with
// the same reason); a success carries the values that were given and the defaults of
// those that were not; an accepted resistance file holds finite, non-negative values.
//
// Input: two bytes, a mask of the knobs that are set (bit i: knob i in the order
// below); then their values in that order, each ended by a NUL; the rest is the text
// of a resistance file.
#include "sim_knobs.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace {

constexpr const char* kNames[] = {
    "KESTO_SIM_TIME",       "KESTO_SIM_KEYS",     "KESTO_SIM_TIME_LIMIT", "KESTO_SIM_DEVICES",
    "KESTO_SIM_PRODUCT_ID", "KESTO_SIM_COEFF",    "KESTO_SIM_BUSY_READS", "KESTO_SIM_STALL",
    "KESTO_SIM_RMOX",       "KESTO_SIM_FAULT_AT", "KESTO_SIM_FAIL",       "KESTO_SIM_TRACE",
    "KESTO_SIM_START",      "KESTO_SIM_PROFILE",  "KESTO_SIM_CLOCK_STEP", "KESTO_SIM_HOLD"};
constexpr std::size_t kCount = sizeof kNames / sizeof kNames[0];

struct env {
  std::optional<std::string> value[kCount];
};

int index_of(const char* name) {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (std::strcmp(kNames[i], name) == 0) return static_cast<int>(i);
  }
  return -1;
}

const char* lookup(const char* name, void* context) {
  const env& e = *static_cast<const env*>(context);
  const int i = index_of(name);
  FUZZ_CHECK(i >= 0, "lookup of unknown variable %s", name);
  const auto& v = e.value[static_cast<std::size_t>(i)];
  return v ? v->c_str() : nullptr;
}

// The knob's entries back from what was parsed: NAME, or NAME@LOCID in decimal.
std::string joined(const sim_knobs& k) {
  std::string s;
  for (std::size_t i = 0; i < k.devices.size(); ++i) {
    s += (i ? "," : "") + k.devices[i];
    if (k.device_locations[i]) s += "@" + std::to_string(*k.device_locations[i]);
  }
  return s;
}

// The same with every location written in decimal, as joined() writes it.
std::string normalised_devices(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string entry =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t at = entry.rfind('@');
    if (!out.empty() || start > 0) out += ',';
    if (at == std::string::npos) {
      out += entry;
    } else {
      const std::string loc = entry.substr(at + 1);
      const bool hex = loc.size() > 2 && loc[0] == '0' && (loc[1] == 'x' || loc[1] == 'X');
      out += entry.substr(0, at) + "@" +
             std::to_string(std::stoul(hex ? loc.substr(2) : loc, nullptr, hex ? 16 : 10));
    }
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

void check_success(const env& e, const sim_knobs& k) {
  const sim_knobs d{};
  const auto& v = e.value;
  FUZZ_CHECK(k.virtual_time == (v[0] && *v[0] == "virtual"), "time mode");
  FUZZ_CHECK(k.keys.has_value() == v[1].has_value() && (!k.keys || *k.keys >= 1), "keys");
  FUZZ_CHECK(k.time_limit_us.has_value() == v[2].has_value() &&
                 (!k.time_limit_us || *k.time_limit_us >= 1),
             "time limit");
  FUZZ_CHECK(k.devices.size() == k.device_locations.size(), "a location for every device");
  FUZZ_CHECK(v[3] ? (v[3]->empty() ? k.devices.empty() : joined(k) == normalised_devices(*v[3]))
                  : k.devices == d.devices,
             "devices");
  for (std::size_t i = 0; i < k.devices.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      FUZZ_CHECK(sim_device_location(k, i) != sim_device_location(k, j),
                 "two channels at one location");
    }
  }
  if (!v[4])
    FUZZ_CHECK(k.product_id == d.product_id, "product identifier changed without its knob");
  if (!v[5])
    FUZZ_CHECK(std::memcmp(k.coeff, d.coeff, sizeof k.coeff) == 0,
               "coefficients changed without their knob");
  if (!v[6]) FUZZ_CHECK(k.busy_reads == d.busy_reads, "busy reads changed without their knob");
  FUZZ_CHECK(k.stall == (v[7] && *v[7] == "1"), "stall");
  FUZZ_CHECK(k.rmox_file == (v[8] ? *v[8] : std::string()), "resistance file");
  FUZZ_CHECK(v[9] ? k.fault_at >= 1 : k.fault_at == d.fault_at, "fault at");
  FUZZ_CHECK(v[10] ? k.fail_call >= 1 && k.fail_status >= 1
                   : k.fail_call == 0 && k.fail_status == d.fail_status,
             "failure injection");
  FUZZ_CHECK(k.trace_file == (v[11] ? *v[11] : std::string()), "trace file");
  FUZZ_CHECK(k.start_ms.has_value() == v[12].has_value(), "start time");
  FUZZ_CHECK(k.clock_step.has_value() == v[14].has_value(), "clock step");
}

void check_error(const env& e, const sim_knob_error& err) {
  const int i = index_of(err.name.c_str());
  FUZZ_CHECK(i >= 0 && e.value[static_cast<std::size_t>(i)].has_value(),
             "error names %s, which is not set", err.name.c_str());
  FUZZ_CHECK(!err.reason.empty(), "no reason for %s", err.name.c_str());
  // The first malformed knob: every knob before it is fine alone, and it fails alone.
  for (int j = 0; j <= i; ++j) {
    const auto& v = e.value[static_cast<std::size_t>(j)];
    if (!v) continue;
    env alone;
    alone.value[static_cast<std::size_t>(j)] = v;
    sim_knobs k;
    const auto r = parse_sim_knobs(lookup, &alone, &k);
    if (j < i) {
      FUZZ_CHECK(!r, "%s fails alone (%s) but the error named %s", kNames[j],
                 r ? r->reason.c_str() : "", err.name.c_str());
    } else {
      FUZZ_CHECK(r && r->name == err.name && r->reason == err.reason,
                 "%s alone: a different outcome", err.name.c_str());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned mask = static_cast<unsigned>(data[0] | data[1] << 8);
  std::size_t pos = 2;
  env e;
  for (std::size_t i = 0; i < kCount; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    std::string v;
    while (pos < size && data[pos] != 0) v += static_cast<char>(data[pos++]);
    if (pos < size) ++pos;
    e.value[i] = v;
  }

  sim_knobs k;
  const std::optional<sim_knob_error> err = parse_sim_knobs(lookup, &e, &k);
  if (err) {
    check_error(e, *err);
  } else {
    check_success(e, k);
  }

  const std::string text(reinterpret_cast<const char*>(data) + pos, size - pos);
  std::vector<float> rmox;
  const std::optional<std::string> file_err = parse_rmox_text(text, &rmox);
  if (file_err) {
    // Every error names its line, but for a file with no resistance in it at all
    // (blank, comment and header lines only).
    FUZZ_CHECK(file_err->rfind("line ", 0) == 0 || *file_err == "no resistances in the file",
               "file error \"%s\" names no line", file_err->c_str());
  } else {
    for (float r : rmox)
      FUZZ_CHECK(std::isfinite(r) && r >= 0.0f, "resistance %g accepted", static_cast<double>(r));
  }
  return 0;
}

/*
 * Flattens pin records into direction and level words, which the text and trace forms then build
 * on, so all of them share one order.
 */
#include "support/pins.h"

namespace pins {
namespace {

// N is deduced from the record's array, so one loop serves both banks: four low pins give 8 words,
// and kLowSupplyOn ends in 1, 1.
template <std::size_t N>
std::vector<uint32_t> words_of(const ftc_pin (&record)[N]) {
  std::vector<uint32_t> out;
  for (const ftc_pin& p : record) {
    out.push_back(p.output);
    out.push_back(p.high);
  }
  return out;
}

std::string joined(const std::vector<uint32_t>& w) {
  std::string out;
  for (const uint32_t v : w) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

}  // namespace

std::vector<uint32_t> words(const ftc_low_pins& low) { return words_of(low.pin); }
std::vector<uint32_t> words(const ftc_high_pins& high) { return words_of(high.pin); }
std::string text(const ftc_low_pins& low) { return joined(words(low)); }
std::string text(const ftc_high_pins& high) { return joined(words(high)); }

std::string trace_line(const ftc_low_pins& low, const ftc_high_pins& high) {
  return "I2C_SetHiSpeedDeviceGPIOs 1 " + text(low) + " 1 " + text(high) + " -> 0";
}

}  // namespace pins

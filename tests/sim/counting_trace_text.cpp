// A stand-in for the simulator's trace notation that counts every text it is asked for,
// linked into the world instead of the real one (trace_off_test).

#include "counting_trace_text.h"

#include "sim_trace_text.h"

namespace {
uint64_t g_texts = 0;
std::string counted() {
  ++g_texts;
  return "x";
}
}  // namespace

uint64_t trace_texts_built() { return g_texts; }

namespace sim_trace {

std::string num(uint64_t) { return counted(); }
std::string hex(const uint8_t*, uint32_t, uint32_t) { return counted(); }
std::string quoted(const char*) { return counted(); }
std::string words(const ftc_low_pins*) { return counted(); }
std::string words(const ftc_high_pins*) { return counted(); }
std::string words(const ftc_page_write*) { return counted(); }
std::string join(std::initializer_list<std::string>) { return counted(); }

}  // namespace sim_trace

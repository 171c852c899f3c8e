/*
 * Turns the arguments and outputs of bridge calls into the pieces of a trace line: numbers, byte
 * buffers, strings and pin records each become one string, and join sets them side by side. The
 * functions keep no state, and a null pointer is written as the word null instead of being
 * followed.
 */
#include "sim_trace_text.h"

#include <cstdio>

namespace sim_trace {

namespace {

template <std::size_t N>
std::string pin_words(const ftc_pin (&pins)[N]) {
  std::string s;
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) s += ',';
    s += num(pins[i].output) + ',' + num(pins[i].high);
  }
  return s;
}

}  // namespace

std::string num(uint64_t v) { return std::to_string(v); }

std::string hex(const uint8_t* p, uint32_t len, uint32_t max_len) {
  if (p == nullptr) return "null";
  // Tested before a byte is read, because a call's arguments are formatted ahead of its argument
  // checks and the length may not match the buffer.
  if (len == 0 || len > max_len) return "-";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(std::size_t{len} * 2);
  for (uint32_t i = 0; i < len; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 0x0F];
  }
  return s;
}

std::string quoted(const char* text) {
  if (text == nullptr) return "null";
  std::string s = "\"";
  for (const char* c = text; *c != '\0'; ++c) {
    const auto b = static_cast<unsigned char>(*c);
    if (b == '"' || b == '\\') {
      s += '\\';
      s += *c;
    } else if (b < 0x20 || b >= 0x7F) {
      // Four characters and the terminator: b is at most 0xff, so two digits are enough, and a
      // newline becomes \x0a.
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", b);
      s += esc;
    } else {
      s += *c;
    }
  }
  return s + "\"";
}

std::string words(const ftc_low_pins* r) { return r == nullptr ? "null" : pin_words(r->pin); }
std::string words(const ftc_high_pins* r) { return r == nullptr ? "null" : pin_words(r->pin); }
std::string words(const ftc_page_write* r) {
  return r == nullptr ? "null" : num(r->num_pages) + ',' + num(r->bytes_per_page);
}

std::string join(std::initializer_list<std::string> parts) {
  std::string s;
  for (const std::string& p : parts) {
    if (!s.empty()) s += ' ';
    s += p;
  }
  return s;
}

}  // namespace sim_trace

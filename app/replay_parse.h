// One input line of kesto-replay: its first comma-separated field as a resistance in
// ohms. Kept free of I/O and state so that a fuzzer and the tests can call it directly.
#pragma once

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

enum class replay_line_kind {
  skip,          // blank, or a comment starting with '#'
  resistance,    // a finite, non-negative number: `value` holds it
  not_a_number,  // the field does not read as a number (a header, or garbage)
  bad_value,     // a number, but negative (including -0) or not finite
};

struct replay_line {
  replay_line_kind kind;
  float value;             // valid for `resistance`
  std::string_view field;  // the first field without surrounding blanks
};

namespace replay_detail {

inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads the whole of `text` as a decimal float, rounded to nearest as strtof does.
// False when anything is left over or nothing reads as a number.
inline bool read_float(std::string_view text, float* out) {
  std::string_view digits = text;
  // from_chars takes no explicit plus sign; strtof does, and so do we.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-' && digits[1] != '+')
    digits.remove_prefix(1);
  float v = 0.0f;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range && end == digits.data() + digits.size()) {
    // Too large (infinite) or too small (zero or subnormal): strtof gives the rounded
    // value, which then decides.
    const std::string copy(digits);
    char* stop = nullptr;
    errno = 0;
    v = std::strtof(copy.c_str(), &stop);
    if (stop != copy.c_str() + copy.size()) return false;
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    return false;
  }
  *out = v;
  return true;
}

}  // namespace replay_detail

// `line` without its line end (a trailing '\r' is ignored).
inline replay_line parse_replay_line(std::string_view line) {
  const std::string_view content = replay_detail::trim(line);
  if (content.empty() || content.front() == '#') return {replay_line_kind::skip, 0.0f, content};
  const std::string_view field = replay_detail::trim(content.substr(0, content.find(',')));
  float v = 0.0f;
  if (!replay_detail::read_float(field, &v)) return {replay_line_kind::not_a_number, 0.0f, field};
  if (std::signbit(v) || !std::isfinite(v)) return {replay_line_kind::bad_value, v, field};
  return {replay_line_kind::resistance, v, field};
}

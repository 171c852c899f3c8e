#include "replay_text.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace {

constexpr uint64_t kPow10[20] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull,
                                 10000000000000000000ull};

// floor(m * 2^e * 10^p) and whether the rest is below, at or above one half (-1, 0, 1).
// False when the exact product does not fit the 128-bit arithmetic, and always on
// targets without 128-bit integers (32-bit x86), where the library's exact conversion
// gives every text.
#ifndef __SIZEOF_INT128__
bool scaled(uint32_t, int, int, uint64_t*, int*) { return false; }
#else
bool scaled(uint32_t m, int e, int p, uint64_t* q, int* rest) {
  using u128 = unsigned __int128;
  if (p >= 0) {
    if (p > 19) return false;
    u128 num = static_cast<u128>(m) * kPow10[p];  // below 2^88
    if (e >= 0) {
      if (e > 38) return false;
      num <<= e;
      if ((num >> 64) != 0) return false;
      *q = static_cast<uint64_t>(num);
      *rest = -1;
      return true;
    }
    const int s = -e;
    if (s > 120) return false;
    const u128 whole = num >> s;
    if ((whole >> 64) != 0) return false;
    const u128 frac = num - (whole << s);
    const u128 half = static_cast<u128>(1) << (s - 1);
    *q = static_cast<uint64_t>(whole);
    *rest = frac < half ? -1 : (frac == half ? 0 : 1);
    return true;
  }
  if (-p > 19 || e < 0 || e > 100) return false;
  const u128 num = static_cast<u128>(m) << e;  // below 2^124
  const u128 div = kPow10[-p];
  const u128 whole = num / div;
  if ((whole >> 64) != 0) return false;
  const u128 twice_frac = (num - whole * div) * 2;
  *q = static_cast<uint64_t>(whole);
  *rest = twice_frac < div ? -1 : (twice_frac == div ? 0 : 1);
  return true;
}
#endif

// The nine significant digits of |v| rounded to nearest (ties to even, as printf does in
// the default rounding mode) and the decimal exponent of the first one. False when v is
// zero, not finite or too far out of the range the exact arithmetic covers.
bool nine_digits(float v, uint32_t* digits, int* exp10) {
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  const uint32_t biased = (bits >> 23) & 0xffu;
  uint32_t m = bits & 0x7fffffu;
  if (biased == 0xffu || (biased == 0 && m == 0)) return false;
  int e;
  if (biased == 0) {
    e = -149;
  } else {
    m |= 0x800000u;
    e = static_cast<int>(biased) - 150;
  }
  // An estimate of floor(log10 |v|) from the binary exponent (log10 2 ~ 78913 / 2^18),
  // corrected below until the integer part has exactly nine digits.
  const int bin_exp = (31 - std::countl_zero(m)) + e;
  int x = (bin_exp * 78913) >> 18;
  uint64_t q = 0;
  int rest = 0;
  for (int tries = 0;; ++tries) {
    if (tries > 3 || !scaled(m, e, 8 - x, &q, &rest)) return false;
    if (q >= 1000000000ull) {
      ++x;
    } else if (q < 100000000ull) {
      --x;
    } else {
      break;
    }
  }
  if (rest > 0 || (rest == 0 && (q & 1u) != 0)) ++q;
  if (q == 1000000000ull) {
    q = 100000000ull;
    ++x;
  }
  *digits = static_cast<uint32_t>(q);
  *exp10 = x;
  return true;
}

}  // namespace

// Writes the text at `p` (room for kReplayNumberMax characters); returns its end.
char* format_replay_float(char* p, float v) {
  uint32_t digits = 0;
  int x = 0;
  if (std::isnan(v)) {
    // Whatever its sign bit, as the logs write it: never "-nan".
    *p++ = 'n', *p++ = 'a', *p++ = 'n';
    return p;
  }
  if (!nine_digits(v, &digits, &x)) {
    // Zero, infinities and extreme magnitudes: the library's exact conversion.
    return std::to_chars(p, p + kReplayNumberMax, static_cast<double>(v),
                         std::chars_format::general, 9)
        .ptr;
  }
  char d[9];
  for (int i = 8; i >= 0; --i) {
    d[i] = static_cast<char>('0' + digits % 10);
    digits /= 10;
  }
  int n = 9;  // significant digits left once trailing zeros go, as %g drops them
  while (n > 1 && d[n - 1] == '0') --n;
  if (std::signbit(v)) *p++ = '-';
  if (x < -4 || x >= 9) {
    *p++ = d[0];
    if (n > 1) {
      *p++ = '.';
      for (int i = 1; i < n; ++i) *p++ = d[i];
    }
    *p++ = 'e';
    *p++ = x < 0 ? '-' : '+';
    const int ax = x < 0 ? -x : x;
    if (ax >= 100) *p++ = static_cast<char>('0' + ax / 100);
    *p++ = static_cast<char>('0' + ax / 10 % 10);
    *p++ = static_cast<char>('0' + ax % 10);
  } else if (x >= 0) {
    for (int i = 0; i <= x; ++i) *p++ = d[i];
    if (n > x + 1) {
      *p++ = '.';
      for (int i = x + 1; i < n; ++i) *p++ = d[i];
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    for (int i = 0; i < -x - 1; ++i) *p++ = '0';
    for (int i = 0; i < n; ++i) *p++ = d[i];
  }
  return p;
}

char* format_replay_int(char* p, int32_t v) {
  return std::to_chars(p, p + kReplayNumberMax, v).ptr;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

replay_line parse_replay_line(std::string_view line, std::size_t column) {
  const std::string_view content = trim(line);
  if (content.empty() || content.front() == '#') return {replay_line_kind::skip, 0.0f, content};
  std::string_view rest = content;
  for (std::size_t i = 0; i < column; ++i) {
    const std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return {replay_line_kind::not_a_number, 0.0f, {}};
    rest.remove_prefix(comma + 1);
  }
  const std::string_view field = trim(rest.substr(0, rest.find(',')));
  float v = 0.0f;
  if (!read_replay_float(field, &v)) return {replay_line_kind::not_a_number, 0.0f, field};
  if (std::signbit(v) || !std::isfinite(v)) return {replay_line_kind::bad_value, v, field};
  return {replay_line_kind::resistance, v, field};
}

bool read_replay_float(std::string_view text, float* out) {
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

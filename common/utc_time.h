// UTC timestamps as the logs write them: RFC 3339 with milliseconds and a "Z"
// ("2026-12-22T06:30:01.123Z"), from and to milliseconds since 1970. Proleptic
// Gregorian calendar, no leap seconds, as every Unix clock counts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace utc_detail {

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct civil {
  int64_t y;
  unsigned m;
  unsigned d;
};

constexpr civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr int64_t floor_div(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

inline bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned* out) {
  if (at + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace utc_detail

// Room for the longest text format_utc_ms gives.
inline constexpr int kUtcTextMax = 40;

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for years 0000..9999, written at `p` (room for kUtcTextMax
// characters); returns its end. Digit by digit: a log writes one for every row.
inline char* write_utc_ms(char* p, int64_t ms) {
  using namespace utc_detail;
  const int64_t days = floor_div(ms, 86400000);
  const auto in_day = static_cast<unsigned>(ms - days * 86400000);
  const civil c = civil_from_days(days);
  if (c.y < 0 || c.y > 9999) {
    const int n = std::snprintf(p, kUtcTextMax, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ",
                                static_cast<long long>(c.y), c.m, c.d, in_day / 3600000,
                                in_day / 60000 % 60, in_day / 1000 % 60, in_day % 1000);
    return p + (n > 0 && n < kUtcTextMax ? n : 0);
  }
  const auto two = [&p](unsigned v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  const auto y = static_cast<unsigned>(c.y);
  two(y / 100);
  two(y % 100);
  *p++ = '-';
  two(c.m);
  *p++ = '-';
  two(c.d);
  *p++ = 'T';
  two(in_day / 3600000);
  *p++ = ':';
  two(in_day / 60000 % 60);
  *p++ = ':';
  two(in_day / 1000 % 60);
  *p++ = '.';
  *p++ = static_cast<char>('0' + in_day % 1000 / 100);
  two(in_day % 100);
  *p++ = 'Z';
  return p;
}

inline std::string format_utc_ms(int64_t ms) {
  char text[kUtcTextMax];
  return std::string(text, write_utc_ms(text, ms));
}

// Reads "YYYY-MM-DDTHH:MM:SSZ", optionally with ".f" to ".fff" before the Z (a lower-case
// "t"/"z" too). No offsets other than Z: the logs and knobs are UTC.
inline std::optional<int64_t> parse_utc_ms(std::string_view s) {
  using namespace utc_detail;
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' ||
      !digits(s, 17, 2, &se)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  unsigned frac = 0;
  if (s[at] == '.') {
    std::size_t n = 0;
    while (at + 1 + n < s.size() && s[at + 1 + n] >= '0' && s[at + 1 + n] <= '9') ++n;
    if (n == 0 || n > 3 || !digits(s, at + 1, n, &frac)) return std::nullopt;
    for (std::size_t i = n; i < 3; ++i) frac *= 10;
    at += 1 + n;
  }
  if (at + 1 != s.size() || (s[at] != 'Z' && s[at] != 'z')) return std::nullopt;
  constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  const int64_t days = days_from_civil(y, mo, d);
  return ((days * 24 + h) * 60 + mi) * 60000 + static_cast<int64_t>(se) * 1000 + frac;
}

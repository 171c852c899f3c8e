// Durations as the command lines take them: a whole number of seconds, or of the unit
// its last letter names ("90", "90s", "30m", "24h", "7d").
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

// The duration in milliseconds; nullopt when malformed, 0 or above a hundred years.
inline std::optional<int64_t> parse_duration_ms(std::string_view text) {
  int64_t unit_ms = 1000;
  if (!text.empty()) {
    switch (text.back()) {
      case 's':
        text.remove_suffix(1);
        break;
      case 'm':
        unit_ms = 60LL * 1000;
        text.remove_suffix(1);
        break;
      case 'h':
        unit_ms = 3600LL * 1000;
        text.remove_suffix(1);
        break;
      case 'd':
        unit_ms = 86400LL * 1000;
        text.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  // A hundred years is more than any run; beyond that the milliseconds could overflow.
  constexpr uint64_t kMaxMs = 100ULL * 366 * 86400 * 1000;
  if (n > kMaxMs / static_cast<uint64_t>(unit_ms)) return std::nullopt;
  return static_cast<int64_t>(n) * unit_ms;
}

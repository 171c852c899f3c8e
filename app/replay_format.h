// Number text for kesto-replay's CSV: the same characters as printf's "%.9g" (nine
// significant digits read back to the same float) and "%d", without going through stdio.
#pragma once

#include <charconv>
#include <cstdint>

// Room for the longest "%.9g" text of a float ("-1.17549435e-38") with margin.
inline constexpr int kReplayNumberMax = 24;

// Writes the text at `p` (room for kReplayNumberMax characters); returns its end.
inline char* format_replay_float(char* p, float v) {
  return std::to_chars(p, p + kReplayNumberMax, static_cast<double>(v), std::chars_format::general, 9).ptr;
}

inline char* format_replay_int(char* p, int32_t v) { return std::to_chars(p, p + kReplayNumberMax, v).ptr; }

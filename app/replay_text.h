// Number text for kesto-replay and the program's logs: floats as printf's "%.9g" (nine
// significant digits, which read back to the same float) and integers as "%d", without
// stdio; and the reading of one input line as a resistance in ohms. Kept free of I/O and
// state so that a fuzzer and the tests can call it directly.
#pragma once

#include <cstdint>
#include <string_view>

// Room for the longest "%.9g" text of a float ("-1.17549435e-38") with margin.
inline constexpr int kReplayNumberMax = 24;

// Writes the text at `p` (room for kReplayNumberMax characters); returns its end.
char* format_replay_float(char* p, float v);
char* format_replay_int(char* p, int32_t v);

enum class replay_line_kind {
  skip,          // blank, or a comment starting with '#'
  resistance,    // a finite, non-negative number: `value` holds it
  not_a_number,  // the field does not read as a number (a header, or garbage)
  bad_value,     // a number, but negative (including -0) or not finite
};

struct replay_line {
  replay_line_kind kind;
  float value;             // valid for `resistance`
  std::string_view field;  // the field without surrounding blanks
};

// Reads the whole of `text` as a decimal float, rounded to nearest as strtof does.
// False when anything is left over or nothing reads as a number.
bool read_replay_float(std::string_view text, float* out);

// `line` without its line end (a trailing '\r' is ignored); the resistance is the
// comma-separated field number `column` (0-based).
replay_line parse_replay_line(std::string_view line, std::size_t column = 0);

// kesto-replay's line parser over fuzzed lines, and its number text over the values
// it accepts. Checks: the field it reports lies inside the line, has no surrounding
// blanks and no comma; an accepted resistance is finite and non-negative and is what
// the C library reads from the same field; its CSV text fits the room the writer
// reserves and reads back to the same float.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "replay_text.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // A line as the tool hands it over: without its '\n'.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  const replay_line r = parse_replay_line(line);

  if (!r.field.empty()) {
    FUZZ_CHECK(r.field.data() >= line.data() &&
                   r.field.data() + r.field.size() <= line.data() + line.size(),
               "field outside the line");
    FUZZ_CHECK(!blank(r.field.front()) && !blank(r.field.back()), "field keeps blanks");
  }
  switch (r.kind) {
    case replay_line_kind::skip:
      FUZZ_CHECK(r.field.empty() || r.field.front() == '#', "skipped a line with content");
      return 0;
    case replay_line_kind::not_a_number:
    case replay_line_kind::bad_value:
      FUZZ_CHECK(r.field.find(',') == std::string_view::npos, "field holds a comma");
      if (r.kind == replay_line_kind::bad_value) {
        FUZZ_CHECK(std::signbit(r.value) || !std::isfinite(r.value), "value %g refused",
                   static_cast<double>(r.value));
      }
      return 0;
    case replay_line_kind::resistance:
      break;
  }
  FUZZ_CHECK(r.field.find(',') == std::string_view::npos, "field holds a comma");
  FUZZ_CHECK(std::isfinite(r.value) && !std::signbit(r.value), "accepted %g",
             static_cast<double>(r.value));

  // The C library reads the same number from the same text.
  const std::string field(r.field);
  char* end = nullptr;
  const float c_value = std::strtof(field.c_str(), &end);
  FUZZ_CHECK(end == field.c_str() + field.size(), "strtof stops early in \"%s\"", field.c_str());
  FUZZ_CHECK(std::memcmp(&c_value, &r.value, sizeof c_value) == 0, "\"%s\": %a, strtof %a",
             field.c_str(), static_cast<double>(r.value), static_cast<double>(c_value));

  // Its CSV text fits and reads back to the same float.
  char out[kReplayNumberMax + 8];
  std::memset(out, 0, sizeof out);
  const char* stop = format_replay_float(out, r.value);
  const auto len = static_cast<std::size_t>(stop - out);
  FUZZ_CHECK(len > 0 && len <= static_cast<std::size_t>(kReplayNumberMax),
             "number text of %zu characters", len);
  const std::string printed(out, len);
  const float back = std::strtof(printed.c_str(), nullptr);
  FUZZ_CHECK(std::memcmp(&back, &r.value, sizeof back) == 0, "\"%s\" reads back as %a, not %a",
             printed.c_str(), static_cast<double>(back), static_cast<double>(r.value));
  return 0;
}

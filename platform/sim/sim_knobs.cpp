/*
 * Turns the text values of the simulator's variables into a sim_knobs, and the text of a
 * resistance file into floats. parse_sim_knobs hands one callback per variable to a parser object,
 * which looks the value up, runs the callback and keeps the first error; after that the remaining
 * callbacks are skipped. The order of the calls matters, since the hold setting depends on the
 * time mode read before it. Resistance text arrives either as a whole string or as a stream, and
 * both paths cut it into lines for one rmox_lines object, which carries the header state and line
 * number from line to line. Its finish() has to follow the last line, because only then is an
 * empty result known to be an error.
 */
#include "sim_knobs.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "quote.h"
#include "utc_time.h"

namespace {

// A whole decimal number: digits only, no sign, no blanks.
bool parse_u32(std::string_view s, uint32_t* out, std::string* reason) {
  if (s.empty()) {
    *reason = "empty value";
    return false;
  }
  // With every character checked first, the conversion below can fail only by overflow, such as
  // 4294967296, so its message can speak of the range alone.
  for (char c : s) {
    if (c < '0' || c > '9') {
      *reason = "expected a whole number, got " + quote_input(s);
      return false;
    }
  }
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (ec != std::errc() || end != s.data() + s.size()) {
    *reason = "number out of range: " + std::string(s);
    return false;
  }
  return true;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 1 to max_digits hex digits, no prefix.
bool parse_hex(std::string_view s, std::size_t max_digits, uint32_t* out) {
  // The digit limit lets callers narrow the result without loss: 2 digits fit a byte, 4 a uint16_t
  // and 8 the uint32_t itself.
  if (s.empty() || s.size() > max_digits) return false;
  // std::from_chars stops at the first foreign character and still reports success, so "1g" would
  // pass as 1 without this scan.
  for (char c : s) {
    if (!is_hex_digit(c)) return false;
  }
  return std::from_chars(s.data(), s.data() + s.size(), *out, 16).ec == std::errc();
}

// Yields at least one part, and empty parts are kept: "a,,b" gives three and "a," gives two, so
// callers see stray separators as empty entries. The parts are views into s and live no longer
// than its characters.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A plain decimal number (digits with an optional fraction), as used for seconds.
bool parse_decimal(std::string_view s, double* out) {
  if (s.empty()) return false;
  bool dot = false;
  bool digit = false;
  for (char c : s) {
    if (c == '.' && !dot) {
      dot = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  // "5." and ".5" pass, but a lone "." has no digit and is refused here. Signs and exponents have
  // already failed the scan above.
  if (!digit) return false;
  return std::from_chars(s.data(), s.data() + s.size(), *out, std::chars_format::fixed).ec ==
         std::errc();
}

class parser {
 public:
  parser(sim_lookup_fn lookup, void* context) : lookup_(lookup), context_(context) {}

  // Calls `fn(value, reason)` when the knob is set; a false return makes it the error.
  template <typename F>
  bool knob(const char* name, F fn) {
    // After the first error no later callback runs, so a later knob can't replace the reported
    // one.
    if (error_) return false;
    const char* v = lookup_(name, context_);
    // An unset variable leaves its default in place. One set to an empty string is not unset: it
    // reaches the callback, which decides what empty means.
    if (v == nullptr) return true;
    std::string reason;
    if (!fn(std::string_view(v), &reason)) {
      error_ = sim_knob_error{name, reason};
      return false;
    }
    return true;
  }

  std::optional<sim_knob_error> error() const { return error_; }

 private:
  sim_lookup_fn lookup_;
  void* context_;
  std::optional<sim_knob_error> error_;
};

// Bounds the conversions to integers: 1e9 s is 1e15 microseconds, which fits int64_t and is still
// exact in a double.
constexpr double kMaxTimeLimitS = 1e9;

}  // namespace

// i must be a valid index into k.devices. A location given by the user wins; otherwise position
// and name suffix decide: a second entry ending in " B" gets ((0x21 + 1) << 4) | 2 = 0x222, or
// 546.
uint32_t sim_device_location(const sim_knobs& k, std::size_t i) {
  if (i < k.device_locations.size() && k.device_locations[i]) return *k.device_locations[i];
  const std::string& name = k.devices[i];
  const bool b = name.size() >= 2 && name.compare(name.size() - 2, 2, " B") == 0;
  return static_cast<uint32_t>(((0x21 + i) << 4) | (b ? 2u : 1u));
}

std::optional<sim_knob_error> parse_sim_knobs(sim_lookup_fn lookup, void* context, sim_knobs* out) {
  parser p(lookup, context);
  sim_knobs& k = *out;
  // Starts from the defaults, so nothing from an earlier use of *out survives for variables that
  // are unset.
  k = sim_knobs{};

  p.knob("KESTO_SIM_TIME", [&](std::string_view v, std::string* reason) {
    if (v == "real" || v == "virtual") {
      k.virtual_time = v == "virtual";
      return true;
    }
    *reason = "expected real or virtual, got " + quote_input(v);
    return false;
  });
  p.knob("KESTO_SIM_KEYS", [&](std::string_view v, std::string* reason) {
    uint32_t n = 0;
    if (!parse_u32(v, &n, reason)) return false;
    if (n == 0) {
      *reason = "the first key test is number 1";
      return false;
    }
    k.keys = n;
    return true;
  });
  p.knob("KESTO_SIM_TIME_LIMIT", [&](std::string_view v, std::string* reason) {
    double s = 0;
    if (!parse_decimal(v, &s)) {
      *reason = "expected seconds such as 30 or 2.5, got " + quote_input(v);
      return false;
    }
    if (!(s > 0) || s > kMaxTimeLimitS) {
      *reason = "seconds must lie above 0 and at most 1000000000";
      return false;
    }
    k.time_limit_us = static_cast<uint64_t>(std::llround(s * 1e6));
    // A positive limit under half a microsecond, such as 0.0000001, rounds to 0; it is raised to 1
    // so that it stays a positive limit.
    if (*k.time_limit_us == 0) k.time_limit_us = 1;
    return true;
  });
  p.knob("KESTO_SIM_DEVICES", [&](std::string_view v, std::string* reason) {
    k.devices.clear();
    k.device_locations.clear();
    // An empty value means no devices at all, while an unset variable keeps the default one. Both
    // lists are cleared first because they run in parallel by index.
    if (v.empty()) return true;
    for (std::string_view entry : split(v, ',')) {
      // The last '@' separates the location, so a name may contain one itself: "a@b@0x10" is the
      // name "a@b" at location 16. Without any '@', at is npos and substr takes the whole entry as
      // the name.
      const std::size_t at = entry.rfind('@');
      const std::string_view name = entry.substr(0, at);
      if (name.empty()) {
        *reason = "empty device name in " + quote_input(v);
        return false;
      }
      std::optional<uint32_t> location;
      if (at != std::string_view::npos) {
        std::string_view text = entry.substr(at + 1);
        uint32_t id = 0;
        bool ok = false;
        // A bare "0x" is too short for this branch and fails in the decimal one on its 'x'.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
          ok = parse_hex(text.substr(2), 8, &id);
        } else {
          std::string ignored;
          ok = parse_u32(text, &id, &ignored);
        }
        if (!ok) {
          *reason = "expected a location ID in decimal or 0x hexadecimal after @, got " +
                    quote_input(entry);
          return false;
        }
        location = id;
      }
      k.devices.emplace_back(name);
      k.device_locations.push_back(location);
    }
    // Positions give 0x21.., so check the final locations, named or not.
    std::vector<uint32_t> seen;
    // Runs after all entries are stored, since an explicit location can collide with a derived
    // one: in "X@0x221,Y" the second entry also works out to 0x221.
    for (std::size_t i = 0; i < k.devices.size(); ++i) {
      const uint32_t id = sim_device_location(k, i);
      for (const uint32_t other : seen) {
        if (other == id) {
          *reason = "two channels at location " + std::to_string(id) + " in " + quote_input(v);
          return false;
        }
      }
      seen.push_back(id);
    }
    return true;
  });
  p.knob("KESTO_SIM_PRODUCT_ID", [&](std::string_view v, std::string* reason) {
    uint32_t id = 0;
    if (v.size() < 3 || v[0] != '0' || (v[1] != 'x' && v[1] != 'X') ||
        !parse_hex(v.substr(2), 4, &id)) {
      *reason = "expected 0x and up to four hex digits, got " + quote_input(v);
      return false;
    }
    k.product_id = static_cast<uint16_t>(id);
    return true;
  });
  p.knob("KESTO_SIM_COEFF", [&](std::string_view v, std::string* reason) {
    // The bytes are hexadecimal without a prefix, so "50" here means 80. The count is checked
    // before the loop indexes parts, and the loop stops at the first bad byte, with earlier ones
    // already stored.
    const std::vector<std::string_view> parts = split(v, ',');
    bool ok = parts.size() == 6;
    for (std::size_t i = 0; ok && i < 6; ++i) {
      uint32_t b = 0;
      ok = parse_hex(parts[i], 2, &b);
      k.coeff[i] = static_cast<uint8_t>(b);
    }
    if (!ok) *reason = "expected six hex bytes separated by commas, got " + quote_input(v);
    return ok;
  });
  p.knob("KESTO_SIM_BUSY_READS", [&](std::string_view v, std::string* reason) {
    return parse_u32(v, &k.busy_reads, reason);
  });
  p.knob("KESTO_SIM_STALL", [&](std::string_view v, std::string* reason) {
    if (v == "0" || v == "1") {
      k.stall = v == "1";
      return true;
    }
    *reason = "expected 0 or 1, got " + quote_input(v);
    return false;
  });
  p.knob("KESTO_SIM_RMOX", [&](std::string_view v, std::string* reason) {
    if (v.empty()) {
      *reason = "empty file name";
      return false;
    }
    k.rmox_file = v;
    return true;
  });
  p.knob("KESTO_SIM_FAULT_AT", [&](std::string_view v, std::string* reason) {
    // Zero stands for "never" in the field, so it can't be given as a result number; leaving the
    // variable unset is the way to get no fault.
    if (!parse_u32(v, &k.fault_at, reason)) return false;
    if (k.fault_at == 0) {
      *reason = "the first result is number 1";
      return false;
    }
    return true;
  });
  p.knob("KESTO_SIM_FAIL", [&](std::string_view v, std::string* reason) {
    // The status is optional: "7" fails call 7 with the default status, "7:2" with status 2, and
    // "7:" is refused because the part after the colon is empty.
    const std::size_t colon = v.find(':');
    if (!parse_u32(v.substr(0, colon), &k.fail_call, reason)) return false;
    if (k.fail_call == 0) {
      *reason = "the first call is number 1";
      return false;
    }
    if (colon != std::string_view::npos) {
      if (!parse_u32(v.substr(colon + 1), &k.fail_status, reason)) return false;
      if (k.fail_status == 0) {
        *reason = "status 0 is success, not a failure";
        return false;
      }
    }
    return true;
  });
  p.knob("KESTO_SIM_TRACE", [&](std::string_view v, std::string* reason) {
    if (v.empty()) {
      *reason = "empty file name";
      return false;
    }
    k.trace_file = v;
    return true;
  });
  p.knob("KESTO_SIM_START", [&](std::string_view v, std::string* reason) {
    k.start_ms = parse_utc_ms(v);
    if (!k.start_ms) {
      *reason = "expected a UTC time such as 2026-01-01T00:00:00Z, got " + quote_input(v);
      return false;
    }
    return true;
  });
  // A resistance file, when given, decides the resistances; the profile is for runs without.
  p.knob("KESTO_SIM_PROFILE", [&](std::string_view v, std::string* reason) {
    if (v != "default" && v != "day") {
      *reason = "expected default or day, got " + quote_input(v);
      return false;
    }
    k.day_profile = v == "day";
    return true;
  });
  p.knob("KESTO_SIM_CLOCK_STEP", [&](std::string_view v, std::string* reason) {
    const std::size_t at = v.find('@');
    std::string_view step = v.substr(0, at);
    const bool back = !step.empty() && step.front() == '-';
    // parse_decimal takes no sign, so one is removed here and kept in back. "-3600@30" becomes a
    // step of -3600000 ms at 30000000 us; a second sign, as in "+-5", still fails.
    if (!step.empty() && (step.front() == '-' || step.front() == '+')) step.remove_prefix(1);
    double step_s = 0;
    double at_s = 0;
    // The npos test must come first: it keeps v.substr(at + 1) from running with at + 1 wrapped
    // round to 0.
    if (at == std::string_view::npos || !parse_decimal(step, &step_s) ||
        !parse_decimal(v.substr(at + 1), &at_s)) {
      *reason = "expected STEP@AT in seconds such as -3600@30, got \"" + std::string(v) + "\"";
      return false;
    }
    if (step_s > kMaxTimeLimitS || at_s > kMaxTimeLimitS) {
      *reason = "seconds must lie at most 1000000000";
      return false;
    }
    const auto step_ms = static_cast<int64_t>(std::llround(step_s * 1e3));
    k.clock_step = sim_knobs::wall_clock_step{back ? -step_ms : step_ms,
                                              static_cast<uint64_t>(std::llround(at_s * 1e6))};
    return true;
  });
  p.knob("KESTO_SIM_HOLD", [&](std::string_view v, std::string* reason) {
    double s = 0;
    if (!parse_decimal(v, &s)) {
      *reason = "expected seconds such as 30 or 2.5, got " + quote_input(v);
      return false;
    }
    if (s > kMaxTimeLimitS) {
      *reason = "seconds must lie at most 1000000000";
      return false;
    }
    // Relies on KESTO_SIM_TIME having been handled earlier in this function; placed before it,
    // this would see the default of real time and refuse every value.
    if (!k.virtual_time) {
      *reason = "holds the virtual clock only (KESTO_SIM_TIME=virtual)";
      return false;
    }
    k.hold_us = static_cast<uint64_t>(std::llround(s * 1e6));
    return true;
  });
  return p.error();
}

std::optional<std::string> rmox_lines::line(std::string_view line) {
  // Counts blank and comment lines too, so the number in an error matches the file. The length is
  // checked before trimming, so surrounding blanks count towards the limit.
  ++line_no_;
  const std::string where = "line " + std::to_string(line_no_) + ": ";
  if (line.size() > kRmoxLineMax) return where + "longer than 64 KiB";
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // Set once a header has been seen. With "time,rmox,x" the column is 1, so "5,1000,2" loses "5,"
  // and is then cut at the next comma, leaving "1000". An empty field is left empty and fails the
  // number conversion below.
  if (column_) {
    for (std::size_t i = 0; i < *column_; ++i) {
      const std::size_t comma = line.find(',');
      if (comma == std::string_view::npos) return where + "no rmox field";
      line.remove_prefix(comma + 1);
    }
    line = line.substr(0, line.find(','));
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  } else if (!seen_content_ && line.find("rmox") != std::string_view::npos) {
    // A CSV log's header: the resistance is the field named rmox.
    std::size_t index = 0;
    // rest begins at the field numbered index. The name must match exactly after trimming, so a
    // header with only "rmox_raw" enters this branch but ends in the error.
    for (std::string_view rest = line;; ++index) {
      std::string_view name = rest.substr(0, rest.find(','));
      while (!name.empty() && blank(name.front())) name.remove_prefix(1);
      while (!name.empty() && blank(name.back())) name.remove_suffix(1);
      if (name == "rmox") break;
      if (rest.find(',') == std::string_view::npos)
        return where + "no column named rmox in the header";
      rest.remove_prefix(rest.find(',') + 1);
    }
    column_ = index;
    // Only the first line with content may be a header; comments and blank lines before it return
    // earlier and don't set this.
    seen_content_ = true;
    return std::nullopt;
  }
  seen_content_ = true;
  double ohms = 0;
  const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), ohms);
  if (ec != std::errc() || p != line.data() + line.size()) {
    return where + "not a resistance: " + quote_input(line);
  }
  const float f = static_cast<float>(ohms);
  // Checked after narrowing, because from_chars accepts "inf" and "nan", and a value such as 1e39
  // is finite as a double but too large for a float. signbit also refuses "-0".
  if (!std::isfinite(f) || std::signbit(f))
    return where + "resistance out of range: " + quote_input(line);
  out_->push_back(f);
  return std::nullopt;
}

// Catches files that hold only comments, blank lines or a header, none of which is an error on its
// own line.
std::optional<std::string> rmox_lines::finish() const {
  if (out_->empty()) return std::string("no resistances in the file");
  return std::nullopt;
}

std::optional<std::string> parse_rmox_text(std::string_view text, std::vector<float>* out) {
  rmox_lines lines(out);
  std::size_t start = 0;
  // A newline at the very end starts no further line. After a last line without one, start is one
  // past the size, which also ends the loop.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto err = lines.line(text.substr(start, end - start))) return err;
    start = end + 1;
  }
  return lines.finish();
}

std::optional<std::string> read_rmox_file(std::FILE* in, std::vector<float>* out) {
  rmox_lines lines(out);
  // A line and its end fit; a longer one is refused once the buffer is full of it.
  std::vector<char> buf(kRmoxLineMax + 2);
  // Bytes of an unfinished line, kept at the front of buf. It is at most kRmoxLineMax at each
  // read, so at least two bytes are free and a short read really means end of file or an error.
  std::size_t held = 0;
  for (bool eof = false; !eof;) {
    const std::size_t got = std::fread(buf.data() + held, 1, buf.size() - held, in);
    if (got < buf.size() - held) {
      if (std::ferror(in)) return std::string("cannot read: ") + std::strerror(errno);
      eof = true;
    }
    const std::string_view data(buf.data(), held + got);
    std::size_t start = 0;
    for (std::size_t nl; (nl = data.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      if (auto err = lines.line(data.substr(start, nl - start))) return err;
    }
    held = data.size() - start;
    // An overlong piece makes lines.line() return its length error, so reading goes on past this
    // block only at the end of the file.
    if (held > kRmoxLineMax || (eof && held > 0)) {
      // Too long to be a line, or the last line without its end.
      if (auto err = lines.line(data.substr(start))) return err;
      held = 0;
    }
    // Moves the unfinished line to the front for the next read to extend. The ranges may overlap,
    // hence memmove, and data is stale afterwards, so its complete lines must have been handled
    // before this.
    if (held > 0) std::memmove(buf.data(), buf.data() + start, held);
  }
  return lines.finish();
}

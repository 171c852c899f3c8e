/*
 * Turns NAME=VALUE texts into evaluation parameters and back, with one table that holds each
 * parameter's name, field and range. Options and file lines pass through the same steps: split at
 * '=', look up the name, check the value against its row, then record it in a param_overrides with
 * its source and place in the sequence. The overrides are laid over a base set only on request.
 * The rule that ties eco2.min to eco2.max needs that merged result, so check_params belongs after
 * the last setting. Functions that can refuse return the reason as text, and an empty string means
 * success.
 */
#include "param_table.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>
#include <variant>

#include "replay_text.h"

namespace {

// What a value may be. Floats: finite, and above 0 where the parameter is a scale or an
// exponent (1 / alpha). Whole numbers: from `min` to `max`.
struct param_field {
  // The name serves for lookup, messages and the text form alike, so changing it also changes
  // which saved texts parse_params_text accepts.
  const char* name;
  // Gives a pointer to the field inside the object passed in, valid only as long as that object.
  // The variant's alternative tells the field's type, which is how the code below chooses between
  // float and whole-number handling.
  std::variant<float*, uint16_t*, uint32_t*> (*ref)(eval_params&);
  bool above_zero;  // floats
  uint32_t min;     // whole numbers
  uint32_t max;
};

// `expr` is written in terms of the lambda's `p`. The lambda captures nothing, so it converts to
// the plain function pointer in `ref`, and the spelled-out return type gives every row the same
// signature.
#define KESTO_PARAM(text, expr, above_zero, min, max)                                        \
  {                                                                                          \
    text, [](eval_params& p) -> std::variant<float*, uint16_t*, uint32_t*> { return expr; }, \
        above_zero, min, max                                                                 \
  }
// As a row's `max` this also marks an upper end that param_range leaves unsaid.
constexpr uint32_t kU32 = std::numeric_limits<uint32_t>::max();
// eco2.min < eco2.max is checked once both are known.
const param_field kFields[kParamCount] = {
    KESTO_PARAM("tvoc.scale", &p.tvoc.scale, true, 0, 0),
    KESTO_PARAM("tvoc.alpha", &p.tvoc.alpha, true, 0, 0),
    KESTO_PARAM("eco2.min", &p.eco2.eco2_min, false, 0, 65534),
    KESTO_PARAM("eco2.max", &p.eco2.eco2_max, false, 1, 65535),
    KESTO_PARAM("eco2.tvoc_gain", &p.eco2.tvoc_gain, true, 0, 0),
    KESTO_PARAM("eco2.rise_limit", &p.eco2.rise_limit, false, 0, 0),
    KESTO_PARAM("eco2.fall_limit", &p.eco2.fall_limit, false, 0, 0),
    KESTO_PARAM("odor.alpha", &p.odor.alpha, true, 0, 0),
    KESTO_PARAM("odor.stop_delay", &p.odor.stop_delay, false, 0, kU32),
    KESTO_PARAM("odor.threshold", &p.odor.threshold, false, 0, 0),
    KESTO_PARAM("odor.tau", &p.odor.tau, false, 1, kU32),
    KESTO_PARAM("odor.warmup_samples", &p.odor.warmup_samples, false, 1, kU32),
};
#undef KESTO_PARAM

// Positions of these rows in kFields, counted from 0. check_params indexes by them, so they must
// change with the table when rows are added before them or moved.
constexpr std::size_t kEco2Min = 2;
constexpr std::size_t kEco2Max = 3;

// The accessor needs an object to point into, so an empty one is made. Only the pointer's type is
// looked at, not the value behind it.
bool is_float(std::size_t i) {
  eval_params p{};
  return std::holds_alternative<float*>(kFields[i].ref(p));
}

// A text from the user as messages show it: control characters as '?', cut after 60.
std::string shown(std::string_view v) {
  constexpr std::size_t kMax = 60;
  std::string t;
  for (std::size_t i = 0; i < v.size() && i < kMax; ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters.
    // As unsigned they pass through unchanged.
    const auto c = static_cast<unsigned char>(v[i]);
    t += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  // A text of exactly 60 bytes stays whole; one of 61 shows 60 bytes and the dots.
  if (v.size() > kMax) t += "...";
  return t;
}

std::string_view trim(std::string_view s) {
  // '\r' counts as blank so that lines ending in "\r\n" read like those ending in "\n".
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string float_text(float v) {
  char text[kReplayNumberMax];
  return std::string(text, format_replay_float(text, v));
}

std::string known_names() {
  std::string t;
  for (const param_field& f : kFields) t.append(t.empty() ? "" : ", ").append(f.name);
  return t;
}

// Stricter than ==: 0.0 and -0.0 differ here, while a NaN equals another with the same bits.
bool same_bits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

}  // namespace

// Filled from kFields at start-up, which works because kFields is defined earlier in this same
// source file.
const std::array<const char*, kParamCount> kParamNames = [] {
  std::array<const char*, kParamCount> names{};
  for (std::size_t i = 0; i < kParamCount; ++i) names[i] = kFields[i].name;
  return names;
}();

std::optional<std::size_t> param_index(std::string_view name) {
  for (std::size_t i = 0; i < kParamCount; ++i)
    if (name == kFields[i].name) return i;
  return std::nullopt;
}

bool param_is_whole(std::size_t index) { return !is_float(index); }

// For eco2.min this gives "a whole number from 0 to 65534"; for odor.tau, whose upper end is kU32,
// just "a whole number from 1".
std::string param_range(std::size_t index) {
  const param_field& f = kFields[index];
  if (is_float(index)) return f.above_zero ? "a finite number above 0" : "a finite number";
  std::string t = "a whole number from " + std::to_string(f.min);
  if (f.max != kU32) t += " to " + std::to_string(f.max);
  return t;
}

std::string param_text(const eval_params& p, std::size_t index) {
  // The table's accessors take a non-const object, so a copy is read in place of `p`.
  eval_params copy = p;
  return std::visit(
      [](auto v) -> std::string {
        if constexpr (std::is_same_v<decltype(v), float*>) {
          return float_text(*v);
        } else {
          return std::to_string(*v);
        }
      },
      kFields[index].ref(copy));
}

std::string params_text(const eval_params& p, const std::vector<std::size_t>& which) {
  std::string t;
  for (const std::size_t i : which) {
    if (!t.empty()) t += ' ';
    t.append(kFields[i].name).append("=").append(param_text(p, i));
  }
  return t;
}

// All parameters in table order, separated by single spaces: the form parse_params_text takes
// apart.
std::string params_text(const eval_params& p) {
  std::vector<std::size_t> all(kParamCount);
  for (std::size_t i = 0; i < kParamCount; ++i) all[i] = i;
  return params_text(p, all);
}

// Returns the reason for a refusal, or an empty string once the value is stored. `*p` is written
// only after every check has passed, so a refused value leaves the old one in place.
std::string set_param_value(std::size_t index, std::string_view value, eval_params* p) {
  const param_field& f = kFields[index];
  const std::string refusal = "expected " + param_range(index) + ", got \"" + shown(value) + "\"";
  return std::visit(
      [&](auto ptr) -> std::string {
        if constexpr (std::is_same_v<decltype(ptr), float*>) {
          float v = 0.0f;
          if (!read_replay_float(value, &v) || !std::isfinite(v) || (f.above_zero && !(v > 0.0f)))
            return refusal;
          *ptr = v;
        } else {
          uint64_t v = 0;
          const bool digits =
              !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
          // from_chars stops at the first character that is not a digit and still reports success,
          // so "12x" would pass as 12 without the `digits` test. The 64-bit result lets 4294967296
          // be read and then refused by the range check; longer numbers that overflow even that
          // set r.ec.
          const auto r = std::from_chars(value.data(), value.data() + value.size(), v);
          if (!digits || r.ec != std::errc{} || v < f.min || v > f.max) {
            // Beyond what the field holds, the upper end is said too.
            if (digits && f.max == kU32 && (r.ec != std::errc{} || v > f.max))
              return "expected " + param_range(index) + " to " + std::to_string(kU32) + ", got \"" +
                     shown(value) + "\"";
            return refusal;
          }
          *ptr = static_cast<std::remove_pointer_t<decltype(ptr)>>(v);
        }
        return {};
      },
      f.ref(*p));
}

bool param_overrides::any() const {
  for (const bool s : set)
    if (s) return true;
  return false;
}

// Copies just the fields marked in `set`; the others keep the base's value. std::get<P> cannot
// fail, because the same row gives the same pointer type for both objects.
eval_params param_overrides::over(const eval_params& base) const {
  eval_params out = base;
  eval_params from = values;
  for (std::size_t i = 0; i < kParamCount; ++i) {
    if (!set[i]) continue;
    std::visit(
        [&](auto dst) {
          using P = decltype(dst);
          *dst = *std::get<P>(kFields[i].ref(from));
        },
        kFields[i].ref(out));
  }
  return out;
}

std::string apply_param(std::string_view assignment, const std::string& where, param_overrides* o) {
  const std::size_t eq = assignment.find('=');
  if (eq == std::string_view::npos)
    return where + " " + shown(assignment) + ": expected NAME=VALUE";
  const std::string_view name = trim(assignment.substr(0, eq));
  const std::string_view value = trim(assignment.substr(eq + 1));
  const std::string source = where + " " + shown(assignment);
  const std::optional<std::size_t> index = param_index(name);
  if (!index)
    return source + ": unknown parameter \"" + shown(name) + "\" (the parameters are " +
           known_names() + ")";
  // The value goes into `values` first, and the marks below follow only on success. A refused
  // assignment therefore leaves an earlier setting of the same parameter in force, with its source
  // and text.
  const std::string reason = set_param_value(*index, value, &o->values);
  if (!reason.empty()) return source + ": " + reason;
  o->set[*index] = true;
  o->source[*index] = source;
  o->text[*index] = shown(value);
  // Numbers settings from 1 across options and files, so check_params can tell which of two came
  // later. Setting a parameter again gives it a new, higher number.
  o->order[*index] = ++o->settings;
  return {};
}

// Stops at the first bad line; the lines before it have already been applied to `o`. Blank and
// comment lines still count, so the number in the message matches the file.
std::string apply_params_text(std::string_view text, const std::string& where, param_overrides* o) {
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const std::size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // '#' starts a comment only at the head of a line. After a value it is part of that value.
    if (line.empty() || line.front() == '#') continue;
    const std::string reason =
        apply_param(line, where + ": line " + std::to_string(line_no) + ":", o);
    if (!reason.empty()) return reason;
  }
  return {};
}

// `no_input` becomes true only when the file cannot be opened or read. A file that is too large or
// holds a bad line returns a reason with `no_input` false, so the caller can tell the two apart.
std::string apply_params_file(const std::string& path, param_overrides* o, bool* no_input) {
  *no_input = false;
  const std::string where = "--params " + shown(path);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *no_input = true;
    return where + ": " + std::strerror(errno);
  }
  // One byte more than a file may hold tells a file that is too large.
  std::string text(kParamsFileMaxBytes + 1, '\0');
  const std::size_t got = std::fread(text.data(), 1, text.size(), f);
  const bool failed = std::ferror(f) != 0;
  // Kept before fclose, which may overwrite errno.
  const int err = errno;
  std::fclose(f);
  if (failed) {
    *no_input = true;
    return where + ": " + std::strerror(err);
  }
  if (got > kParamsFileMaxBytes) return where + ": larger than 64 KiB";
  text.resize(got);
  return apply_params_text(text, where, o);
}

std::string check_params(const eval_params& base, const param_overrides& o) {
  const eval_params p = o.over(base);
  if (p.eco2.eco2_min < p.eco2.eco2_max) return {};
  // The later of the two settings is the one that broke it.
  const bool blame_max =
      o.set[kEco2Max] && (!o.set[kEco2Min] || o.order[kEco2Max] > o.order[kEco2Min]);
  if (blame_max)
    return o.source[kEco2Max] + ": expected a whole number above eco2.min (" +
           std::to_string(p.eco2.eco2_min) + "), got \"" + o.text[kEco2Max] + "\"";
  if (o.set[kEco2Min])
    return o.source[kEco2Min] + ": expected a whole number below eco2.max (" +
           std::to_string(p.eco2.eco2_max) + "), got \"" + o.text[kEco2Min] + "\"";
  // Neither bound was overridden, so the base set itself breaks the rule and there is no setting
  // to name.
  return "eco2.min (" + std::to_string(p.eco2.eco2_min) + ") is not below eco2.max (" +
         std::to_string(p.eco2.eco2_max) + ")";
}

// Returns indices in ascending table order, ready for params_text. Floats are compared by bits, so
// even a change of sign on zero is listed.
std::vector<std::size_t> param_differences(const eval_params& a, const eval_params& b) {
  std::vector<std::size_t> out;
  eval_params x = a;
  eval_params y = b;
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const bool same = std::visit(
        [&](auto pa) {
          using P = decltype(pa);
          const auto vb = *std::get<P>(kFields[i].ref(y));
          if constexpr (std::is_same_v<P, float*>) {
            return same_bits(*pa, vb);
          } else {
            return *pa == vb;
          }
        },
        kFields[i].ref(x));
    if (!same) out.push_back(i);
  }
  return out;
}

// Unlike the override functions, this wants a complete set: each parameter exactly once, in any
// order, with no blanks around '='. `*out` is written only when everything has passed, so a
// failure leaves it as it was.
std::string parse_params_text(std::string_view text, eval_params* out) {
  eval_params p = kDefaultParams;
  std::array<bool, kParamCount> seen{};
  text = trim(text);
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view item = text.substr(0, space);
    text = trim(space == std::string_view::npos ? std::string_view{} : text.substr(space));
    const std::size_t eq = item.find('=');
    const std::optional<std::size_t> index =
        eq == std::string_view::npos ? std::nullopt : param_index(item.substr(0, eq));
    if (!index) return "\"" + shown(item) + "\" is not a parameter NAME=VALUE";
    if (seen[*index]) return std::string(kFields[*index].name) + " given twice";
    seen[*index] = true;
    const std::string reason = set_param_value(*index, item.substr(eq + 1), &p);
    if (!reason.empty()) return std::string(kFields[*index].name) + ": " + reason;
  }
  // kDefaultParams only gives `p` a starting value; a parameter left out is an error and does not
  // fall back to its default.
  for (std::size_t i = 0; i < kParamCount; ++i)
    if (!seen[i]) return std::string(kFields[i].name) + " missing";
  if (p.eco2.eco2_min >= p.eco2.eco2_max) return "eco2.min is not below eco2.max";
  *out = p;
  return {};
}

std::string params_help() {
  std::string t =
      "Parameters of the evaluation (--param NAME=VALUE, or lines NAME=VALUE in --params FILE;\n"
      "blank lines and '#' comments allowed; options apply in their order, later ones win):\n";
  for (std::size_t i = 0; i < kParamCount; ++i) {
    std::string line = "  " + std::string(kParamNames[i]);
    // resize pads short names and would cut long ones. The longest, odor.warmup_samples, takes 21
    // of the 24 columns with its indent.
    line.resize(24, ' ');
    // The shortest text that reads back to the value, for people.
    std::string value = param_text(kDefaultParams, i);
    if (is_float(i)) {
      eval_params copy = kDefaultParams;
      char text[32];
      value.assign(
          text,
          std::to_chars(text, text + sizeof text, *std::get<float*>(kFields[i].ref(copy))).ptr);
    }
    value.resize(10, ' ');
    t += line + value + " " + param_range(i) + "\n";
  }
  return t + "  eco2.min must be below eco2.max.";
}

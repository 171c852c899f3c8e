/*
 * Turns evaluation logs, CSV or JSON Lines, into a sequence of run, row, stop, error and end
 * events, reading its inputs one after another through a fixed buffer. next() fetches a line,
 * picks the format from the file's first non-blank line and passes the text to csv_line or
 * jsonl_line, which fill the shared run and row. A line that needs a run event first is kept and
 * worked on again at the following call. An error is final: it closes the input and later calls
 * repeat it. log_grouping then tells which run events open a new log.
 */
#include "log_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "exit_status.h"
#include "quote.h"
#include "replay_text.h"
#include "utc_time.h"

namespace {

using json = nlohmann::ordered_json;  // the start block keeps its order

// Also the size of the line buffer. It has to exceed kLogLineMax: read_line would otherwise ask
// fread for zero bytes once the buffer is full and take the zero it gets back for the end of the
// file.
constexpr std::size_t kReadChunk = 1 << 20;

// Removing '\r' as well lets logs with CRLF line ends read like others, since read_line cuts only
// at '\n'.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at commas into `fields` (reused between rows, so a week of rows allocates once).
void split_fields(std::string_view line, std::vector<std::string_view>* fields) {
  fields->clear();
  // Yields one field more than there are commas, empty ones included: "a,,b," gives "a", "", "b"
  // and "". Quotes have no meaning here, so a quoted comma still splits.
  for (;;) {
    const std::size_t comma = line.find(',');
    fields->push_back(trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    line.remove_prefix(comma + 1);
  }
}

// A float as the logs write it ("%.9g", or nan, inf, -inf).
bool read_float(std::string_view s, float* out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text has to be used up, so "1.5x" fails, as does a value outside float's range.
  return ec == std::errc() && end == s.data() + s.size();
}

// Digits alone are accepted: "-1", "12x" and a value too large for 64 bits are all refused.
bool read_uint(std::string_view s, uint64_t* out) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string float_text(float v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char text[kReplayNumberMax];
  return std::string(text, format_replay_float(text, v));
}

// A JSON number in the words of the CSV log: integers as written, others as the float
// the log stored.
std::string number_text(const json& v) {
  if (v.is_number_integer()) return v.dump();
  if (v.is_number()) return float_text(static_cast<float>(v.get<double>()));
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Nested names are joined with dots and the leaves are appended to one string: {"a":{"b":1},"c":2}
// gives "a.b=1 c=2". An array is a leaf here and keeps its JSON text.
void flatten_parameters(const json& obj, const std::string& prefix, std::string* out) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string name = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object()) {
      flatten_parameters(*it, name, out);
    } else {
      if (!out->empty()) *out += ' ';
      *out += name + "=" + number_text(*it);
    }
  }
}

// A missing key and a null both give an empty string; a value that is no string gives its JSON
// text, so the number 3 gives "3".
std::string string_of(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The start record's state.values as their text stands in the line ("NAME=VALUE ..."), as
// the CSV's "# restored:" line gives them: a number read into a double and written again
// need not be the state file's text, and the state is restored from it bit for bit.
class state_values_sax {
 public:
  std::string text;

  bool null() { return value("null"); }
  bool boolean(bool v) { return value(v ? "true" : "false"); }
  bool number_integer(json::number_integer_t v) { return value(std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(std::to_string(v)); }
  // raw is the token as it stands in the line, so 1.50 stays "1.50"; the parsed double is ignored.
  bool number_float(json::number_float_t, const json::string_t& raw) { return value(raw); }
  bool string(json::string_t& v) { return value(v); }
  bool binary(json::binary_t&) { return true; }
  // Follows the nesting: in {"state":{"values":{"x":1.50}}} path_[1] becomes "state", path_[2]
  // "values" and depth_ 3, so value() appends "x=1.50". Deeper levels are counted but not
  // recorded, and their values fail the depth test.
  bool start_object(std::size_t) {
    if (depth_ < 3) path_[depth_] = key_;
    ++depth_;
    key_.clear();
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ < 3) path_[depth_] = key_;
    ++depth_;
    key_.clear();
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& k) {
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool value(const std::string& v) {
    // path_[1] is the member of the record holding the object at depth 2, and so on.
    if (depth_ == 3 && path_[1] == "state" && path_[2] == "values") {
      if (!text.empty()) text += ' ';
      text += key_ + "=" + v;
    }
    return true;
  }

  int depth_ = 0;
  std::string key_;
  std::string path_[3];
};

// A JSON Lines start record (`line` its text) in the words of the CSV log's comment block.
std::vector<std::pair<std::string, std::string>> jsonl_metadata(const json& j,
                                                                std::string_view line) {
  std::vector<std::pair<std::string, std::string>> m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const json& v = *it;
    // The version gets no entry of its own; it is joined to the program's text below, so "x" and
    // "1" become "x 1".
    if (key == "type" || key == "version") continue;
    std::string text;
    if (key == "program") {
      text = string_of(j, "program");
      const std::string version = string_of(j, "version");
      if (!version.empty()) text += " " + version;
    } else if (key == "bridge" && v.is_object()) {
      text = "\"" + string_of(v, "name") + "\" location " + string_of(v, "location") + " channel " +
             string_of(v, "channel");
    } else if (key == "coefficients" && v.is_array()) {
      for (const json& c : v) {
        // Holds a space, "0x", two digits and the terminator, six bytes at most; the mask keeps a
        // number to two digits, so 511 prints as 0xff.
        char b[8];
        std::snprintf(b, sizeof b, "%s0x%02x", text.empty() ? "" : " ",
                      c.is_number_unsigned() ? c.get<unsigned>() & 0xffu : 0u);
        text += b;
      }
    } else if (key == "parameters" && v.is_object()) {
      flatten_parameters(v, "", &text);
    } else if (key == "state") {
      if (v.is_null()) {
        text = "none";
      } else if (v.is_object() && !v.value("restored", false)) {
        text = "fresh";
      } else if (v.is_object()) {
        text = "restored from " + string_of(v, "file") + " saved " + string_of(v, "saved") +
               " after " + string_of(v, "samples") + " samples";
      } else {
        text = v.dump();
      }
    } else if (v.is_number()) {
      text = number_text(v);
    } else if (v.is_string()) {
      text = v.get<std::string>();
    } else {
      text = v.dump();
    }
    m.emplace_back(key, std::move(text));
    // Parses the line a second time, because j holds the numbers already converted. The entry is
    // placed directly after "state".
    if (key == "state" && v.is_object() && v.value("restored", false) && v.contains("values")) {
      state_values_sax sax;
      json::sax_parse(line.begin(), line.end(), &sax);
      if (!sax.text.empty()) m.emplace_back("restored", std::move(sax.text));
    }
  }
  return m;
}

// Ties a name to its bit. CSV headers and JSON keys are looked up in the same table; a name that
// is not in it counts as 0 in both, which marks a value to be passed over.
struct column_name {
  std::string_view name;
  unsigned field;
};
constexpr column_name kColumns[] = {
    {"time", kLogTime},  {"sample", kLogNumber}, {"rmox", kLogRmox},
    {"r_cda", kLogRcda}, {"tvoc", kLogTvoc},     {"iaq", kLogIaq},
    {"eco2", kLogEco2},  {"odor", kLogOdor},     {"warmup", kLogWarmup},
};

std::string bad(std::string_view name, const char* what, std::string_view v) {
  return std::string(name) + ": expected " + what + ", found " + quote_input(v);
}

// One field of a row into `s`; the reason when it does not read.
std::optional<std::string> read_field(unsigned field, std::string_view v, sample* s) {
  // Small values are read at full width and range-checked before the cast: 257 narrowed to uint8_t
  // first would pass for level 1.
  uint64_t n = 0;
  switch (field) {
    case kLogTime: {
      const std::optional<int64_t> ms = parse_utc_ms(v);
      if (!ms) return bad("time", "a UTC time such as 2026-01-01T00:00:03.250Z", v);
      s->time_ms = *ms;
      return std::nullopt;
    }
    case kLogNumber:
      if (!read_uint(v, &s->number)) return bad("sample", "a sample number", v);
      return std::nullopt;
    case kLogRmox:
      if (!read_float(v, &s->rmox)) return bad("rmox", "a resistance in ohms", v);
      return std::nullopt;
    case kLogRcda:
      if (!read_float(v, &s->r_cda)) return bad("r_cda", "a resistance in ohms", v);
      return std::nullopt;
    case kLogTvoc:
      if (!read_float(v, &s->tvoc)) return bad("tvoc", "a concentration in mg/m^3", v);
      return std::nullopt;
    case kLogEco2:
      if (!read_float(v, &s->eco2)) return bad("eco2", "a number", v);
      return std::nullopt;
    case kLogIaq:
      if (!read_uint(v, &n) || n < 1 || n > 5) return bad("iaq", "a level from 1 to 5", v);
      s->iaq = static_cast<uint8_t>(n);
      return std::nullopt;
    case kLogOdor:
      if (!read_uint(v, &n) || n > 1) return bad("odor", "0 or 1", v);
      s->odor = static_cast<int32_t>(n);
      return std::nullopt;
    case kLogWarmup:
      if (!read_uint(v, &n) || n > 1) return bad("warmup", "0 or 1", v);
      s->warmup = n == 1;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The text of a "# key: value" comment, when it is one.
bool comment_entry(std::string_view line, std::string_view* key, std::string_view* value) {
  line.remove_prefix(1);  // '#'
  line = trim(line);
  // Only the first colon separates, so "start: 2026-01-01T00:00:03Z" keeps the colons of its time
  // in the value.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view k = line.substr(0, colon);
  // A blank inside the key marks prose: "# see also: x" is refused here and csv_line then ignores
  // it.
  for (const char c : k) {
    if (!(c == '_' || c == '.' || c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c >= '0' && c <= '9')))
      return false;
  }
  *key = k;
  *value = trim(line.substr(colon + 1));
  return true;
}

// The fast way through a sample record: the parser's events straight into a row, with
// no document built. Anything it does not expect (another record, a value of another
// kind, a nested value) leaves `plain` false, and the record is read again as a document,
// which gives every message.
class sample_sax {
 public:
  // The row is cleared first, so a member the record lacks keeps its default while its bit in
  // fields_ stays unset.
  explicit sample_sax(sample* row) : row_(*row) { *row = sample{}; }

  // Meant to be asked after the parse. A record without the type "sample" or without rmox goes the
  // slow way, where the missing part gets its message.
  bool plain() const { return plain_ && is_sample_ && (fields_ & kLogRmox) != 0; }
  unsigned fields() const { return fields_; }

  bool null() {
    // Accepted without setting the bit, so fields() reports no time and time_ms keeps its default.
    if (depth_ == 1 && slot_ == kLogTime) return true;  // a replayed series without times
    return number_or_null(std::numeric_limits<double>::quiet_NaN(), true);
  }
  bool boolean(bool v) {
    if (depth_ != 1) return true;
    if (slot_ == kLogWarmup) {
      row_.warmup = v;
    } else if (slot_ == kLogOdor) {
      row_.odor = v ? 1 : 0;
    } else if (slot_ != 0) {
      return other();
    }
    fields_ |= slot_;
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    // Only a negative value goes on as a signed number. The float columns still take it; the
    // others end in other().
    if (v >= 0) return number_unsigned(static_cast<json::number_unsigned_t>(v));
    return number_or_null(static_cast<double>(v), false);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (depth_ != 1 || slot_ == 0) return true;
    switch (slot_) {
      case kLogNumber:
        row_.number = v;
        break;
      case kLogIaq:
        if (v < 1 || v > 5) return other();
        row_.iaq = static_cast<uint8_t>(v);
        break;
      case kLogOdor:
        if (v > 1) return other();
        row_.odor = static_cast<int32_t>(v);
        break;
      case kLogWarmup:
        if (v > 1) return other();
        row_.warmup = v == 1;
        break;
      default:
        return number_or_null(static_cast<double>(v), false);
    }
    fields_ |= slot_;
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    return number_or_null(v, false);
  }
  bool string(json::string_t& v) {
    if (depth_ != 1) return true;
    if (is_type_key_) {
      // Another type ends the parse at this point, so a start or stop record is not read to its
      // end twice when its type comes first.
      is_sample_ = v == "sample";
      if (!is_sample_) plain_ = false;
      return plain_;
    }
    if (slot_ == kLogTime) {
      const std::optional<int64_t> ms = parse_utc_ms(v);
      if (!ms) return other();
      row_.time_ms = *ms;
      fields_ |= kLogTime;
      return true;
    }
    return slot_ == 0 ? true : other();
  }
  bool binary(json::binary_t&) { return other(); }
  bool start_object(std::size_t) {
    if (depth_ == 1 && slot_ != 0) return other();
    ++depth_;
    return plain_;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 1 && slot_ != 0) return other();
    if (depth_ == 0) return other();
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& k) {
    // Keys of nested objects must not disturb slot_, which still describes the member that
    // contains them.
    if (depth_ != 1) return true;
    is_type_key_ = k == "type";
    slot_ = 0;
    for (const column_name& c : kColumns) {
      if (c.name == k) slot_ = c.field;
    }
    if (slot_ != 0 && (seen_ & slot_) != 0) return other();  // a key twice
    seen_ |= slot_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return other();
  }

 private:
  // Returning false makes the parser stop, and plain_ then sends the line to the document path.
  bool other() {
    plain_ = false;
    return false;
  }

  bool number_or_null(double v, bool is_null) {
    if (depth_ != 1 || slot_ == 0) return true;
    float* out = nullptr;
    switch (slot_) {
      case kLogRmox:
        out = &row_.rmox;
        break;
      case kLogRcda:
        out = &row_.r_cda;
        break;
      case kLogTvoc:
        out = &row_.tvoc;
        break;
      case kLogEco2:
        out = &row_.eco2;
        break;
      default:
        return other();
    }
    // null: the writer's non-finite value.
    *out = is_null ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v);
    fields_ |= slot_;
    return true;
  }

  sample& row_;
  int depth_ = 0;
  unsigned slot_ = 0;
  // Set as soon as a key appears, whereas fields_ waits until its value is accepted; a null time
  // is therefore in seen_ alone.
  unsigned seen_ = 0;
  unsigned fields_ = 0;
  bool is_type_key_ = false;
  bool is_sample_ = false;
  bool plain_ = true;
};

}  // namespace

// Searches in stored order, so the first of two equal keys wins. The pointer leads into metadata
// and lasts only until that list changes.
const std::string* log_run::value(std::string_view key) const {
  for (const auto& [k, v] : metadata) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The period has to lie strictly between 0 and 86400. A missing entry, text that does not read, a
// NaN or a number outside that range gives 3 seconds.
double log_run::sample_period_s() const {
  float p = 0;
  if (const std::string* v = value("sample_period_s");
      v && read_float(trim(*v), &p) && p > 0 && p < 86400) {
    return p;
  }
  return 3.0;
}

// Escaped: the file's name and the reason repeat outside text.
std::string log_error::message() const {
  if (line == 0) return escape_controls(file + ": " + reason);
  return escape_controls(file + ": line " + std::to_string(line) + ": " + reason);
}

// Holds values of different lifetimes: start_file resets what belongs to one file, begin_run
// replaces the run, and row is rewritten for each sample handed out. line and fields_text are
// views into buf, so they hold only until read_line moves or refills it; header is a copy because
// it is needed for longer.
struct log_reader::state {
  enum class format { unknown, csv, jsonl };

  std::vector<std::string> paths;
  std::vector<log_input> inputs;  // instead of paths: streams the caller opened
  std::size_t next_path = 0;
  std::FILE* in = nullptr;
  bool owned = false;  // `in` is ours to close
  std::string name;
  bool have_file = false;

  std::vector<char> buf = std::vector<char>(kReadChunk);
  std::size_t begin = 0, end = 0;
  bool eof = false;
  uint64_t line_no = 0;
  std::string_view line;  // the line being worked on
  bool redo = false;      // `line` is to be worked on again (an event came first)

  format fmt = format::unknown;
  std::vector<unsigned> columns;  // per CSV column: its field, 0 when unknown
  unsigned header_fields = 0;
  unsigned wanted = ~0u;  // the fields to read of each row
  std::string header;
  std::vector<std::string_view> fields_text;

  log_run run;
  log_run pending;  // a CSV start block being collected
  bool has_pending = false;
  bool file_has_run = false;  // a run was begun or continued in this file
  std::size_t runs = 0;
  sample row;
  unsigned fields = 0;
  log_error error;
  bool failed = false;
  bool done = false;
  std::vector<std::string> warnings;

  ~state() { close(); }

  // Standard input and streams opened by the caller are let go without being closed. Clearing
  // have_file is what makes next() move on to another input; name stays, for messages and file().
  void close() {
    if (in != nullptr && owned) std::fclose(in);
    in = nullptr;
    have_file = false;
  }

  log_event fail(std::string reason, int status, bool whole_file = false) {
    failed = true;
    error = {name, whole_file ? 0 : line_no, std::move(reason), status};
    close();
    return log_event::error;
  }

  // Opens the next file; false when there is none (or it failed: see `failed`).
  bool open_next() {
    close();
    if (!inputs.empty()) {
      if (next_path >= inputs.size()) return false;
      log_input& input = inputs[next_path++];
      in = input.in;
      owned = false;
      name = input.name;
      // Has to come before the copy, because it empties the buffer. The prefix is then parsed as
      // the stream's first bytes, ahead of anything fread delivers.
      start_file();
      std::memcpy(buf.data(), input.prefix.data(), std::min(input.prefix.size(), buf.size()));
      end = std::min(input.prefix.size(), buf.size());
      return true;
    }
    if (next_path >= paths.size()) return false;
    name = paths[next_path++];
    if (name == "-") {
      in = stdin;
      owned = false;
      name = "standard input";
    } else {
      in = std::fopen(name.c_str(), "rb");
      owned = true;
      if (in == nullptr) {
        fail(std::strerror(errno), kExitNoInput, true);
        return false;
      }
    }
    start_file();
    return true;
  }

  // run and runs are left alone, since a run may go on from one file into the next.
  void start_file() {
    have_file = true;
    begin = end = 0;
    eof = false;
    line_no = 0;
    fmt = format::unknown;
    columns.clear();
    header_fields = 0;
    header.clear();
    file_has_run = false;
  }

  // The next line of the file into `line`; false at its end or on a failure.
  bool read_line() {
    for (;;) {
      // Uses what is already buffered and refills only when no newline is left in it, so line can
      // point straight into buf without a copy.
      const char* from = buf.data() + begin;
      const auto* nl = static_cast<const char*>(std::memchr(from, '\n', end - begin));
      if (nl != nullptr) {
        const auto n = static_cast<std::size_t>(nl - from);
        ++line_no;
        if (n > kLogLineMax) {
          fail("line longer than " + std::to_string(kLogLineMax) + " bytes", kExitBadData);
          return false;
        }
        line = std::string_view(from, n);
        begin += n + 1;
        return true;
      }
      // This many bytes without a newline already make the line too long, whatever follows, so
      // reading stops here.
      if (end - begin > kLogLineMax) {
        ++line_no;
        fail("line longer than " + std::to_string(kLogLineMax) + " bytes", kExitBadData);
        return false;
      }
      // A last line without its newline may have been cut short, and a number cut from 12345 to 12
      // would still read; it is reported as a warning and not parsed.
      if (eof) {
        if (end > begin) {
          warnings.push_back(name + ": line " + std::to_string(line_no + 1) +
                             ": unterminated last line skipped");
          begin = end;
        }
        return false;
      }
      // Moves the unfinished line to the front to make room behind it, at most kLogLineMax bytes.
      // This invalidates line, so the previous line must be done with by now.
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
      errno = 0;
      const std::size_t got = std::fread(buf.data() + end, 1, buf.size() - end, in);
      end += got;
      // A short read is not the end; only a read of zero bytes is. After eof is set the loop looks
      // at the buffer once more and leaves through the test above.
      if (got == 0) {
        if (std::ferror(in)) {
          fail(std::strerror(errno != 0 ? errno : EIO), kExitNoInput, true);
          return false;
        }
        eof = true;
      }
    }
  }

  // Hands out the collected start block, unless it continues the run before it: the
  // same start, in the next file, after that run's file ended with the stop "rotated"
  // (so that two logs of one run, its CSV and its JSON Lines or a copy, stay two runs).
  // True when a run event is due.
  bool begin_run(log_run next) {
    // Only the first block of a file can continue a run. The flag is set even when it does, so
    // that need_run adds no bare run to a continuing file.
    const bool first_in_file = !file_has_run;
    file_has_run = true;
    // The stop text must be exactly "rotated". When the start values match too, next is dropped:
    // the run keeps its earlier metadata and runs is not raised.
    if (first_in_file && runs > 0 && run.stop == "rotated") {
      const std::string* a = run.value("start");
      const std::string* b = next.value("start");
      if (a != nullptr && b != nullptr && !a->empty() && *a == *b) return false;
    }
    run = std::move(next);
    ++runs;
    return true;
  }

  // False means either that nothing was waiting or that the block continued the earlier run; in
  // both cases the caller goes on with its line.
  bool flush_pending() {
    if (!has_pending) return false;
    has_pending = false;
    return begin_run(std::move(pending));
  }

  // A row's run: the pending block, or a run without metadata when the file has none.
  bool need_run() {
    if (has_pending) return flush_pending();
    if (file_has_run) return false;
    // Has no "start" entry, so begin_run cannot take it for a continuation.
    log_run bare;
    bare.file = name;
    bare.line = line_no;
    return begin_run(std::move(bare));
  }

  // An empty result means the line is used up without an event. Returning run with redo still set
  // brings the same line back at the next call, when its run is in place; the paths that hand out
  // a row or a stop clear redo first.
  std::optional<log_event> csv_line(std::string_view text) {
    if (text.front() == '#') {
      std::string_view key, value;
      if (!comment_entry(text, &key, &value)) return std::nullopt;
      if (key == "program") {
        // A block's own leading notes stay with it; a second program line ends it.
        if (has_pending && pending.value("program") != nullptr && flush_pending()) {
          return log_event::run;  // then this line again
        }
        if (!has_pending) {
          pending = log_run{};
          pending.file = name;
          pending.line = line_no;
          has_pending = true;
        }
      } else if (key == "stop") {
        if (need_run()) return log_event::run;
        redo = false;
        run.stop = value;
        return log_event::stop;
      } else if (!has_pending && runs > 0 && file_has_run) {
        run.metadata.emplace_back(key, value);  // a note after the rows: the run's own
        redo = false;
        return std::nullopt;
      } else if (!has_pending) {
        pending = log_run{};
        pending.file = name;
        pending.line = line_no;
        has_pending = true;
      }
      pending.metadata.emplace_back(key, value);
      redo = false;
      return std::nullopt;
    }
    // The first line that is no comment names the columns, and they hold for the rest of the file,
    // across its runs.
    if (columns.empty()) return csv_header(text);
    if (text == header) return std::nullopt;  // a second log joined to the first
    if (need_run()) return log_event::run;
    redo = false;
    split_fields(text, &fields_text);
    // Compared with the whole header, unread columns included, because fields are matched to
    // columns by position.
    if (fields_text.size() != columns.size()) {
      return fail("expected " + std::to_string(columns.size()) +
                      " fields as in the header, found " + std::to_string(fields_text.size()),
                  kExitBadData);
    }
    row = sample{};
    fields = header_fields & wanted;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // Columns the caller did not ask for, and unknown ones stored as 0, are neither converted
      // nor checked.
      if ((columns[i] & wanted) == 0) continue;
      if (columns[i] == kLogTime && fields_text[i].empty()) {
        fields &= ~kLogTime;  // a replayed series without times
        continue;
      }
      if (auto err = read_field(columns[i], fields_text[i], &row)) {
        return fail(*err, kExitBadData);
      }
    }
    return log_event::row;
  }

  std::optional<log_event> csv_header(std::string_view text) {
    split_fields(text, &fields_text);
    unsigned seen = 0;
    for (const std::string_view n : fields_text) {
      unsigned f = 0;
      for (const column_name& c : kColumns) {
        if (c.name == n) f = c.field;
      }
      if (f != 0 && (seen & f) != 0) {
        // Emptied on failure because a non-empty list means that the header has been read.
        columns.clear();
        return fail("column " + std::string(n) + " appears twice in the header", kExitBadData);
      }
      seen |= f;
      // An unknown column keeps its place as 0, so the columns after it still line up with the
      // rows.
      columns.push_back(f);
    }
    if ((seen & kLogRmox) == 0) {
      columns.clear();
      return fail("no rmox column in the header", kExitBadData);
    }
    // Kept to recognise the same line later on. The comparison is by exact text, so a header that
    // differs is treated as a row.
    header = text;
    header_fields = seen;
    return std::nullopt;
  }

  std::optional<log_event> jsonl_line(std::string_view text) {
    {
      // Parsed into a local row: when need_run has an event to give first, row() still shows the
      // previous row, and this line is parsed again at the next call.
      sample next;
      sample_sax sax(&next);
      json::sax_parse(text.begin(), text.end(), &sax);
      if (sax.plain()) {
        if (need_run()) return log_event::run;
        redo = false;
        row = next;
        // The mask hides members the caller did not ask for, but unlike in CSV they have been
        // converted and checked all the same.
        fields = sax.fields() & wanted;
        return log_event::row;
      }
    }
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("not a JSON object", kExitBadData);
    const auto type = j.find("type");
    if (type == j.end() || !type->is_string()) {
      return fail("a record without a \"type\"", kExitBadData);
    }
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "start") {
      // One record holds the whole start block, so nothing has to be collected in pending and the
      // run can begin at once.
      log_run r;
      r.file = name;
      r.line = line_no;
      r.metadata = jsonl_metadata(j, text);
      redo = false;
      if (begin_run(std::move(r))) return log_event::run;
      return std::nullopt;
    }
    if (t == "stop") {
      if (need_run()) return log_event::run;
      redo = false;
      const auto status = j.find("exit_status");
      // Without an exit status the text is the bare reason, the form in which begin_run recognises
      // "rotated". With one, reason "x" and status 0 give "x exit_status=0".
      run.stop = string_of(j, "reason") +
                 (status != j.end() ? " exit_status=" + number_text(*status) : std::string());
      return log_event::stop;
    }
    if (t != "sample") return fail("unknown record type " + quote_input(t), kExitBadData);
    if (need_run()) return log_event::run;
    redo = false;
    const log_event e = jsonl_row(j);
    fields &= wanted;
    return e;
  }

  // Reached when sample_sax gave up, either to accept the record after all or to name what is
  // wrong with it. An absent member is no error, rmox excepted; its bit in fields just stays
  // unset.
  log_event jsonl_row(const json& j) {
    row = sample{};
    fields = 0;
    const auto number = [&](const char* key, unsigned field, const char* what,
                            float* out) -> std::optional<std::string> {
      const auto it = j.find(key);
      if (it == j.end()) return std::nullopt;
      if (it->is_null()) {
        *out = std::numeric_limits<float>::quiet_NaN();  // the writer's non-finite value
      } else if (it->is_number()) {
        *out = static_cast<float>(it->get<double>());
      } else {
        return bad(key, what, it->dump());
      }
      fields |= field;
      return std::nullopt;
    };
    // Booleans pass only where the upper bound is 1, that is for odor and warmup. A number written
    // as 1.0 is refused, since the parser does not class it as unsigned.
    const auto integer = [&](const char* key, unsigned field, const char* what, uint64_t lo,
                             uint64_t hi, uint64_t* out) -> std::optional<std::string> {
      const auto it = j.find(key);
      if (it == j.end()) return std::nullopt;
      if (it->is_boolean() && hi == 1) {
        *out = it->get<bool>() ? 1 : 0;
      } else if (!it->is_number_unsigned() || it->get<uint64_t>() < lo ||
                 it->get<uint64_t>() > hi) {
        return bad(key, what, it->dump());
      } else {
        *out = it->get<uint64_t>();
      }
      fields |= field;
      return std::nullopt;
    };
    std::optional<std::string> err;
    if (const auto it = j.find("time"); it != j.end() && !it->is_null()) {
      const std::optional<int64_t> ms =
          it->is_string() ? parse_utc_ms(it->get_ref<const std::string&>()) : std::nullopt;
      if (!ms)
        return fail(bad("time", "a UTC time such as 2026-01-01T00:00:03.250Z", it->dump()),
                    kExitBadData);
      row.time_ms = *ms;
      fields |= kLogTime;
    }
    uint64_t n = 0;
    if (!err) err = integer("sample", kLogNumber, "a sample number", 0, UINT64_MAX, &row.number);
    if (!err) err = number("rmox", kLogRmox, "a resistance in ohms", &row.rmox);
    if (!err) err = number("r_cda", kLogRcda, "a resistance in ohms", &row.r_cda);
    if (!err) err = number("tvoc", kLogTvoc, "a concentration in mg/m^3", &row.tvoc);
    if (!err) err = number("eco2", kLogEco2, "a number", &row.eco2);
    if (!err && !(err = integer("iaq", kLogIaq, "a level from 1 to 5", 1, 5, &n))) {
      row.iaq = static_cast<uint8_t>(n);
    }
    // integer leaves n untouched and reports no error when the key is missing. Without this reset
    // a record with iaq 3 and no odor would store 3 as its odor.
    n = 0;
    if (!err && !(err = integer("odor", kLogOdor, "0 or 1", 0, 1, &n))) {
      row.odor = static_cast<int32_t>(n);
    }
    n = 0;
    if (!err && !(err = integer("warmup", kLogWarmup, "true or false", 0, 1, &n))) {
      row.warmup = n == 1;
    }
    if (err) return fail(*err, kExitBadData);
    if ((fields & kLogRmox) == 0) return fail("a sample without \"rmox\"", kExitBadData);
    return log_event::row;
  }

  // Loops until a line yields an event; blank lines, headers and notes pass without one. Each pass
  // works on a new line or on the one that redo kept.
  log_event next() {
    if (failed) return log_event::error;
    if (done) return log_event::end;
    for (;;) {
      if (!have_file) {
        if (!open_next()) {
          if (failed) return log_event::error;
          done = true;
          return log_event::end;
        }
      }
      if (!redo) {
        if (!read_line()) {
          if (failed) return log_event::error;
          // The file's end: a start block without rows is still a run.
          close();
          // The file is already closed at this point, so the call after this run event opens the
          // next one.
          if (flush_pending()) return log_event::run;
          continue;
        }
      }
      redo = true;  // cleared once the line has been worked on to its end
      const std::string_view text = trim(line);
      if (text.empty()) {
        redo = false;
        continue;
      }
      // Decided once per file and kept until start_file resets it, so one file cannot mix the two
      // formats.
      if (fmt == format::unknown) fmt = text.front() == '{' ? format::jsonl : format::csv;
      const std::optional<log_event> e = fmt == format::csv ? csv_line(text) : jsonl_line(text);
      if (!e) {
        redo = false;
        continue;
      }
      return *e;
    }
  }
};

log_reader::log_reader(std::vector<std::string> paths) : s_(std::make_unique<state>()) {
  s_->paths = std::move(paths);
}

log_reader::log_reader(std::vector<log_input> inputs) : s_(std::make_unique<state>()) {
  s_->inputs = std::move(inputs);
}

// Starts the stream here, so next() finds it open and looks for no path. At its end open_next has
// nothing more to offer and the reader finishes; the stream itself is not closed.
log_reader::log_reader(std::FILE* in, std::string name) : s_(std::make_unique<state>()) {
  s_->in = in;
  s_->owned = false;
  s_->name = std::move(name);
  s_->start_file();
}

// Defined here because destroying s_ needs the complete type state.
log_reader::~log_reader() = default;

// A CSV header or a JSON sample still has to have rmox, even when the caller leaves it out.
void log_reader::read_only(unsigned fields) { s_->wanted = fields; }
log_event log_reader::next() { return s_->next(); }
// Refers to the reader's own record, which a later next() may replace or extend; the same holds
// for row().
const log_run& log_reader::run() const { return s_->run; }
const sample& log_reader::row() const { return s_->row; }
unsigned log_reader::fields() const { return s_->fields; }
std::size_t log_reader::runs() const { return s_->runs; }
const std::string& log_reader::file() const { return s_->name; }
// open_next leaves next_path one past the current input. It is still 0 before the first file and
// for a reader built on a single stream, and the result is then 0 as well.
std::size_t log_reader::file_index() const { return s_->next_path == 0 ? 0 : s_->next_path - 1; }
uint64_t log_reader::line() const { return s_->line_no; }
const log_error& log_reader::error() const { return s_->error; }
const std::vector<std::string>& log_reader::warnings() const { return s_->warnings; }

// Has to be given the events in turn, rows included, because each one moves last_file_. If file 1
// continues the run of file 0, its first row sets last_file_ to 1, so a new run later in file 1
// counts as part of the same log.
bool log_grouping::begins_log(const log_reader& in, log_event e) {
  if (e == log_event::end || e == log_event::error) return false;
  const std::size_t file = in.file_index();
  // The reader hands out no run for a file that continues the run before it.
  const bool begins = e == log_event::run && (logs_ == 0 || file != last_file_);
  if (begins) ++logs_;
  last_file_ = file;
  if (seen_.size() <= file) seen_.resize(file + 1, false);
  seen_[file] = true;
  return begins;
}

// Indices beyond seen_ count as files without events, since the list grows only as far as the last
// file that gave one. A result equal to files means that none was without.
std::size_t log_grouping::file_without_events(std::size_t files) const {
  for (std::size_t i = 0; i < files; ++i) {
    if (i >= seen_.size() || !seen_[i]) return i;
  }
  return files;
}

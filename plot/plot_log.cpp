#include "plot_log.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "utc_time.h"

namespace {

enum class column { time, sample, rmox, r_cda, tvoc, iaq, eco2, odor, warmup, other };

column column_of(std::string_view name) {
  static constexpr std::pair<std::string_view, column> kNames[] = {
      {"time", column::time},   {"sample", column::sample}, {"rmox", column::rmox},
      {"r_cda", column::r_cda}, {"tvoc", column::tvoc},     {"iaq", column::iaq},
      {"eco2", column::eco2},   {"odor", column::odor},     {"warmup", column::warmup},
  };
  for (const auto& [n, c] : kNames) {
    if (n == name) return c;
  }
  return column::other;
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at commas into `fields` (reused between rows, so a day of rows allocates once).
void split_fields(std::string_view line, std::vector<std::string_view>* fields) {
  fields->clear();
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
  return ec == std::errc() && end == s.data() + s.size();
}

bool read_uint(std::string_view s, uint64_t* out) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Cuts the text after `prefix` into the value of the comment "# key: value".
bool comment_value(std::string_view line, std::string_view key, std::string_view* value) {
  line.remove_prefix(1);  // '#'
  line = trim(line);
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
    return false;
  }
  *value = trim(line.substr(key.size() + 1));
  return true;
}

// "name=value" among the space-separated parameters.
std::optional<float> parameter(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    const std::string_view item = list.substr(0, space);
    if (item.size() > name.size() && item.substr(0, name.size()) == name &&
        item[name.size()] == '=') {
      float v = 0;
      if (read_float(item.substr(name.size() + 1), &v)) return v;
      return std::nullopt;
    }
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return std::nullopt;
}

class reader {
 public:
  explicit reader(plot_log* out) : log_(*out) {}

  std::optional<std::string> line(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    if (text.front() == '#') {
      comment(text);
      return std::nullopt;
    }
    if (columns_.empty()) return header(text);
    if (text == header_text_) return std::nullopt;  // a second log joined to the first
    return row(text);
  }

  bool has_header() const { return !columns_.empty(); }

 private:
  plot_run& run() {
    if (log_.runs.empty()) log_.runs.emplace_back();
    return log_.runs.back();
  }

  void comment(std::string_view text) {
    std::string_view v;
    if (comment_value(text, "program", &v)) {
      // A new run's block; after rows of an earlier run the curves break here.
      if (log_.size() > 0) log_.run_starts.push_back(log_.size());
      if (log_.runs.empty() || !log_.runs.back().program.empty() || log_.runs.back().samples > 0) {
        log_.runs.emplace_back();
      }
      run().program = v;
    } else if (comment_value(text, "start", &v)) {
      run().start = v;
    } else if (comment_value(text, "bridge", &v)) {
      run().bridge = v;
    } else if (comment_value(text, "product", &v)) {
      run().product = v;
    } else if (comment_value(text, "coefficients", &v)) {
      run().coefficients = v;
    } else if (comment_value(text, "stop", &v)) {
      run().stop = v;
    } else if (comment_value(text, "parameters", &v)) {
      if (auto min = parameter(v, "eco2.min")) log_.eco2_min = min;
      if (auto max = parameter(v, "eco2.max")) log_.eco2_max = max;
    } else if (comment_value(text, "sample_period_s", &v)) {
      float p = 0;
      if (read_float(v, &p) && p > 0 && p < 86400) log_.sample_period_s = p;
    }
  }

  std::optional<std::string> header(std::string_view text) {
    split_fields(text, &fields_);
    bool seen[static_cast<int>(column::other)] = {};
    for (const std::string_view name : fields_) {
      const column c = column_of(name);
      if (c != column::other) {
        bool& s = seen[static_cast<int>(c)];
        if (s) return "column " + std::string(name) + " appears twice in the header";
        s = true;
      }
      columns_.push_back(c);
    }
    if (!seen[static_cast<int>(column::rmox)]) {
      columns_.clear();
      return std::string("no rmox column in the header");
    }
    header_text_ = text;
    log_.has_time = seen[static_cast<int>(column::time)];
    log_.has_r_cda = seen[static_cast<int>(column::r_cda)];
    log_.has_tvoc = seen[static_cast<int>(column::tvoc)];
    log_.has_iaq = seen[static_cast<int>(column::iaq)];
    log_.has_eco2 = seen[static_cast<int>(column::eco2)];
    log_.has_odor = seen[static_cast<int>(column::odor)];
    log_.has_warmup = seen[static_cast<int>(column::warmup)];
    return std::nullopt;
  }

  std::optional<std::string> row(std::string_view text) {
    split_fields(text, &fields_);
    if (fields_.size() != columns_.size()) {
      return "expected " + std::to_string(columns_.size()) + " fields as in the header, found " +
             std::to_string(fields_.size());
    }
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (auto err = field(columns_[i], fields_[i])) return err;
    }
    ++run().samples;
    return std::nullopt;
  }

  static std::string bad(const char* name, const char* what, std::string_view v) {
    return std::string(name) + ": expected " + what + ", found \"" + std::string(v) + "\"";
  }

  std::optional<std::string> field(column c, std::string_view v) {
    float f = 0;
    uint64_t n = 0;
    switch (c) {
      case column::time: {
        const std::optional<int64_t> ms = parse_utc_ms(v);
        if (!ms) return bad("time", "a UTC time such as 2026-01-01T00:00:03.250Z", v);
        log_.time_ms.push_back(*ms);
        return std::nullopt;
      }
      case column::sample:
        if (!read_uint(v, &n)) return bad("sample", "a sample number", v);
        return std::nullopt;
      case column::rmox:
        if (!read_float(v, &f)) return bad("rmox", "a resistance in ohms", v);
        log_.rmox.push_back(f);
        return std::nullopt;
      case column::r_cda:
        if (!read_float(v, &f)) return bad("r_cda", "a resistance in ohms", v);
        log_.r_cda.push_back(f);
        return std::nullopt;
      case column::tvoc:
        if (!read_float(v, &f)) return bad("tvoc", "a concentration in mg/m^3", v);
        log_.tvoc.push_back(f);
        return std::nullopt;
      case column::eco2:
        if (!read_float(v, &f)) return bad("eco2", "a number", v);
        log_.eco2.push_back(f);
        return std::nullopt;
      case column::iaq:
        if (!read_uint(v, &n) || n < 1 || n > 5) return bad("iaq", "a level from 1 to 5", v);
        log_.iaq.push_back(static_cast<uint8_t>(n));
        return std::nullopt;
      case column::odor:
        if (!read_uint(v, &n) || n > 1) return bad("odor", "0 or 1", v);
        log_.odor.push_back(static_cast<uint8_t>(n));
        return std::nullopt;
      case column::warmup:
        if (!read_uint(v, &n) || n > 1) return bad("warmup", "0 or 1", v);
        log_.warmup.push_back(static_cast<uint8_t>(n));
        return std::nullopt;
      case column::other:
        return std::nullopt;
    }
    return std::nullopt;
  }

  plot_log& log_;
  std::vector<column> columns_;
  std::string header_text_;
  std::vector<std::string_view> fields_;
};

}  // namespace

std::optional<plot_log_error> read_plot_log(std::FILE* in, plot_log* out) {
  *out = plot_log{};
  reader r(out);
  char* buf = nullptr;
  std::size_t cap = 0;
  uint64_t line_no = 0;
  std::optional<plot_log_error> error;
  errno = 0;
  for (;;) {
    const ssize_t n = ::getline(&buf, &cap, in);
    if (n < 0) break;
    ++line_no;
    if (auto reason =
            r.line(std::string_view(buf, static_cast<std::size_t>(n))
                       .substr(0, static_cast<std::size_t>(n) - (buf[n - 1] == '\n' ? 1 : 0)))) {
      error = plot_log_error{line_no, *reason, 0};
      break;
    }
  }
  const int read_errno = std::ferror(in) ? (errno != 0 ? errno : EIO) : 0;
  std::free(buf);
  if (error) return error;
  if (read_errno != 0) return plot_log_error{0, std::strerror(read_errno), read_errno};
  if (!r.has_header()) return plot_log_error{line_no + 1, "no header with an rmox column", 0};
  if (out->size() == 0) return plot_log_error{line_no + 1, "no samples after the header", 0};
  return std::nullopt;
}

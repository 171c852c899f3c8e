#include "plot_script.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <vector>

#include "utc_time.h"

namespace {

// ---- text ----

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid
// UTF-8 (overlong, a surrogate, beyond U+10FFFF, truncated).
std::size_t utf8_length(std::string_view s, std::size_t i, uint32_t* cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  uint32_t v = 0;
  uint32_t min = 0;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1Fu, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0Fu, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3Fu);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

std::string fmt(const char* format, double v) {
  char b[64];
  std::snprintf(b, sizeof b, format, v);
  return b;
}

std::string num(double v) { return fmt("%.10g", v); }

// "1,234,567"
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

std::string duration_text(double s) {
  const auto total_min = static_cast<long long>(std::llround(s / 60.0));
  if (s < 120) return fmt("%.0f s", s);
  if (total_min < 60) return std::to_string(total_min) + " min";
  if (total_min >= 48 * 60) {
    const long long hours = (total_min + 30) / 60;
    return std::to_string(hours / 24) + " d " + std::to_string(hours % 24) + " h";
  }
  return std::to_string(total_min / 60) + " h " + std::to_string(total_min % 60) + " min";
}

// "YYYY-MM-DD" of seconds since 1970 read as a UTC clock.
std::string date_of(double x) {
  const auto days = utc_detail::floor_div(static_cast<int64_t>(std::floor(x)), 86400);
  const utc_detail::civil c = utc_detail::civil_from_days(days);
  char b[32];
  std::snprintf(b, sizeof b, "%04lld-%02u-%02u", static_cast<long long>(c.y), c.m, c.d);
  return b;
}

// "key exit_status=0" -> "key, exit status 0"
std::string stop_text(const std::string& stop) {
  if (stop.empty()) return "no stop recorded (the run was cut off, or is still running)";
  const std::string key = " exit_status=";
  const std::size_t at = stop.rfind(key);
  if (at == std::string::npos) return stop;
  return stop.substr(0, at) + ", exit status " + stop.substr(at + key.size());
}

// ---- axes ----

constexpr std::array<double, 21> kTimeLadder = {1,     2,     5,     10,    15,     30,     60,
                                                120,   300,   600,   900,   1800,   3600,   7200,
                                                10800, 21600, 43200, 86400, 172800, 345600, 604800};

// The smallest step of the time ladder that gives at most `max_tics` intervals over `span`.
double tic_step(double span, int max_tics) {
  for (const double s : kTimeLadder) {
    if (span / s <= max_tics) return s;
  }
  const double week = kTimeLadder.back();
  return week * std::ceil(span / max_tics / week);
}

struct range {
  double lo = INFINITY;
  double hi = -INFINITY;
  void add(double v) {
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  bool empty() const { return lo > hi; }
};

// Tic marks for a log axis from lo to hi: at 1-2-5 steps within a few decades, at the
// decades beyond, so a day that stays within one decade still gets labelled marks.
std::string log_tics(double lo, double hi) {
  const double decades = std::log10(hi / lo);
  std::vector<double> mantissas = {1.0};
  if (decades < 0.7) {
    mantissas = {1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0};
  } else if (decades < 1.5) {
    mantissas = {1.0, 1.5, 2.0, 3.0, 5.0, 7.0};
  } else if (decades < 3.5) {
    mantissas = {1.0, 2.0, 5.0};
  }
  std::string tics;
  for (int e = static_cast<int>(std::floor(std::log10(lo)));
       e <= static_cast<int>(std::ceil(std::log10(hi))); ++e) {
    for (const double m : mantissas) {
      const double v = m * std::pow(10.0, e);
      if (v < lo || v > hi) continue;
      if (!tics.empty()) tics += ", ";
      tics += "'" + fmt("%g", v) + "' " + num(v);
    }
  }
  return tics;
}

// A 1-2-5 step that puts at most `max_tics` intervals between 0 and `hi`.
double linear_step(double hi, int max_tics) {
  const double raw = hi / std::max(1, max_tics);
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0}) {
    if (m * mag >= raw) return m * mag;
  }
  return 10.0 * mag;
}

// ---- layout ----

enum class panel { resistance, tvoc, iaq, eco2, odor };

double weight(panel p) {
  switch (p) {
    case panel::resistance:
      return 3.0;
    case panel::tvoc:
      return 2.0;
    case panel::iaq:
      return 1.5;
    case panel::eco2:
      return 2.0;
    case panel::odor:
      return 0.8;
  }
  return 1.0;
}

constexpr const char* kIaqBandNames[5] = {"excellent", "good", "moderate", "poor", "unhealthy"};
constexpr const char* kIaqBandColours[5] = {"#d8eed0", "#ecf3c8", "#fbefc4", "#f9dcc4", "#f4c4c4"};
constexpr const char* kWarmupColour = "#8c8c8c";

class script {
 public:
  script& operator<<(const std::string& s) {
    text_ += s;
    return *this;
  }
  script& operator<<(const char* s) {
    text_ += s;
    return *this;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Sizes in pixels of the picture's parts, from its size.
struct geometry {
  double W = 0;
  double H = 0;
  double font = 0;
  double line_width = 0;
  double text_px = 0;
  double left_px = 0;
  double right_px = 0;
  double bottom_px = 0;
  double gap_px = 0;
  double plot_px() const { return W - left_px - right_px; }  // a panel's width
};

geometry geometry_of(const plot_options& opts) {
  geometry g;
  g.W = opts.width;
  g.H = opts.height;
  const double scale = std::clamp(std::min(g.W / 1600.0, g.H / 1000.0), 0.5, 3.0);
  g.font = 11.0 * std::sqrt(scale);
  g.line_width = std::max(1.0, 1.2 * scale);
  g.text_px = g.font * 1.45;
  g.left_px = 7.5 * g.text_px;
  g.right_px = 9.0 * g.text_px;
  g.bottom_px = 3.6 * g.text_px;
  g.gap_px = 0.6 * g.text_px;
  return g;
}

// Up to this many rows every sample is also marked, and every row is drawn.
constexpr std::size_t kMarkedRows = 400;

// The shared time axis.
struct time_axis {
  double x_min = 0;  // the samples' extent
  double x_max = 0;
  double x0 = 0;  // the span drawn: at least one sample period
  double x1 = 0;
  double lo = 0;  // the axis range
  double hi = 0;
  double step = 0;
  std::string format;  // empty: plain seconds
  std::string label;
};

// At most `cap` tic intervals, and no more than leave room between labels of `chars`
// characters across a panel's width: a small picture gets fewer labels, not crowded ones.
int tics_across(const geometry& g, std::size_t chars, int cap) {
  const double label_px = static_cast<double>(chars) * 0.85 * g.font;  // DejaVu Sans digits
  const double room_px = label_px + 2.5 * g.text_px;
  return std::clamp(static_cast<int>(g.plot_px() / room_px), 2, cap);
}

time_axis time_axis_of(const plot_log& log, const std::vector<double>& x, const plot_options& opts,
                       const geometry& g) {
  time_axis a;
  // A clock set back, or runs appended out of order: the axis spans them all.
  a.x_min = *std::min_element(x.begin(), x.end());
  a.x_max = *std::max_element(x.begin(), x.end());
  const double x0 = a.x_min;
  const double x1 = std::max(a.x_max, x0 + log.sample_period_s);
  a.x0 = x0;
  a.x1 = x1;
  if (log.has_time) {
    a.step = tic_step(x1 - x0, tics_across(g, 5, 12));
    if (a.step < 60) {
      a.format = "%H:%M:%S";
      a.step = tic_step(x1 - x0, tics_across(g, 8, 12));
    } else if (x1 - x0 <= 36 * 3600.0) {
      a.format = "%H:%M";
    } else {
      a.format = "%m-%d %H:%M";
      a.step = tic_step(x1 - x0, tics_across(g, 11, 8));
    }
    std::string zone = "UTC";
    if (opts.local_time) {
      const auto zone_at = [&](std::size_t i) {
        const auto t = static_cast<std::time_t>(utc_detail::floor_div(log.time_ms[i], 1000));
        std::tm tm{};
        if (::localtime_r(&t, &tm) == nullptr || tm.tm_zone == nullptr) return std::string("?");
        return std::string(tm.tm_zone);
      };
      const std::string za = zone_at(0);
      const std::string zb = zone_at(log.size() - 1);
      zone = "local time, " + (za == zb ? za : za + "/" + zb);
    }
    const std::string d0 = date_of(x0);
    const std::string d1 = date_of(a.x_max);
    a.label = "time (" + zone + ")  ·  " + (d0 == d1 ? d0 : d0 + " to " + d1);
  } else if (x1 - x0 > 600) {
    a.step = tic_step(x1 - x0, tics_across(g, 5, 12));
    a.format = "%tH:%tM";
    a.label = "time from the first sample (h:mm), at the " + fmt("%g", log.sample_period_s) +
              " s sample period";
  } else {
    a.step = tic_step(x1 - x0, tics_across(g, 4, 12));
    a.label = "seconds from the first sample, at the " + fmt("%g", log.sample_period_s) +
              " s sample period";
  }
  // The axis starts and ends on a tic mark when that adds little: a day from 00:00:03
  // reads as a day from midnight.
  a.lo = std::floor(x0 / a.step) * a.step;
  a.hi = std::ceil(x1 / a.step) * a.step;
  if (x0 - a.lo > 0.02 * (x1 - x0)) a.lo = x0;
  if (a.hi - x1 > 0.02 * (x1 - x0)) a.hi = x1;
  return a;
}

}  // namespace

std::string gnuplot_quote(std::string_view text) {
  std::string q = "\"";
  for (std::size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const std::size_t n = utf8_length(text, i, &cp);
    if (n == 0) {
      q += '?';
      ++i;
      continue;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      q += ' ';
    } else if (cp == 0xFFFE || cp == 0xFFFF) {
      q += '?';  // not allowed in XML
    } else if (cp == '"' || cp == '\\') {
      q += '\\';
      q += static_cast<char>(cp);
    } else if (cp == '`') {
      q += "\\140";
    } else if (cp == '@') {
      q += "\\100";
    } else {
      q.append(text.substr(i, n));
    }
    i += n;
  }
  q += "\"";
  return q;
}

std::vector<double> plot_x(const plot_log& log, bool local_time) {
  std::vector<double> x(log.size());
  if (!log.has_time) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i) * log.sample_period_s;
    return x;
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    double s = static_cast<double>(log.time_ms[i]) / 1000.0;
    if (local_time) {
      const auto t = static_cast<std::time_t>(utc_detail::floor_div(log.time_ms[i], 1000));
      std::tm tm{};
      if (::localtime_r(&t, &tm) != nullptr) s += static_cast<double>(tm.tm_gmtoff);
    }
    x[i] = s;
  }
  return x;
}

namespace {

// Where a curve must not join sample i-1 to sample i: a new run, or a gap of more than
// ten sample periods (lost results, a clock set back).
std::vector<bool> breaks(const plot_log& log, const std::vector<double>& x) {
  std::vector<bool> b(log.size(), false);
  for (const std::size_t i : log.run_starts) {
    if (i < b.size()) b[i] = true;
  }
  for (std::size_t i = 1; i < x.size(); ++i) {
    const double d = x[i] - x[i - 1];
    if (d < 0 || d > 10 * log.sample_period_s) b[i] = true;
  }
  return b;
}

// kOhm for a log axis: values it cannot place are left out.
double k_ohm(float ohms) {
  const double v = static_cast<double>(ohms) / 1000.0;
  return std::isfinite(v) && v > 0 ? v : NAN;
}

double finite_or_nan(double v) { return std::isfinite(v) ? v : NAN; }

// The value a series draws for row i: NaN where there is none to draw.
double series_value(const plot_log& log, plot_series series, std::size_t i) {
  switch (series) {
    case plot_series::rmox:
      return k_ohm(log.rmox[i]);
    case plot_series::r_cda:
      return k_ohm(log.r_cda[i]);
    case plot_series::tvoc:
      return finite_or_nan(log.tvoc[i]);
    case plot_series::iaq:
      return log.iaq[i];
    case plot_series::eco2:
      return finite_or_nan(log.eco2[i]);
    case plot_series::odor:
      return log.odor[i];
  }
  return NAN;
}

bool is_step(plot_series series) {
  return series == plot_series::iaq || series == plot_series::odor;
}

// Writes one series' block, row by row as the rows are kept.
class block_writer {
 public:
  block_writer(std::FILE* out, const std::vector<double>& x) : out_(out), x_(x) {}

  // A new stretch starts at the next row written: the curve does not join across.
  void brk() { break_ = true; }
  bool row(std::size_t i, double v) {
    line_.clear();
    if (break_) line_ += '\n';
    break_ = false;
    char b[64];
    if (std::isnan(v)) {
      std::snprintf(b, sizeof b, "%.3f NaN\n", x_[i]);
    } else {
      std::snprintf(b, sizeof b, "%.3f %.9g\n", x_[i], v);
    }
    line_ += b;
    return std::fwrite(line_.data(), 1, line_.size(), out_) == line_.size();
  }

 private:
  std::FILE* out_;
  const std::vector<double>& x_;
  std::string line_;
  bool break_ = false;
};

// The rows of one pixel column within a stretch: the first, the lowest, the highest and
// the last, written in row order.
class column_rows {
 public:
  bool empty() const { return n_ == 0; }
  long column() const { return column_; }

  void add(long column, std::size_t i, double v) {
    if (n_ == 0) {
      column_ = column;
      kept_ = {{{i, v}, {i, v}, {i, v}, {i, v}}};
      n_ = 1;
      return;
    }
    if (v < kept_[1].v) kept_[1] = {i, v};
    if (v > kept_[2].v) kept_[2] = {i, v};
    kept_[3] = {i, v};
    ++n_;
  }
  bool flush(block_writer* w) {
    if (n_ == 0) return true;
    n_ = 0;
    std::sort(kept_.begin(), kept_.end(), [](const row& a, const row& b) { return a.i < b.i; });
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      if (k > 0 && kept_[k].i == kept_[k - 1].i) continue;
      if (!w->row(kept_[k].i, kept_[k].v)) return false;
    }
    return true;
  }

 private:
  struct row {
    std::size_t i;
    double v;
  };
  std::array<row, 4> kept_{};  // first, lowest, highest, last
  std::size_t n_ = 0;
  long column_ = 0;
};

}  // namespace

std::vector<plot_series> plot_series_of(const plot_log& log) {
  std::vector<plot_series> s{plot_series::rmox};
  if (log.has_r_cda) s.push_back(plot_series::r_cda);
  if (log.has_tvoc) s.push_back(plot_series::tvoc);
  if (log.has_iaq) s.push_back(plot_series::iaq);
  if (log.has_eco2) s.push_back(plot_series::eco2);
  if (log.has_odor) s.push_back(plot_series::odor);
  return s;
}

bool write_plot_data(std::FILE* out, const plot_log& log, const std::vector<double>& x,
                     const plot_options& opts) {
  const std::vector<bool> brk = breaks(log, x);
  const bool every_row = opts.full || log.size() <= kMarkedRows;
  // The pixel column of a row, counted from the picture's left edge as the picture's own
  // pixels are, so that one column of rows is one column of the picture.
  const geometry geo = geometry_of(opts);
  const time_axis axis = time_axis_of(log, x, opts, geo);
  const double per_x = geo.plot_px() / (axis.hi - axis.lo);
  const auto column_of = [&](std::size_t i) {
    return static_cast<long>(std::floor(geo.left_px + (x[i] - axis.lo) * per_x));
  };
  bool first_block = true;
  for (const plot_series series : plot_series_of(log)) {
    // Blocks are apart by two blank lines: gnuplot's index counts them.
    if (!first_block && std::fputs("\n\n", out) == EOF) return false;
    first_block = false;
    block_writer w(out, x);
    const auto value = [&](std::size_t i) { return series_value(log, series, i); };
    const std::size_t n = log.size();
    bool ok = true;
    if (every_row) {
      for (std::size_t i = 0; ok && i < n; ++i) {
        if (brk[i]) w.brk();
        ok = w.row(i, value(i));
      }
    } else if (is_step(series)) {
      // A step holds its level up to the next row written, so the rows where the level
      // changes and each stretch's ends are the whole curve.
      for (std::size_t i = 0; ok && i < n; ++i) {
        if (brk[i]) w.brk();
        const double v = value(i);
        const bool starts = i == 0 || brk[i];
        const bool ends = i + 1 == n || brk[i + 1];
        if (starts || ends || v != value(i - 1)) ok = w.row(i, v);
      }
    } else {
      column_rows col;
      bool after_nan = false;
      for (std::size_t i = 0; ok && i < n; ++i) {
        if (brk[i]) {
          ok = col.flush(&w);
          w.brk();
          after_nan = false;
        }
        const double v = value(i);
        if (std::isnan(v)) {
          // A row that cannot be drawn breaks the curve; one of a run does so as well as all.
          ok = ok && col.flush(&w);
          if (!after_nan) ok = ok && w.row(i, v);
          after_nan = true;
          continue;
        }
        after_nan = false;
        const long c = column_of(i);
        if (!col.empty() && c != col.column()) ok = ok && col.flush(&w);
        col.add(c, i, v);
      }
      ok = ok && col.flush(&w);
    }
    if (!ok) return false;
  }
  return std::fflush(out) == 0;
}

std::string plot_script(const plot_log& log, const std::vector<double>& x,
                        const plot_options& opts) {
  script s;
  const geometry geo = geometry_of(opts);
  const double W = geo.W;
  const double H = geo.H;
  const double font = geo.font;
  const double line_width = geo.line_width;

  // Everything is placed in pixels, turned into screen fractions.
  const auto sx = [W](double px) { return num(px / W); };
  const auto sy = [H](double px) { return num(px / H); };
  const double text_px = geo.text_px;
  const double left_px = geo.left_px;
  const double right_px = geo.right_px;
  const double bottom_px = geo.bottom_px;
  const double gap_px = geo.gap_px;

  s << "set encoding utf8\n";
  if (opts.format == picture_format::png) {
    s << "set terminal pngcairo size " << std::to_string(opts.width) << ","
      << std::to_string(opts.height) << " noenhanced background '#ffffff' font 'DejaVu Sans,"
      << fmt("%.1f", font) << "' linewidth " << fmt("%.2f", line_width) << "\n";
  } else {
    s << "set terminal svg size " << std::to_string(opts.width) << ","
      << std::to_string(opts.height) << " noenhanced background '#ffffff' font 'DejaVu Sans,"
      << fmt("%.1f", font) << "' linewidth " << fmt("%.2f", line_width) << "\n";
  }
  s << "set datafile separator whitespace\n";
  s << "set multiplot\n";

  // ---- the title block ----
  const std::string title = opts.title.empty() ? "kesto evaluation: " + opts.log_name : opts.title;
  const plot_run* first = nullptr;
  const plot_run* last = nullptr;
  for (const plot_run& r : log.runs) {
    if (first == nullptr) first = &r;
    last = &r;
  }
  std::string identity;
  std::string course;
  const time_axis axis = time_axis_of(log, x, opts, geo);
  const double x_min = axis.x_min;
  const double x_max = axis.x_max;
  const std::string samples = grouped(log.size()) + (log.size() == 1 ? " sample" : " samples") +
                              " over " + duration_text(x_max - x_min + log.sample_period_s);
  if (first != nullptr && !first->program.empty()) {
    identity = first->program;
    if (!first->product.empty()) identity += "  ·  sensor product " + first->product;
    if (!first->coefficients.empty()) identity += ", coefficients " + first->coefficients;
    if (!first->bridge.empty()) identity += "  ·  bridge " + first->bridge;
    const std::size_t runs = log.runs.size();
    if (runs == 1) {
      course = "start " + first->start + "  ·  " + samples + "  ·  end: " + stop_text(first->stop);
    } else {
      course = std::to_string(runs) + " runs  ·  first start " + first->start + "  ·  " + samples +
               "  ·  last end: " + stop_text(last->stop);
    }
  } else {
    identity = "no run metadata in the log (a kesto-replay CSV?)";
    course = samples + " at the " + fmt("%g", log.sample_period_s) + " s sample period";
  }
  // Metadata lines that would run past the picture's edge break between their parts.
  const double char_px = 0.75 * font;
  const auto max_chars = static_cast<std::size_t>(std::max(20.0, (W - left_px) / char_px - 1));
  std::vector<std::string> lines;
  for (const std::string& text : {identity, course}) {
    const std::string sep = "  ·  ";
    std::string line;
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = text.find(sep, from);
      const std::string part =
          text.substr(from, at == std::string::npos ? std::string::npos : at - from);
      // UTF-8 continuation bytes take no room of their own.
      const auto width = [](const std::string& t) {
        return static_cast<std::size_t>(std::count_if(t.begin(), t.end(), [](char c) {
          return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
      };
      if (line.empty()) {
        line = part;
      } else if (width(line) + 3 + width(part) > max_chars) {
        lines.push_back(line);
        line = part;
      } else {
        line += sep + part;
      }
      if (at == std::string::npos) break;
      from = at + sep.size();
    }
    lines.push_back(line);
  }
  const double top_px = (2.5 + 1.1 * static_cast<double>(lines.size())) * text_px;
  s << "set label 1 " << gnuplot_quote(title) << " at screen " << sx(left_px) << ", screen "
    << sy(H - 1.5 * text_px) << " left font '," << fmt("%.1f", font * 1.35) << "'\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    s << "set label " << std::to_string(2 + i) << " " << gnuplot_quote(lines[i]) << " at screen "
      << sx(left_px) << ", screen " << sy(H - (2.85 + 1.1 * static_cast<double>(i)) * text_px)
      << " left textcolor '#333333'\n";
  }

  // ---- the shared time axis ----
  const double x0 = axis.x0;
  const double x1 = axis.x1;
  const std::string& x_format = axis.format;
  const std::string& x_label = axis.label;
  const double step = axis.step;
  const double x_lo = axis.lo;
  const double x_hi = axis.hi;
  s << "set xrange [" << num(x_lo) << ":" << num(x_hi) << "]\n";
  s << "set mxtics 2\n";
  s << "set grid xtics mxtics ytics lc '#e4e4e4' lw 1, lc '#f0f0f0' lw 1\n";
  s << "set border 3 lc '#555555'\n";
  s << "set tics nomirror out scale 0.6\n";
  s << "set lmargin at screen " << sx(left_px) << "\n";
  s << "set rmargin at screen " << sx(W - right_px) << "\n";
  // The legend sits in the right margin beside the resistance panel, clear of every curve.
  s << "set key at screen " << sx(W - right_px + 0.4 * text_px) << ", screen " << sy(H - top_px)
    << " left top vertical Left reverse samplen 1.5 spacing 1.15 noautotitle\n";

  // ---- warm-up shading, in every panel ----
  int object = 100;
  if (log.has_warmup) {
    const std::vector<bool> brk = breaks(log, x);
    for (std::size_t i = 0; i < log.size();) {
      if (log.warmup[i] == 0) {
        ++i;
        continue;
      }
      const std::size_t from = i;
      while (i + 1 < log.size() && log.warmup[i + 1] != 0 && !brk[i + 1]) ++i;
      const double a = x[from];
      double b = (i + 1 < log.size() && !brk[i + 1]) ? x[i + 1] : x[i] + log.sample_period_s;
      // At least two pixels wide, so that the first minute of a day still shows.
      b = std::max(b, a + 2.0 * (x1 - x0) / (W - left_px - right_px));
      s << "set object " << std::to_string(object++) << " rect from " << num(a) << ", graph 0 to "
        << num(b) << ", graph 1 behind fillcolor '" << kWarmupColour
        << "' fillstyle transparent solid 0.22 noborder\n";
      ++i;
    }
  }
  const bool shaded = object > 100;

  // ---- the panels ----
  std::vector<panel> panels{panel::resistance};
  if (log.has_tvoc) panels.push_back(panel::tvoc);
  if (log.has_iaq) panels.push_back(panel::iaq);
  if (log.has_eco2) panels.push_back(panel::eco2);
  if (log.has_odor) panels.push_back(panel::odor);
  double total = 0;
  for (const panel p : panels) total += weight(p);
  const double usable = H - top_px - bottom_px - gap_px * static_cast<double>(panels.size() - 1);
  double top = H - top_px;

  const std::string data = gnuplot_quote(opts.data_path);
  // As many labelled tics as fit a panel's height with room between their labels.
  const auto tics_in = [text_px](double height_px) {
    return std::max(2, static_cast<int>(height_px / (1.9 * text_px)));
  };
  // A short log also marks each sample: a lone one (the only sample, one after a gap)
  // has no line to be seen on.
  const bool few = log.size() <= kMarkedRows;
  // Each series is a block of the data file of its own.
  const std::vector<plot_series> blocks = plot_series_of(log);
  const auto src = [&](plot_series series) {
    const auto at = std::find(blocks.begin(), blocks.end(), series);
    return data + " index " + std::to_string(at - blocks.begin()) + " using 1:2";
  };
  const auto marks = [&](plot_series series, const char* colour) {
    if (!few) return std::string();
    return ", \\\n  " + src(series) + " with points pt 7 ps 0.5 lc '" + colour + "' notitle";
  };
  for (std::size_t n = 0; n < panels.size(); ++n) {
    const panel p = panels[n];
    const bool bottom = n + 1 == panels.size();
    const double height = usable * weight(p) / total;
    s << "\n# panel " << std::to_string(n + 1) << "\n";
    s << "set tmargin at screen " << sy(top) << "\n";
    s << "set bmargin at screen " << sy(top - height) << "\n";
    top -= height + gap_px;
    if (x_format.empty()) {
      s << "set xtics " << num(step) << " format '" << (bottom ? "%g" : "") << "'\n";
    } else {
      s << "set xtics " << num(step) << " time format '" << (bottom ? x_format : "") << "'\n";
    }
    s << "set xlabel " << (bottom ? gnuplot_quote(x_label) : std::string("''")) << "\n";
    s << "unset logscale y\nset ytics autofreq\nset mytics default\nset format y '%g'\n";
    switch (p) {
      case panel::resistance: {
        range r;
        for (std::size_t i = 0; i < log.size(); ++i) {
          r.add(k_ohm(log.rmox[i]));
          if (log.has_r_cda) r.add(k_ohm(log.r_cda[i]));
        }
        if (r.empty()) r.lo = 1, r.hi = 1000;
        const double lo = r.lo / 1.08;
        const double hi = r.hi * 1.08;
        s << "set logscale y 10\n";
        s << "set yrange [" << num(lo) << ":" << num(hi) << "]\n";
        s << "set ytics (" << log_tics(lo, hi) << ")\nset mytics 1\n";
        s << "set ylabel 'resistance (kΩ, log)'\n";
        s << "plot " << src(plot_series::rmox) << " with lines lc '#1f5fa8' lw 1 title 'rmox'"
          << marks(plot_series::rmox, "#1f5fa8");
        if (log.has_r_cda) {
          s << ", \\\n  " << src(plot_series::r_cda)
            << " with lines lc '#d0661a' lw 1.6 dt 2 title 'baseline'"
            << marks(plot_series::r_cda, "#d0661a");
        }
        if (shaded) {
          s << ", \\\n  keyentry with boxes fillcolor '" << kWarmupColour
            << "' fillstyle transparent solid 0.22 noborder title 'warm-up'";
        }
        s << "\n";
        // The title block is drawn once, with the first panel.
        for (std::size_t i = 0; i <= lines.size(); ++i)
          s << "unset label " << std::to_string(1 + i) << "\n";
        break;
      }
      case panel::tvoc: {
        range r;
        for (const float v : log.tvoc) r.add(v);
        const double hi = r.empty() ? 1.0 : std::max(0.5, r.hi * 1.08);
        s << "set yrange [0:" << num(hi) << "]\n";
        s << "set ytics 0, " << num(linear_step(hi, tics_in(height))) << "\n";
        s << "set ylabel 'TVOC (mg/m³)'\n";
        s << "plot " << src(plot_series::tvoc) << " with lines lc '#2b8a3e' notitle"
          << marks(plot_series::tvoc, "#2b8a3e") << "\n";
        break;
      }
      case panel::iaq: {
        s << "set yrange [0.5:5.5]\nset ytics 1,1,5\nset mytics 1\n";
        for (int level = 1; level <= 5; ++level) {
          const std::string id = std::to_string(level);
          s << "set object " << id << " rect from graph 0, first " << num(level - 0.5)
            << " to graph 1, first " << num(level + 0.5) << " behind fillcolor '"
            << kIaqBandColours[level - 1] << "' fillstyle solid 1.0 noborder\n";
          s << "set label " << std::to_string(10 + level) << " '" << id << " "
            << kIaqBandNames[level - 1] << "' at graph 1, first " << num(level)
            << " offset character 1, 0 left textcolor '#444444'\n";
        }
        s << "set ylabel 'IAQ level'\n";
        s << "plot " << src(plot_series::iaq) << " with steps lc '#222222' lw 1.3 notitle"
          << marks(plot_series::iaq, "#222222") << "\n";
        for (int level = 1; level <= 5; ++level) {
          s << "unset object " << std::to_string(level) << "\nunset label "
            << std::to_string(10 + level) << "\n";
        }
        break;
      }
      case panel::eco2: {
        // The range fits the data, so that a rise from 400 to 535 ppm shows as one; the
        // estimate's floor and ceiling are drawn where they are in view.
        const double floor_ppm = log.eco2_min.value_or(400.0f);
        const double ceiling_ppm = log.eco2_max.value_or(5000.0f);
        range r;
        for (const float v : log.eco2) r.add(v);
        double lo = 0;
        double hi = ceiling_ppm * 1.1;
        if (!r.empty()) {
          const double pad = std::max(0.08 * (r.hi - r.lo), 25.0);
          lo = std::max(0.0, r.lo - pad);
          hi = r.hi + pad;
        }
        s << "set yrange [" << num(lo) << ":" << num(hi) << "]\n";
        s << "set ytics " << num(linear_step(hi - lo, tics_in(height))) << "\n";
        const struct {
          int id;
          double ppm;
          const char* name;
        } bounds[] = {{1, floor_ppm, "floor"}, {2, ceiling_ppm, "ceiling"}};
        for (const auto& b : bounds) {
          if (b.ppm < lo || b.ppm > hi) continue;
          s << "set arrow " << std::to_string(b.id) << " from graph 0, first " << num(b.ppm)
            << " to graph 1, first " << num(b.ppm) << " nohead lc '#888888' dt 2 back\n";
          s << "set label " << std::to_string(20 + b.id) << " '" << b.name << " "
            << fmt("%g", b.ppm) << "' at graph 1, first " << num(b.ppm)
            << " offset character 1, 0 left textcolor '#666666'\n";
        }
        s << "set ylabel 'eCO2 (ppm)'\n";
        s << "plot " << src(plot_series::eco2) << " with lines lc '#7b3fa0' notitle"
          << marks(plot_series::eco2, "#7b3fa0") << "\n";
        s << "unset arrow 1\nunset arrow 2\nunset label 21\nunset label 22\n";
        break;
      }
      case panel::odor: {
        s << "set yrange [-0.25:1.35]\nset ytics ('off' 0, 'on' 1)\nset mytics 1\n";
        s << "set ylabel 'odor'\n";
        s << "plot " << src(plot_series::odor)
          << " with fillsteps fillcolor '#c2185b' fillstyle transparent solid 0.35 "
             "noborder notitle, \\\n  "
          << src(plot_series::odor) << " with steps lc '#c2185b' notitle"
          << marks(plot_series::odor, "#c2185b") << "\n";
        break;
      }
    }
  }
  s << "unset multiplot\n";
  return s.take();
}

#include "plot_script.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <vector>

#include "quote.h"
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

// The colours of several logs, one each, in order (then again, from the first).
constexpr const char* kLogColours[] = {"#1f5fa8", "#d0661a", "#2b8a3e", "#7b3fa0",
                                       "#c2185b", "#00838f", "#8d6e63", "#222222"};
std::string log_colour(std::size_t k) { return kLogColours[k % std::size(kLogColours)]; }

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

// `legend_chars`: the longest name a legend of several logs shows (0: one log's legend),
// which the right margin makes room for, up to a third of the picture.
geometry geometry_of(const plot_options& opts, std::size_t legend_chars = 0) {
  geometry g;
  g.W = opts.width;
  g.H = opts.height;
  const double scale = std::clamp(std::min(g.W / 1600.0, g.H / 1000.0), 0.5, 3.0);
  g.font = 11.0 * std::sqrt(scale);
  g.line_width = std::max(1.0, 1.2 * scale);
  g.text_px = g.font * 1.45;
  g.left_px = 7.5 * g.text_px;
  g.right_px = 9.0 * g.text_px;
  if (legend_chars > 0) {
    const double key_px = 0.4 * g.text_px + 4.0 * g.font +
                          static_cast<double>(legend_chars) * 0.75 * g.font + 0.5 * g.text_px;
    g.right_px = std::max(g.right_px, std::min(key_px, g.W / 3.0));
  }
  g.bottom_px = 3.6 * g.text_px;
  g.gap_px = 0.6 * g.text_px;
  return g;
}

// The logs of one picture, each with the x values of its samples.
struct view {
  std::vector<const plot_log*> logs;
  std::vector<const std::vector<double>*> xs;

  std::size_t size() const { return logs.size(); }
  bool many() const { return logs.size() > 1; }
  // Every log has times: the axis is the clock.
  bool timed() const {
    return std::all_of(logs.begin(), logs.end(), [](const plot_log* l) { return l->has_time; });
  }
  // The shortest sample period: at least this much of the axis is drawn.
  double period() const {
    double p = logs.front()->sample_period_s;
    for (const plot_log* l : logs) p = std::min(p, l->sample_period_s);
    return p;
  }
};

view view_of(const plot_log& log, const std::vector<double>& x) { return view{{&log}, {&x}}; }

view view_of(const std::vector<plot_log>& logs, const std::vector<std::vector<double>>& xs) {
  view v;
  for (std::size_t k = 0; k < logs.size() && k < xs.size(); ++k) {
    v.logs.push_back(&logs[k]);
    v.xs.push_back(&xs[k]);
  }
  return v;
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

time_axis time_axis_of(const view& v, const plot_options& opts, const geometry& g) {
  time_axis a;
  // A clock set back, or runs appended out of order: the axis spans them all.
  a.x_min = INFINITY;
  a.x_max = -INFINITY;
  for (const std::vector<double>* x : v.xs) {
    if (x->empty()) continue;
    a.x_min = std::min(a.x_min, *std::min_element(x->begin(), x->end()));
    a.x_max = std::max(a.x_max, *std::max_element(x->begin(), x->end()));
  }
  const double period = v.period();
  const double x0 = a.x_min;
  const double x1 = std::max(a.x_max, x0 + period);
  a.x0 = x0;
  a.x1 = x1;
  // Logs without times, or some of them: each from its own first sample.
  const std::string from = v.many() ? "each log's first sample" : "the first sample";
  std::string at_period = ", at the " + fmt("%g", period) + " s sample period";
  for (const plot_log* l : v.logs) {
    if (l->has_time || l->sample_period_s != period) at_period.clear();
  }
  if (v.timed()) {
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
      const auto zone_at = [&](int64_t ms) {
        const auto t = static_cast<std::time_t>(utc_detail::floor_div(ms, 1000));
        std::tm tm{};
        if (::localtime_r(&t, &tm) == nullptr || tm.tm_zone == nullptr) return std::string("?");
        return std::string(tm.tm_zone);
      };
      const std::string za = zone_at(v.logs.front()->time_ms.front());
      const std::string zb = zone_at(v.logs.back()->time_ms.back());
      zone = "local time, " + (za == zb ? za : za + "/" + zb);
    }
    const std::string d0 = date_of(x0);
    const std::string d1 = date_of(a.x_max);
    a.label = "time (" + zone + ")  ·  " + (d0 == d1 ? d0 : d0 + " to " + d1);
  } else if (x1 - x0 > 600) {
    a.step = tic_step(x1 - x0, tics_across(g, 5, 12));
    a.format = "%tH:%tM";
    a.label = "time from " + from + " (h:mm)" + at_period;
  } else {
    a.step = tic_step(x1 - x0, tics_across(g, 4, 12));
    a.label = "seconds from " + from + at_period;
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

std::vector<std::vector<double>> plot_xs(const std::vector<plot_log>& logs, bool local_time) {
  std::vector<std::vector<double>> xs;
  const bool timed =
      std::all_of(logs.begin(), logs.end(), [](const plot_log& l) { return l.has_time; });
  for (const plot_log& log : logs) {
    if (timed || !log.has_time) {
      xs.push_back(plot_x(log, local_time));
      continue;
    }
    std::vector<double> x(log.size());
    for (std::size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<double>(log.time_ms[i] - log.time_ms.front()) / 1000.0;
    xs.push_back(std::move(x));
  }
  return xs;
}

namespace {

// A parameter's value as short as it reads: the logs write a float to nine digits
// ("1.20000005"), which is the float of "1.2".
std::string shortest(std::string_view text) {
  float f = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(f))
    return std::string(text);
  char b[32];
  const auto [out, ec2] = std::to_chars(b, b + sizeof b, f);
  if (ec2 != std::errc()) return std::string(text);
  return std::string(b, out);
}

// "name=value" pairs of a parameter list, in its order.
std::vector<std::pair<std::string, std::string>> parameter_list(std::string_view list) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    const std::string_view item = list.substr(0, space);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && eq > 0)
      out.emplace_back(std::string(item.substr(0, eq)), shortest(item.substr(eq + 1)));
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return out;
}

const std::string* parameter_value(const std::vector<std::pair<std::string, std::string>>& list,
                                   const std::string& name) {
  for (const auto& [n, v] : list) {
    if (n == name) return &v;
  }
  return nullptr;
}

// The board a bridge text names: "location 1057" of "\"Dual RS232-HS A\" location 1057
// channel A", the whole text when it names no location.
std::string board_of(const std::string& bridge) {
  const std::string key = "location ";
  const std::size_t at = bridge.find(key);
  if (at == std::string::npos) return bridge;
  const std::size_t end = bridge.find(' ', at + key.size());
  return bridge.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string base_name(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

bool all_different(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

const std::string* first_parameters(const plot_log& log) {
  for (const plot_run& r : log.runs) {
    if (!r.parameters.empty()) return &r.parameters;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> plot_log_names(const std::vector<plot_log>& logs) {
  const std::size_t n = logs.size();
  std::vector<std::string> names(n);
  const auto add = [&](std::size_t k, const std::string& part, const char* sep) {
    if (part.empty()) return;
    names[k] += names[k].empty() ? part : sep + part;
  };
  // Outside text, shown by the suite's one rule.
  const auto escaped = [&names] {
    for (std::string& name : names) name = escape_controls(name);
    return names;
  };
  // The parameters that differ from the first log with a parameter list.
  std::vector<std::vector<std::pair<std::string, std::string>>> params(n);
  std::size_t ref = n;
  for (std::size_t k = 0; k < n; ++k) {
    if (const std::string* p = first_parameters(logs[k])) {
      params[k] = parameter_list(*p);
      if (ref == n) ref = k;
    }
  }
  std::vector<std::string> differing;
  if (ref < n) {
    const auto note = [&](const std::string& name) {
      if (std::find(differing.begin(), differing.end(), name) == differing.end())
        differing.push_back(name);
    };
    for (std::size_t k = 0; k < n; ++k) {
      if (params[k].empty()) continue;
      for (const auto& [name, value] : params[ref]) {
        const std::string* v = parameter_value(params[k], name);
        if (v == nullptr || *v != value) note(name);
      }
      for (const auto& [name, value] : params[k]) {
        if (parameter_value(params[ref], name) == nullptr) note(name);
      }
    }
  }
  // A part that cannot name every log does not tell them apart.
  const bool every_has_params =
      std::none_of(params.begin(), params.end(), [](const auto& list) { return list.empty(); });
  if (!differing.empty() && every_has_params) {
    for (std::size_t k = 0; k < n; ++k) {
      // A log named by what it changed; the first, or one that changed nothing, by its own
      // values of what the others changed.
      std::vector<std::string> own;
      std::vector<std::string> changed;
      for (const std::string& name : differing) {
        const std::string* v = parameter_value(params[k], name);
        const std::string* r = parameter_value(params[ref], name);
        own.push_back(v != nullptr ? name + "=" + *v : name + " not given");
        if (v != nullptr && (r == nullptr || *r != *v)) changed.push_back(own.back());
      }
      for (const std::string& part : k == ref || changed.empty() ? own : changed)
        add(k, part, ", ");
    }
    if (all_different(names)) return escaped();
  }
  // Then the board, when the boards differ.
  std::vector<std::string> boards(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (!logs[k].runs.empty()) boards[k] = board_of(logs[k].runs.front().bridge);
  }
  const bool boards_differ =
      std::any_of(boards.begin(), boards.end(),
                  [&](const std::string& b) { return b != boards[0]; }) &&
      std::none_of(boards.begin(), boards.end(), [](const std::string& b) { return b.empty(); });
  if (boards_differ) {
    for (std::size_t k = 0; k < n; ++k) add(k, boards[k], "  ·  ");
    if (all_different(names)) return escaped();
  }
  // Then the file: its name, or the path given where two share a name.
  std::vector<std::string> files(n);
  for (std::size_t k = 0; k < n; ++k) files[k] = base_name(logs[k].file);
  if (!all_different(files)) {
    for (std::size_t k = 0; k < n; ++k) files[k] = logs[k].file;
  }
  for (std::size_t k = 0; k < n; ++k) add(k, files[k], "  ·  ");
  // The same file given twice: by its place.
  if (!all_different(names)) {
    for (std::size_t k = 0; k < n; ++k) names[k] += " (" + std::to_string(k + 1) + ")";
  }
  return escaped();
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

namespace {

// The legend's names of a picture of several logs (none for one log).
std::vector<std::string> names_of(const view& v) {
  if (!v.many()) return {};
  std::vector<plot_log> copies;
  copies.reserve(v.size());
  for (const plot_log* l : v.logs) {
    plot_log head;  // what names a log: its file and its runs' metadata, not its rows
    head.file = l->file;
    head.runs = l->runs;
    copies.push_back(std::move(head));
  }
  return plot_log_names(copies);
}

std::size_t longest(const std::vector<std::string>& names) {
  std::size_t most = 0;
  for (const std::string& n : names) {
    const auto chars = static_cast<std::size_t>(std::count_if(
        n.begin(), n.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    most = std::max(most, chars);
  }
  return most;
}

// The legend's names as drawn: one longer than the right margin can grow to is cut
// short, with "…", so that it stays inside the picture.
std::vector<std::string> legend_names(const view& v, const plot_options& opts) {
  std::vector<std::string> names = names_of(v);
  const geometry g = geometry_of(opts);
  const double room = (g.W / 3.0 - 0.9 * g.text_px - 4.0 * g.font) / (0.75 * g.font);
  const auto max_chars = static_cast<std::size_t>(std::max(8.0, room));
  for (std::string& n : names) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < n.size(); ++i) {
      if ((static_cast<unsigned char>(n[i]) & 0xC0) == 0x80) continue;
      if (++chars == max_chars && longest({n}) > max_chars) {
        n = n.substr(0, i) + "…";
        break;
      }
    }
  }
  return names;
}

bool write_data(std::FILE* out, const view& v, const plot_options& opts) {
  // The pixel column of a row, counted from the picture's left edge as the picture's own
  // pixels are, so that one column of rows is one column of the picture.
  const geometry geo = geometry_of(opts, longest(legend_names(v, opts)));
  const time_axis axis = time_axis_of(v, opts, geo);
  const double per_x = geo.plot_px() / (axis.hi - axis.lo);
  bool first_block = true;
  for (std::size_t k = 0; k < v.size(); ++k) {
    const plot_log& log = *v.logs[k];
    const std::vector<double>& x = *v.xs[k];
    const std::vector<bool> brk = breaks(log, x);
    const bool every_row = opts.full || log.size() <= kMarkedRows;
    const auto column_of = [&](std::size_t i) {
      return static_cast<long>(std::floor(geo.left_px + (x[i] - axis.lo) * per_x));
    };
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
          const double val = value(i);
          const bool starts = i == 0 || brk[i];
          const bool ends = i + 1 == n || brk[i + 1];
          if (starts || ends || val != value(i - 1)) ok = w.row(i, val);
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
          const double val = value(i);
          if (std::isnan(val)) {
            // A row that cannot be drawn breaks the curve; one of a run does so as well as
            // all.
            ok = ok && col.flush(&w);
            if (!after_nan) ok = ok && w.row(i, val);
            after_nan = true;
            continue;
          }
          after_nan = false;
          const long c = column_of(i);
          if (!col.empty() && c != col.column()) ok = ok && col.flush(&w);
          col.add(c, i, val);
        }
        ok = ok && col.flush(&w);
      }
      if (!ok) return false;
    }
  }
  return std::fflush(out) == 0;
}

std::string script_of(const view& v, const plot_options& opts);

}  // namespace

bool write_plot_data(std::FILE* out, const plot_log& log, const std::vector<double>& x,
                     const plot_options& opts) {
  return write_data(out, view_of(log, x), opts);
}

bool write_plot_data(std::FILE* out, const std::vector<plot_log>& logs,
                     const std::vector<std::vector<double>>& xs, const plot_options& opts) {
  return write_data(out, view_of(logs, xs), opts);
}

std::string plot_script(const plot_log& log, const std::vector<double>& x,
                        const plot_options& opts) {
  return script_of(view_of(log, x), opts);
}

std::string plot_script(const std::vector<plot_log>& logs,
                        const std::vector<std::vector<double>>& xs, const plot_options& opts) {
  return script_of(view_of(logs, xs), opts);
}

namespace {

std::string script_of(const view& v, const plot_options& opts) {
  script s;
  const bool many = v.many();
  const std::vector<std::string> names = legend_names(v, opts);
  const geometry geo = geometry_of(opts, longest(names));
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
  const time_axis axis = time_axis_of(v, opts, geo);
  // What a log's lines say: who made it, and its course.
  const auto about = [&](const plot_log& log, const std::vector<double>& x, std::string* identity,
                         std::string* course) {
    const plot_run* first = nullptr;
    const plot_run* last = nullptr;
    for (const plot_run& r : log.runs) {
      if (first == nullptr) first = &r;
      last = &r;
    }
    const double x_min = *std::min_element(x.begin(), x.end());
    const double x_max = *std::max_element(x.begin(), x.end());
    const std::string samples = grouped(log.size()) + (log.size() == 1 ? " sample" : " samples") +
                                " over " + duration_text(x_max - x_min + log.sample_period_s);
    if (first != nullptr && !first->program.empty()) {
      *identity = first->program;
      if (!first->product.empty()) *identity += "  ·  sensor product " + first->product;
      if (!first->coefficients.empty()) *identity += ", coefficients " + first->coefficients;
      if (!first->bridge.empty()) *identity += "  ·  bridge " + first->bridge;
      const std::size_t runs = log.runs.size();
      if (runs == 1) {
        *course =
            "start " + first->start + "  ·  " + samples + "  ·  end: " + stop_text(first->stop);
      } else {
        *course = std::to_string(runs) + " runs  ·  first start " + first->start + "  ·  " +
                  samples + "  ·  last end: " + stop_text(last->stop);
      }
    } else {
      *identity = "no run metadata in the log (a kesto-replay CSV?)";
      *course = samples + " at the " + fmt("%g", log.sample_period_s) + " s sample period";
    }
  };
  // One log: who made it and its course, a line each. Several: a line for each log, in its
  // colour, its file first.
  std::vector<std::pair<std::string, std::size_t>> texts;  // and the log they are of
  for (std::size_t k = 0; k < v.size(); ++k) {
    std::string identity;
    std::string course;
    about(*v.logs[k], *v.xs[k], &identity, &course);
    if (!many) {
      texts.emplace_back(identity, k);
      texts.emplace_back(course, k);
    } else {
      const plot_run* first = v.logs[k]->runs.empty() ? nullptr : &v.logs[k]->runs.front();
      std::string line = escape_controls(base_name(v.logs[k]->file));
      if (first != nullptr && !first->program.empty()) {
        line += "  ·  " + first->program;
        if (!first->bridge.empty()) line += "  ·  bridge " + first->bridge;
      }
      texts.emplace_back(line + "  ·  " + course, k);
    }
  }
  // Metadata lines that would run past the picture's edge break between their parts.
  const double char_px = 0.75 * font;
  const auto max_chars = static_cast<std::size_t>(std::max(20.0, (W - left_px) / char_px - 1));
  std::vector<std::string> lines;
  std::vector<std::size_t> line_log;
  for (const auto& [text, of] : texts) {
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
        line_log.push_back(of);
        line = part;
      } else {
        line += sep + part;
      }
      if (at == std::string::npos) break;
      from = at + sep.size();
    }
    lines.push_back(line);
    line_log.push_back(of);
  }
  const double top_px = (2.5 + 1.1 * static_cast<double>(lines.size())) * text_px;
  s << "set label 1 " << gnuplot_quote(title) << " at screen " << sx(left_px) << ", screen "
    << sy(H - 1.5 * text_px) << " left font '," << fmt("%.1f", font * 1.35) << "'\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    s << "set label " << std::to_string(2 + i) << " " << gnuplot_quote(lines[i]) << " at screen "
      << sx(left_px) << ", screen " << sy(H - (2.85 + 1.1 * static_cast<double>(i)) * text_px)
      << " left textcolor '" << (many ? log_colour(line_log[i]) : "#333333") << "'\n";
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

  // ---- warm-up shading, in every panel: one log's in grey, each of several in its colour
  int object = 100;
  for (std::size_t k = 0; k < v.size(); ++k) {
    const plot_log& log = *v.logs[k];
    const std::vector<double>& x = *v.xs[k];
    if (!log.has_warmup) continue;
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
        << num(b) << ", graph 1 behind fillcolor '" << (many ? log_colour(k) : kWarmupColour)
        << "' fillstyle transparent solid " << (many ? "0.15" : "0.22") << " noborder\n";
      ++i;
    }
  }
  const bool shaded = object > 100;

  // ---- the panels: each quantity some log holds ----
  const auto any = [&](bool plot_log::*has) {
    return std::any_of(v.logs.begin(), v.logs.end(), [&](const plot_log* l) { return l->*has; });
  };
  std::vector<panel> panels{panel::resistance};
  if (any(&plot_log::has_tvoc)) panels.push_back(panel::tvoc);
  if (any(&plot_log::has_iaq)) panels.push_back(panel::iaq);
  if (any(&plot_log::has_eco2)) panels.push_back(panel::eco2);
  if (any(&plot_log::has_odor)) panels.push_back(panel::odor);
  // Several logs' odor signals each get a lane of their own.
  const auto weight_of = [&](panel p) {
    return p == panel::odor ? weight(p) + 0.55 * static_cast<double>(v.size() - 1) : weight(p);
  };
  double total = 0;
  for (const panel p : panels) total += weight_of(p);
  const double usable = H - top_px - bottom_px - gap_px * static_cast<double>(panels.size() - 1);
  double top = H - top_px;

  const std::string data = gnuplot_quote(opts.data_path);
  // As many labelled tics as fit a panel's height with room between their labels.
  const auto tics_in = [text_px](double height_px) {
    return std::max(2, static_cast<int>(height_px / (1.9 * text_px)));
  };
  // Each series of each log is a block of the data file of its own, in log order.
  std::vector<std::vector<plot_series>> blocks;
  std::vector<std::size_t> first_block;
  std::size_t block_count = 0;
  for (const plot_log* l : v.logs) {
    blocks.push_back(plot_series_of(*l));
    first_block.push_back(block_count);
    block_count += blocks.back().size();
  }
  const auto src = [&](std::size_t k, plot_series series, const std::string& columns = "1:2") {
    const auto at = std::find(blocks[k].begin(), blocks[k].end(), series);
    return data + " index " +
           std::to_string(first_block[k] + static_cast<std::size_t>(at - blocks[k].begin())) +
           " using " + columns;
  };
  const auto has = [&](std::size_t k, plot_series series) {
    return std::find(blocks[k].begin(), blocks[k].end(), series) != blocks[k].end();
  };
  // A short log also marks each sample: a lone one (the only sample, one after a gap)
  // has no line to be seen on.
  const auto marks = [&](std::size_t k, plot_series series, const std::string& colour,
                         const std::string& columns = "1:2") {
    if (v.logs[k]->size() > kMarkedRows) return std::string();
    return ", \\\n  " + src(k, series, columns) + " with points pt 7 ps 0.5 lc '" + colour +
           "' notitle";
  };
  // One log's curves in the panels' own colours; several logs' each in the log's colour.
  const auto colour = [&](std::size_t k, const char* own) {
    return many ? log_colour(k) : std::string(own);
  };
  // Each log's curve of `series` in a panel: "with STYLE lc COLOUR MORE notitle".
  const auto curves = [&](plot_series series, const char* style, const char* own,
                          const char* more = "") {
    std::string plots;
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (!has(k, series)) continue;
      plots += (plots.empty() ? "" : ", \\\n  ") + src(k, series) + " with " + style + " lc '" +
               colour(k, own) + "'" + more + " notitle" + marks(k, series, colour(k, own));
    }
    return plots;
  };
  for (std::size_t n = 0; n < panels.size(); ++n) {
    const panel p = panels[n];
    const bool bottom = n + 1 == panels.size();
    const double height = usable * weight_of(p) / total;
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
        for (const plot_log* l : v.logs) {
          for (std::size_t i = 0; i < l->size(); ++i) {
            r.add(k_ohm(l->rmox[i]));
            if (l->has_r_cda) r.add(k_ohm(l->r_cda[i]));
          }
        }
        if (r.empty()) r.lo = 1, r.hi = 1000;
        const double lo = r.lo / 1.08;
        const double hi = r.hi * 1.08;
        s << "set logscale y 10\n";
        s << "set yrange [" << num(lo) << ":" << num(hi) << "]\n";
        s << "set ytics (" << log_tics(lo, hi) << ")\nset mytics 1\n";
        s << "set ylabel 'resistance (kΩ, log)'\n";
        if (!many) {
          const plot_log& log = *v.logs.front();
          s << "plot " << src(0, plot_series::rmox) << " with lines lc '#1f5fa8' lw 1 title 'rmox'"
            << marks(0, plot_series::rmox, "#1f5fa8");
          if (log.has_r_cda) {
            s << ", \\\n  " << src(0, plot_series::r_cda)
              << " with lines lc '#d0661a' lw 1.6 dt 2 title 'baseline'"
              << marks(0, plot_series::r_cda, "#d0661a");
          }
        } else {
          // The legend names each log by its rmox curve; its baseline is dashed in its colour.
          s << "plot ";
          for (std::size_t k = 0; k < v.size(); ++k) {
            s << (k == 0 ? "" : ", \\\n  ") << src(k, plot_series::rmox) << " with lines lc '"
              << log_colour(k) << "' lw 1 title " << gnuplot_quote(names[k])
              << marks(k, plot_series::rmox, log_colour(k));
          }
          const bool baselines = any(&plot_log::has_r_cda);
          for (std::size_t k = 0; k < v.size(); ++k) {
            if (!v.logs[k]->has_r_cda) continue;
            s << ", \\\n  " << src(k, plot_series::r_cda) << " with lines lc '" << log_colour(k)
              << "' lw 1.4 dt 2 notitle" << marks(k, plot_series::r_cda, log_colour(k));
          }
          if (baselines) {
            s << ", \\\n  keyentry with lines lc '#777777' lw 1.4 dt 2 title 'baseline (dashed)'";
          }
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
        for (const plot_log* l : v.logs) {
          for (const float val : l->tvoc) r.add(val);
        }
        const double hi = r.empty() ? 1.0 : std::max(0.5, r.hi * 1.08);
        s << "set yrange [0:" << num(hi) << "]\n";
        s << "set ytics 0, " << num(linear_step(hi, tics_in(height))) << "\n";
        s << "set ylabel 'TVOC (mg/m³)'\n";
        s << "plot " << curves(plot_series::tvoc, "lines", "#2b8a3e") << "\n";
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
        if (!many) {
          s << "plot " << curves(plot_series::iaq, "steps", "#222222", " lw 1.3") << "\n";
        } else {
          // Several logs' steps a little apart, so that equal levels stay each visible.
          const double spread = std::min(0.4, 0.15 * static_cast<double>(v.size() - 1));
          std::string plots;
          for (std::size_t k = 0; k < v.size(); ++k) {
            if (!has(k, plot_series::iaq)) continue;
            const double off =
                -spread / 2 + spread * static_cast<double>(k) / static_cast<double>(v.size() - 1);
            const std::string columns = "1:($2" + (off < 0 ? num(off) : "+" + num(off)) + ")";
            plots += (plots.empty() ? "" : ", \\\n  ") + src(k, plot_series::iaq, columns) +
                     " with steps lw 1.3 lc '" + log_colour(k) + "' notitle" +
                     marks(k, plot_series::iaq, log_colour(k), columns);
          }
          s << "plot " << plots << "\n";
        }
        for (int level = 1; level <= 5; ++level) {
          s << "unset object " << std::to_string(level) << "\nunset label "
            << std::to_string(10 + level) << "\n";
        }
        break;
      }
      case panel::eco2: {
        // The range fits the data, so that a rise from 400 to 535 ppm shows as one; the
        // estimate's floor and ceiling (each log's) are drawn where they are in view.
        std::vector<double> floors;
        std::vector<double> ceilings;
        range r;
        for (const plot_log* l : v.logs) {
          const double f = l->eco2_min.value_or(400.0f);
          const double c = l->eco2_max.value_or(5000.0f);
          if (std::find(floors.begin(), floors.end(), f) == floors.end()) floors.push_back(f);
          if (std::find(ceilings.begin(), ceilings.end(), c) == ceilings.end())
            ceilings.push_back(c);
          for (const float val : l->eco2) r.add(val);
        }
        double lo = 0;
        double hi = *std::max_element(ceilings.begin(), ceilings.end()) * 1.1;
        if (!r.empty()) {
          const double pad = std::max(0.08 * (r.hi - r.lo), 25.0);
          lo = std::max(0.0, r.lo - pad);
          hi = r.hi + pad;
        }
        s << "set yrange [" << num(lo) << ":" << num(hi) << "]\n";
        s << "set ytics " << num(linear_step(hi - lo, tics_in(height))) << "\n";
        struct bound {
          int id;
          double ppm;
          const char* name;
        };
        std::vector<bound> bounds;
        for (const double f : floors) bounds.push_back({0, f, "floor"});
        for (const double c : ceilings) bounds.push_back({0, c, "ceiling"});
        for (std::size_t i = 0; i < bounds.size(); ++i) bounds[i].id = static_cast<int>(i) + 1;
        for (const bound& b : bounds) {
          if (b.ppm < lo || b.ppm > hi) continue;
          s << "set arrow " << std::to_string(b.id) << " from graph 0, first " << num(b.ppm)
            << " to graph 1, first " << num(b.ppm) << " nohead lc '#888888' dt 2 back\n";
          s << "set label " << std::to_string(20 + b.id) << " '" << b.name << " "
            << fmt("%g", b.ppm) << "' at graph 1, first " << num(b.ppm)
            << " offset character 1, 0 left textcolor '#666666'\n";
        }
        s << "set ylabel 'eCO2 (ppm)'\n";
        s << "plot " << curves(plot_series::eco2, "lines", "#7b3fa0") << "\n";
        if (!many) {
          s << "unset arrow 1\nunset arrow 2\nunset label 21\nunset label 22\n";
        } else {
          for (const bound& b : bounds) {
            s << "unset arrow " << std::to_string(b.id) << "\nunset label "
              << std::to_string(20 + b.id) << "\n";
          }
        }
        break;
      }
      case panel::odor: {
        if (!many) {
          s << "set yrange [-0.25:1.35]\nset ytics ('off' 0, 'on' 1)\nset mytics 1\n";
          s << "set ylabel 'odor'\n";
          s << "plot " << src(0, plot_series::odor)
            << " with fillsteps fillcolor '#c2185b' fillstyle transparent solid 0.35 "
               "noborder notitle, \\\n  "
            << src(0, plot_series::odor) << " with steps lc '#c2185b' notitle"
            << marks(0, plot_series::odor, "#c2185b") << "\n";
          break;
        }
        // A lane for each log, the first on top: its own off and on, filled from its off.
        const auto lane = [&](std::size_t k) {
          return 2.0 * static_cast<double>(v.size() - 1 - k);
        };
        s << "set yrange [-0.25:" << num(lane(0) + 1.35) << "]\n";
        std::string tics;
        for (std::size_t k = v.size(); k-- > 0;) {
          tics += std::string(tics.empty() ? "" : ", ") + "'off' " + num(lane(k)) + ", 'on' " +
                  num(lane(k) + 1);
        }
        s << "set ytics (" << tics << ")\nset mytics 1\n";
        s << "set ylabel 'odor'\n";
        std::string plots;
        for (std::size_t k = 0; k < v.size(); ++k) {
          if (!has(k, plot_series::odor)) continue;
          const std::string base = num(lane(k));
          const std::string columns = "1:($2+" + base + ")";
          plots += (plots.empty() ? "" : ", \\\n  ") + src(k, plot_series::odor, columns) +
                   " with fillsteps above y=" + base + " fillcolor '" + log_colour(k) +
                   "' fillstyle transparent solid 0.35 noborder notitle, \\\n  " +
                   src(k, plot_series::odor, columns) + " with steps lc '" + log_colour(k) +
                   "' notitle" + marks(k, plot_series::odor, log_colour(k), columns);
        }
        s << "plot " << plots << "\n";
        break;
      }
    }
  }
  s << "unset multiplot\n";
  return s.take();
}

}  // namespace

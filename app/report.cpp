/*
 * Turns logs into figures and prints them. read_report_logs pulls events from one log_reader,
 * splits them into report_log columns and lets finish_log reject a log without rows or without a
 * needed column. summarize then works on one log at a time: it settles the row times first,
 * because the gaps, the warm-up end and the exposures found by find_exposures are all measured on
 * them. report_json and report_text only format the resulting report_summary, and they rely on its
 * has_time to tell logged times from made-up ones.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "exit_status.h"
#include "replay_text.h"
#include "utc_time.h"

namespace {

using json = nlohmann::ordered_json;

// The columns every figure needs; time and warm-up may be missing (kesto-replay's CSV).
constexpr std::pair<unsigned, const char*> kNeeded[] = {
    {kLogRcda, "r_cda"}, {kLogTvoc, "tvoc"}, {kLogIaq, "iaq"},
    {kLogEco2, "eco2"},  {kLogOdor, "odor"},
};

std::string float_text(float v) {
  char text[kReplayNumberMax];
  return std::string(text, format_replay_float(text, v));
}

// A JSON number that reads back to the float the log held; null when not finite.
json json_float(double v) {
  if (!std::isfinite(v)) return nullptr;
  // Goes through the float's text instead of widening it: 0.1f widened to double would show up in
  // the JSON as 0.10000000149011612.
  return std::strtod(float_text(static_cast<float>(v)).c_str(), nullptr);
}

// For figures computed in double, such as a mean or a ratio, which have no logged float to read
// back to.
json json_double(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

template <class T>
json json_opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

std::optional<report_stats> stats_of(const std::vector<float>& values) {
  std::vector<double> v;
  v.reserve(values.size());
  for (const float f : values) {
    // NaN must be gone before the sort, since it has no place in the order std::sort relies on.
    // The mean below therefore divides by the number of finite values, not of rows.
    if (std::isfinite(f)) v.push_back(f);
  }
  // front, back and nearest_rank below all need at least one value.
  if (v.empty()) return std::nullopt;
  double sum = 0;
  for (const double x : v) sum += x;
  std::sort(v.begin(), v.end());
  report_stats s;
  s.min = v.front();
  s.max = v.back();
  s.p05 = nearest_rank(v, 5);
  s.median = nearest_rank(v, 50);
  s.p95 = nearest_rank(v, 95);
  s.mean = sum / static_cast<double>(v.size());
  return s;
}

double seconds(int64_t ms) { return static_cast<double>(ms) / 1000.0; }

// The fraction 1 - rmox / r_cda by which a row's resistance is below its baseline;
// 0 where that is not a number (a zero or missing baseline).
double depth(float rmox, float r_cda) {
  // With rmox 80000 and r_cda 100000 this is 0.2. It is negative when the resistance is above the
  // baseline. The fallback of 0 can't begin an exposure, and it ends one that is open.
  const double d = 1.0 - static_cast<double>(rmox) / static_cast<double>(r_cda);
  return std::isfinite(d) ? d : 0.0;
}

// Finds exposures with two thresholds so that noise around one level doesn't split them: a row at
// depth f or more begins one, and the first later row below f / 2 ends it. With f = 0.1, depths
// 0.12, 0.07, 0.11, 0.04 are one exposure of three rows. f must be above 0, and t must hold a time
// for each row.
void find_exposures(const report_log& log, const std::vector<int64_t>& t, double f,
                    std::vector<report_exposure>* out) {
  const std::size_t n = log.size();
  std::vector<double> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = depth(log.rmox[i], log.r_cda[i]);
  std::size_t i = 0;
  while (i < n) {
    if (d[i] < f) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    // The starting row always belongs to the exposure, so the outer loop moves on by at least one
    // row.
    std::size_t end = start + 1;
    while (end < n && !(d[end] < f / 2)) ++end;
    // The exposure's rows are [start, end); `end` is the row where it ended (or n).
    std::size_t m = start;
    for (std::size_t k = start; k < end; ++k) {
      // The strict comparison keeps the first of several equally deep rows.
      if (d[k] > d[m]) m = k;
    }
    // At least f, because the starting row is among those compared; the 10 % and 90 % levels below
    // are therefore positive.
    const double big_d = d[m];
    report_exposure e;
    e.start_ms = t[start];
    e.minimum_ms = t[m];
    if (end < n) e.end_ms = t[end];
    // Both values come from the deepest row. As the baseline moves too, that need not be the row
    // with the lowest resistance.
    e.baseline = log.r_cda[m];
    e.min_rmox = log.rmox[m];
    // A baseline of 100 kOhm over 50 kOhm gives 2. A resistance of 0 gives infinity, which the
    // JSON shows as null.
    e.sensitivity = e.baseline / e.min_rmox;
    // 10 %-90 % response: from the last row before the minimum still at 10 % of the
    // depth, to the first row after it at 90 %.
    for (std::size_t a = m; a-- > 0;) {
      // The walk back may pass `start`, as 10 % of the depth is often below f: at a depth of 0.5
      // it is 0.05. Take depths 0, 0.02, 0.3, 0.46, 0.5 at 3 s a row: a is the row at 0.02, r the
      // one at 0.46, and the response is 6 s. Without a row this low, response_s stays empty.
      if (d[a] <= 0.1 * big_d) {
        std::size_t r = a + 1;
        while (d[r] < 0.9 * big_d) ++r;  // ends at the minimum at the latest
        e.response_s = seconds(t[r] - t[a]);
        break;
      }
    }
    // 90 %-10 % recovery: from the last row of those from the minimum on that all stay
    // at 90 %, to the first row after it back at 10 %.
    std::size_t b = m;
    while (b + 1 < n && d[b + 1] >= 0.9 * big_d) ++b;
    // Runs to the end of the log, not to `end`: for a depth of 0.2 the 10 % level is 0.02, while
    // the exposure already ended below f / 2, 0.05 by default. If no row gets that low, recovery_s
    // stays empty.
    for (std::size_t c = b + 1; c < n; ++c) {
      if (d[c] <= 0.1 * big_d) {
        e.recovery_s = seconds(t[c] - t[b]);
        break;
      }
    }
    for (std::size_t k = start; k < end; ++k) {
      // The first row is assigned so that the field's initial 0 doesn't take part in the maximum.
      // After that fmax passes over a NaN as long as the other value is a number.
      e.tvoc_max = k == start ? log.tvoc[k] : std::fmax(e.tvoc_max, log.tvoc[k]);
      e.iaq_max = std::max(e.iaq_max, static_cast<int>(log.iaq[k]));
      e.eco2_max = k == start ? log.eco2[k] : std::fmax(e.eco2_max, log.eco2[k]);
    }
    out->push_back(e);
    // Row `end` is below f / 2, so the search resumes there and no row belongs to two exposures.
    i = end;
  }
}

// ---- the readable summary --------------------------------------------------------

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// Gives "42 s" below a minute and h:mm:ss from there on, with days in front when there are some:
// 93784 s is "1d 2:03:04".
std::string duration_text(double s) {
  if (!std::isfinite(s)) return "-";
  if (std::fabs(s) < 60) return fmt("%.0f s", s);
  // Rounded before it is split, so that a carry reaches the minutes: 119.6 s becomes 120 and
  // prints as 0:02:00, not with 60 in the seconds place.
  const auto total = static_cast<long long>(std::llround(std::fabs(s)));
  const long long days = total / 86400;
  char b[64];
  std::snprintf(b, sizeof b, "%s%lld:%02lld:%02lld", s < 0 ? "-" : "", total % 86400 / 3600,
                total % 3600 / 60, total % 60);
  return days > 0 ? std::to_string(days) + "d " + b : b;
}

std::string kohm(double ohms) { return fmt("%.1f kOhm", ohms / 1000.0); }

struct table {
  std::vector<std::vector<std::string>> rows;  // label, then one cell per log

  void add(std::string label, std::vector<std::string> cells) {
    cells.insert(cells.begin(), std::move(label));
    rows.push_back(std::move(cells));
  }

  // Needs two passes, because a column's width is known only after every row has been seen. Empty
  // cells at the end of a row leave padding behind, which is stripped from the line.
  std::string text() const {
    std::vector<std::size_t> width;
    for (const auto& r : rows) {
      if (width.size() < r.size()) width.resize(r.size(), 0);
      for (std::size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
    }
    std::string out;
    for (const auto& r : rows) {
      std::string line;
      for (std::size_t c = 0; c < r.size(); ++c) {
        line += r[c];
        if (c + 1 < r.size()) line += std::string(width[c] - r[c].size() + 2, ' ');
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
    return out;
  }
};

}  // namespace

namespace {

// Whether a log has every column a report needs; sets *error when not. `fields` is what
// every row of it gave.
bool finish_log(report_log* log, unsigned fields, log_error* error) {
  // Must come before the column check: without rows `fields` still has every bit set, and each
  // column would seem present.
  if (log->size() == 0) {
    *error = {log->file, 0, "no samples in the log", kExitBadData};
    return false;
  }
  for (const auto& [field, column] : kNeeded) {
    if ((fields & field) == 0) {
      *error = {log->file, 0, std::string("the log has no ") + column + " column", kExitBadData};
      return false;
    }
  }
  log->has_time = (fields & kLogTime) != 0;
  log->has_warmup = (fields & kLogWarmup) != 0;
  return true;
}

}  // namespace

bool read_report_logs(const std::vector<std::string>& paths, std::vector<report_log>* out,
                      log_error* error, std::vector<std::string>* warnings) {
  out->clear();
  log_reader in(paths);
  log_grouping logs;
  // All bits set is the neutral start for the AND below. One row without a column clears its bit
  // for the whole log, so a column counts only if every row gave it.
  unsigned fields = ~0u;
  for (log_event e; (e = in.next()) != log_event::end;) {
    if (e == log_event::error) {
      *error = in.error();
      return false;
    }
    if (logs.begins_log(in, e)) {
      // A log is known to be complete only when the next one begins, so the previous one is
      // checked here, with its own `fields`, before that is reset. The last log is checked after
      // the loop.
      if (!out->empty() && !finish_log(&out->back(), fields, error)) return false;
      out->emplace_back();
      fields = ~0u;
      // Taken after emplace_back, which may move the logs already stored; references to them don't
      // outlive one pass of the loop.
      report_log& log = out->back();
      log.file = paths[in.file_index()];
      // The run's values are read only where a log begins, so a later run joined to the same log
      // doesn't replace them. A missing value leaves its field empty.
      const log_run& r = in.run();
      if (const std::string* v = r.value("program")) log.program = *v;
      if (const std::string* v = r.value("bridge")) log.bridge = *v;
      if (const std::string* v = r.value("product")) log.product = *v;
      log.sample_period_s = r.sample_period_s();
    }
    // An event that has just begun a log comes through here too, so if it is itself a row, it is
    // stored as the log's first.
    if (e != log_event::row || out->empty()) continue;
    report_log& log = out->back();
    const sample& s = in.row();
    fields &= in.fields();
    log.push(s);
  }
  warnings->insert(warnings->end(), in.warnings().begin(), in.warnings().end());
  // A file that gave nothing at all (empty, or a header alone) is a log without samples.
  if (const std::size_t i = logs.file_without_events(paths.size()); i < paths.size()) {
    *error = {paths[i], 0, "no samples in the log", kExitBadData};
    return false;
  }
  if (out->empty()) {
    *error = {paths.empty() ? std::string() : paths.front(), 0, "no samples in the log",
              kExitBadData};
    return false;
  }
  return finish_log(&out->back(), fields, error);
}

bool read_report_log(const std::string& path, report_log* out, log_error* error,
                     std::vector<std::string>* warnings) {
  std::vector<report_log> logs;
  // Success means at least one log, so front() below is valid; on failure *out is left as it was.
  if (!read_report_logs({path}, &logs, error, warnings)) return false;
  *out = std::move(logs.front());
  return true;
}

double nearest_rank(const std::vector<double>& sorted, unsigned percent) {
  const std::size_t n = sorted.size();
  // Adding 99 rounds the integer division up: for 5 % of 30 values, 249 / 100 gives rank 2, the
  // ceiling of 1.5. The median of four values is the second one, not an average.
  std::size_t rank = (static_cast<std::size_t>(percent) * n + 99) / 100;  // ceil(q n)
  // Lifts rank 0, from a percent of 0, to the smallest value. The bounds are valid only for n of
  // at least 1, so callers must not pass an empty vector.
  rank = std::clamp<std::size_t>(rank, 1, n);
  return sorted[rank - 1];
}

report_summary summarize(const report_log& log, double f) {
  report_summary s;
  s.file = log.file;
  s.program = log.program;
  s.bridge = log.bridge;
  s.product = log.product;
  s.sample_period_s = log.sample_period_s;
  s.has_time = log.has_time;
  const std::size_t n = log.size();
  s.samples = n;
  // The calls to front and back and the division by n below need a row; an empty log keeps just
  // its descriptive fields.
  if (n == 0) return s;
  const double period = log.sample_period_s;
  // Rows without times are taken as a period apart from the first.
  std::vector<int64_t> t = log.time_ms;
  if (!log.has_time) {
    for (std::size_t i = 0; i < n; ++i) {
      t[i] = std::llround(static_cast<double>(i) * period * 1000.0);
    }
  }
  s.first_ms = t.front();
  s.last_ms = t.back();
  s.duration_s = seconds(s.last_ms - s.first_ms);

  for (std::size_t i = 1; i < n; ++i) {
    const double interval = seconds(t[i] - t[i - 1]);
    // Half a period of lateness is tolerated. At a period of 3 s, rows 9 s apart are a gap with
    // round(9 / 3) - 1 = 2 samples missing. A ratio above 1.5 rounds to at least 2, so the count
    // doesn't wrap below zero.
    if (interval > 1.5 * period) {
      ++s.gap_count;
      s.gap_longest_s = std::max(s.gap_longest_s, interval);
      s.gap_missing += static_cast<uint64_t>(std::llround(interval / period) - 1);
    }
  }
  if (log.has_warmup) {
    for (std::size_t i = 0; i < n; ++i) {
      if (log.warmup[i] == 0) {
        s.warmup_end_ms = t[i];
        break;
      }
    }
  }
  uint64_t at_level[5] = {};
  for (const uint8_t level : log.iaq) {
    // Rows at other levels are left out here but still count in n, so the five shares can add up
    // to less than 1.
    if (level >= 1 && level <= 5) ++at_level[level - 1];
  }
  for (int k = 0; k < 5; ++k) {
    s.iaq_share[k] = static_cast<double>(at_level[k]) / static_cast<double>(n);
  }
  s.rmox = stats_of(log.rmox);
  s.tvoc = stats_of(log.tvoc);
  s.eco2 = stats_of(log.eco2);

  uint64_t on = 0, run = 0, longest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (log.odor[i] == 1) {
      ++on;
      // An event is counted on the first row of each run of ones. The rows 0 1 1 0 1 give two
      // events, three rows on and a longest run of two: 9 s and 6 s at a 3 s period.
      if (run++ == 0) ++s.odor_events;
      longest = std::max(longest, run);
    } else {
      run = 0;
    }
  }
  // Counted in rows times the period, not from timestamps, so time lost in a gap isn't added.
  s.odor_on_s = static_cast<double>(on) * period;
  s.odor_longest_s = static_cast<double>(longest) * period;

  s.baseline_first = log.r_cda.front();
  s.baseline_last = log.r_cda.back();
  // Scaling a shorter span to a day would multiply its change more than 24 times. A rise from 100
  // to 102 kOhm over 12 hours is 0.02 / 0.5 = 0.04 a day.
  if (s.duration_s >= 3600) {
    s.drift_per_day =
        (s.baseline_last - s.baseline_first) / s.baseline_first / (s.duration_s / 86400.0);
  }
  find_exposures(log, t, f, &s.exposures);
  return s;
}

std::string report_json(const report_summary& s) {
  const auto time = [&](std::optional<int64_t> ms) -> json {
    // Without logged times the values are offsets from the first row, which would print as dates
    // in 1970.
    if (!ms || !s.has_time) return nullptr;
    return format_utc_ms(*ms);
  };
  const auto stats = [](const std::optional<report_stats>& st) -> json {
    if (!st) return nullptr;
    // The order statistics are values taken from the log, so they print as logged floats; the mean
    // is computed and keeps its double precision.
    return {{"min", json_float(st->min)},       {"p05", json_float(st->p05)},
            {"median", json_float(st->median)}, {"p95", json_float(st->p95)},
            {"max", json_float(st->max)},       {"mean", json_double(st->mean)}};
  };
  // The ordered type keeps keys in the order they are first assigned, so moving these lines
  // changes the output.
  json j;
  j["file"] = s.file;
  j["program"] = json_opt(s.program);
  j["bridge"] = json_opt(s.bridge);
  j["product"] = json_opt(s.product);
  j["first"] = time(s.first_ms);
  j["last"] = time(s.last_ms);
  j["samples"] = s.samples;
  j["duration_s"] = s.duration_s;
  j["gaps"] = {{"count", s.gap_count}, {"longest_s", s.gap_longest_s}, {"missing", s.gap_missing}};
  j["warmup_end"] = time(s.warmup_end_ms);
  json iaq = json::object();
  for (int k = 0; k < 5; ++k) iaq[std::to_string(k + 1)] = s.iaq_share[k];
  j["iaq"] = iaq;
  j["rmox"] = stats(s.rmox);
  j["tvoc"] = stats(s.tvoc);
  j["eco2"] = stats(s.eco2);
  j["odor"] = {{"events", s.odor_events}, {"on_s", s.odor_on_s}, {"longest_s", s.odor_longest_s}};
  j["baseline"] = {{"first", json_float(s.baseline_first)},
                   {"last", json_float(s.baseline_last)},
                   {"drift_per_day", s.drift_per_day ? json_double(*s.drift_per_day) : nullptr}};
  json exposures = json::array();
  for (const report_exposure& e : s.exposures) {
    json x;
    x["start"] = time(e.start_ms);
    x["minimum"] = time(e.minimum_ms);
    x["end"] = time(e.end_ms);
    x["baseline"] = json_float(e.baseline);
    x["min_rmox"] = json_float(e.min_rmox);
    x["sensitivity"] = json_double(e.sensitivity);
    x["response_s"] = json_opt(e.response_s);
    x["recovery_s"] = json_opt(e.recovery_s);
    x["tvoc_max"] = json_float(e.tvoc_max);
    x["iaq_max"] = e.iaq_max;
    x["eco2_max"] = json_float(e.eco2_max);
    exposures.push_back(std::move(x));
  }
  j["exposures"] = std::move(exposures);
  // An indent of -1 keeps the object on one line. The replace handler substitutes bytes that
  // aren't valid UTF-8, as a file name may hold; by default dump would throw on them.
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string report_text(const std::vector<report_summary>& logs) {
  table t;
  // Adds one row with a cell for each log, in the order of `logs`, which is what keeps the columns
  // aligned with the logs.
  const auto each = [&](const char* label, auto cell) {
    std::vector<std::string> cells;
    for (const report_summary& s : logs) cells.push_back(cell(s));
    t.add(label, std::move(cells));
  };
  const auto time = [](const report_summary& s, std::optional<int64_t> ms) -> std::string {
    if (!ms) return "-";
    if (!s.has_time) return "+" + duration_text(seconds(*ms - s.first_ms));
    return format_utc_ms(*ms);
  };
  const auto stats_rows = [&](const char* name, auto value) {
    static constexpr const char* kStat[] = {"min", "p05", "median", "p95", "max", "mean"};
    for (int k = 0; k < 6; ++k) {
      const std::string label = std::string(name) + " " + kStat[k];
      each(label.c_str(), [&](const report_summary& s) -> std::string {
        // The first letter of the name picks the figure, and anything but r or t means eco2, so a
        // new name needs its own case here.
        const std::optional<report_stats>& st = name[0] == 'r'   ? s.rmox
                                                : name[0] == 't' ? s.tvoc
                                                                 : s.eco2;
        if (!st) return "-";
        // Must stay in the order of kStat, as k indexes both.
        const double v[] = {st->min, st->p05, st->median, st->p95, st->max, st->mean};
        return value(v[k]);
      });
    }
  };

  each("log", [](const report_summary& s) { return s.file; });
  each("program", [](const report_summary& s) { return s.program.value_or("-"); });
  each("bridge", [](const report_summary& s) { return s.bridge.value_or("-"); });
  each("product", [](const report_summary& s) { return s.product.value_or("-"); });
  each("first sample", [&](const report_summary& s) { return time(s, s.first_ms); });
  each("last sample", [&](const report_summary& s) { return time(s, s.last_ms); });
  each("samples", [](const report_summary& s) { return std::to_string(s.samples); });
  each("duration", [](const report_summary& s) { return duration_text(s.duration_s); });
  each("sample period", [](const report_summary& s) { return fmt("%g s", s.sample_period_s); });
  each("gaps", [](const report_summary& s) {
    if (s.gap_count == 0) return std::string("none");
    return std::to_string(s.gap_count) + " (longest " + duration_text(s.gap_longest_s) + ", " +
           std::to_string(s.gap_missing) + " samples missing)";
  });
  each("warm-up end", [&](const report_summary& s) { return time(s, s.warmup_end_ms); });
  for (int k = 0; k < 5; ++k) {
    const std::string label = "time at IAQ " + std::to_string(k + 1);
    each(label.c_str(),
         [&](const report_summary& s) { return fmt("%.1f %%", 100.0 * s.iaq_share[k]); });
  }
  stats_rows("rmox", [](double v) { return kohm(v); });
  stats_rows("tvoc", [](double v) { return fmt("%.3f mg/m^3", v); });
  stats_rows("eco2", [](double v) { return fmt("%.0f", v); });
  each("odor events", [](const report_summary& s) { return std::to_string(s.odor_events); });
  each("odor on", [](const report_summary& s) { return duration_text(s.odor_on_s); });
  each("odor longest", [](const report_summary& s) { return duration_text(s.odor_longest_s); });
  each("baseline first", [](const report_summary& s) { return kohm(s.baseline_first); });
  each("baseline last", [](const report_summary& s) { return kohm(s.baseline_last); });
  each("baseline drift", [](const report_summary& s) {
    return s.drift_per_day ? fmt("%+.2f %%/day", 100.0 * *s.drift_per_day)
                           : std::string("- (under an hour)");
  });
  each("exposures", [](const report_summary& s) { return std::to_string(s.exposures.size()); });
  // The log with the most exposures sets the number of row groups; logs with fewer get blank cells
  // there.
  std::size_t most = 0;
  for (const report_summary& s : logs) most = std::max(most, s.exposures.size());
  for (std::size_t x = 0; x < most; ++x) {
    const std::string head = "exposure " + std::to_string(x + 1) + " ";
    const auto row = [&](const char* what, auto cell) {
      each((head + what).c_str(), [&](const report_summary& s) -> std::string {
        if (x >= s.exposures.size()) return "";
        return cell(s, s.exposures[x]);
      });
    };
    using ex = report_exposure;
    row("start", [&](const report_summary& s, const ex& e) { return time(s, e.start_ms); });
    row("minimum", [&](const report_summary& s, const ex& e) { return time(s, e.minimum_ms); });
    row("end", [&](const report_summary& s, const ex& e) {
      return e.end_ms ? time(s, e.end_ms) : std::string("- (the log ends inside)");
    });
    row("sensitivity", [](const report_summary&, const ex& e) {
      return fmt("%.2f", e.sensitivity) + " (" + kohm(e.baseline) + " / " + kohm(e.min_rmox) + ")";
    });
    row("response", [](const report_summary&, const ex& e) {
      return e.response_s ? duration_text(*e.response_s) : std::string("-");
    });
    row("recovery", [](const report_summary&, const ex& e) {
      return e.recovery_s ? duration_text(*e.recovery_s) : std::string("-");
    });
    row("peak", [](const report_summary&, const ex& e) {
      return fmt("TVOC %.3f mg/m^3", e.tvoc_max) + ", IAQ " + std::to_string(e.iaq_max) +
             fmt(", eCO2 %.0f", e.eco2_max);
    });
  }
  return t.text();
}

/*
 * Turns the events of the shared log reader into columns and run metadata ready for drawing. Both
 * public functions feed one event loop, which opens a log when the grouping says so, records runs
 * and their stop text, and appends rows. A mask kept beside each log tracks what its rows gave and
 * settles, once the input has ended, which columns stay. An error ends the reading at once and
 * leaves the caller with what was collected so far, its has_ flags possibly still false.
 */
#include "plot_log.h"

#include <cerrno>
#include <charconv>
#include <string_view>

#include "exit_status.h"
#include "log_reader.h"

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "name=value" among the space-separated parameters.
std::optional<float> parameter(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    const std::string_view item = list.substr(0, space);
    // The '=' must follow the name directly, so "eco2.min" does not match an item such as
    // "eco2.minimum=400".
    if (item.size() > name.size() && item.substr(0, name.size()) == name &&
        item[name.size()] == '=') {
      const std::string_view v = item.substr(name.size() + 1);
      float f = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), f);
      // The number must fill the whole value: "400" is taken, "400ppm" is not. The first item with
      // the name decides, so a malformed one is not made up for by a later one.
      if (ec == std::errc() && end == v.data() + v.size()) return f;
      return std::nullopt;
    }
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return std::nullopt;
}

std::string text_of(const log_run& r, std::string_view key) {
  const std::string* v = r.value(key);
  return v != nullptr ? std::string(trim(*v)) : std::string();
}

// What the picture takes from a run's start block.
plot_run plot_run_of(const log_run& r, plot_log* log) {
  plot_run p;
  p.program = text_of(r, "program");
  p.start = text_of(r, "start");
  p.bridge = text_of(r, "bridge");
  p.product = text_of(r, "product");
  p.coefficients = text_of(r, "coefficients");
  p.parameters = text_of(r, "parameters");
  // The bounds belong to the log, not the run: in an appended log a later run that names them
  // replaces the earlier values, and one that does not leaves them standing.
  if (const std::string* v = r.value("parameters")) {
    if (auto min = parameter(*v, "eco2.min")) log->eco2_min = min;
    if (auto max = parameter(*v, "eco2.max")) log->eco2_max = max;
  }
  if (r.value("sample_period_s") != nullptr) log->sample_period_s = r.sample_period_s();
  return p;
}

}  // namespace

namespace {

// A log read to its end: the columns not every row gave are not drawn.
void keep_columns(plot_log* out, unsigned fields) {
  plot_log& log = *out;
  const auto keep = [&](unsigned field, bool* has, auto* column) {
    *has = (fields & field) != 0;
    if (!*has) column->clear();
  };
  keep(kLogTime, &log.has_time, &log.time_ms);
  keep(kLogRcda, &log.has_r_cda, &log.r_cda);
  keep(kLogTvoc, &log.has_tvoc, &log.tvoc);
  keep(kLogIaq, &log.has_iaq, &log.iaq);
  keep(kLogEco2, &log.has_eco2, &log.eco2);
  keep(kLogOdor, &log.has_odor, &log.odor);
  keep(kLogWarmup, &log.has_warmup, &log.warmup);
}

// Reads everything `reader` holds into logs, grouped as log_grouping says; `names` are
// the files' names as messages give them.
std::optional<plot_log_error> read_with(log_reader& reader, const std::vector<std::string>& names,
                                        std::vector<plot_log>* out) {
  out->clear();
  log_grouping groups;
  std::vector<unsigned> fields;  // per log: what every row gave
  for (log_event e; (e = reader.next()) != log_event::end;) {
    if (e == log_event::error) {
      const log_error& err = reader.error();
      return plot_log_error{err.file, err.line, err.reason, err.status == kExitNoInput ? EIO : 0};
    }
    if (groups.begins_log(reader, e)) {
      out->emplace_back();
      out->back().file = names[reader.file_index()];
      // All bits set, so that the first row's mask passes through the AND unchanged.
      fields.push_back(~0u);
    }
    plot_log& log = out->back();
    if (e == log_event::run) {
      // After rows of an earlier run the curves break here.
      if (log.size() > 0) log.run_starts.push_back(log.size());
      log.runs.push_back(plot_run_of(reader.run(), &log));
    } else if (e == log_event::stop) {
      // Relies on the reader giving a run event before any stop or row, since back() needs a run
      // to exist.
      log.runs.back().stop = reader.run().stop;
    } else {
      const sample& s = reader.row();
      // A bit once lost never returns: if the second of three rows lacks the IAQ value, the whole
      // column is dropped at the end.
      fields.back() &= reader.fields();
      log.push(s);
      ++log.runs.back().samples;
    }
  }
  if (out->empty()) {
    // An empty log is added only to carry the warnings out along with the error.
    out->emplace_back();
    out->back().warnings = reader.warnings();
    return plot_log_error{reader.file(), reader.line() + 1, "no samples in the log", 0};
  }
  out->front().warnings = reader.warnings();
  // An index equal to names.size() means that every file gave something.
  if (const std::size_t i = groups.file_without_events(names.size()); i < names.size())
    return plot_log_error{names[i], 0, "no samples in the log", 0};
  for (std::size_t k = 0; k < out->size(); ++k) {
    plot_log& log = (*out)[k];
    if (log.size() == 0) {
      if (out->size() == 1)
        return plot_log_error{reader.file(), reader.line() + 1, "no samples in the log", 0};
      return plot_log_error{log.file, 0, "no samples in the log", 0};
    }
    keep_columns(&log, fields[k]);
  }
  return std::nullopt;
}

}  // namespace

std::optional<plot_log_error> read_plot_log(std::FILE* in, plot_log* out, const std::string& name) {
  log_reader reader(in, name);
  std::vector<plot_log> logs;
  std::optional<plot_log_error> err = read_with(reader, {name}, &logs);
  *out = logs.empty() ? plot_log{} : std::move(logs.front());
  // Without a log from the loop, as when the very first read fails, the name is still filled in.
  if (out->file.empty()) out->file = name;
  return err;
}

std::optional<plot_log_error> read_plot_logs(const std::vector<std::string>& paths,
                                             std::vector<plot_log>* out) {
  // Same order and length as the paths, because the reader's file index is used to look up names
  // here.
  std::vector<std::string> names = paths;
  for (std::string& n : names) {
    if (n == "-") n = "standard input";
  }
  log_reader reader(paths);
  return read_with(reader, names, out);
}

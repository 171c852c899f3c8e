// kesto-report's figures: what a log says about the run and the sensor (gaps, warm-up,
// the air's levels, the odor signal, the baseline's drift, and each gas exposure's
// sensitivity, response and recovery time), computed from the rows as logged, at their
// own times, without interpolation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log_reader.h"

inline constexpr double kDefaultExposureThreshold = 0.10;

// A log's rows as columns, and what its first start block said.
struct report_log : log_columns {
  std::string file;
  std::optional<std::string> program, bridge, product;
  double sample_period_s = 3.0;
  bool has_time = false;    // every row had a time; otherwise rows are a period apart
  bool has_warmup = false;  // every row had the warm-up flag
};

// Reads the files in order through one reader, a log for each file, except that a file
// whose first run continues the run of the file before it (the same run's start: one
// run's daily files) joins that file's log; `file` is then the log's first file. False
// with *error set when a file cannot be read, does not read as a log, or a log holds no
// samples. Warnings are added to *warnings.
bool read_report_logs(const std::vector<std::string>& paths, std::vector<report_log>* out,
                      log_error* error, std::vector<std::string>* warnings);

// Reads one file (through the shared reader); false with *error set when it cannot be
// read, does not read as a log, or holds no samples. Warnings are added to *warnings.
bool read_report_log(const std::string& path, report_log* out, log_error* error,
                     std::vector<std::string>* warnings);

// min, nearest-rank percentiles, max and mean of the finite values; empty without any.
struct report_stats {
  double min = 0, p05 = 0, median = 0, p95 = 0, max = 0, mean = 0;
};

struct report_exposure {
  int64_t start_ms = 0;
  int64_t minimum_ms = 0;
  std::optional<int64_t> end_ms;  // empty: the log ends inside the exposure
  double baseline = 0;            // r_cda at the minimum
  double min_rmox = 0;
  double sensitivity = 0;  // baseline / min_rmox
  std::optional<double> response_s, recovery_s;
  double tvoc_max = 0;
  int iaq_max = 0;
  double eco2_max = 0;
};

struct report_summary {
  std::string file;
  std::optional<std::string> program, bridge, product;
  double sample_period_s = 3.0;
  bool has_time = false;
  int64_t first_ms = 0, last_ms = 0;  // meaningful when has_time
  uint64_t samples = 0;
  double duration_s = 0;
  uint64_t gap_count = 0;
  double gap_longest_s = 0;
  uint64_t gap_missing = 0;
  std::optional<int64_t> warmup_end_ms;
  double iaq_share[5] = {};
  std::optional<report_stats> rmox, tvoc, eco2;
  uint64_t odor_events = 0;
  double odor_on_s = 0, odor_longest_s = 0;
  double baseline_first = 0, baseline_last = 0;
  std::optional<double> drift_per_day;
  std::vector<report_exposure> exposures;
};

// A percentile q (0 < q <= 1, in hundredths: 5, 50, 95) of sorted values by nearest rank:
// the value at rank ceil(q * n), rank 1 the smallest.
double nearest_rank(const std::vector<double>& sorted, unsigned percent);

report_summary summarize(const report_log& log, double exposure_threshold);

// One JSON object, on one line, with its '\n'.
std::string report_json(const report_summary& s);
// The readable summary: one column per log, side by side.
std::string report_text(const std::vector<report_summary>& logs);

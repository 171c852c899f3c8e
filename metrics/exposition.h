// The text a scrape returns: the figures of one run in the Prometheus text exposition
// format, version 0.0.4. Pure formatting, so the HTTP thread can build it from a copy of
// the figures taken in a moment, and the tests can compare it byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sample.h"

// What a scrape shows, as the run's loop last left it.
struct metrics_figures {
  bool started = false;  // the sensor has been identified: the labels are known
  uint32_t location_id = 0;
  std::string channel;
  uint16_t product_id = 0;
  std::string version;  // the program's
  bool up = false;      // reporting: set by the first sample, cleared by an error end
  uint64_t samples = 0;
  uint64_t bus_errors = 0;
  bool has_sample = false;
  sample latest;
};

// Before `started`: an empty exposition (no series at all). Before the first sample: the
// run's counters, kesto_info and kesto_up, but no report gauges.
std::string format_exposition(const metrics_figures& f);

// A label value between its double quotes: backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);

// A sample value: "%.9g" of the float (which reads back to the same float), or NaN, +Inf, -Inf.
std::string metric_value(float v);

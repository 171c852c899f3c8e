/*
 * Turns one copy of a run's figures into scrape text, appending metric families to a single string
 * in a fixed order. Numbers become text through the small helpers first, and add_family then
 * writes each family around its one series. What appears depends on two flags: nothing until the
 * run has started, then the run's identity and counters, and the latest result's gauges once there
 * is a sample. No state is kept between calls and no lock is taken, so the caller must pass
 * figures that do not change meanwhile.
 */
#include "exposition.h"

#include <cmath>
#include <cstdio>

#include "replay_text.h"

namespace {

// One metric family: its HELP and TYPE lines and its single series.
void add_family(std::string* out, const char* name, const char* type, const char* help,
                const std::string& labels, const std::string& value) {
  // Help, labels and value are copied in as they are: label values must already be escaped, and
  // help must hold no line feed, which would end the comment line early.
  out->append("# HELP ").append(name).append(" ").append(help).append("\n");
  out->append("# TYPE ").append(name).append(" ").append(type).append("\n");
  out->append(name).append("{").append(labels).append("} ").append(value).append("\n");
}

// Milliseconds since 1970 as seconds with exactly three decimals: no rounding through a
// binary fraction on the way.
std::string seconds_text(int64_t ms) {
  const bool negative = ms < 0;
  // Adding 1 before negating keeps the most negative int64_t from overflowing; the 1 is put back
  // in unsigned arithmetic. For -1500: -(-1499) + 1 = 1500, printed as "-1.500". The sign is
  // printed apart because -5 has 0 whole seconds and must still give "-0.005".
  const uint64_t magnitude =
      negative ? static_cast<uint64_t>(-(ms + 1)) + 1u : static_cast<uint64_t>(ms);
  char text[32];
  std::snprintf(text, sizeof text, "%s%llu.%03llu", negative ? "-" : "",
                static_cast<unsigned long long>(magnitude / 1000u),
                static_cast<unsigned long long>(magnitude % 1000u));
  return text;
}

std::string flag(bool on) { return on ? "1" : "0"; }

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // One pass over the input, so a backslash added here is never escaped again: a"b becomes a\"b.
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string metric_value(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  // The text's length comes from the returned end pointer, so no terminating NUL is needed.
  char text[kReplayNumberMax];
  return std::string(text, format_replay_float(text, v));
}

std::string format_exposition(const metrics_figures& f) {
  std::string out;
  if (!f.started) return out;

  const std::string labels = "location=\"" + std::to_string(f.location_id) + "\",channel=\"" +
                             escape_label_value(f.channel) + "\"";
  // Four hex digits hold any uint16_t, so the text is 6 characters plus the NUL.
  char product[8];
  std::snprintf(product, sizeof product, "0x%04x", f.product_id);
  const std::string info_labels =
      labels + ",product=\"" + product + "\",version=\"" + escape_label_value(f.version) + "\"";

  out.reserve(2048);
  add_family(&out, "kesto_up", "gauge",
             "1 while the sensor runs and reports, 0 before its first report and after an error.",
             labels, flag(f.up));
  add_family(&out, "kesto_info", "gauge",
             "The sensor's product identifier and the program's version.", info_labels, "1");
  add_family(&out, "kesto_samples_total", "counter", "Results the sensor reported in this run.",
             labels, std::to_string(f.samples));
  add_family(&out, "kesto_bus_errors_total", "counter",
             "Failed transfers on the sensor's bus in this run.", labels,
             std::to_string(f.bus_errors));
  // Leaving here keeps the default values in latest from being reported as measurements.
  if (!f.has_sample) return out;

  const sample& s = f.latest;
  add_family(&out, "kesto_rmox_ohms", "gauge", "Sensor resistance of the latest result, in ohms.",
             labels, metric_value(s.rmox));
  add_family(&out, "kesto_baseline_ohms", "gauge",
             "Clean-air baseline resistance at the latest result, in ohms.", labels,
             metric_value(s.r_cda));
  add_family(&out, "kesto_tvoc_mg_per_m3", "gauge",
             "Total volatile organic compounds of the latest result, in mg/m^3.", labels,
             metric_value(s.tvoc));
  add_family(&out, "kesto_iaq_level", "gauge",
             "Indoor air quality level of the latest result, from 1 (best) to 5.", labels,
             std::to_string(s.iaq));
  add_family(&out, "kesto_eco2_ppm", "gauge", "Equivalent CO2 of the latest result, in ppm.",
             labels, metric_value(s.eco2));
  add_family(&out, "kesto_odor_on", "gauge", "1 while the odor signal of the latest result is on.",
             labels, std::to_string(s.odor));
  add_family(&out, "kesto_warmup", "gauge",
             "1 while an evaluation stage was still starting up at the latest result.", labels,
             flag(s.warmup));
  add_family(&out, "kesto_last_sample_timestamp_seconds", "gauge",
             "When the latest result was read, in seconds since 1970 (UTC).", labels,
             seconds_text(s.time_ms));
  return out;
}

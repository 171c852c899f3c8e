// A real Prometheus server on the loopback, scraping every second, reads what the
// endpoint serves: the series it stores carry the labels and the values of the samples
// the run handed over, for two stations side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_sink.h"
#include "prometheus_server.h"

namespace {

using steady = std::chrono::steady_clock;

// One simulated endpoint. The sink is owned here, so a station can be moved but not copied, and it
// is null until the test opens it.
struct station {
  uint32_t location;
  std::string channel;
  std::unique_ptr<http_sink> sink;
};

// Depends on nothing but its arguments, so the test can compute a sample again as the expected
// value instead of keeping it. Location and number both enter the figures, so mixed-up stations or
// a stale sample show: for location 529 and n = 2, rmox is 75000 + 52.9, iaq is 1 + 531 % 5 = 2
// and odor is 531 % 2 = 1. n starts at 1, because rmox divides by it.
sample station_sample(const station& st, uint64_t n) {
  sample s;
  // Samples lie 3 s apart, and the location adds milliseconds, so the stored timestamp must keep
  // its fraction.
  s.time_ms = 1767225600000 + static_cast<int64_t>(n) * 3000 + st.location;
  s.number = n;
  s.rmox = 150000.0f / static_cast<float>(n) + static_cast<float>(st.location) * 0.1f;
  s.r_cda = 150000.0f + static_cast<float>(st.location);
  s.tvoc = 0.1f * static_cast<float>(n) + static_cast<float>(st.location % 7) * 0.01f;
  s.iaq = static_cast<uint8_t>(1 + (n + st.location) % 5);
  s.eco2 = 400.0f + 12.345f * static_cast<float>(n);
  s.odor = static_cast<int32_t>((n + st.location) % 2);
  s.warmup = n == 1;
  return s;
}

// A PromQL string literal's contents.
std::string promql_quoted(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // Quotes and backslashes would end or alter the literal: B "2" becomes B \"2\".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The series of `metric` for this station, nullopt while Prometheus has none.
std::optional<std::string> value_of(const prometheus_server& prom, const std::string& metric,
                                    const station& st) {
  const auto found = prom.query(metric + "{location=\"" + std::to_string(st.location) +
                                "\",channel=\"" + promql_quoted(st.channel) + "\"}");
  // Two matching series count as none, so a duplicate makes the caller's comparison fail instead
  // of being hidden by the first one.
  if (!found || found->size() != 1) return std::nullopt;
  return found->front().value;
}

// Waits until every station's stored kesto_samples_total is `n`.
bool wait_for_samples(const prometheus_server& prom, const std::vector<station>& stations,
                      uint64_t n) {
  const auto give_up = steady::now() + std::chrono::seconds(60);
  while (steady::now() < give_up) {
    bool all = true;
    for (const station& st : stations) {
      // A missing value never equals a string, so with n = 0 this also waits for the series to
      // appear. Once one station lags, the others are not queried again in that round.
      all = all && value_of(prom, "kesto_samples_total", st) == std::to_string(n);
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Tells a failed query from one that matched nothing, which gives an empty string.
std::string describe(const std::optional<std::vector<series>>& found) {
  if (!found) return "(query failed)";
  std::string out;
  for (const series& s : *found) {
    for (const auto& [k, v] : s.labels) out += k + "=" + v + " ";
    out += "-> " + s.value + "\n";
  }
  return out;
}

double as_double(const std::optional<std::string>& text) {
  // NaN equals nothing, so a missing series fails the comparison where a 0 could pass.
  return text ? std::strtod(text->c_str(), nullptr) : std::nan("");
}

TEST(Prometheus, StoresTwoStationsSideBySide) {
  ASSERT_STRNE(KESTO_PROMETHEUS, "")
      << "the Prometheus server is not installed (Debian package prometheus); scripts/setup "
         "installs it";
  std::vector<station> stations;
  stations.push_back({529, "A", nullptr});
  // The quotes in the channel must survive the endpoint's label escaping, the scrape and the
  // escaping in the selector.
  stations.push_back({530, "B \"2\"", nullptr});
  std::vector<std::string> targets;
  for (station& st : stations) {
    std::string error;
    // Port 0 lets the system choose; the real one is read from the sink afterwards, and so the
    // sinks are open before Prometheus gets its targets.
    st.sink = open_http(http_address{"127.0.0.1", 0}, "--metrics", "0.1.0", &error);
    ASSERT_NE(st.sink, nullptr) << error;
    targets.push_back("127.0.0.1:" + std::to_string(st.sink->port()));
  }
  prometheus_server prom(targets);
  ASSERT_TRUE(prom.ready()) << "Prometheus did not start:\n" << prom.log();

  for (station& st : stations) {
    run_metadata m;
    m.location_id = st.location;
    m.channel = st.channel;
    m.product_id = 0x2310;
    ASSERT_TRUE(st.sink->start(m));
  }
  // Identified, not yet reporting: down, and no report gauges at all.
  ASSERT_TRUE(wait_for_samples(prom, stations, 0)) << describe(prom.query("up"));
  for (const station& st : stations) {
    EXPECT_EQ(value_of(prom, "kesto_up", st), "0");
    const auto gauges = prom.query("kesto_rmox_ohms");
    // A query that matches nothing succeeds with an empty vector; nullopt would mean that it
    // failed, and must not pass for absence.
    ASSERT_TRUE(gauges);
    EXPECT_TRUE(gauges->empty());
    const auto info = prom.query("kesto_info{location=\"" + std::to_string(st.location) + "\"}");
    ASSERT_TRUE(info && info->size() == 1u);
    EXPECT_EQ(info->front().labels.at("product"), "0x2310");
    EXPECT_EQ(info->front().labels.at("version"), "0.1.0");
    EXPECT_EQ(info->front().labels.at("channel"), st.channel);
    // This label comes from the scrape configuration's job_name, added by Prometheus when it
    // stores the series.
    EXPECT_EQ(info->front().labels.at("job"), "kesto");
  }

  for (uint64_t n = 1; n <= 3; ++n) {
    for (station& st : stations) {
      ASSERT_TRUE(st.sink->write(station_sample(st, n)));
      if (n == 2) st.sink->bus_error();
    }
    // The gauges are read only after the count has reached n for both stations; earlier they could
    // still be those of the sample before.
    ASSERT_TRUE(wait_for_samples(prom, stations, n)) << "sample " << n;
    for (const station& st : stations) {
      const sample s = station_sample(st, n);
      SCOPED_TRACE(std::to_string(st.location) + " sample " + std::to_string(n));
      EXPECT_EQ(value_of(prom, "kesto_up", st), "1");
      // The one error is reported with sample 2 and the counter keeps it, so the three rounds
      // expect 0, 1 and 1.
      EXPECT_EQ(value_of(prom, "kesto_bus_errors_total", st), n >= 2 ? "1" : "0");
      // Prometheus keeps float64: each stored value reads back to the sample's float.
      EXPECT_EQ(static_cast<float>(as_double(value_of(prom, "kesto_rmox_ohms", st))), s.rmox);
      EXPECT_EQ(static_cast<float>(as_double(value_of(prom, "kesto_baseline_ohms", st))), s.r_cda);
      EXPECT_EQ(static_cast<float>(as_double(value_of(prom, "kesto_tvoc_mg_per_m3", st))), s.tvoc);
      EXPECT_EQ(static_cast<float>(as_double(value_of(prom, "kesto_eco2_ppm", st))), s.eco2);
      EXPECT_EQ(value_of(prom, "kesto_iaq_level", st), std::to_string(s.iaq));
      EXPECT_EQ(value_of(prom, "kesto_odor_on", st), std::to_string(s.odor));
      EXPECT_EQ(value_of(prom, "kesto_warmup", st), s.warmup ? "1" : "0");
      // Compared exactly, so the endpoint has to print enough digits: for location 529 and n = 2
      // that is 1767225606.529.
      EXPECT_EQ(as_double(value_of(prom, "kesto_last_sample_timestamp_seconds", st)),
                static_cast<double>(s.time_ms) / 1000.0);
    }
  }

  // A driver error takes one station down; the other keeps reporting.
  ASSERT_TRUE(stations[0].sink->stop(run_stop{"error 3", 3}));
  ASSERT_TRUE(stations[1].sink->write(station_sample(stations[1], 4)));
  const auto give_up = steady::now() + std::chrono::seconds(60);
  // The two targets are scraped separately, so either change can arrive first and the loop waits
  // for both. It gives no verdict when time runs out; the checks below do.
  while (steady::now() < give_up && (value_of(prom, "kesto_up", stations[0]) != "0" ||
                                     value_of(prom, "kesto_samples_total", stations[1]) != "4")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(value_of(prom, "kesto_up", stations[0]), "0");
  EXPECT_EQ(value_of(prom, "kesto_up", stations[1]), "1");
  EXPECT_EQ(value_of(prom, "kesto_samples_total", stations[1]), "4");
}

}  // namespace

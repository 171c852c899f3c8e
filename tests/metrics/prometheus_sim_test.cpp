// Two simulated stations on one machine, in real time, each serving --metrics, scraped
// by one Prometheus on the loopback every second: the series it stored for each station
// hold that run's reports, as its CSV log recorded them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "prometheus_server.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/text.h"
#include "utc_time.h"

namespace {

// One report of the CSV log; time_s is its time column in seconds, or -1 when that does not parse.
struct csv_row {
  double time_s;
  std::map<std::string, std::string> fields;  // by header name
};

// Keeps empty cells, so "a,,b" gives three and an empty line gives one; dropping them would shift
// later cells under the wrong header. Quotes have no special meaning.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out(1);
  for (const char c : line) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// The first line that is neither blank nor a # comment is the header. The rows keep the file's
// order, which the test relies on to find report n at index n - 1.
std::vector<csv_row> read_csv(const std::string& path) {
  std::vector<std::string> header;
  std::vector<csv_row> rows;
  for (const std::string& line : read_lines(path)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> cells = split(line, ',');
    if (header.empty()) {
      header = cells;
      continue;
    }
    csv_row r;
    // Stops at the shorter of the two: a short row lacks its last fields, and at() on one of them
    // throws.
    for (std::size_t i = 0; i < cells.size() && i < header.size(); ++i)
      r.fields[header[i]] = cells[i];
    const std::optional<int64_t> ms = parse_utc_ms(r.fields["time"]);
    r.time_s = ms ? static_cast<double>(*ms) / 1000.0 : -1.0;
    rows.push_back(std::move(r));
  }
  return rows;
}

TEST(PrometheusSim, TwoSimulatedStationsSideBySide) {
  ASSERT_STRNE(KESTO_PROMETHEUS, "")
      << "the Prometheus server is not installed (Debian package prometheus); scripts/setup "
         "installs it";
  struct station {
    std::string devices;  // KESTO_SIM_DEVICES
    std::string location;
    int port;
    std::string csv;
    std::unique_ptr<child_process> run;
  };
  std::vector<station> stations;
  stations.push_back({"Dual RS232-HS A", "529", free_port(), temp_path("a.csv"), nullptr});
  stations.push_back({"Dual RS232-HS A@1057", "1057", free_port(), temp_path("b.csv"), nullptr});
  std::vector<std::string> targets;
  for (const station& st : stations) targets.push_back("127.0.0.1:" + std::to_string(st.port));
  // The ports are chosen first because the configuration has to name them, and Prometheus is up
  // before the simulators start, so that it can catch their first reports. Until then its scrapes
  // find nobody listening.
  prometheus_server prom(targets);
  ASSERT_TRUE(prom.ready()) << "Prometheus did not start:\n" << prom.log();

  constexpr int kReports = 4;
  for (station& st : stations) {
    child_options o;
    o.args = {"--metrics", "127.0.0.1:" + std::to_string(st.port),
              "--count",   std::to_string(kReports),
              "--csv",     st.csv};
    o.env["KESTO_SIM_DEVICES"] = st.devices;
    o.input = child_stdin::dev_null;
    o.timeout_s = 120;
    // Both are started before either is waited for, so the two runs overlap.
    st.run = std::make_unique<child_process>(KESTO_EVAL_SIM, o);
  }
  for (station& st : stations) {
    // The endpoints end with their runs, but Prometheus keeps what it scraped, so the comparison
    // can follow at leisure.
    const child_end end = st.run->wait_end();
    ASSERT_TRUE(end.exited && end.code == 0) << describe(end) << st.run->error_output();
  }

  for (const station& st : stations) {
    SCOPED_TRACE("location " + st.location);
    const std::vector<csv_row> rows = read_csv(st.csv);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kReports));
    // A range selector returns the stored points themselves with their scrape times. Ten minutes
    // back from the query covers the runs, which are limited to 120 s.
    const std::string selector = "{location=\"" + st.location + "\",channel=\"A\"}[10m]";
    // Every scrape stored each series once, all at the scrape's time: joined by time.
    std::map<std::string, std::map<double, std::string>> stored;
    for (const char* metric :
         {"kesto_samples_total", "kesto_up", "kesto_rmox_ohms", "kesto_baseline_ohms",
          "kesto_tvoc_mg_per_m3", "kesto_iaq_level", "kesto_eco2_ppm", "kesto_odor_on",
          "kesto_warmup", "kesto_last_sample_timestamp_seconds", "kesto_bus_errors_total"}) {
      const auto points = prom.range(metric + selector);
      ASSERT_TRUE(points) << metric;
      stored[metric] = *points;
    }
    std::map<int, int> scrapes_of;  // sample number -> scrapes that saw it
    for (const auto& [at, count] : stored["kesto_samples_total"]) {
      // The sample count tells which report the gauges held at that scrape: 3 means the third row,
      // index 2. A count of 0 is a scrape made before the first report.
      const int n = std::atoi(count.c_str());
      if (n == 0) {
        // count() looks without inserting. The [] lookups below add an empty string for a missing
        // point, which then fails against texts such as "0".
        EXPECT_EQ(stored["kesto_rmox_ohms"].count(at), 0u)
            << "a report gauge before the first report";
        EXPECT_EQ(stored["kesto_up"][at], "0");
        continue;
      }
      // Keeps the index n - 1 inside rows, whose size was checked above.
      ASSERT_LE(n, kReports);
      ++scrapes_of[n];
      const csv_row& row = rows[static_cast<std::size_t>(n - 1)];
      SCOPED_TRACE("sample " + std::to_string(n));
      // The log and Prometheus may print the same float with different digits, so both texts are
      // read back to float before comparing. The time is copied in the capture because not every
      // compiler accepts a structured binding captured by reference.
      const auto same_float = [&, when = at](const char* metric, const char* column) {
        EXPECT_EQ(std::strtof(stored[metric][when].c_str(), nullptr),
                  std::strtof(row.fields.at(column).c_str(), nullptr))
            << metric << " " << stored[metric][when] << " vs " << row.fields.at(column);
      };
      same_float("kesto_rmox_ohms", "rmox");
      same_float("kesto_baseline_ohms", "r_cda");
      same_float("kesto_tvoc_mg_per_m3", "tvoc");
      same_float("kesto_eco2_ppm", "eco2");
      // Whole numbers are expected to print alike in both places, so these are compared as text.
      EXPECT_EQ(stored["kesto_iaq_level"][at], row.fields.at("iaq"));
      EXPECT_EQ(stored["kesto_odor_on"][at], row.fields.at("odor"));
      EXPECT_EQ(stored["kesto_warmup"][at], row.fields.at("warmup"));
      EXPECT_EQ(stored["kesto_up"][at], "1");
      EXPECT_EQ(stored["kesto_bus_errors_total"][at], "0");
      EXPECT_DOUBLE_EQ(
          std::strtod(stored["kesto_last_sample_timestamp_seconds"][at].c_str(), nullptr),
          row.time_s);
    }
    // Each report stood for 3 s under a 1 s scrape; the last one ends the run at once.
    for (int n = 1; n < kReports; ++n)
      EXPECT_GE(scrapes_of[n], 1) << "sample " << n << " never scraped";
  }
}

}  // namespace

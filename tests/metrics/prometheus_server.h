// A Prometheus server started by a test: its own configuration and storage in the test's
// temporary folder, the loopback only, scraping its targets every second; stopped with
// the object. Queries go through its HTTP API.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/net.h"

struct series {
  std::map<std::string, std::string> labels;
  std::string value;  // as Prometheus prints it
};

class prometheus_server {
 public:
  // `targets`: "127.0.0.1:PORT" each.
  explicit prometheus_server(const std::vector<std::string>& targets);
  ~prometheus_server();
  prometheus_server(const prometheus_server&) = delete;
  prometheus_server& operator=(const prometheus_server&) = delete;

  bool ready() const { return ready_; }
  // What the server printed when it did not come up.
  const std::string& log() const { return log_; }

  // An instant query's vector; nullopt when the query failed.
  std::optional<std::vector<series>> query(const std::string& promql) const;
  // A range selector's stored points of its one series, by time (s); nullopt when the
  // query failed or matched other than one series.
  std::optional<std::map<double, std::string>> range(const std::string& promql) const;

 private:
  bool wait_ready();
  std::optional<std::string> get(const std::string& promql) const;

  int port_ = 0;
  bool ready_ = false;
  std::string log_;
  std::unique_ptr<child_process> server_;
};

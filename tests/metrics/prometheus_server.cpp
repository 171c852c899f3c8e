/*
 * Runs a real Prometheus as a child process and reads back what it stored. The constructor writes
 * the scrape configuration, starts the server on a free port and polls it until it answers; a
 * failed attempt is killed, its output added to log_, and the next one tried. Both query methods
 * fetch a body through get() and parse it as JSON, one into an instant vector, the other into one
 * series' points. port_ names a live server only once ready_ is true, so check that before
 * querying.
 */
#include "prometheus_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/files.h"
#include "support/net.h"

using steady = std::chrono::steady_clock;

prometheus_server::prometheus_server(const std::vector<std::string>& targets) {
  std::string list;
  // Builds the inside of a YAML flow list: two targets become 'a:1', 'b:2'. A target must not
  // contain a single quote, since nothing here escapes it.
  for (const std::string& t : targets) list += (list.empty() ? "'" : ", '") + t + "'";
  const std::string config = temp_path("prometheus.yml");
  write_file(config,
             "global:\n"
             "  scrape_interval: 1s\n"
             "  scrape_timeout: 1s\n"
             "  evaluation_interval: 1s\n"
             "scrape_configs:\n"
             "  - job_name: kesto\n"
             "    static_configs:\n"
             "      - targets: [" +
                 list + "]\n");
  // The port is free when chosen; another process could take it before the server
  // binds it, so a server that does not come up is tried again on another port.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    port_ = free_port();
    child_options o;
    // Each attempt has its own storage folder, so a retry does not open the one a killed server
    // was using.
    o.args = {"--config.file=" + config,
              "--storage.tsdb.path=" + temp_path("tsdb-" + std::to_string(attempt)),
              "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"};
    o.merge_stderr = true;
    o.timeout_s = 600;
    server_ = std::make_unique<child_process>(KESTO_PROMETHEUS, o);
    ready_ = wait_ready();
    if (!ready_) {
      server_->signal(SIGKILL);
      server_->wait_end(10.0);
      log_ += server_->output();
    }
  }
}

prometheus_server::~prometheus_server() {
  if (server_) {
    server_->signal(SIGTERM);
    server_->wait_end(20.0);
  }
}

bool prometheus_server::wait_ready() {
  const auto give_up = steady::now() + std::chrono::seconds(60);
  while (steady::now() < give_up) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(1, 0);
    // A refused connection gives an empty result, which counts as not ready yet, like any status
    // other than 200.
    if (const httplib::Result res = client.Get("/-/ready"); res && res->status == 200) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::optional<std::string> prometheus_server::get(const std::string& promql) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(10, 0);
  // httplib percent-encodes the parameters, so the braces and quotes of a PromQL selector are
  // passed as they are.
  const httplib::Result res =
      client.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers{});
  if (!res || res->status != 200) return std::nullopt;
  return res->body;
}

std::optional<std::vector<series>> prometheus_server::query(const std::string& promql) const {
  const std::optional<std::string> body = get(promql);
  if (!body) return std::nullopt;
  // With false as the third argument a malformed body gives a discarded value instead of an
  // exception; that has to be tested before value(), which throws on anything but an object.
  const nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return std::nullopt;
  std::vector<series> out;
  for (const nlohmann::json& r : j["data"]["result"]) {
    series s;
    for (const auto& [k, v] : r["metric"].items()) s.labels[k] = v.get<std::string>();
    // An instant sample is a pair of time and text; the time is dropped here.
    s.value = r["value"][1].get<std::string>();
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::map<double, std::string>> prometheus_server::range(
    const std::string& promql) const {
  const std::optional<std::string> body = get(promql);
  if (!body) return std::nullopt;
  const nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return std::nullopt;
  const nlohmann::json& result = j["data"]["result"];
  // A selector such as m[10m] sent as an instant query returns a matrix, whose series carry
  // "values" in place of "value". With more than one series their points would mix in one map.
  if (!result.is_array() || result.size() != 1) return std::nullopt;
  std::map<double, std::string> out;
  for (const nlohmann::json& point : result[0]["values"]) {
    out[point[0].get<double>()] = point[1].get<std::string>();
  }
  return out;
}

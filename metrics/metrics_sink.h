// The run's Prometheus endpoint: `GET /metrics` answers with the run's latest figures in
// the text exposition format. It is a sink of the run's samples; the HTTP server runs on
// threads of its own, and the sink's methods only hand the figures over (a short lock,
// never a wait on a client), so no client can delay a poll or a report.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "sample.h"

struct metrics_address {
  std::string host = "127.0.0.1";  // a numeric address or a host name, without brackets
  int port = 0;                    // 0 (tests only): any free port
};

// "HOST:PORT" ("[::1]:9464" for an IPv6 address): how messages name the address.
std::string to_string(const metrics_address& a);

// Reads "ADDRESS:PORT", "[IPV6]:PORT" or "PORT" (which binds 127.0.0.1 only: nothing is
// exposed to the network unless an address is named). False with "--metrics TEXT: REASON"
// in *error on bad syntax.
bool parse_metrics_address(std::string_view text, metrics_address* out, std::string* error);

// How long and how much a client may take; the defaults are what the program uses.
struct metrics_limits {
  int workers = 4;                   // connections served at once
  int queued = 8;                    // accepted connections waiting for a worker; more are closed
  int request_timeout_ms = 5000;     // a whole request head must arrive within this
  int keep_alive_timeout_ms = 5000;  // idle time allowed between two requests
  int write_timeout_ms = 5000;       // a response must be taken within this
  int requests_per_connection = 100;
  std::size_t request_max_bytes = 16 * 1024;  // request line, headers and any body
};

class metrics_sink final : public sample_sink {
 public:
  ~metrics_sink() override;
  metrics_sink(const metrics_sink&) = delete;
  metrics_sink& operator=(const metrics_sink&) = delete;

  // The labels from the metadata; until then a scrape gets an empty exposition.
  bool start(const run_metadata& meta) override;
  // The report gauges and kesto_samples_total; kesto_up 1.
  bool write(const sample& s) override;
  // kesto_up 0 when the run ended in an error ("error N"). The endpoint keeps serving
  // the last figures until the sink is destroyed.
  bool stop(const run_stop& stop) override;

  // One failed sensor transfer (kesto_bus_errors_total). Lock-free; callable at any time.
  void bus_error();

  // The port bound (the one asked for, or the one chosen for port 0).
  int port() const;

  struct impl;

 private:
  explicit metrics_sink(std::unique_ptr<impl> d);
  friend std::unique_ptr<metrics_sink> open_metrics(const metrics_address&, const std::string&,
                                                    std::string*, const metrics_limits&);
  std::unique_ptr<impl> d_;
};

// Binds the address and starts serving. On failure returns null with e.g.
// "--metrics 127.0.0.1:9464: Address already in use" in *error.
std::unique_ptr<metrics_sink> open_metrics(const metrics_address& address,
                                           const std::string& program_version, std::string* error,
                                           const metrics_limits& limits = {});

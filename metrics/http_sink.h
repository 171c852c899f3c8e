// The run's HTTP server, one port for everything a browser or a scraper asks of a run:
//   GET /               the live page; its script, style and the chart library under /static/
//   GET /metrics        the Prometheus exposition
//   GET /api/run        the run's metadata (the JSON Lines log's start object) and status
//   GET /api/samples    the kept samples after ?after=N, as the JSON Lines log's objects
//   GET /api/events     Server-Sent Events: every new sample and the run's stop
// It is a sink of the run's samples. The server runs on a thread of its own; the sink's
// methods only hand the figures over (a short lock and a post to that thread, never a
// wait on a client), so no client can delay a poll or a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sample.h"

struct http_address {
  std::string host = "127.0.0.1";  // a numeric IPv4 or IPv6 address, without brackets
  int port = 0;                    // 0 (tests only): any free port
};

// "HOST:PORT" ("[::1]:8080" for an IPv6 address): how messages name the address.
std::string to_string(const http_address& a);

// Reads "ADDRESS:PORT", "[IPV6]:PORT" or "PORT" (which binds 127.0.0.1 only: nothing is
// exposed to the network unless an address is named). ADDRESS is numeric or "localhost"
// (127.0.0.1); names are never looked up, so what is bound is what the command line says.
// False with "OPTION TEXT: REASON" in *error.
bool parse_http_address(std::string_view text, std::string_view option, http_address* out,
                        std::string* error);

// How long and how much a client may take; the defaults are what the program uses.
struct http_limits {
  int connections = 32;              // connections served at once; more are closed at once
  int streams = 16;                  // event streams at once (among the connections); more: 503
  int request_timeout_ms = 5000;     // a whole request head must arrive within this
  int keep_alive_timeout_ms = 5000;  // idle time allowed between two requests
  int write_timeout_ms = 5000;       // every write of a response must be taken within this
  int requests_per_connection = 100;
  std::size_t request_max_bytes = 16 * 1024;  // request line and headers
  // An event stream whose reader has not taken a write while this many reports came is
  // dropped: it would only hold memory, and its page reconnects from where it was.
  uint64_t stream_backlog = 64;
  int stream_comment_ms = 15000;  // an idle stream gets a comment line this often
  std::size_t history = 201600;   // samples kept for the page and the API (7 days at 3 s)
};

class http_sink final : public sample_sink {
 public:
  ~http_sink() override;
  http_sink(const http_sink&) = delete;
  http_sink& operator=(const http_sink&) = delete;

  // The run is identified: /api/run answers "running" with this metadata, and the
  // exposition gets its labels.
  bool start(const run_metadata& meta) override;
  // Kept in the history, sent to every stream, and the report gauges; kesto_up 1.
  bool write(const sample& s) override;
  // /api/run "ended", the streams get the stop event; kesto_up 0 when the run ended in
  // an error ("error N"). The server keeps serving until the sink is destroyed.
  bool stop(const run_stop& stop) override;

  // Ends serving: the streams get what is still due to them (the stop above all), for a
  // second at most, and every connection is closed. The destructor does the same.
  void close();

  // One failed sensor transfer (kesto_bus_errors_total). Lock-free; callable at any time.
  void bus_error();

  // The port bound (the one asked for, or the one chosen for port 0).
  int port() const;

  struct impl;

 private:
  explicit http_sink(std::shared_ptr<impl> d);
  friend std::unique_ptr<http_sink> open_http(const http_address&, std::string_view,
                                              const std::string&, std::string*, const http_limits&);
  std::shared_ptr<impl> d_;
};

// Binds the address and starts serving. On failure returns null with e.g.
// "--http 127.0.0.1:8080: Address already in use" in *error (`option` names the option).
std::unique_ptr<http_sink> open_http(const http_address& address, std::string_view option,
                                     const std::string& program_version, std::string* error,
                                     const http_limits& limits = {});

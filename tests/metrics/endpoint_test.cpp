// The endpoint over HTTP: what a scrape returns as the run goes on, what else is refused,
// and clients that send nothing, too much, too slowly or all at once.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exposition.h"
#include "http_probe.h"
#include "http_sink.h"
#include "started_figures.h"

namespace {

const char kGet[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

run_metadata station_metadata() {
  run_metadata m;
  m.program = "kesto-eval-sim";
  m.version = "0.1.0";
  m.location_id = 529;
  m.channel = "A";
  m.product_id = 0x2310;
  return m;
}

sample nth_sample(uint64_t n) {
  sample s;
  s.time_ms = 1767225600000 + static_cast<int64_t>(n) * 3000;
  s.number = n;
  s.rmox = 150000.0f + static_cast<float>(n) * 1000.5f;
  s.r_cda = 150000.0f;
  s.tvoc = 0.25f * static_cast<float>(n);
  s.iaq = static_cast<uint8_t>(1 + n % 5);
  s.eco2 = 400.0f + static_cast<float>(n);
  s.odor = static_cast<int32_t>(n % 2);
  s.warmup = n < 3;
  return s;
}

std::unique_ptr<http_sink> open_any_port(const http_limits& limits = {}) {
  std::string error;
  auto sink = open_http(http_address{"127.0.0.1", 0}, "--metrics", "0.1.0", &error, limits);
  EXPECT_NE(sink, nullptr) << error;
  return sink;
}

// A sink whose connections each get `ms` to send a whole request head.
std::unique_ptr<http_sink> open_with_request_timeout(int ms) {
  http_limits limits;
  limits.request_timeout_ms = ms;
  return open_any_port(limits);
}

std::string header_of(const std::string& response, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = response.find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size();
  return response.substr(from, response.find("\r\n", from) - from);
}

// True once the server has closed `fd` (end of file or a reset), within `timeout_s`.
bool closed_by_server(int fd, double timeout_s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(MetricsEndpoint, ScrapesFollowTheRun) {
  auto sink = open_any_port();
  ASSERT_NE(sink, nullptr);
  const int port = sink->port();

  std::string r = exchange(port, kGet);
  EXPECT_EQ(status_of(r), 200) << r;
  EXPECT_EQ(header_of(r, "Content-Type"), "text/plain; version=0.0.4");
  EXPECT_EQ(body_of(r), "");
  sink->bus_error();  // identification transfers fail before the labels are known

  metrics_figures expected = started_figures();  // as station_metadata() starts it
  expected.bus_errors = 1;
  ASSERT_TRUE(sink->start(station_metadata()));
  EXPECT_EQ(body_of(exchange(port, kGet)), format_exposition(expected));

  for (uint64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(sink->write(nth_sample(n)));
    expected.up = true;
    expected.samples = n;
    expected.has_sample = true;
    expected.latest = nth_sample(n);
    EXPECT_EQ(body_of(exchange(port, kGet)), format_exposition(expected)) << n;
  }
  sink->bus_error();
  sink->bus_error();
  expected.bus_errors = 3;
  EXPECT_EQ(body_of(exchange(port, kGet)), format_exposition(expected));

  // An orderly end leaves the figures as they were; a driver error takes the station down.
  ASSERT_TRUE(sink->stop(run_stop{"key", 0}));
  EXPECT_EQ(body_of(exchange(port, kGet)), format_exposition(expected));
  ASSERT_TRUE(sink->stop(run_stop{"error 3", 3}));
  expected.up = false;
  EXPECT_EQ(body_of(exchange(port, kGet)), format_exposition(expected));
}

// Prometheus asks for gzip; the library's client decodes it.
TEST(MetricsEndpoint, CompressedScrape) {
  auto sink = open_any_port();
  ASSERT_NE(sink, nullptr);
  ASSERT_TRUE(sink->start(station_metadata()));
  ASSERT_TRUE(sink->write(nth_sample(1)));
  httplib::Client client("127.0.0.1", sink->port());
  const httplib::Result res = client.Get("/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
  metrics_figures expected = started_figures();  // as station_metadata() starts it
  expected.up = true;
  expected.samples = 1;
  expected.has_sample = true;
  expected.latest = nth_sample(1);
  EXPECT_EQ(res->body, format_exposition(expected));
}

// The server answers GET and HEAD (a HEAD gets the GET's headers without the body) on
// its own paths only.
TEST(MetricsEndpoint, OnlyGetAndHead) {
  auto sink = open_any_port();
  ASSERT_NE(sink, nullptr);
  struct route_case {
    const char* request_line;
    int status;
  };
  for (const route_case& c : {route_case{"GET /metrics", 200}, route_case{"GET /metrics?x=1", 200},
                              route_case{"GET /", 200}, route_case{"GET /metrics/", 404},
                              route_case{"GET /metricsx", 404}, route_case{"POST /other", 404},
                              route_case{"POST /metrics", 405}, route_case{"PUT /metrics", 405},
                              route_case{"DELETE /metrics", 405}, route_case{"HEAD /metrics", 200},
                              route_case{"OPTIONS /metrics", 405}, route_case{"POST /", 405}}) {
    const std::string r =
        exchange(sink->port(), std::string(c.request_line) +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(r), c.status) << c.request_line << "\n" << r;
    if (c.status == 405) {
      EXPECT_EQ(header_of(r, "Allow"), "GET, HEAD") << r;
    }
  }
  const std::string get = exchange(sink->port(), kGet);
  const std::string head = exchange(
      sink->port(), "HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head, get.substr(0, get.find("\r\n\r\n") + 4));
}

TEST(MetricsEndpoint, MalformedRequestsAreRefusedAndServingGoesOn) {
  auto sink = open_with_request_timeout(500);  // a request that never ends a line is cut off here
  ASSERT_NE(sink, nullptr);
  for (const char* request :
       {"GARBAGE\r\n\r\n", "GET\r\n\r\n", "GET /metrics\r\n\r\n", "FETCH /metrics HTTP/1.1\r\n\r\n",
        "GET /metrics HTTP/1.1\n\n", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\r\n\r\n"}) {
    const std::string r = exchange(sink->port(), request);
    EXPECT_NE(status_of(r), 200) << r;
    EXPECT_EQ(status_of(exchange(sink->port(), kGet)), 200) << "after " << request;
  }
}

TEST(MetricsEndpoint, KeepAliveAndPipelining) {
  auto sink = open_any_port();
  ASSERT_NE(sink, nullptr);
  ASSERT_TRUE(sink->start(station_metadata()));
  const std::string one = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string r = exchange(sink->port(), one + one + kGet);
  std::size_t responses = 0;
  for (std::size_t at = r.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = r.find("HTTP/1.1 200 OK", at + 1)) {
    ++responses;
  }
  EXPECT_EQ(responses, 3u) << r;
}

// A request with a body is refused (400) and its body is never read as the connection's
// next request.
TEST(MetricsEndpoint, RefusedRequestEndsItsConnection) {
  auto sink = open_any_port();
  ASSERT_NE(sink, nullptr);
  const std::string hidden = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const char* method : {"POST", "GET"}) {
    const std::string r =
        exchange(sink->port(), std::string(method) +
                                   " /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                   std::to_string(hidden.size()) + "\r\n\r\n" + hidden);
    EXPECT_EQ(status_of(r), 400) << r;
    EXPECT_EQ(r.find("200 OK"), std::string::npos) << r;
  }
}

// A megabyte of headers in lines short enough for the library's per-line limit: the
// request-size limit refuses it instead of holding it all.
TEST(MetricsEndpoint, OversizedRequestIsRefused) {
  auto sink = open_any_port();
  ASSERT_NE(sink, nullptr);
  std::string request = "GET /metrics HTTP/1.1\r\n";
  for (int i = 0; request.size() < 1024 * 1024; ++i) {
    request += "X-Pad-" + std::to_string(i) + ": " + std::string(100, 'a') + "\r\n";
  }
  request += "\r\n";
  const int fd = connect_loopback(sink->port());
  ASSERT_GE(fd, 0);
  std::thread sender([&] { send_all(fd, request); });
  const std::string r = read_until_close(fd, 20.0);
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  EXPECT_EQ(status_of(r), 400) << r.substr(0, 200);
  EXPECT_EQ(status_of(exchange(sink->port(), kGet)), 200);
}

// A client dripping a valid request slower than the request deadline is cut off: a
// deadline per read alone would let it hold a worker for as long as it likes.
TEST(MetricsEndpoint, SlowRequestIsCutOff) {
  auto sink = open_with_request_timeout(300);
  ASSERT_NE(sink, nullptr);
  const int fd = connect_loopback(sink->port());
  ASSERT_GE(fd, 0);
  const std::string request = kGet;
  bool sent_all = true;
  for (const char c : request) {
    if (!send_all(fd, std::string(1, c))) {
      sent_all = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  const std::string r = read_until_close(fd, 20.0);
  ::close(fd);
  EXPECT_NE(status_of(r), 200) << "sent all: " << sent_all << "\n" << r;
}

// A connection that never sends takes one worker until its deadline and nothing else.
TEST(MetricsEndpoint, SilentConnection) {
  auto sink = open_with_request_timeout(500);
  ASSERT_NE(sink, nullptr);
  const int silent = connect_loopback(sink->port());
  ASSERT_GE(silent, 0);
  EXPECT_EQ(status_of(exchange(sink->port(), kGet)), 200);
  EXPECT_TRUE(closed_by_server(silent, 20.0));
  ::close(silent);
}

// Sockets of this process that are not among `mine`: the server's.
std::size_t other_sockets(const std::vector<int>& mine) {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      char target[64] = "";
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
      if (len > 0 && std::string(target, static_cast<std::size_t>(len)).rfind("socket:", 0) == 0 &&
          std::find(mine.begin(), mine.end(), fd) == mine.end()) {
        ++n;
      }
    }
    ::closedir(d);
  }
  return n;
}

// 200 connections at once that never send: the server holds a few, closes every other
// one it accepts at once, its threads and sockets stay bounded,
// and the run goes on handing over samples. (Connections the kernel completes on the
// client's side only, under SYN cookies, never reach the server.)
TEST(MetricsEndpoint, ConnectionFlood) {
  http_limits limits;
  limits.connections = 4;
  // Longer than the flood is watched. Under a SYN flood the kernel can leave the server
  // half-open connections whose client is long gone; this deadline is what ends them.
  limits.request_timeout_ms = 3000;
  const std::size_t threads_before = thread_count();
  auto sink = open_any_port(limits);
  ASSERT_NE(sink, nullptr);
  ASSERT_TRUE(sink->start(station_metadata()));
  const std::size_t threads_serving = thread_count();
  EXPECT_EQ(threads_serving, threads_before + 1);  // one thread serves every connection

  std::vector<int> flood;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(sink->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    flood.push_back(fd);
  }
  uint64_t n = 0;
  std::size_t closed = 0;
  std::size_t most_held = 0;
  std::vector<bool> done(flood.size(), false);
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(sink->write(nth_sample(++n)));
    sink->bus_error();
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (!done[i] && closed_by_server(flood[i], 0.0)) {
        done[i] = true;
        ++closed;
      }
    }
    EXPECT_LE(thread_count(), threads_serving);
    // The listening socket, the connections held, and the one being turned away.
    most_held = std::max(most_held, other_sockets(flood));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(most_held, 1u + 4u + 1u);
  EXPECT_GT(closed, 0u) << "the server held every connection it accepted";
  for (const int fd : flood) ::close(fd);

  // The held connections end with their clients; scrapes are served again.
  std::string r;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (status_of(r) != 200 && std::chrono::steady_clock::now() < give_up) {
    r = exchange(sink->port(), kGet, 5.0);
    if (status_of(r) != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status_of(r), 200) << r;
  EXPECT_NE(
      r.find("kesto_samples_total{location=\"529\",channel=\"A\"} " + std::to_string(n) + "\n"),
      std::string::npos)
      << r;
}

// Ending the run does not wait for a client, however long its own deadline would be.
TEST(MetricsEndpoint, ClosingDoesNotWaitForClients) {
  auto sink = open_with_request_timeout(60 * 60 * 1000);
  ASSERT_NE(sink, nullptr);
  const int silent = connect_loopback(sink->port());
  const int partial = connect_loopback(sink->port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(partial, 0);
  ASSERT_TRUE(send_all(partial, "GET /metrics HTTP/1.1\r\nHost:"));
  // Both are being served (or queued) before the end.
  EXPECT_EQ(status_of(exchange(sink->port(), kGet)), 200);
  sink.reset();
  EXPECT_TRUE(closed_by_server(silent, 20.0));
  EXPECT_TRUE(closed_by_server(partial, 20.0));
  ::close(silent);
  ::close(partial);
}

TEST(MetricsEndpoint, AddressRefused) {
  auto first = open_any_port();
  ASSERT_NE(first, nullptr);
  const std::string port = std::to_string(first->port());
  struct refusal_case {
    http_address address;
    std::string error;
  };
  const refusal_case cases[] = {
      {{"127.0.0.1", first->port()}, "--metrics 127.0.0.1:" + port + ": Address already in use"},
      {{"192.0.2.1", 9464}, "--metrics 192.0.2.1:9464: Cannot assign requested address"},
  };
  for (const refusal_case& c : cases) {
    std::string error;
    EXPECT_EQ(open_http(c.address, "--metrics", "0.1.0", &error), nullptr) << to_string(c.address);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_GT(error.size(), std::string("--metrics " + to_string(c.address) + ": ").size())
        << error;
  }
  // The first station still answers.
  EXPECT_EQ(status_of(exchange(first->port(), kGet)), 200);
}

}  // namespace

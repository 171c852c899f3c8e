// The live page's side of the server: the API and the event stream against the JSON Lines
// log of the same run, byte for byte; resuming a stream; who may ask (Host), how many
// streams, a reader that stops reading; the page's files and the headers on every answer;
// the hostile-client cases of /metrics against the page and the stream too.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http_probe.h"
#include "http_sink.h"
#include "log_sink.h"
#include "support/files.h"

namespace {

run_metadata hostile_metadata() {
  run_metadata m;
  m.program = "kesto-eval-sim";
  m.version = "0.1.0";
  m.start_ms = 1767225600000;
  m.bridge_name = "Dual RS232-HS A";
  m.location_id = 529;
  m.channel = "A";
  m.product_id = 0x2310;
  m.coeff = {0x12, 50, 2, 88, 156, 123};
  m.state.file = "/tmp/x/<img src=x onerror=alert(1)>\"\\.state";
  return m;
}

sample nth_sample(uint64_t n) {
  sample s;
  s.time_ms = 1767225603000 + static_cast<int64_t>(n) * 3000;
  s.number = n;
  s.rmox = 150000.0f / static_cast<float>(n);
  s.r_cda = 150000.0f;
  s.tvoc = 0.1f * static_cast<float>(n);
  s.iaq = static_cast<uint8_t>(1 + n % 5);
  s.eco2 = 400.0f + 13.7f * static_cast<float>(n);
  s.odor = static_cast<int32_t>(n % 2);
  s.warmup = n < 3;
  return s;
}

std::unique_ptr<http_sink> open_sink(const http_limits& limits = {},
                                     const std::string& host = "127.0.0.1") {
  std::string error;
  auto sink = open_http(http_address{host, 0}, "--http", "0.1.0", &error, limits);
  EXPECT_NE(sink, nullptr) << error;
  return sink;
}

std::string get(int port, const std::string& target, const std::string& extra = "") {
  return ::exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n" + extra + "\r\n");
}

std::string header_of(const std::string& response, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = response.find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size();
  return response.substr(from, response.find("\r\n", from) - from);
}

// An open event stream, read as it comes.
class event_reader {
 public:
  event_reader(int port, const std::string& query, const std::string& extra = "")
      : fd_(connect_loopback(port)) {
    if (fd_ >= 0) {
      send_all(fd_, "GET /api/events" + query + " HTTP/1.1\r\nHost: localhost:" +
                        std::to_string(port) + "\r\n" + extra + "\r\n");
    }
  }
  ~event_reader() {
    if (fd_ >= 0) ::close(fd_);
  }
  event_reader(const event_reader&) = delete;
  event_reader& operator=(const event_reader&) = delete;

  // Reads until `text` has arrived; false on the end of the stream or after `timeout_s`.
  bool wait_for(const std::string& text, double timeout_s = 20.0) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int64_t>(timeout_s * 1000));
    while (got_.find(text) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }
  // Reads until the server ends the stream; false if it has not within `timeout_s`.
  bool wait_closed(double timeout_s = 20.0) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int64_t>(timeout_s * 1000));
    while (read_some(deadline)) {
    }
    return ended_;
  }
  const std::string& text() const { return got_; }
  int fd() const { return fd_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || ended_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string got_;
  bool ended_ = false;
};

// The events a stream should carry for samples first..last, as the log's lines give them.
std::string events_for(const std::vector<std::string>& sample_lines, uint64_t first,
                       uint64_t last) {
  std::string out;
  for (uint64_t n = first; n <= last; ++n) {
    out += "id: " + std::to_string(n) + "\nevent: sample\ndata: " + sample_lines[n - 1] + "\n\n";
  }
  return out;
}

std::string array_of(const std::vector<std::string>& sample_lines, uint64_t after) {
  std::string out = "[";
  for (uint64_t n = after + 1; n <= sample_lines.size(); ++n) {
    if (out.size() > 1) out += ',';
    out += sample_lines[n - 1];
  }
  return out + "]";
}

// The same run into the JSON Lines log and the server: every object the API and the
// stream give is the log's line, byte for byte.
TEST(LiveApi, ApiAndStreamAreTheLogsObjects) {
  auto sink = open_sink();
  ASSERT_NE(sink, nullptr);
  const int port = sink->port();
  const std::string path = temp_path("run.jsonl");
  std::string error;
  std::string warning;
  jsonl_log log(log_file::open(path, log_format::jsonl, false, &error, &warning));

  EXPECT_EQ(body_of(get(port, "/api/run")), "{\"status\":\"starting\"}");
  EXPECT_EQ(body_of(get(port, "/api/samples")), "[]");

  const run_metadata meta = hostile_metadata();
  ASSERT_TRUE(log.start(meta));
  ASSERT_TRUE(sink->start(meta));
  event_reader live(port, "");  // no place to resume from: the live samples only
  ASSERT_TRUE(live.wait_for("\r\n\r\n"));
  for (uint64_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(log.write(nth_sample(n)));
    ASSERT_TRUE(sink->write(nth_sample(n)));
  }
  std::vector<std::string> lines = read_lines(path);
  ASSERT_EQ(lines.size(), 7u);
  const std::string start_line = lines[0];
  const std::vector<std::string> samples(lines.begin() + 1, lines.end());

  const std::string run = get(port, "/api/run");
  EXPECT_EQ(header_of(run, "Content-Type"), "application/json");
  EXPECT_EQ(body_of(run), start_line.substr(0, start_line.size() - 1) + ",\"status\":\"running\"}");
  for (const uint64_t after : {0u, 2u, 5u, 6u, 99u}) {
    const std::string q =
        after == 0 ? "/api/samples" : "/api/samples?after=" + std::to_string(after);
    EXPECT_EQ(body_of(get(port, q)), array_of(samples, std::min<uint64_t>(after, 6))) << q;
  }
  ASSERT_TRUE(live.wait_for("id: 6\n"));

  // Resuming: the header wins over the query; nothing before K, nothing twice.
  event_reader resumed(port, "?after=1", "Last-Event-ID: 4\r\n");
  event_reader from_query(port, "?after=2");
  event_reader from_start(port, "?after=0");
  ASSERT_TRUE(resumed.wait_for("id: 6\n"));
  ASSERT_TRUE(from_query.wait_for("id: 6\n"));
  ASSERT_TRUE(from_start.wait_for("id: 6\n"));

  const run_stop stop{"SIGTERM", 0};
  ASSERT_TRUE(log.stop(stop));
  ASSERT_TRUE(sink->stop(stop));
  lines = read_lines(path);
  ASSERT_EQ(lines.size(), 8u);
  const std::string stop_event = "event: stop\ndata: " + lines[7] + "\n\n";
  for (event_reader* r : {&live, &resumed, &from_query, &from_start}) {
    ASSERT_TRUE(r->wait_for(stop_event));
  }
  const auto body = [](const event_reader& r) { return body_of(r.text()); };
  EXPECT_EQ(body(live), events_for(samples, 1, 6) + stop_event);
  EXPECT_EQ(body(resumed), events_for(samples, 5, 6) + stop_event);
  EXPECT_EQ(body(from_query), events_for(samples, 3, 6) + stop_event);
  EXPECT_EQ(body(from_start), events_for(samples, 1, 6) + stop_event);
  EXPECT_EQ(header_of(live.text(), "Content-Type"), "text/event-stream");

  EXPECT_EQ(body_of(get(port, "/api/run")), start_line.substr(0, start_line.size() - 1) +
                                                ",\"status\":\"ended\",\"stop\":" + lines[7] + "}");
  // A page opened after the end still gets the whole run, and the stop.
  event_reader late(port, "?after=5");
  ASSERT_TRUE(late.wait_for(stop_event));
  EXPECT_EQ(body(late), events_for(samples, 6, 6) + stop_event);
}

TEST(LiveApi, HistoryKeepsTheNewest) {
  http_limits limits;
  limits.history = 5;
  auto sink = open_sink(limits);
  ASSERT_NE(sink, nullptr);
  ASSERT_TRUE(sink->start(hostile_metadata()));
  std::vector<std::string> lines;
  for (uint64_t n = 1; n <= 8; ++n) {
    ASSERT_TRUE(sink->write(nth_sample(n)));
    lines.push_back(jsonl_sample_text(nth_sample(n)));
  }
  std::string expected = "[";
  for (uint64_t n = 4; n <= 8; ++n) expected += (n == 4 ? "" : ",") + lines[n - 1];
  EXPECT_EQ(body_of(get(sink->port(), "/api/samples?after=0")), expected + "]");
  event_reader r(sink->port(), "?after=1");
  ASSERT_TRUE(r.wait_for("id: 8\n"));
  EXPECT_EQ(body_of(r.text()), events_for(lines, 4, 8));
}

TEST(LiveApi, MalformedAfterIsRefused) {
  auto sink = open_sink();
  ASSERT_NE(sink, nullptr);
  for (const char* q : {"?after=", "?after=-1", "?after=x", "?after=1e3", "?after=+1",
                        "?after=99999999999999999999999"}) {
    EXPECT_EQ(status_of(get(sink->port(), std::string("/api/samples") + q)), 400) << q;
    EXPECT_EQ(status_of(get(sink->port(), std::string("/api/events") + q)), 400) << q;
  }
  EXPECT_EQ(status_of(get(sink->port(), "/api/samples?other=1&after=3")), 200);
}

// Bound to the loopback, only requests for the loopback are answered: a page elsewhere
// that rebinds its own name to 127.0.0.1 is refused. Any port: a tunnel (ssh -L) or a
// proxy in front names its own.
TEST(LiveApi, ForeignHostIsRefusedOnTheLoopback) {
  auto sink = open_sink();
  ASSERT_NE(sink, nullptr);
  const std::string p = std::to_string(sink->port());
  struct host_case {
    std::string header;  // the whole Host line, or none
    int status;
  };
  const host_case cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", 200},
      {"Host: localhost:" + p + "\r\n", 200},
      {"Host: [::1]:" + p + "\r\n", 200},
      {"Host: LocalHost:" + p + "\r\n", 200},
      {"Host: 127.0.0.1:9000\r\n", 200},
      {"Host: localhost\r\n", 200},
      {"Host: evil.example:" + p + "\r\n", 403},
      {"Host: 127.0.0.1.evil.example\r\n", 403},
      {"Host: 192.168.1.20:" + p + "\r\n", 403},
      {"Host: localhost.:" + p + "\r\n", 403},
      {"", 403},
  };
  for (const char* path : {"/", "/api/run", "/api/events", "/metrics", "/static/live.js"}) {
    for (const host_case& c : cases) {
      const std::string r = ::exchange(
          sink->port(),
          std::string("GET ") + path + " HTTP/1.1\r\n" + c.header + "Connection: close\r\n\r\n",
          c.status == 200 && std::string(path) == "/api/events" ? 0.5 : 20.0);
      EXPECT_EQ(status_of(r), c.status) << path << " " << c.header;
    }
  }
  // Bound to every address, the server answers whatever name the station goes by.
  auto open = open_sink({}, "0.0.0.0");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(status_of(::exchange(open->port(), "GET /api/run HTTP/1.1\r\nHost: station.lab:" +
                                                   std::to_string(open->port()) +
                                                   "\r\nConnection: close\r\n\r\n")),
            200);
}

TEST(LiveApi, SeventeenthStreamGets503) {
  auto sink = open_sink();
  ASSERT_NE(sink, nullptr);
  std::vector<std::unique_ptr<event_reader>> streams;
  for (int i = 0; i < 16; ++i) {
    streams.push_back(std::make_unique<event_reader>(sink->port(), "?after=0"));
    ASSERT_TRUE(streams.back()->wait_for("\r\n\r\n")) << i;
    EXPECT_EQ(status_of(streams.back()->text()), 200) << i;
  }
  EXPECT_EQ(status_of(get(sink->port(), "/api/events")), 503);
  // Pages and scrapes still get their answers.
  EXPECT_EQ(status_of(get(sink->port(), "/api/run")), 200);
  EXPECT_EQ(status_of(get(sink->port(), "/metrics")), 200);
  // A page that goes away frees its stream for the next one.
  streams.pop_back();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::unique_ptr<event_reader> next;
  do {
    next = std::make_unique<event_reader>(sink->port(), "?after=0");
    next->wait_for("\r\n\r\n");
  } while (status_of(next->text()) != 200 && std::chrono::steady_clock::now() < give_up);
  EXPECT_EQ(status_of(next->text()), 200);
}

// A reader that stops reading is dropped once reports pass the bound while its write
// stands still; the reports go on being handed over meanwhile, and a page that reconnects
// from the start gets every one of them.
TEST(LiveApi, StalledReaderIsDroppedAndDelaysNothing) {
  http_limits limits;
  limits.stream_backlog = 64;
  limits.write_timeout_ms = 60 * 60 * 1000;  // only the backlog can end the stalled stream
  auto sink = open_sink(limits);
  ASSERT_NE(sink, nullptr);
  ASSERT_TRUE(sink->start(hostile_metadata()));
  event_reader stalled(sink->port(), "");
  const int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(stalled.wait_for("\r\n\r\n"));

  const uint64_t total = 60000;  // far more than the socket buffers hold
  for (uint64_t n = 1; n <= total; ++n) ASSERT_TRUE(sink->write(nth_sample(n)));
  EXPECT_EQ(status_of(get(sink->port(), "/api/run")), 200);
  EXPECT_TRUE(stalled.wait_closed(60.0)) << "the stalled stream was kept";
  EXPECT_EQ(stalled.text().find("id: " + std::to_string(total) + "\n"), std::string::npos);

  event_reader again(sink->port(), "?after=0");
  ASSERT_TRUE(again.wait_for("id: " + std::to_string(total) + "\n", 120.0));
  std::size_t ids = 0;
  for (std::size_t at = again.text().find("\nid: "); at != std::string::npos;
       at = again.text().find("\nid: ", at + 1)) {
    ++ids;
  }
  EXPECT_EQ(ids, total);
}

TEST(LiveApi, IdleStreamGetsComments) {
  http_limits limits;
  limits.stream_comment_ms = 100;
  auto sink = open_sink(limits);
  ASSERT_NE(sink, nullptr);
  event_reader r(sink->port(), "");
  ASSERT_TRUE(r.wait_for("\r\n\r\n: "));
  ASSERT_TRUE(sink->write(nth_sample(1)));
  ASSERT_TRUE(r.wait_for("id: 1\n"));
  // Comment lines only: an EventSource skips them.
  const std::string body = body_of(r.text());
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = body.find("\n\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string block = body.substr(at, end - at);
    EXPECT_TRUE(block.rfind(": ", 0) == 0 || block.rfind("id: 1\n", 0) == 0) << block;
    at = end + 2;
  }
}

// Every answer, refusals included, carries the page's security headers; the page and its
// files are the ones built in, the chart library byte for byte as Debian ships it.
TEST(LiveApi, PageFilesAndHeaders) {
  auto sink = open_sink();
  ASSERT_NE(sink, nullptr);
  const int port = sink->port();
  struct file_case {
    const char* path;
    int status;
    const char* type;
  };
  for (const file_case& c :
       {file_case{"/", 200, "text/html; charset=utf-8"},
        file_case{"/static/live.js", 200, "text/javascript; charset=utf-8"},
        file_case{"/static/live.css", 200, "text/css; charset=utf-8"},
        file_case{"/static/dygraph.min.js", 200, "text/javascript; charset=utf-8"},
        file_case{"/static/dygraph.css", 200, "text/css; charset=utf-8"},
        file_case{"/api/run", 200, "application/json"},
        file_case{"/api/samples", 200, "application/json"},
        file_case{"/static/", 404, "text/plain; charset=utf-8"},
        file_case{"/static/../index.html", 404, "text/plain; charset=utf-8"},
        file_case{"/index.html", 404, "text/plain; charset=utf-8"}}) {
    const std::string r = get(port, c.path);
    EXPECT_EQ(status_of(r), c.status) << c.path;
    EXPECT_EQ(header_of(r, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(header_of(r, "Content-Security-Policy"), "default-src 'self'") << c.path;
    EXPECT_EQ(header_of(r, "X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(header_of(r, "Referrer-Policy"), "no-referrer") << c.path;
  }
  const std::string refused = ::exchange(port, "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(status_of(refused), 403);
  EXPECT_EQ(header_of(refused, "Content-Security-Policy"), "default-src 'self'");
  EXPECT_EQ(body_of(get(port, "/static/dygraph.min.js")),
            read_file(std::string(KESTO_DYGRAPHS_DIR) + "/dygraph.min.js"));
  const std::string page = body_of(get(port, "/"));
  EXPECT_NE(page.find("<main id=\"live\" data-state="), std::string::npos);
  // No inline script or style: the policy would refuse it.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("style="), std::string::npos);
  EXPECT_EQ(page.find("<style"), std::string::npos);
}

// The metrics endpoint's hostile-client cases on the page and on the stream: a body, a
// Content-Length that is malformed or absurd (refused at once, however long the request
// deadline), a request dripped too slowly, and one too large.
class HostileClient : public testing::TestWithParam<const char*> {};

TEST_P(HostileClient, BodiesAndBadLengthsAreRefusedAtOnce) {
  http_limits limits;
  limits.request_timeout_ms = 60 * 60 * 1000;
  limits.keep_alive_timeout_ms = 60 * 60 * 1000;
  auto sink = open_sink(limits);
  ASSERT_NE(sink, nullptr);
  const std::string head = std::string("GET ") + GetParam() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& extra :
       {std::string("Content-Length: 5\r\n\r\nhello"), std::string("Content-Length: -1\r\n\r\n"),
        std::string("Content-Length: 99999999999999999999999\r\n\r\n"),
        std::string("Content-Length: 12abc\r\n\r\n"),
        std::string("Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"),
        std::string("Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")}) {
    const std::string r = ::exchange(sink->port(), head + extra, 20.0);
    EXPECT_EQ(status_of(r), 400) << extra << "\n" << r;
  }
}

TEST_P(HostileClient, SlowAndOversizedRequestsAreCutOff) {
  http_limits limits;
  limits.request_timeout_ms = 300;
  auto sink = open_sink(limits);
  ASSERT_NE(sink, nullptr);
  const std::string request = std::string("GET ") + GetParam() +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const int fd = connect_loopback(sink->port());
  ASSERT_GE(fd, 0);
  for (const char c : request) {
    if (!send_all(fd, std::string(1, c))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  EXPECT_NE(status_of(read_until_close(fd, 20.0)), 200);
  ::close(fd);

  std::string big = std::string("GET ") + GetParam() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; big.size() < 256 * 1024; ++i) {
    big += "X-Pad-" + std::to_string(i) + ": " + std::string(100, 'a') + "\r\n";
  }
  const int big_fd = connect_loopback(sink->port());
  ASSERT_GE(big_fd, 0);
  std::thread sender([&] { send_all(big_fd, big + "\r\n"); });
  const std::string r = read_until_close(big_fd, 20.0);
  ::shutdown(big_fd, SHUT_RDWR);
  sender.join();
  ::close(big_fd);
  EXPECT_EQ(status_of(r), 400) << r.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(Paths, HostileClient, testing::Values("/", "/api/events", "/metrics"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           const std::string s = p.param;
                           return s == "/"          ? std::string("page")
                                  : s == "/metrics" ? std::string("metrics")
                                                    : std::string("events");
                         });

}  // namespace

#include "metrics_sink.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "exposition.h"

namespace {

using steady = std::chrono::steady_clock;

// A client that went away must not end the program with SIGPIPE (macOS has no
// MSG_NOSIGNAL; its sockets get SO_NOSIGPIPE instead, set where they are accepted).
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Set on the accepting thread while it hands over a connection no worker or queue slot
// can take: that connection is closed at once instead of waiting.
thread_local bool t_reject = false;
// Set when a response refuses its request: the connection ends there (an unread body
// would otherwise be taken for the next request).
thread_local bool t_close_after = false;

int remaining_ms(steady::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits until `fd` is ready for `events`; false on timeout, on an error, and at once when
// the endpoint stops (its stop pipe turns readable for good).
bool wait_ready(int fd, short events, int stop_fd, int timeout_ms) {
  const steady::time_point deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::array<pollfd, 2> p{pollfd{fd, events, 0}, pollfd{stop_fd, POLLIN, 0}};
    const int n = ::poll(p.data(), p.size(), remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || p[1].revents != 0) return false;
    // A hang-up or an error still lets the read or write that follows see it.
    return p[0].revents != 0;
  }
}

std::string numeric_name(const sockaddr_storage& a, socklen_t len, int* port) {
  char host[NI_MAXHOST] = "";
  char serv[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    *port = 0;
    return {};
  }
  int p = 0;
  std::from_chars(serv, serv + std::strlen(serv), p);
  *port = p;
  return host;
}

// The connection as cpp-httplib reads and writes it, with the limits a hostile client
// meets: one request may bring at most `request_max_bytes` and must arrive within
// `request_timeout_ms`, every write must go out within `write_timeout_ms`, and nothing
// waits once the endpoint stops. The library's own socket stream bounds only the time of
// each single read, so a client sending forever would grow a header line without end.
class bounded_stream final : public httplib::Stream {
 public:
  bounded_stream(int sock, int stop_fd, const metrics_limits& limits)
      : sock_(sock), stop_fd_(stop_fd), limits_(limits) {}

  // Waits up to `timeout_ms` for the start of the next request, which then gets the full
  // budget and deadline of a request.
  bool next_request(int timeout_ms) {
    if (pos_ == len_ && !wait_ready(sock_, POLLIN, stop_fd_, timeout_ms)) return false;
    used_ = 0;
    deadline_ = steady::now() + std::chrono::milliseconds(limits_.request_timeout_ms);
    return true;
  }
  // The last request went over its budget.
  bool spent() const { return spent_; }

  bool is_readable() const override {
    return pos_ < len_ || wait_ready(sock_, POLLIN, stop_fd_, remaining_ms(deadline_));
  }
  bool is_writable() const override {
    return wait_ready(sock_, POLLOUT, stop_fd_, limits_.write_timeout_ms);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (used_ >= limits_.request_max_bytes) {
      spent_ = true;
      return -1;
    }
    if (pos_ == len_) {
      if (!wait_ready(sock_, POLLIN, stop_fd_, remaining_ms(deadline_))) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buf_.data(), buf_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const size_t n = std::min({size, len_ - pos_, limits_.request_max_bytes - used_});
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    used_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, kSendFlags);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip = ::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0
             ? numeric_name(a, len, &port)
             : std::string();
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip = ::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0
             ? numeric_name(a, len, &port)
             : std::string();
  }
  socket_t socket() const override { return sock_; }

 private:
  int sock_;
  int stop_fd_;
  const metrics_limits& limits_;
  std::array<char, 4096> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
  size_t used_ = 0;
  bool spent_ = false;
  steady::time_point deadline_ = steady::now();
};

// A fixed number of workers and a bounded queue of accepted connections. A connection
// beyond both is closed on the accepting thread at once: a flood of clients costs a
// bounded number of threads, sockets and buffers, and never blocks the accepting loop.
class bounded_pool final : public httplib::TaskQueue {
 public:
  bounded_pool(int workers, int queued) : capacity_(static_cast<size_t>(std::max(queued, 0))) {
    for (int i = 0; i < std::max(workers, 1); ++i) threads_.emplace_back([this] { work(); });
  }
  ~bounded_pool() override = default;

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!shut_ && jobs_.size() < capacity_ + idle_) {
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
        return;
      }
    }
    t_reject = true;
    fn();
    t_reject = false;
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shut_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ++idle_;
        ready_.wait(lock, [this] { return shut_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const size_t capacity_;
  size_t idle_ = 0;  // workers waiting: a job for each of them is not queued for long
  bool shut_ = false;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
};

class endpoint_server final : public httplib::Server {
 public:
  endpoint_server(const metrics_limits& limits, int stop_fd, const std::atomic<bool>* stopping)
      : limits_(limits), stop_fd_(stop_fd), stopping_(stopping) {}

  // The library listens with a backlog of 5: in a burst of connections the kernel would
  // drop the rest and make them retry for seconds, a scrape among them. The accepting
  // loop closes surplus connections at once, so a longer queue costs little.
  void widen_backlog(int backlog) { ::listen(svr_sock_, backlog); }

 private:
  // Replaces the library's connection loop: the same keep-alive handling over a
  // bounded_stream, and a connection refused by the pool is closed without a word.
  bool process_and_close_socket(socket_t sock) override {
    bool answered = false;
    if (!t_reject && !stopping_->load()) {
#ifdef SO_NOSIGPIPE
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
      bounded_stream strm(sock, stop_fd_, limits_);
      for (int n = 0; n < limits_.requests_per_connection; ++n) {
        if (!strm.next_request(n == 0 ? limits_.request_timeout_ms
                                      : limits_.keep_alive_timeout_ms)) {
          break;
        }
        t_close_after = false;
        bool closed = false;
        const bool last = n + 1 == limits_.requests_per_connection;
        answered = true;
        if (!process_request(strm, last, closed, nullptr) || closed || t_close_after ||
            strm.spent() || stopping_->load()) {
          break;
        }
        answered = false;
      }
    }
    if (answered) linger(sock);
    ::close(sock);
    return true;
  }

  // After a response while the client may still be sending (an unread body, an
  // oversized request): end our side first and discard a little of what still comes,
  // so that closing does not reset the connection before the client has read the
  // response. Bounded in bytes and time like everything else here.
  void linger(socket_t sock) const {
    ::shutdown(sock, SHUT_WR);
    const steady::time_point deadline = steady::now() + std::chrono::milliseconds(100);
    std::array<char, 4096> sink{};
    for (size_t drained = 0; drained < 64 * 1024;) {
      if (!wait_ready(sock, POLLIN, stop_fd_, remaining_ms(deadline))) return;
      const ssize_t n = ::recv(sock, sink.data(), sink.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      drained += static_cast<size_t>(n);
    }
  }

  const metrics_limits& limits_;
  int stop_fd_;
  const std::atomic<bool>* stopping_;
};

}  // namespace

struct metrics_sink::impl {
  metrics_limits limits;
  std::string version;
  std::mutex mutex;
  metrics_figures figures;  // under `mutex`, bus_errors aside
  std::atomic<uint64_t> bus_errors{0};
  std::atomic<bool> stopping{false};
  int stop_pipe[2] = {-1, -1};
  std::unique_ptr<endpoint_server> server;
  std::thread listener;
  std::atomic<bool> pool_ready{false};
  std::atomic<bool> listener_done{false};
  int port = 0;

  // On the HTTP thread: a copy of the figures taken under the lock, formatted outside it.
  std::string exposition() {
    metrics_figures copy;
    {
      std::lock_guard<std::mutex> lock(mutex);
      copy = figures;
    }
    copy.bus_errors = bus_errors.load(std::memory_order_relaxed);
    return format_exposition(copy);
  }

  ~impl() {
    stopping = true;
    if (stop_pipe[1] >= 0) {
      const char byte = 1;
      while (::write(stop_pipe[1], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    if (server) server->stop();
    if (listener.joinable()) listener.join();
    for (int fd : stop_pipe) {
      if (fd >= 0) ::close(fd);
    }
  }
};

namespace {

void handle(metrics_sink::impl* d, const httplib::Request& req, httplib::Response& res) {
  if (req.path != "/metrics") {
    res.status = 404;
    res.set_content("Not Found: this endpoint serves /metrics only.\n", "text/plain");
  } else if (req.method != "GET") {
    res.status = 405;
    res.set_header("Allow", "GET");
    res.set_content("Method Not Allowed: /metrics answers GET only.\n", "text/plain");
  } else {
    res.set_content(d->exposition(), "text/plain; version=0.0.4");
  }
}

}  // namespace

std::string to_string(const metrics_address& a) {
  const bool v6 = a.host.find(':') != std::string::npos;
  return (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

bool parse_metrics_address(std::string_view text, metrics_address* out, std::string* error) {
  const auto fail = [&](const char* reason) {
    *error = "--metrics " + std::string(text) + ": " + reason;
    return false;
  };
  metrics_address a;
  std::string_view port = text;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) {
      return fail("an IPv6 address is written [ADDRESS]:PORT");
    }
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("expected ADDRESS:PORT or PORT");
    }
    a.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    if (text.find(':') != colon) return fail("an IPv6 address is written [ADDRESS]:PORT");
    if (colon == 0) return fail("the address before ':' is empty");
    a.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
      value > 65535 || port.front() == '+') {
    return fail("the port must be a number from 1 to 65535");
  }
  a.port = value;
  *out = std::move(a);
  return true;
}

metrics_sink::metrics_sink(std::unique_ptr<impl> d) : d_(std::move(d)) {}
metrics_sink::~metrics_sink() = default;

bool metrics_sink::start(const run_metadata& meta) {
  std::lock_guard<std::mutex> lock(d_->mutex);
  metrics_figures& f = d_->figures;
  f.started = true;
  f.location_id = meta.location_id;
  f.channel = meta.channel;
  f.product_id = meta.product_id;
  f.version = d_->version;
  return true;
}

bool metrics_sink::write(const sample& s) {
  std::lock_guard<std::mutex> lock(d_->mutex);
  metrics_figures& f = d_->figures;
  f.latest = s;
  f.has_sample = true;
  ++f.samples;
  f.up = true;
  return true;
}

bool metrics_sink::stop(const run_stop& stop) {
  if (stop.reason.rfind("error", 0) == 0) {
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->figures.up = false;
  }
  return true;
}

void metrics_sink::bus_error() { d_->bus_errors.fetch_add(1, std::memory_order_relaxed); }

int metrics_sink::port() const { return d_->port; }

std::unique_ptr<metrics_sink> open_metrics(const metrics_address& address,
                                           const std::string& program_version, std::string* error,
                                           const metrics_limits& limits) {
  const std::string name = "--metrics " + to_string(address);
  const auto fail = [&](const std::string& reason) {
    *error = name + ": " + reason;
    return nullptr;
  };

  // Resolved here first for the resolver's own message; the library would only fail.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(address.port);
  if (const int rc = ::getaddrinfo(address.host.c_str(), port_text.c_str(), &hints, &found);
      rc != 0) {
    return fail(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  }
  ::freeaddrinfo(found);

  auto d = std::make_unique<metrics_sink::impl>();
  d->limits = limits;
  d->version = program_version;
  if (::pipe(d->stop_pipe) != 0) return fail(std::strerror(errno));
  for (const int fd : d->stop_pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);

  d->server = std::make_unique<endpoint_server>(d->limits, d->stop_pipe[0], &d->stopping);
  endpoint_server& srv = *d->server;
  // Without the library's default SO_REUSEPORT: a second station on the same port must
  // be refused, not share the port and answer half of the scrapes.
  srv.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const metrics_limits pool_limits = d->limits;
  metrics_sink::impl* raw = d.get();
  srv.new_task_queue = [pool_limits, raw] {
    auto* pool = new bounded_pool(pool_limits.workers, pool_limits.queued);
    raw->pool_ready = true;
    return pool;
  };
  srv.set_payload_max_length(d->limits.request_max_bytes);
  // What the responses' Keep-Alive header announces; the connection loop above keeps it.
  srv.set_keep_alive_max_count(static_cast<size_t>(std::max(d->limits.requests_per_connection, 1)));
  srv.set_keep_alive_timeout(std::max(d->limits.keep_alive_timeout_ms / 1000, 1));
  // Every refused request ends its connection, the library's own 400s included: after a
  // malformed request there is nothing sensible left to read on it.
  srv.set_logger([](const httplib::Request&, const httplib::Response& res) {
    if (res.status >= 400) t_close_after = true;
  });
  srv.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
    handle(raw, req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  errno = 0;
  int bound = -1;
  if (address.port == 0) {
    bound = srv.bind_to_any_port(address.host);
  } else if (srv.bind_to_port(address.host, address.port)) {
    bound = address.port;
  }
  if (bound <= 0) {
    return fail(errno != 0 ? std::strerror(errno) : "cannot listen on this address");
  }
  d->port = bound;
  srv.widen_backlog(64);

  // The server's threads take no signals: they stay with the program's own thread.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    d->listener = std::thread([raw] {
      raw->server->listen_after_bind();
      raw->listener_done = true;
    });
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return fail(e.what());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Until the loop runs, stop() would not reach it and the destructor would wait forever.
  while (!(srv.is_running() && d->pool_ready) && !d->listener_done) std::this_thread::yield();
  if (d->listener_done) return fail("the server stopped at once");
  return std::unique_ptr<metrics_sink>(new metrics_sink(std::move(d)));
}

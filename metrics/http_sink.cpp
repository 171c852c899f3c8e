#include "http_sink.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include "exposition.h"
#include "log_sink.h"
#include "page_files.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using steady = std::chrono::steady_clock;

namespace {

constexpr const char kPolicy[] = "default-src 'self'";
constexpr std::size_t kStreamBatch = 256;  // samples per write of an event stream

// "localhost" is the loopback by definition; anything else must already be a number.
std::optional<net::ip::address> numeric_address(const std::string& host) {
  if (host == "localhost") return net::ip::make_address_v4("127.0.0.1");
  boost::system::error_code ec;
  const net::ip::address a = net::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A digits-only decimal number, as ?after= and Last-Event-ID carry a sample number.
std::optional<uint64_t> sample_number(std::string_view text) {
  uint64_t v = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// True when the Accept-Encoding list takes gzip (and does not refuse it with q=0).
bool accepts_gzip(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string item = lower(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
    const std::size_t semi = item.find(';');
    const std::string coding = item.substr(0, semi);
    if (coding != "gzip") continue;
    if (semi == std::string::npos) return true;
    const std::string q = item.substr(semi + 1);
    return !(q == "q=0" || q == "q=0.0" || q == "q=0.00" || q == "q=0.000");
  }
  return false;
}

std::optional<std::string> gzip(std::string_view in) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

class session;

std::string event_text(const sample& s) {
  return "id: " + std::to_string(s.number) + "\nevent: sample\ndata: " + jsonl_sample_text(s) +
         "\n\n";
}

}  // namespace

struct http_sink::impl {
  http_limits limits;
  std::string version;
  bool loopback = false;  // bound to a loopback address: only loopback Host names are served
  int port = 0;

  // Handed over by the run's thread, read by the server's.
  std::mutex mutex;
  metrics_figures figures;
  std::deque<sample> history;  // numbers ascending
  std::string start_text;      // the JSON Lines start object, once started
  std::string stop_text;       // the JSON Lines stop object, once stopped
  std::atomic<uint64_t> bus_errors{0};

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer comment_timer{ioc};
  std::thread thread;

  // The server's thread only.
  std::shared_ptr<int> connections = std::make_shared<int>(0);
  std::vector<std::weak_ptr<session>> streams;
  uint64_t announced = 0;  // the newest sample number the streams were told of

  // The streams get what is still due to them (the stop event above all), for a second
  // at most; nothing else is waited for.
  void shut_down() {
    if (thread.joinable()) {
      net::post(ioc, [this] { finish(); });
      thread.join();
    }
  }
  ~impl() { shut_down(); }

  // Up to `max` kept samples with a number above `after`, oldest first; *latest: the
  // newest number kept; *stop: the stop object once the run has ended.
  void copy_after(uint64_t after, std::size_t max, std::vector<sample>* out,
                  std::string* stop = nullptr) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::upper_bound(history.begin(), history.end(), after,
                               [](uint64_t n, const sample& s) { return n < s.number; });
    for (; it != history.end() && out->size() < max; ++it) out->push_back(*it);
    if (stop != nullptr) *stop = stop_text;
  }

  std::string exposition() {
    metrics_figures copy;
    {
      std::lock_guard<std::mutex> lock(mutex);
      copy = figures;
    }
    copy.bus_errors = bus_errors.load(std::memory_order_relaxed);
    return format_exposition(copy);
  }

  std::string run_json() {
    std::lock_guard<std::mutex> lock(mutex);
    if (start_text.empty()) return "{\"status\":\"starting\"}";
    std::string j = start_text;
    j.pop_back();  // the closing brace: status (and stop) go inside the same object
    if (stop_text.empty()) return j + ",\"status\":\"running\"}";
    return j + ",\"status\":\"ended\",\"stop\":" + stop_text + "}";
  }

  std::string samples_json(uint64_t after) {
    std::string body = "[";
    std::vector<sample> batch;
    // In batches, so the run's thread never waits on the lock for a whole history.
    for (;;) {
      batch.clear();
      copy_after(after, 4096, &batch);
      for (const sample& s : batch) {
        if (body.size() > 1) body += ',';
        body += jsonl_sample_text(s);
      }
      if (batch.size() < 4096) break;
      after = batch.back().number;
    }
    body += ']';
    return body;
  }

  // The loopback's own names, with any port or none: a tunnel (ssh -L) or a proxy in
  // front names its own port, and a page elsewhere that rebinds its name to 127.0.0.1
  // still sends that name.
  bool host_allowed(std::string_view host) const {
    if (!loopback) return true;
    std::string h = lower(host);
    if (const std::size_t colon = h.rfind(':');
        colon != std::string::npos && h.find(']', colon) == std::string::npos) {
      const std::string_view port_text = std::string_view(h).substr(colon + 1);
      if (port_text.empty() || !std::all_of(port_text.begin(), port_text.end(),
                                            [](char c) { return c >= '0' && c <= '9'; }))
        return false;
      h.resize(colon);
    }
    return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
  }

  std::size_t live_streams() {
    streams.erase(std::remove_if(streams.begin(), streams.end(),
                                 [](const std::weak_ptr<session>& w) { return w.expired(); }),
                  streams.end());
    return streams.size();
  }

  bool closing = false;
  net::steady_timer closing_timer{ioc};
  void finish();
  void finished_if_flushed();
  void accept();
  void notify_streams(bool comment_round);
  void arm_comment_timer();
};

namespace {

using request_parser = http::request_parser<http::empty_body>;

// One connection: requests one after another (keep-alive), or, once it asked for
// /api/events, an event stream until either side ends it.
class session : public std::enable_shared_from_this<session> {
 public:
  session(tcp::socket sock, http_sink::impl* srv)
      : srv_(srv),
        stream_(std::move(sock)),
        buffer_(srv->limits.request_max_bytes),
        count_(srv->connections) {
    ++*count_;
  }
  ~session() { --*count_; }
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  void start() { read_request(); }

  // A new sample or the stop reached the server: write it unless a write is under way;
  // a reader that has not taken a write for too many reports is dropped.
  // Nothing left to write: no write under way and, once the run stopped, the stop sent.
  bool flushed() const { return closed_ || (!writing_ && (stop_sent_ || !stop_known_)); }

  void notify(bool comment_due) {
    if (closed_) return;
    if (writing_) {
      if (srv_->announced - mark_ > srv_->limits.stream_backlog) close();
      return;
    }
    pump(comment_due &&
         steady::now() - last_write_ >= std::chrono::milliseconds(srv_->limits.stream_comment_ms));
  }

 private:
  void read_request() {
    if (served_ > 0 && buffer_.size() == 0) {
      // Between requests: the keep-alive allowance until the next one starts.
      stream_.expires_after(std::chrono::milliseconds(srv_->limits.keep_alive_timeout_ms));
      stream_.async_read_some(buffer_.prepare(std::min<std::size_t>(4096, buffer_.max_size())),
                              [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                if (ec) return self->close();
                                self->buffer_.commit(n);
                                self->read_head();
                              });
      return;
    }
    read_head();
  }

  void read_head() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(srv_->limits.request_max_bytes));
    stream_.expires_after(std::chrono::milliseconds(srv_->limits.request_timeout_ms));
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset ||
        ec == net::error::eof) {
      return close();
    }
    if (ec) return refuse(http::status::bad_request, "Bad Request: the request is malformed.\n");
    ++served_;
    const auto& req = parser_->get();
    // A body here is never read: reading it as the next request would be worse.
    if (!parser_->is_done()) {
      return refuse(http::status::bad_request, "Bad Request: requests here carry no body.\n");
    }
    if (!srv_->host_allowed(req[http::field::host])) {
      return refuse(http::status::forbidden,
                    "Forbidden: this server answers requests for the loopback address only.\n");
    }
    const std::string_view target = req.target();
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
    const page_file* file = find_page_file(path);
    const bool known = file != nullptr || path == "/metrics" || path == "/api/run" ||
                       path == "/api/samples" || path == "/api/events";
    if (!known) return refuse(http::status::not_found, "Not Found\n");
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return refuse(http::status::method_not_allowed,
                    "Method Not Allowed: this server answers GET and HEAD only.\n");
    }
    head_only_ = req.method() == http::verb::head;
    keep_alive_ = req.keep_alive() && served_ < srv_->limits.requests_per_connection;
    const bool gzip_ok = accepts_gzip(req[http::field::accept_encoding]);

    if (file != nullptr) {
      return respond(http::status::ok, file->type,
                     std::string(reinterpret_cast<const char*>(file->data), file->size), gzip_ok);
    }
    if (path == "/metrics") {
      return respond(http::status::ok, "text/plain; version=0.0.4", srv_->exposition(), gzip_ok);
    }
    if (path == "/api/run") {
      return respond(http::status::ok, "application/json", srv_->run_json(), false);
    }
    std::optional<uint64_t> after;
    if (!query_after(query, &after)) {
      return refuse(http::status::bad_request,
                    "Bad Request: after= takes a sample number (0, 1, 2 ...).\n");
    }
    if (path == "/api/samples") {
      return respond(http::status::ok, "application/json", srv_->samples_json(after.value_or(0)),
                     false);
    }
    // An EventSource that reconnects says where it was; that wins over the query.
    if (const auto id = sample_number(req["Last-Event-ID"])) after = id;
    open_stream(after);
  }

  // ?after=N among the query's parameters (others are ignored); false when malformed.
  static bool query_after(std::string_view query, std::optional<uint64_t>* after) {
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view item = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (item.substr(0, 6) != "after=") continue;
      *after = sample_number(item.substr(6));
      if (!*after) return false;
    }
    return true;
  }

  template <class Body>
  void add_common_headers(http::response<Body>& res) {
    res.set("Content-Security-Policy", kPolicy);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set(http::field::cache_control, "no-store");
  }

  void respond(http::status status, std::string_view type, std::string body, bool gzip_ok) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, type);
    add_common_headers(*res);
    if (gzip_ok && body.size() >= 256) {
      if (std::optional<std::string> packed = gzip(body)) {
        body = std::move(*packed);
        res->set(http::field::content_encoding, "gzip");
      }
      res->set(http::field::vary, "Accept-Encoding");
    }
    res->content_length(body.size());
    if (!head_only_) res->body() = std::move(body);
    res->keep_alive(keep_alive_);
    if (status == http::status::method_not_allowed) res->set(http::field::allow, "GET, HEAD");
    stream_.expires_after(std::chrono::milliseconds(srv_->limits.write_timeout_ms));
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        if (!self->keep_alive_) return self->linger();
                        self->read_request();
                      });
  }

  // A refusal ends the connection: whatever the client still sends is not a request.
  void refuse(http::status status, std::string_view text) {
    keep_alive_ = false;
    head_only_ = false;
    respond(status, "text/plain; charset=utf-8", std::string(text), false);
  }

  // After the last response while the client may still be sending (an unread body, an
  // oversized request): end our side first and discard a little of what still comes, so
  // that closing does not reset the connection before the client has read the response.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::milliseconds(100));
    drain();
  }

  void drain() {
    if (drained_ >= 64 * 1024) return close();
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(std::min<std::size_t>(4096, buffer_.max_size())),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->drained_ += n;
                              self->drain();
                            });
  }

  void open_stream(std::optional<uint64_t> after) {
    if (srv_->live_streams() >= static_cast<std::size_t>(srv_->limits.streams)) {
      return refuse(http::status::service_unavailable,
                    "Service Unavailable: too many event streams are open.\n");
    }
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    res->set(http::field::content_type, "text/event-stream");
    add_common_headers(*res);
    // The stream's end is the connection's end: no length, no other request after it.
    res->keep_alive(false);
    if (head_only_) {
      res->content_length(0);
      keep_alive_ = false;
      stream_.expires_after(std::chrono::milliseconds(srv_->limits.write_timeout_ms));
      http::async_write(
          stream_, *res,
          [self = shared_from_this(), res](beast::error_code, std::size_t) { self->linger(); });
      return;
    }
    // Without a place to resume from: the live samples only.
    {
      std::lock_guard<std::mutex> lock(srv_->mutex);
      next_ = after ? *after : (srv_->history.empty() ? 0 : srv_->history.back().number);
    }
    mark_ = srv_->announced;
    srv_->streams.push_back(weak_from_this());
    watch_reader();
    writing_ = true;
    stream_.expires_after(std::chrono::milliseconds(srv_->limits.write_timeout_ms));
    http::async_write(
        stream_, *res,
        [self = shared_from_this(), res](beast::error_code ec, std::size_t) { self->written(ec); });
  }

  // A page that goes away frees its stream at once, not at the next write: a reader
  // sends nothing on a stream, so anything readable is its end.
  void watch_reader() {
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  if (ec != net::error::operation_aborted) self->close();
                                });
  }

  void written(beast::error_code ec) {
    writing_ = false;
    if (ec) {
      close();
    } else {
      mark_ = srv_->announced;
      last_write_ = steady::now();
      pump(false);
    }
    if (srv_->closing) srv_->finished_if_flushed();
  }

  // The next batch of events this stream has not had, else the stop, else (when due) a
  // comment to keep the connection and the proxies on its way open.
  void pump(bool comment) {
    if (closed_ || writing_) return;
    std::vector<sample> batch;
    std::string stop;
    srv_->copy_after(next_, kStreamBatch, &batch, &stop);
    stop_known_ = !stop.empty();
    out_.clear();
    for (const sample& s : batch) {
      out_ += event_text(s);
      next_ = s.number;
    }
    if (batch.empty() && !stop.empty() && !stop_sent_) {
      out_ += "event: stop\ndata: " + stop + "\n\n";
      stop_sent_ = true;
    }
    if (out_.empty() && comment) out_ = ": idle\n\n";
    if (out_.empty()) return;
    writing_ = true;
    stream_.expires_after(std::chrono::milliseconds(srv_->limits.write_timeout_ms));
    net::async_write(
        stream_, net::buffer(out_),
        [self = shared_from_this()](beast::error_code e, std::size_t) { self->written(e); });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  http_sink::impl* srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<int> count_;
  std::optional<request_parser> parser_;
  int served_ = 0;
  bool keep_alive_ = false;
  bool head_only_ = false;
  bool closed_ = false;
  std::size_t drained_ = 0;

  // An event stream.
  bool writing_ = false;
  bool stop_sent_ = false;
  bool stop_known_ = false;
  uint64_t next_ = 0;  // the newest sample number written (or skipped) to it
  uint64_t mark_ = 0;  // what the server had announced when a write last completed
  steady::time_point last_write_ = steady::now();
  std::string out_;
};

}  // namespace

void http_sink::impl::finish() {
  closing = true;
  beast::error_code ec;
  acceptor.close(ec);
  comment_timer.cancel();
  notify_streams(false);
  closing_timer.expires_after(std::chrono::seconds(1));
  closing_timer.async_wait([this](beast::error_code) { ioc.stop(); });
  finished_if_flushed();
}

void http_sink::impl::finished_if_flushed() {
  for (const std::weak_ptr<session>& w : streams) {
    const auto s = w.lock();
    if (s && !s->flushed()) return;
  }
  ioc.stop();
}

void http_sink::impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec == net::error::operation_aborted) return;
    // Beyond the bound a connection is closed at once: a flood of clients costs a bounded
    // number of sockets and buffers, and never holds the accepting loop.
    if (!ec && *connections < limits.connections) {
      std::make_shared<session>(std::move(sock), this)->start();
    } else {
      // Closed before the next accept, which may take the next connection at once.
      beast::error_code ignored;
      sock.close(ignored);
    }
    accept();
  });
}

void http_sink::impl::notify_streams(bool comment_round) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!history.empty()) announced = history.back().number;
  }
  for (const std::weak_ptr<session>& w : streams) {
    if (const auto s = w.lock()) s->notify(comment_round);
  }
  live_streams();
}

void http_sink::impl::arm_comment_timer() {
  comment_timer.expires_after(std::chrono::milliseconds(std::max(limits.stream_comment_ms / 4, 1)));
  comment_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    notify_streams(true);
    arm_comment_timer();
  });
}

std::string to_string(const http_address& a) {
  const bool v6 = a.host.find(':') != std::string::npos;
  return (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

bool parse_http_address(std::string_view text, std::string_view option, http_address* out,
                        std::string* error) {
  const auto fail = [&](const char* reason) {
    *error = std::string(option) + " " + std::string(text) + ": " + reason;
    return false;
  };
  http_address a;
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
  if (!numeric_address(a.host)) {
    return fail("the address must be numeric (127.0.0.1, 192.168.1.20, [::1]) or localhost");
  }
  a.port = value;
  *out = std::move(a);
  return true;
}

http_sink::http_sink(std::shared_ptr<impl> d) : d_(std::move(d)) {}
http_sink::~http_sink() = default;

bool http_sink::start(const run_metadata& meta) {
  {
    std::lock_guard<std::mutex> lock(d_->mutex);
    metrics_figures& f = d_->figures;
    f.started = true;
    f.location_id = meta.location_id;
    f.channel = meta.channel;
    f.product_id = meta.product_id;
    f.version = d_->version;
    d_->start_text = jsonl_start_text(meta);
  }
  return true;
}

bool http_sink::write(const sample& s) {
  {
    std::lock_guard<std::mutex> lock(d_->mutex);
    metrics_figures& f = d_->figures;
    f.latest = s;
    f.has_sample = true;
    ++f.samples;
    f.up = true;
    d_->history.push_back(s);
    while (d_->history.size() > d_->limits.history) d_->history.pop_front();
  }
  net::post(d_->ioc, [raw = d_.get()] { raw->notify_streams(false); });
  return true;
}

bool http_sink::stop(const run_stop& stop) {
  {
    std::lock_guard<std::mutex> lock(d_->mutex);
    if (stop.reason.rfind("error", 0) == 0) d_->figures.up = false;
    d_->stop_text = jsonl_stop_text(stop);
  }
  net::post(d_->ioc, [raw = d_.get()] { raw->notify_streams(false); });
  return true;
}

void http_sink::close() { d_->shut_down(); }

void http_sink::bus_error() { d_->bus_errors.fetch_add(1, std::memory_order_relaxed); }

int http_sink::port() const { return d_->port; }

std::unique_ptr<http_sink> open_http(const http_address& address, std::string_view option,
                                     const std::string& program_version, std::string* error,
                                     const http_limits& limits) {
  const std::string name = std::string(option) + " " + to_string(address);
  const auto fail = [&](const std::string& reason) {
    *error = name + ": " + reason;
    return nullptr;
  };
  const std::optional<net::ip::address> ip = numeric_address(address.host);
  if (!ip) return fail("the address must be numeric or localhost");

  auto d = std::make_shared<http_sink::impl>();
  d->limits = limits;
  d->version = program_version;
  d->loopback = ip->is_loopback();
  const tcp::endpoint endpoint(*ip, static_cast<uint16_t>(address.port));
  beast::error_code ec;
  d->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec.message());
#ifdef _WIN32
  // Windows' SO_REUSEADDR would let a second station take the same port; exclusive use
  // refuses it, as Linux does without SO_REUSEPORT.
  using exclusive = net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  d->acceptor.set_option(exclusive(true), ec);
#else
  // A restarted station gets its port back at once; without SO_REUSEPORT a second
  // station on the same port is still refused.
  d->acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
  if (ip->is_v6()) d->acceptor.set_option(net::ip::v6_only(true), ec);
  d->acceptor.bind(endpoint, ec);
  if (ec) return fail(ec.message());
  // In a burst of connections a short queue makes the kernel drop the rest and have them
  // retry for seconds, a scrape among them; surplus ones are closed at once anyway.
  d->acceptor.listen(64, ec);
  if (ec) return fail(ec.message());
  d->port = d->acceptor.local_endpoint().port();
  d->accept();
  d->arm_comment_timer();

#ifndef _WIN32
  // The server's thread takes no signals: they stay with the program's own thread.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
#endif
  try {
    d->thread = std::thread([raw = d.get()] { raw->ioc.run(); });
  } catch (const std::system_error& e) {
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
    return fail(e.what());
  }
#ifndef _WIN32
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
  return std::unique_ptr<http_sink>(new http_sink(std::move(d)));
}

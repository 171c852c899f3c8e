// The metrics endpoint under hostile clients, measured on the real program: two
// real-time kesto-eval-sim runs with --metrics, one left alone and one beset for its
// whole length by a connection that never sends, 1 MB of headers, 200 connections at
// once and malformed request lines. Prints the report cadence (the intervals between the
// CSV log's read times) and the program's peak memory of both runs, and their ratios;
// a well-behaved scraper's successes show what the hostile clients cost the endpoint.
// Every client here talks to 127.0.0.1 only and stops with the run.
// Usage: metrics_hostile KESTO_EVAL_SIM [REPORTS]   (default 6 reports, about 20 s a run)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"
#include "utc_time.h"

// Compares two runs of the same program one after the other, first with only a polite scraper and
// then with four hostile clients beside it. Each run spawns the program, waits until its port
// accepts, starts the clients as threads, and samples the child's memory until it exits. Only then
// are the threads stopped and joined and the CSV log turned into intervals between reports. The
// client loops and their send, read and pause helpers share one stop flag, so the runs cannot
// overlap. The final table is printed only if both runs exited cleanly with the expected number of
// intervals.
extern char** environ;

namespace {

// Left true by the end of a run, so the next one must clear it before starting its threads, or
// their loops would end at once.
std::atomic<bool> g_stop{false};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Returns a descriptor the caller must close, or -1. In non-blocking mode a handshake still in
// progress counts as success, which lets a caller open many connections without waiting for each.
int connect_to(int port, bool nonblocking = false) {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  const sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 &&
      !(nonblocking && errno == EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the bytes. An error ends it silently, since a server
// may well close before a hostile request is complete; callers judge by the reply, if they look at
// all.
void send_quietly(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size() && !g_stop;) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads until the peer closes, or `ms` pass.
std::string drain(int fd, int ms) {
  std::string out;
  char buf[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!g_stop && std::chrono::steady_clock::now() < end) {
    // The 100 ms poll bounds how long a quiet connection can go without looking at the stop flag
    // and the deadline, even with a 60 s limit.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sleeps in 10 ms steps so that a stop cuts it short: 1000 ms is 100 steps with a check before
// each.
void pause_ms(int ms) {
  for (int i = 0; i < ms / 10 && !g_stop; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void silent_client(int port) {
  while (!g_stop) {
    const int fd = connect_to(port);
    if (fd >= 0) {
      drain(fd, 60'000);  // until the server gives up on it
      ::close(fd);
    }
    pause_ms(10);
  }
}

void big_headers_client(int port) {
  std::string request = "GET /metrics HTTP/1.1\r\n";
  // The counter gives each header its own name. Lines are 111 bytes or slightly more, so it takes
  // a little over 9,000 of them to pass 1 MiB.
  for (int i = 0; request.size() < 1024 * 1024; ++i) {
    request += "X-Pad-" + std::to_string(i) + ": " + std::string(100, 'a') + "\r\n";
  }
  request += "\r\n";
  while (!g_stop) {
    const int fd = connect_to(port);
    if (fd >= 0) {
      send_quietly(fd, request);
      drain(fd, 2000);
      ::close(fd);
    }
    pause_ms(50);
  }
}

void flood_client(int port) {
  while (!g_stop) {
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
      const int fd = connect_to(port, true);
      if (fd >= 0) fds.push_back(fd);
    }
    // Holding the descriptors through the pause is what keeps the connections open together;
    // closing each as it was made would never build up a crowd.
    pause_ms(1000);
    for (const int fd : fds) ::close(fd);
  }
}

void malformed_client(int port) {
  const char* requests[] = {"GARBAGE\r\n\r\n", "GET\r\n\r\n",
                            "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\r\n\r\n",
                            "GET /metrics HTTP/1.1\n\n"};
  for (std::size_t i = 0; !g_stop; ++i) {
    const int fd = connect_to(port);
    if (fd >= 0) {
      send_quietly(fd, requests[i % 4]);
      drain(fd, 1000);
      ::close(fd);
    }
    pause_ms(20);
  }
}

// A refused connection leaves the reply empty and so counts as failed, as does a scrape cut short
// by the stop. The counters need no lock: this thread alone writes them, and they are read after
// the join.
void scraper(int port, int* ok, int* failed) {
  while (!g_stop) {
    const int fd = connect_to(port);
    std::string r;
    if (fd >= 0) {
      // A loopback binding answers only a Host that names the loopback.
      const std::string request =
          "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nConnection: close\r\n\r\n";
      send_quietly(fd, request);
      r = drain(fd, 2000);
      ::close(fd);
    }
    (r.rfind("HTTP/1.1 200", 0) == 0 ? *ok : *failed) += 1;
    pause_ms(1000);
  }
}

long status_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    // Skips the field name and the one separator after it; strtol passes over further blanks and
    // stops at the unit.
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
  }
  return -1;
}

struct run_result {
  std::vector<long long> intervals_ms;
  long peak_rss_kb = -1;
  int exit_status = -1;
  int scrapes_ok = 0;
  int scrapes_failed = 0;
};

run_result run(const std::string& sim, int reports, bool hostile) {
  run_result result;
  const int port = free_port();
  char csv[] = "/tmp/metrics-hostile-XXXXXX";
  const int csv_fd = ::mkstemp(csv);
  ::close(csv_fd);
  ::unlink(csv);
  const std::string port_arg = "127.0.0.1:" + std::to_string(port);
  const std::string count = std::to_string(reports);
  std::vector<std::string> args = {sim, "--metrics", port_arg, "--count", count, "--csv", csv};
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must stay unchanged until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's reports go to /dev/null, so they don't mix with the table printed here; its
  // standard error stays visible.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, sim.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "metrics_hostile: cannot start %s\n", sim.c_str());
    std::exit(69);
  }
  posix_spawn_file_actions_destroy(&fa);

  // The endpoint listens before the bridge is opened.
  for (int i = 0; i < 500; ++i) {
    // Tries for about 5 s, then goes on regardless. Without the wait, scrapes made during startup
    // would count as failures.
    const int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g_stop = false;
  std::vector<std::thread> clients;
  clients.emplace_back(scraper, port, &result.scrapes_ok, &result.scrapes_failed);
  if (hostile) {
    clients.emplace_back(silent_client, port);
    clients.emplace_back(big_headers_client, port);
    clients.emplace_back(flood_client, port);
    clients.emplace_back(malformed_client, port);
  }
  int status = 0;
  for (;;) {
    // Read before waitpid, while the child is not yet reaped and its pid cannot belong to another
    // process. An exited child has no such line and gives -1, so the last good reading stands. The
    // value is a high-water mark, so a peak between two samples still shows in the next.
    const long hwm = status_kb(pid, "VmHWM:");
    if (hwm > 0) result.peak_rss_kb = hwm;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Set only after the child is gone: its exit closes its sockets, which also frees a client
  // blocked in send.
  g_stop = true;
  for (std::thread& t : clients) t.join();
  // A death by signal maps to 128 plus its number, so signal 9 gives 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  std::ifstream in(csv);
  std::string line;
  long long previous = -1;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("time,", 0) == 0) continue;
    const std::optional<int64_t> read_at = parse_utc_ms(line.substr(0, line.find(',')));
    if (!read_at) continue;
    const long long t = *read_at;
    // The first row only sets the starting point: read times 0, 3000 and 6010 give intervals 3000
    // and 3010.
    if (previous >= 0) result.intervals_ms.push_back(t - previous);
    previous = t;
  }
  ::unlink(csv);
  return result;
}

double mean(const std::vector<long long>& v) {
  double s = 0;
  for (const long long x : v) s += static_cast<double>(x);
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

long long most(const std::vector<long long>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: metrics_hostile KESTO_EVAL_SIM [REPORTS]\n");
    return 64;
  }
  const int reports = argc > 2 ? std::atoi(argv[2]) : 6;
  // One report has no interval to measure. Text that is not a number becomes 0 in atoi and is
  // refused here too.
  if (reports < 2) {
    std::fprintf(stderr, "metrics_hostile: REPORTS must be at least 2\n");
    return 64;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const run_result alone = run(argv[1], reports, false);
  const run_result beset = run(argv[1], reports, true);
  for (const run_result* r : {&alone, &beset}) {
    // Six reports must leave exactly five intervals; a missing row would otherwise pass as one
    // long interval and distort the ratios.
    if (r->exit_status != 0 || r->intervals_ms.size() != static_cast<std::size_t>(reports - 1)) {
      std::fprintf(stderr, "metrics_hostile: a run failed (exit %d, %zu intervals)\n",
                   r->exit_status, r->intervals_ms.size());
      return 1;
    }
  }
  std::printf("%-28s %12s %12s %8s\n", "figure", "alone", "hostile", "ratio");
  std::printf("%-28s %12.1f %12.1f %8.3f\n", "mean report interval (ms)", mean(alone.intervals_ms),
              mean(beset.intervals_ms), mean(beset.intervals_ms) / mean(alone.intervals_ms));
  std::printf("%-28s %12lld %12lld %8.3f\n", "longest report interval (ms)",
              most(alone.intervals_ms), most(beset.intervals_ms),
              static_cast<double>(most(beset.intervals_ms)) /
                  static_cast<double>(most(alone.intervals_ms)));
  std::printf("%-28s %12ld %12ld %8.3f\n", "peak memory (VmHWM, kB)", alone.peak_rss_kb,
              beset.peak_rss_kb,
              static_cast<double>(beset.peak_rss_kb) / static_cast<double>(alone.peak_rss_kb));
  std::printf("%-28s %5d of %-4d %5d of %-4d\n", "scrapes answered", alone.scrapes_ok,
              alone.scrapes_ok + alone.scrapes_failed, beset.scrapes_ok,
              beset.scrapes_ok + beset.scrapes_failed);
  return 0;
}

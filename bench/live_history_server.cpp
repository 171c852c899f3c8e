// The live page's server holding a full history, for the page benchmark: evaluates N
// samples (default 7 days at one every 3 s) of a day-long resistance swing through the
// program's chain, hands them to the HTTP server, prints "PORT RSS_BEFORE_KB RSS_AFTER_KB"
// and serves until its standard input ends.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>

#include "eval_step.h"
#include "http_sink.h"

namespace {

long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 201600UL;
  http_limits limits;
  limits.history = n;
  std::string error;
  auto sink = open_http(http_address{"127.0.0.1", 0}, "--http", "bench", &error, limits);
  if (sink == nullptr) {
    std::fprintf(stderr, "live_history_server: %s\n", error.c_str());
    return 1;
  }
  run_metadata meta;
  meta.program = "kesto-eval-sim";
  meta.version = "bench";
  meta.start_ms = 1767225600000;
  meta.bridge_name = "Dual RS232-HS A";
  meta.location_id = 529;
  meta.channel = "A";
  meta.product_id = 0x2310;
  sink->start(meta);
  const long before = rss_kb();
  for (unsigned long i = 1; i <= n; ++i) {
    // Clean air at night, an occupied office by day, now and then a solvent.
    const double hours = static_cast<double>(i) * 3.0 / 3600.0;
    const double day = 0.5 + 0.5 * std::sin(hours / 24.0 * 2.0 * std::numbers::pi);
    const double spike = (i % 4000) < 60 ? 0.25 : 1.0;
    const auto rmox = static_cast<float>(150000.0 * (1.0 - 0.6 * day) * spike);
    const evaluation e = evaluate_step(rmox);
    sink->write(sample{meta.start_ms + static_cast<int64_t>(i) * 3000, i, e.rmox, e.r_cda, e.tvoc,
                       e.iaq, e.eco2, e.odor, e.warmup});
  }
  std::printf("%d %ld %ld\n", sink->port(), before, rss_kb());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}

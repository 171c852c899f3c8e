// The machine's own wake-up latency: how much later than asked a bare 50 ms sleep on an
// absolute monotonic deadline returns, as kesto-eval's polls sleep. Run beside the
// program for as long as its real-time runs, it shows how much of a late poll is the system's.
// Usage: wake_latency [SLEEPS]   prints "median_ms MEDIAN p999_ms P999 max_ms MAX sleeps N"
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr long kPollNs = 50'000'000L;

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 600;
  if (n <= 0) {
    std::fprintf(stderr, "usage: wake_latency [SLEEPS]\n");
    return 2;
  }
  // As the program's polls: no timer slack (the kernel would otherwise be free to let
  // each sleep run up to 50 us long).
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<long long> late;
  late.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    const long long start = now_ns();
    const long long due = start + kPollNs;
    const timespec deadline{static_cast<time_t>(due / 1'000'000'000LL),
                            static_cast<long>(due % 1'000'000'000LL)};
    int rc = 0;
    while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr)) == EINTR) {
    }
    if (rc != 0) {
      std::fprintf(stderr, "wake_latency: clock_nanosleep failed (%d)\n", rc);
      return 1;
    }
    late.push_back(now_ns() - due);
  }
  std::sort(late.begin(), late.end());
  const auto ms = [](long long ns) { return static_cast<double>(ns) / 1e6; };
  std::printf("median_ms %.3f p999_ms %.3f max_ms %.3f sleeps %ld\n", ms(late[late.size() / 2]),
              ms(late[late.size() * 999 / 1000]), ms(late.back()), n);
  return 0;
}

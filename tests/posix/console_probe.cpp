// A tiny program on the POSIX platform, shaped like kesto-eval's loop: set up the
// console, poll for a key every 20 ms, report what ended the loop, shut down through
// platform_exit. The tests run it under a pseudo-terminal, behind pipes and files.
//
// Options:
//   --ticks N        give up after N polls with "no key" (default: a 60 s safety net)
//   --status N       the status handed to platform_exit (default 0)
//   --linger         after a stop, "stopping" and a slow shut-down (a chance for a
//                    second signal), then "done"
//   --exit-direct    end with exit() instead of platform_exit
//   --request-stop   request a stop from the program itself right after start-up
//   --sleep-test     one 200 ms sleep under a 10 ms interval timer: "slept full" when it
//                    lasted its whole time although signals interrupted it
//   --long-sleep     "sleeping", one sleep of ten minutes, "woke"

#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform.h"

namespace {

volatile sig_atomic_t g_alarms = 0;
void on_alarm(int) { g_alarms = g_alarms + 1; }

int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleep_test() {
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  itimerval every_10ms{{0, 10000}, {0, 10000}};
  setitimer(ITIMER_REAL, &every_10ms, nullptr);
  const int64_t start = monotonic_ms();
  platform_sleep_ms(200);
  const int64_t slept = monotonic_ms() - start;
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  if (g_alarms == 0) {
    std::printf("no signal arrived\n");
  } else if (slept >= 200) {
    std::printf("slept full\n");
  } else {
    std::printf("slept short: %lld ms\n", static_cast<long long>(slept));
  }
}

}  // namespace

int main(int argc, char** argv) {
  long ticks = 3000;
  int status = 0;
  bool linger = false;
  bool exit_direct = false;
  bool request_stop = false;
  bool sleep_only = false;
  bool long_sleep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ticks" && i + 1 < argc) {
      ticks = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--status" && i + 1 < argc) {
      status = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    } else if (arg == "--linger") {
      linger = true;
    } else if (arg == "--exit-direct") {
      exit_direct = true;
    } else if (arg == "--request-stop") {
      request_stop = true;
    } else if (arg == "--sleep-test") {
      sleep_only = true;
    } else if (arg == "--long-sleep") {
      long_sleep = true;
    } else {
      std::fprintf(stderr, "console_probe: unknown option %s\n", arg.c_str());
      return 2;
    }
  }

  platform_init();
  std::printf("ready\n");
  std::fflush(stdout);

  if (sleep_only) {
    sleep_test();
    return platform_exit(status);
  }
  if (long_sleep) {
    std::printf("sleeping\n");
    std::fflush(stdout);
    platform_sleep_ms(600000);
    std::printf("woke\n");
    return platform_exit(status);
  }
  if (request_stop) platform_request_stop();

  bool pressed = false;
  for (long tick = 0; tick < ticks && !pressed; ++tick) {
    platform_sleep_ms(20);
    pressed = platform_key_pressed();
  }

  // The last lines are left in stdio's buffer on purpose: the console must get them
  // out even when the process ends by a signal.
  if (!pressed) {
    std::printf("no key\n");
  } else if (platform_stop_requested()) {
    std::printf("stop\n");
  } else {
    // The key must still be there to read: the key test does not consume it.
    unsigned char byte = 0;
    const ssize_t n = read(STDIN_FILENO, &byte, 1);
    if (n == 1) {
      std::printf("key %02x\n", static_cast<unsigned>(byte));
    } else {
      std::printf("key, but nothing to read\n");
    }
  }

  if (linger && platform_stop_requested()) {
    std::printf("stopping\n");
    std::fflush(stdout);
    for (int i = 0; i < 1500; ++i) platform_sleep_ms(20);
    std::printf("done\n");
  }

  if (exit_direct) std::exit(status);
  return platform_exit(status);
}

// The machine as kesto-eval sees it on Linux and macOS: the console and nothing else.

#include <time.h>

#include "console.h"
#include "platform.h"

void platform_init() { posix_console::init(); }

void platform_sleep_ms(uint32_t ms) { posix_console::sleep_ms(ms); }

void platform_sleep_period_ms(uint32_t ms) { posix_console::sleep_period_ms(ms); }

bool platform_key_pressed() { return posix_console::key_pressed(); }

int64_t platform_utc_ms() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  // The cast widens the seconds before the multiplication, and the nanoseconds are truncated: 12 s
  // and 345678901 ns give 12345.
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int64_t platform_monotonic_ms() {
  timespec t{};
  // The same clock the console's sleeps set their deadlines on.
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool platform_stop_requested() { return posix_console::stop_requested(); }

// Records no signal, so platform_stop_cause stays null and platform_exit returns its status.
void platform_request_stop() { posix_console::request_stop(); }

void platform_block_stop_signals() { posix_console::block_stop_signals(); }

// Does not return after a stop signal: stdio is flushed, then the signal is raised again.
int platform_exit(int status) { return posix_console::finish(status); }

const char* platform_stop_cause() { return posix_console::stop_signal_name(); }

// SIGTERM, 15, gives 143.
int platform_stop_exit_status() { return 128 + posix_console::stop_signal(); }

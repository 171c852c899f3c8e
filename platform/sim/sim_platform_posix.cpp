// The machine as kesto-eval-sim sees it on Linux and macOS: the simulated world's clock
// and keyboard over the POSIX console. The only place the world meets POSIX.

#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "platform.h"
#include "sim_world.h"

namespace {

const char* getenv_lookup(const char* name, void*) { return std::getenv(name); }

// Leaves the way every normal exit does: output flushed, terminal restored, and a stop
// signal, if one came, re-raised.
void terminate(int status) {
  std::fflush(stdout);
  std::exit(posix_console::finish(status));
}

}  // namespace

void platform_init() {
  // The knobs come first: a malformed one ends the program before the terminal is touched.
  static const sim_host host{posix_console::sleep_ms, posix_console::key_pressed,
                             posix_console::stop_requested, terminate,
                             posix_console::sleep_period_ms};
  // The trace file must not take the place of a closed stdin or stdout.
  posix_console::reserve_standard_fds();
  if (const auto err = sim_init(getenv_lookup, nullptr, host)) {
    std::fprintf(stderr, "%s\n", sim_knob_error_line(*err).c_str());
    std::exit(kSimExitBadKnob);
  }
  posix_console::init();
}

void platform_sleep_ms(uint32_t ms) { sim_sleep_ms(ms); }

void platform_sleep_period_ms(uint32_t ms) { sim_sleep_period_ms(ms); }

bool platform_key_pressed() { return sim_key_pressed(); }

int64_t platform_utc_ms() { return sim_utc_ms(); }

int64_t platform_monotonic_ms() { return static_cast<int64_t>(sim_now_us() / 1000); }

bool platform_stop_requested() { return posix_console::stop_requested(); }

void platform_request_stop() { posix_console::request_stop(); }

void platform_block_stop_signals() { posix_console::block_stop_signals(); }

int platform_exit(int status) { return posix_console::finish(status); }

const char* platform_stop_cause() { return posix_console::stop_signal_name(); }

int platform_stop_exit_status() { return 128 + posix_console::stop_signal(); }

// The machine as kesto-eval.exe sees it: the Windows console, and - when FTCI2C.dll is
// our simulator - the simulator's clock and keyboard in front of it.

#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "ftci2c_dll.h"
#include "platform.h"
#include "sim_hooks.h"

namespace {

kesto_sim_sleep_fn g_sim_sleep = nullptr;
kesto_sim_key_pressed_fn g_sim_key_pressed = nullptr;
kesto_sim_utc_ms_fn g_sim_utc_ms = nullptr;
kesto_sim_monotonic_ms_fn g_sim_monotonic_ms = nullptr;

void WINAPI host_sleep_ms(uint32_t ms) { win32_console::sleep_ms(ms); }
uint32_t WINAPI host_key_pressed() { return win32_console::key_pressed() ? 1u : 0u; }
uint32_t WINAPI host_stop_requested() { return win32_console::stop_requested() ? 1u : 0u; }
void WINAPI host_terminate(int32_t status) {
  std::fflush(stdout);
  std::exit(win32_console::finish(status));
}

constexpr kesto_sim_host kHost = {host_sleep_ms, host_key_pressed, host_stop_requested,
                                  host_terminate};

template <typename F>
F optional(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(ftci2c_dll::optional_export(name)));
}

}  // namespace

void platform_init() {
  win32_console::init();
  // Loading here rather than at the first bridge call lets a simulating library take
  // over the clock before the first sleep; a missing library is reported by that call.
  ftci2c_dll::load();
  const auto attach = optional<kesto_sim_attach_fn>(kKestoSimAttach);
  const auto init = optional<kesto_sim_init_fn>(kKestoSimInit);
  const auto sleep = optional<kesto_sim_sleep_fn>(kKestoSimSleep);
  const auto key_pressed = optional<kesto_sim_key_pressed_fn>(kKestoSimKeyPressed);
  // Only the complete set: a library with some of the extras is not ours.
  if (attach == nullptr || init == nullptr || sleep == nullptr || key_pressed == nullptr) return;
  attach(&kHost);
  init();
  g_sim_sleep = sleep;
  g_sim_key_pressed = key_pressed;
  // Optional on its own: the simulator's wall clock, for the logs' timestamps.
  g_sim_utc_ms = optional<kesto_sim_utc_ms_fn>(kKestoSimUtcMs);
  g_sim_monotonic_ms = optional<kesto_sim_monotonic_ms_fn>(kKestoSimMonotonicMs);
}

int64_t platform_utc_ms() {
  if (g_sim_utc_ms != nullptr) return g_sim_utc_ms();
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 100 ns ticks since 1601-01-01; 11644473600 s separate that from 1970.
  return static_cast<int64_t>(ticks / 10000) - 11644473600000LL;
}

int64_t platform_monotonic_ms() {
  if (g_sim_monotonic_ms != nullptr) return g_sim_monotonic_ms();
  return static_cast<int64_t>(GetTickCount64());
}

void platform_sleep_ms(uint32_t ms) {
  if (g_sim_sleep != nullptr) {
    g_sim_sleep(ms);
  } else {
    win32_console::sleep_ms(ms);
  }
}

// The simulator's hooks take plain sleeps only: under it, a poll sleeps its period from
// now.
void platform_sleep_period_ms(uint32_t ms) {
  if (g_sim_sleep != nullptr) {
    g_sim_sleep(ms);
  } else {
    win32_console::sleep_period_ms(ms);
  }
}

bool platform_key_pressed() {
  if (g_sim_key_pressed != nullptr)
    return g_sim_key_pressed() != 0 || win32_console::stop_requested();
  return win32_console::key_pressed();
}

bool platform_stop_requested() { return win32_console::stop_requested(); }

void platform_request_stop() { win32_console::request_stop(); }

// Console events arrive on a thread of the system's own; nothing to do here.
void platform_block_stop_signals() {}

int platform_exit(int status) { return win32_console::finish(status); }

const char* platform_stop_cause() {
  return win32_console::stopped_by_console() ? "console event" : nullptr;
}

// STATUS_CONTROL_C_EXIT, as the process ends after a console event.
int platform_stop_exit_status() { return static_cast<int>(0xC000013Au); }

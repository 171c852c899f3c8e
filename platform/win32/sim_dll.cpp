// The simulator as FTCI2C.dll: the simulated world behind the library's functions with
// the library's calling convention, plus the extras through which kesto-eval.exe hands
// over its sleeps and key tests (sim_hooks.h). The export names: the extras' from
// sim_dll.def, the library functions' added to it by the build from ftci2c_functions.h.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "sim_hooks.h"
#include "sim_world.h"

namespace {

kesto_sim_host g_host{};

void host_sleep_ms(uint32_t ms) {
  if (g_host.sleep_ms != nullptr) g_host.sleep_ms(ms);
}
bool host_key_pressed() { return g_host.key_pressed != nullptr && g_host.key_pressed() != 0; }
bool host_stop_requested() {
  return g_host.stop_requested != nullptr && g_host.stop_requested() != 0;
}
void host_terminate(int status) {
  std::fflush(stdout);
  if (g_host.terminate != nullptr) g_host.terminate(status);
  std::exit(status);
}

const char* getenv_lookup(const char* name, void*) { return std::getenv(name); }

}  // namespace

extern "C" {

void WINAPI kesto_sim_dll_attach(const kesto_sim_host* host) {
  if (host != nullptr) g_host = *host;
}

void WINAPI kesto_sim_dll_init() {
  // The program's hooks hand over plain sleeps only: under the simulator, a poll sleeps
  // its period from now.
  static const sim_host host{host_sleep_ms, host_key_pressed, host_stop_requested, host_terminate,
                             nullptr};
  if (const auto err = sim_init(getenv_lookup, nullptr, host)) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", sim_knob_error_line(*err).c_str());
    std::fflush(stderr);
    host_terminate(kSimExitBadKnob);
  }
}

void WINAPI kesto_sim_dll_sleep(uint32_t ms) { sim_sleep_ms(ms); }

uint32_t WINAPI kesto_sim_dll_key_pressed() { return sim_key_pressed() ? 1u : 0u; }

int64_t WINAPI kesto_sim_dll_utc_ms() { return sim_utc_ms(); }

int64_t WINAPI kesto_sim_dll_monotonic_ms() { return static_cast<int64_t>(sim_now_us() / 1000); }

// The library's functions as kesto_sim_dll_I2C_Read and so on; the build's export list
// gives each its library name.
#define KESTO_FTCI2C_FN(name, result, ...)                               \
  result WINAPI kesto_sim_dll_##name(KESTO_FTCI2C_PARAMS(__VA_ARGS__)) { \
    return sim_##name(KESTO_FTCI2C_ARGS(__VA_ARGS__));                   \
  }
#include "ftci2c_functions.h"

}  // extern "C"

// Optional exports of a simulating FTCI2C.dll. The vendor's library has none of them, so
// with it the program uses the console alone; our simulator exports them so that the
// program's sleeps drive its clock (virtual or real) and its key tests read its
// keyboard (scripted or real), as kesto-eval-sim does on Linux. The simulator's own
// real clock and real keyboard call back into the program's console, which owns the
// stop requests.
#pragma once

#include <windows.h>

#include <cstdint>

extern "C" {

// The program's console, handed to the simulator before anything else.
struct kesto_sim_host {
  void(WINAPI* sleep_ms)(uint32_t ms);
  uint32_t(WINAPI* key_pressed)();     // 1: a key (or a stop request), 0: none
  uint32_t(WINAPI* stop_requested)();  // 1: a stop has been requested
  // Ends the process with `status` the way the program's own exit does; never returns.
  void(WINAPI* terminate)(int32_t status);
};

// KestoSim_Attach(const kesto_sim_host*): called once, first.
using kesto_sim_attach_fn = void(WINAPI*)(const kesto_sim_host* host);
// KestoSim_Init(): reads the simulator's knobs; a malformed one ends the process (64).
using kesto_sim_init_fn = void(WINAPI*)();
// KestoSim_Sleep(ms): every sleep of the program.
using kesto_sim_sleep_fn = void(WINAPI*)(uint32_t ms);
// KestoSim_KeyPressed(): every key test of the program; 1 pressed, 0 not.
using kesto_sim_key_pressed_fn = uint32_t(WINAPI*)();
// KestoSim_UtcMs(): the simulated wall clock, UTC milliseconds since 1970.
using kesto_sim_utc_ms_fn = int64_t(WINAPI*)();
// KestoSim_MonotonicMs(): the simulated clock itself, milliseconds since the start.
using kesto_sim_monotonic_ms_fn = int64_t(WINAPI*)();
}

inline constexpr const char* kKestoSimAttach = "KestoSim_Attach";
inline constexpr const char* kKestoSimInit = "KestoSim_Init";
inline constexpr const char* kKestoSimSleep = "KestoSim_Sleep";
inline constexpr const char* kKestoSimKeyPressed = "KestoSim_KeyPressed";
inline constexpr const char* kKestoSimUtcMs = "KestoSim_UtcMs";
inline constexpr const char* kKestoSimMonotonicMs = "KestoSim_MonotonicMs";

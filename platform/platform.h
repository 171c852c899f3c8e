// What the program needs from the machine besides the bridge. Each program links one
// implementation: the POSIX console, the simulator's world (which runs on top of the
// POSIX console) or the Windows console.
#pragma once

#include <cstdint>

// Called once, first thing in main: sets up the console (single-key input, signal or
// console-control handling) and, in the simulator, reads its knobs. May end the process
// (the simulator's malformed knobs: status 64).
void platform_init();
// Blocks the calling thread for `ms` milliseconds. Returns early only when a stop has
// been requested, so that a signalled program reaches its shut-down promptly.
void platform_sleep_ms(uint32_t ms);
// The same on a fixed cadence, for the status polls: sleeps until `ms` after the
// previous call's deadline, so that the time spent between two calls (the status read
// on the bus, the report) does not lengthen the period; `ms` from now on the first call,
// after a platform_sleep_ms, or once that deadline has passed already.
void platform_sleep_period_ms(uint32_t ms);
// Non-blocking: true when a key has been pressed or a stop has been requested. Does
// not read or consume the key.
bool platform_key_pressed();
// True once a stop has been requested (a signal, a closed console, a failed write of
// the report). The program's status waits end on it.
bool platform_stop_requested();
// The wall clock: UTC milliseconds since 1970 (the simulator's clock in the simulator).
// For the times written; it can step (an NTP correction, a user setting the time).
int64_t platform_utc_ms();
// A monotonic clock in milliseconds from an arbitrary origin (in the simulator, its own
// clock). Intervals are measured on it, so that a step of the wall clock neither
// lengthens nor cuts them.
int64_t platform_monotonic_ms();
// What requested the stop, for the logs: a signal's name ("SIGTERM"), "console event"
// on Windows, or nullptr when nothing outside the program did.
const char* platform_stop_cause();
// The status the process ends with after a stop by that cause: 128 + the signal's
// number on POSIX (as a shell reports it), STATUS_CONTROL_C_EXIT on Windows.
int platform_stop_exit_status();
// Requests an orderly stop (used when the report can no longer be written). May be
// called from any thread.
void platform_request_stop();
// Called first in every thread the program starts besides the main one: the stop
// signals then reach the main thread, whose sleeps they cut short.
void platform_block_stop_signals();
// Called after the shut-down with the exit status the program chose: restores the
// console and, when a signal requested the stop, ends the process by that signal.
// Otherwise returns `status` for main to return.
int platform_exit(int status);

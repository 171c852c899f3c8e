// The POSIX console: single-key input without echo, a monotonic sleep, and the signals
// that request an orderly stop. Used directly by kesto-eval and underneath the
// simulator's world by kesto-eval-sim.
#pragma once

#include <cstdint>

namespace posix_console {

// Opens /dev/null on any of the standard descriptors 0, 1 and 2 that is closed, so that a
// file or device the program opens later can never land there (and receive the report,
// or be polled as the keyboard). Called by init; call it earlier when files are opened
// before init.
void reserve_standard_fds();
// Idempotent. Reserves the standard descriptors first. stdin a terminal in the foreground: saves
// its settings and switches it to non-canonical mode without echo, restored at every way out (exit,
// signal). Installs the handlers for SIGINT, SIGTERM and SIGHUP (first: stop request; second: end
// at once with the terminal restored) and ignores SIGPIPE.
void init();
// Monotonic sleep that resumes after a signal, unless a stop has been requested.
void sleep_ms(uint32_t ms);
// The same on a fixed cadence (platform_sleep_period_ms): until `ms` after the previous
// call's deadline, or `ms` from now on the first call, after a sleep_ms, or once that
// deadline has passed. For one thread (the loop's).
void sleep_period_ms(uint32_t ms);
// Non-blocking key test without reading: a key on a terminal, or any byte on a pipe or
// file (end of input never counts). True as well once a stop has been requested.
bool key_pressed();
bool stop_requested();
// From any thread.
void request_stop();
// For the calling thread: the stop signals go to the other threads (the main one).
void block_stop_signals();
// The signal that requested the stop, 0 when none did.
int stop_signal();
// Its name for the logs ("SIGINT", "SIGTERM", "SIGHUP", else "signal"); nullptr when no
// signal requested the stop.
const char* stop_signal_name();
// Restores the terminal; when a signal requested the stop, restores its default action
// and re-raises it (does not return then). Otherwise returns status.
int finish(int status);

}  // namespace posix_console

// The Windows console: a millisecond sleep, a key test that leaves the key in the input
// buffer, and the console events (Ctrl-C, Ctrl-Break, closing the window, log-off,
// shut-down) turned into the same orderly stop the signals request on POSIX.
#pragma once

#include <cstdint>

namespace win32_console {

// Idempotent. Installs the console control handler. The console's modes are left as
// they are: _kbhit sees single keys without switching anything.
void init();
// Sleeps `ms` milliseconds; returns early only once a stop has been requested.
void sleep_ms(uint32_t ms);
// The same on a fixed cadence (platform_sleep_period_ms): until `ms` after the previous
// call's deadline, or `ms` from now on the first call, after a sleep_ms, or once that
// deadline has passed. For one thread (the loop's).
void sleep_period_ms(uint32_t ms);
// Non-blocking: a key waiting in the console (not read), or a requested stop.
bool key_pressed();
bool stop_requested();
void request_stop();
// True when a console event (not the program itself) requested the stop.
bool stopped_by_console();
// When a console event requested the stop, ends the process with the exit status a
// Ctrl-C gives on Windows (STATUS_CONTROL_C_EXIT); otherwise returns `status`.
int finish(int status);

}  // namespace win32_console

// Checks the console layer under wine: a Ctrl-C becomes a stop request that wakes a
// sleep at once and reads as a key, and the program then ends with the status a Ctrl-C
// gives on Windows. The caller checks the exit status (STATUS_CONTROL_C_EXIT); a broken
// wake-up hangs, which the caller's time-out turns into a failure. Needs a console:
// under wine, a pseudo-terminal. (Wine refuses to generate Ctrl-Break for process
// group 0, so that one is not checked here.)
#include <windows.h>

#include <cstdio>

#include "console.h"

int main() {
  win32_console::init();
  if (win32_console::stop_requested()) {
    std::printf("FAIL: stop requested before any event\n");
    return 1;
  }
  // Group 0: every process on this console, which is this one alone.
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    std::printf("FAIL: GenerateConsoleCtrlEvent: error %lu\n", GetLastError());
    return 1;
  }
  // About seven weeks: this returns only because the stop wakes it.
  win32_console::sleep_ms(0xfffffff0u);
  if (!win32_console::stop_requested() || !win32_console::key_pressed()) {
    std::printf("FAIL: no stop request after the event\n");
    return 1;
  }
  std::printf("stopped\n");
  std::fflush(stdout);
  return win32_console::finish(0);
}

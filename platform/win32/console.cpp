#include "console.h"

#include <conio.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace win32_console {
namespace {

std::atomic<bool> g_stop{false};
// Set when a console event (not the program itself) asked for the stop.
std::atomic<bool> g_stopped_by_console{false};
// Manual-reset, signalled by a stop: wakes a sleep at once.
HANDLE g_stop_event = nullptr;
bool g_initialised = false;

void signal_stop() {
  g_stop.store(true);
  if (g_stop_event != nullptr) SetEvent(g_stop_event);
}

// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // A second one while the program is still shutting down ends it at once, through
      // the default handler.
      if (g_stop.load()) return FALSE;
      g_stopped_by_console.store(true);
      signal_stop();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning would let the system end the process now, with the sensor still
      // powered. Hold this thread instead: the main thread powers off, closes and
      // exits, which ends this thread too (the system's own grace period still bounds it).
      g_stopped_by_console.store(true);
      signal_stop();
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void init() {
  if (g_initialised) return;
  g_initialised = true;
  g_stop_event = CreateEventW(nullptr, TRUE, g_stop.load() ? TRUE : FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

namespace {

// The deadline of the last period sleep on the performance counter, while the cadence
// runs.
long long g_period_deadline = 0;
bool g_period_running = false;

long long counter_now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

long long counter_ticks(uint32_t ms) {
  LARGE_INTEGER freq;
  QueryPerformanceFrequency(&freq);
  return static_cast<long long>(ms) * freq.QuadPart / 1000;
}

// A wait may come back a little before its time-out; sleep out the rest against the
// performance counter so that a sleep never ends before its deadline.
void sleep_until(long long deadline) {
  LARGE_INTEGER freq;
  QueryPerformanceFrequency(&freq);
  for (;;) {
    const long long left = deadline - counter_now();
    if (left <= 0) return;
    const auto wait = static_cast<DWORD>((left * 1000 + freq.QuadPart - 1) / freq.QuadPart);
    if (WaitForSingleObject(g_stop_event, wait) == WAIT_OBJECT_0) return;
  }
}

}  // namespace

void sleep_ms(uint32_t ms) {
  g_period_running = false;
  if (g_stop.load()) return;
  if (g_stop_event == nullptr) {
    Sleep(ms);
    return;
  }
  sleep_until(counter_now() + counter_ticks(ms));
}

void sleep_period_ms(uint32_t ms) {
  if (g_stop.load()) return;
  if (g_stop_event == nullptr) {
    Sleep(ms);
    return;
  }
  const long long now = counter_now();
  // The next deadline of the cadence, unless the loop has fallen a whole period behind:
  // then it starts again from now rather than polling twice in a row to catch up.
  const long long next = g_period_deadline + counter_ticks(ms);
  g_period_deadline = g_period_running && now < next ? next : now + counter_ticks(ms);
  g_period_running = true;
  sleep_until(g_period_deadline);
}

bool key_pressed() { return g_stop.load() || _kbhit() != 0; }

bool stop_requested() { return g_stop.load(); }

void request_stop() { signal_stop(); }

bool stopped_by_console() { return g_stopped_by_console.load(); }

int finish(int status) {
  if (!g_stopped_by_console.load()) return status;
  std::fflush(nullptr);
  std::exit(static_cast<int>(STATUS_CONTROL_C_EXIT));
}

}  // namespace win32_console

// The machine as kesto-eval sees it on Linux and macOS: the console and nothing else.

#include "console.h"
#include "platform.h"

void platform_init() { posix_console::init(); }

void platform_sleep_ms(uint32_t ms) { posix_console::sleep_ms(ms); }

bool platform_key_pressed() { return posix_console::key_pressed(); }

bool platform_stop_requested() { return posix_console::stop_requested(); }

void platform_request_stop() { posix_console::request_stop(); }

int platform_exit(int status) { return posix_console::finish(status); }

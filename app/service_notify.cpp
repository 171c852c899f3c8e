#include "service_notify.h"

#ifdef KESTO_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>

namespace {

// What systemd answers is not the run's business: a notification that cannot be sent
// (no manager listening) changes nothing in the run.
void notify(const char* state) { static_cast<void>(sd_notify(0, state)); }

}  // namespace

void service_ready() { notify("READY=1"); }
void service_watchdog() { notify("WATCHDOG=1"); }
void service_stopping() { notify("STOPPING=1"); }

#else

void service_ready() {}
void service_watchdog() {}
void service_stopping() {}

#endif

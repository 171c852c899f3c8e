// Tells systemd how a run goes when it runs as a service (Type=notify): READY=1 once the
// sensor is identified, WATCHDOG=1 with every report (so that systemd restarts a program
// stuck in a call that its own watchdog cannot end), and STOPPING=1 when the orderly
// stop begins. Each is one datagram to $NOTIFY_SOCKET through libsystemd's sd_notify;
// without that variable, or in a build without libsystemd (Windows), nothing is sent.
#pragma once

void service_ready();
void service_watchdog();
void service_stopping();

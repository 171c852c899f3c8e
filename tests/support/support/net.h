// Sockets for tests that run servers on the loopback.
#pragma once

// A loopback port nobody listens on now (the kernel's choice for port 0); 0 when none
// could be had.
int free_port();

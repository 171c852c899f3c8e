// Plain loopback TCP for the endpoint tests: what a hostile or broken client sends is
// written byte by byte, so no HTTP client library would send it for us.
#pragma once

#include <string>

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);
// Sends all of `bytes` (false when the peer closed or reset the connection first).
bool send_all(int fd, const std::string& bytes);
// Reads until the peer closes the connection, an error, or `timeout_s` passes.
std::string read_until_close(int fd, double timeout_s);
// One exchange on a new connection: `request`, then everything until the server closes.
std::string exchange(int port, const std::string& request, double timeout_s = 20.0);
// The status code of an HTTP response text, or 0.
int status_of(const std::string& response);
// The body (after the blank line), or the whole text when there is none.
std::string body_of(const std::string& response);

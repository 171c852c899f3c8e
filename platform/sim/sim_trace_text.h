// The trace's notation (see sim_world.h): how one library call's arguments and outputs
// are written. Kept apart from the world so that a test can link the world with a
// stand-in of these functions and see that nothing is formatted while no trace is written.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "ftci2c.h"

namespace sim_trace {

// Decimal.
std::string num(uint64_t v);
// A byte buffer: lowercase hex without separators; null as null, a length the library
// refuses (0 or above max_len) as -.
std::string hex(const uint8_t* p, uint32_t len, uint32_t max_len);
// In double quotes with \" \\ and \xHH for bytes outside printable ASCII; null as null.
std::string quoted(const char* text);
// A record as its 32-bit words joined by commas; null as null.
std::string words(const ftc_low_pins* r);
std::string words(const ftc_high_pins* r);
std::string words(const ftc_page_write* r);
// The parts joined by single spaces.
std::string join(std::initializer_list<std::string> parts);

}  // namespace sim_trace

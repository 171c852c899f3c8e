// The simulator's call trace, read back, and the step of the program each bridge
// library call belongs to, told from the call itself (its name, its pin records, its
// control bytes) and from the calls before it in the same trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct trace_line {
  std::string raw;
  bool sleep = false;
  std::string name;     // the library function; empty for a sleep
  std::string args;     // everything between the name and " -> "
  std::string status;   // the status text after " -> "
  std::string outputs;  // what follows the status, if anything
};

// One line per entry; a line that does not have the trace's form is kept with an empty
// name and sleep false, so that the caller can report it.
std::vector<trace_line> parse_trace(const std::string& text);
// The library calls only (the sleeps dropped), in order.
std::vector<trace_line> library_calls(const std::vector<trace_line>& all);

enum class call_step { open, power_on, transfer, power_off, close, unknown };
const char* step_name(call_step s);

// The step of every library call of a clean run's trace.
std::vector<call_step> classify(const std::vector<trace_line>& calls);

// True for the GPIO update that puts both banks in the idle state (supply off, reset held).
bool is_idle_pin_update(const trace_line& call);
// The first control byte and the register of an I2C_Read or I2C_Write; false otherwise.
bool control_bytes(const trace_line& call, uint8_t* address_byte, uint8_t* reg);

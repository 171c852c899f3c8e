/*
 * Turns the text of a call trace into records and then labels each library call with the step of
 * the run it belongs to. Text goes through parse_trace, library_calls drops the sleeps, and
 * classify walks what remains in order. The order matters, because the same idle pin update means
 * set-up, power-off or close depending on the calls before it. Nothing is kept between calls to
 * these functions.
 */
#include "trace.h"

#include <cstdlib>
#include <set>
#include <sstream>

namespace {

// The pin records as the trace writes them (32-bit words joined by commas).
const std::string kLowIdle = "0,0,1,0,1,0,1,0";
// Each pin takes two words, output then level, so this differs from the idle record only in the
// level of the fourth pin.
const std::string kLowSupplyOn = "0,0,1,0,1,0,1,1";
const std::string kHighResetHeld = "1,0,1,0,1,0,1,0,0,0,0,0,0,0,0,0";

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

// A line without an arrow, such as "USB fault", keeps only its raw text; library_calls lets it
// through and classify marks it unknown.
std::vector<trace_line> parse_trace(const std::string& text) {
  std::vector<trace_line> out;
  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    trace_line t;
    t.raw = raw;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (raw.rfind("Sleep ", 0) == 0) {
      t.sleep = true;
      out.push_back(t);
      continue;
    }
    const auto arrow = raw.find(" -> ");
    if (arrow != std::string::npos) {
      const std::string call = raw.substr(0, arrow);
      // Skips the four characters of " -> ". In "I2C_Close 5 -> 0 7" the name is "I2C_Close", the
      // arguments "5", the status "0" and the outputs "7".
      const std::string result = raw.substr(arrow + 4);
      const auto sp = call.find(' ');
      t.name = call.substr(0, sp);
      t.args = sp == std::string::npos ? "" : call.substr(sp + 1);
      const auto rs = result.find(' ');
      t.status = result.substr(0, rs);
      t.outputs = rs == std::string::npos ? "" : result.substr(rs + 1);
    }
    out.push_back(t);
  }
  return out;
}

std::vector<trace_line> library_calls(const std::vector<trace_line>& all) {
  std::vector<trace_line> out;
  for (const auto& t : all) {
    if (!t.sleep) out.push_back(t);
  }
  return out;
}

const char* step_name(call_step s) {
  switch (s) {
    case call_step::open:
      return "open";
    case call_step::power_on:
      return "power-on";
    case call_step::transfer:
      return "driver transfer";
    case call_step::power_off:
      return "power-off";
    case call_step::close:
      return "close";
    case call_step::unknown:
      break;
  }
  return "unknown";
}

bool is_idle_pin_update(const trace_line& call) {
  return call.name == "I2C_SetHiSpeedDeviceGPIOs" &&
         call.args == "1 " + kLowIdle + " 1 " + kHighResetHeld;
}

// On false, neither output is written, so the caller must check the result first.
bool control_bytes(const trace_line& call, uint8_t* address_byte, uint8_t* reg) {
  if (call.name != "I2C_Read" && call.name != "I2C_Write") return false;
  const auto w = words(call.args);
  if (w.empty() || w[0].size() != 4) return false;
  // The first argument is four hex digits, address byte first: "9203" gives 0x92 and register
  // 0x03.
  const unsigned long v = std::strtoul(w[0].c_str(), nullptr, 16);
  *address_byte = static_cast<uint8_t>(v >> 8);
  *reg = static_cast<uint8_t>(v & 0xFF);
  return true;
}

// The result has one entry per call at the same index, so callers can pair the two vectors.
std::vector<call_step> classify(const std::vector<trace_line>& calls) {
  static const std::set<std::string> kOpenCalls = {"I2C_GetNumHiSpeedDevices",
                                                   "I2C_GetHiSpeedDeviceNameLocIDChannel",
                                                   "I2C_OpenHiSpeedDevice",
                                                   "I2C_InitDevice",
                                                   "I2C_SetDeviceLatencyTimer",
                                                   "I2C_TurnOffDivideByFiveClockingHiSpeedDevice",
                                                   "I2C_SetClock",
                                                   "I2C_SetLoopback",
                                                   "I2C_SetMode"};
  std::vector<call_step> out;
  bool powered = false;  // a supply-on update has been seen
  int idle_after_power = 0;
  for (const auto& c : calls) {
    call_step s = call_step::unknown;
    if (kOpenCalls.count(c.name) != 0) {
      s = call_step::open;
    } else if (c.name == "I2C_Read" || c.name == "I2C_Write") {
      s = call_step::transfer;
    } else if (c.name == "I2C_SetHiSpeedDeviceGPIOs") {
      const auto w = words(c.args);
      // The size test guards the index. Only the low bank is compared here, whereas the idle test
      // needs both banks to match.
      if (w.size() == 4 && w[1] == kLowSupplyOn) {
        s = call_step::power_on;
        powered = true;
      } else if (is_idle_pin_update(c)) {
        // Before the supply ever went on, the idle update is the set-up's last step;
        // afterwards the first one switches the sensor off and the second begins the close.
        if (!powered) {
          s = call_step::open;
        } else {
          // Counts only idle updates after power-on; a third one fits no step and stays unknown.
          ++idle_after_power;
          s = idle_after_power == 1   ? call_step::power_off
              : idle_after_power == 2 ? call_step::close
                                      : call_step::unknown;
        }
      }
    } else if (c.name == "I2C_Close") {
      s = call_step::close;
    }
    out.push_back(s);
  }
  return out;
}

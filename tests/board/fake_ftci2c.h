// A recording stand-in for the bridge library (ftci2c.h) and the machine functions
// (platform.h). Link it instead of a real bridge to see, call for call, what a program
// hands the library: every call is logged with its arguments in order, the attached
// devices are scripted, and any call can be made to fail with a chosen status.
// The library is a set of free functions, so the state is static; reset() between uses.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ftci2c.h"

namespace fake_ftci2c {

enum class Fn {
  get_num_devices,
  get_device_info,
  open,
  init,
  set_latency_timer,
  divide_by_five_off,
  set_clock,
  set_loopback,
  set_mode,
  set_gpios,
  read,
  write,
  close,
  get_error_string,
  sleep,  // platform_sleep_ms
};

// One call as the library saw it. Numeric arguments keep the library's order (the handle
// first where there is one); output pointers are left out. Absent buffers stay empty.
//   get_device_info  args {index, name_size, channel_size}
//   open             args {location_id},                    texts {name, channel}
//   set_gpios        args {handle, control_low, control_high}, low, high (as words)
//   read             args {handle, control_len, control_ack, ack_timeout, read_type, data_len}
//   write            args {handle, control_len, control_ack, ack_timeout, stop, write_type,
//                          data_len, data_ack, data_ack_timeout}, data, pages (as words)
//   get_error_string args {status, text_size},              texts {language}
//   sleep            args {ms}
struct Call {
  Fn fn;
  std::vector<uint32_t> args = {};
  std::vector<std::string> texts = {};
  std::vector<uint8_t> control = {};  // read/write: the control bytes
  std::vector<uint8_t> data = {};     // write: the bytes handed over
  std::vector<uint32_t> low = {};     // set_gpios: the low-bank record, direction/level pairs
  std::vector<uint32_t> high = {};    // set_gpios: the high-bank record
  std::vector<uint32_t> pages = {};   // write: the page-write record

  bool operator==(const Call&) const = default;
};

void PrintTo(Fn fn, std::ostream* os);
void PrintTo(const Call& call, std::ostream* os);

// A device as I2C_GetHiSpeedDeviceNameLocIDChannel describes it. An unterminated text
// fills the caller's whole buffer with no terminator: the text, then '~' to the end.
struct Device {
  std::string name = {};
  uint32_t location_id = 0;
  std::string channel = {};
  uint32_t device_type = 1;
  bool name_unterminated = false;
  bool channel_unterminated = false;
};

// Back to no devices, no failures, an empty log, the default handle and clock.
void reset();
void set_devices(std::vector<Device> devices);
// The handle I2C_OpenHiSpeedDevice hands out (default kDefaultHandle).
inline constexpr FTC_HANDLE kDefaultHandle = 0x5EED0001;
void set_open_handle(FTC_HANDLE handle);
// The frequency I2C_SetClock reports; by default the chip's 60 MHz / ((1 + divisor) * 2).
void set_clock_hz(uint32_t hz);
// The n-th call of fn (1-based, counted from this call) returns status instead of
// working; it is still logged and writes none of its outputs.
void fail(Fn fn, FTC_STATUS status, unsigned nth = 1);
// Successive I2C_Read calls copy these replies (up to data_len bytes) into the caller's
// buffer; with no reply left a read leaves the buffer as it was.
void queue_read(std::vector<uint8_t> reply);
// What platform_key_pressed answers.
void set_key_pressed(bool pressed);

const std::vector<Call>& calls();
void clear_calls();
// The calls' functions only, for checking an order without the arguments.
std::vector<Fn> fns();

}  // namespace fake_ftci2c

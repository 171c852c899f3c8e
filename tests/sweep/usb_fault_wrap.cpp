// For the USB fault sweep: the program's calls into the real bridge library, wrapped
// at link time (-Wl,--wrap) so that each is traced, and so that one of them meets a USB
// fault in the emulator while it runs.
//   KESTO_SWEEP_USB_TRACE=FILE   one line per call: NAME [ARGS] -> STATUS, where ARGS
//                                are the pin records of a GPIO update and the control
//                                bytes of a transfer, as in the simulator's trace; a line
//                                "USB fault" follows the call the fault hit
//   KESTO_SWEEP_USB_FAULT=K:MODE the K-th call (1-based) meets MODE on its next USB
//                                operation of that kind: write (the write fails), read
//                                (a read fails), short (its reply is a byte short) or
//                                late (the reply's last byte comes after the deadline);
//                                a fault the call does not reach is withdrawn after it
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ftci2c.h"
#include "mpsse_emulator.h"

// The library as it is, and the wrappers the linker puts in its place (-Wl,--wrap on the
// functions' C++ symbol names).
FTC_STATUS real_I2C_GetNumHiSpeedDevices(uint32_t*) asm("__real__Z24I2C_GetNumHiSpeedDevicesPj");
FTC_STATUS wrap_I2C_GetNumHiSpeedDevices(uint32_t*) asm("__wrap__Z24I2C_GetNumHiSpeedDevicesPj");
FTC_STATUS real_I2C_GetHiSpeedDeviceNameLocIDChannel(uint32_t, char*, uint32_t, uint32_t*, char*, uint32_t, uint32_t*) asm("__real__Z36I2C_GetHiSpeedDeviceNameLocIDChanneljPcjPjS_jS0_");
FTC_STATUS wrap_I2C_GetHiSpeedDeviceNameLocIDChannel(uint32_t, char*, uint32_t, uint32_t*, char*, uint32_t, uint32_t*) asm("__wrap__Z36I2C_GetHiSpeedDeviceNameLocIDChanneljPcjPjS_jS0_");
FTC_STATUS real_I2C_OpenHiSpeedDevice(const char*, uint32_t, const char*, FTC_HANDLE*) asm("__real__Z21I2C_OpenHiSpeedDevicePKcjS0_Pj");
FTC_STATUS wrap_I2C_OpenHiSpeedDevice(const char*, uint32_t, const char*, FTC_HANDLE*) asm("__wrap__Z21I2C_OpenHiSpeedDevicePKcjS0_Pj");
FTC_STATUS real_I2C_InitDevice(FTC_HANDLE, uint32_t) asm("__real__Z14I2C_InitDevicejj");
FTC_STATUS wrap_I2C_InitDevice(FTC_HANDLE, uint32_t) asm("__wrap__Z14I2C_InitDevicejj");
FTC_STATUS real_I2C_SetDeviceLatencyTimer(FTC_HANDLE, uint8_t) asm("__real__Z25I2C_SetDeviceLatencyTimerjh");
FTC_STATUS wrap_I2C_SetDeviceLatencyTimer(FTC_HANDLE, uint8_t) asm("__wrap__Z25I2C_SetDeviceLatencyTimerjh");
FTC_STATUS real_I2C_TurnOffDivideByFiveClockingHiSpeedDevice(FTC_HANDLE) asm("__real__Z44I2C_TurnOffDivideByFiveClockingHiSpeedDevicej");
FTC_STATUS wrap_I2C_TurnOffDivideByFiveClockingHiSpeedDevice(FTC_HANDLE) asm("__wrap__Z44I2C_TurnOffDivideByFiveClockingHiSpeedDevicej");
FTC_STATUS real_I2C_SetClock(FTC_HANDLE, uint32_t, uint32_t*) asm("__real__Z12I2C_SetClockjjPj");
FTC_STATUS wrap_I2C_SetClock(FTC_HANDLE, uint32_t, uint32_t*) asm("__wrap__Z12I2C_SetClockjjPj");
FTC_STATUS real_I2C_SetLoopback(FTC_HANDLE, uint32_t) asm("__real__Z15I2C_SetLoopbackjj");
FTC_STATUS wrap_I2C_SetLoopback(FTC_HANDLE, uint32_t) asm("__wrap__Z15I2C_SetLoopbackjj");
FTC_STATUS real_I2C_SetMode(FTC_HANDLE, uint32_t) asm("__real__Z11I2C_SetModejj");
FTC_STATUS wrap_I2C_SetMode(FTC_HANDLE, uint32_t) asm("__wrap__Z11I2C_SetModejj");
FTC_STATUS real_I2C_SetHiSpeedDeviceGPIOs(FTC_HANDLE, uint32_t, const ftc_low_pins*, uint32_t, const ftc_high_pins*) asm("__real__Z25I2C_SetHiSpeedDeviceGPIOsjjPK12ftc_low_pinsjPK13ftc_high_pins");
FTC_STATUS wrap_I2C_SetHiSpeedDeviceGPIOs(FTC_HANDLE, uint32_t, const ftc_low_pins*, uint32_t, const ftc_high_pins*) asm("__wrap__Z25I2C_SetHiSpeedDeviceGPIOsjjPK12ftc_low_pinsjPK13ftc_high_pins");
FTC_STATUS real_I2C_Read(FTC_HANDLE, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t) asm("__real__Z8I2C_ReadjPKhjjjjPhj");
FTC_STATUS wrap_I2C_Read(FTC_HANDLE, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t) asm("__wrap__Z8I2C_ReadjPKhjjjjPhj");
FTC_STATUS real_I2C_Write(FTC_HANDLE, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t, const ftc_page_write*) asm("__real__Z9I2C_WritejPKhjjjjjS0_jjjPK14ftc_page_write");
FTC_STATUS wrap_I2C_Write(FTC_HANDLE, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t, const ftc_page_write*) asm("__wrap__Z9I2C_WritejPKhjjjjjS0_jjjPK14ftc_page_write");
FTC_STATUS real_I2C_Close(FTC_HANDLE) asm("__real__Z9I2C_Closej");
FTC_STATUS wrap_I2C_Close(FTC_HANDLE) asm("__wrap__Z9I2C_Closej");
FTC_STATUS real_I2C_GetErrorCodeString(const char*, FTC_STATUS, char*, uint32_t) asm("__real__Z22I2C_GetErrorCodeStringPKcjPcj");
FTC_STATUS wrap_I2C_GetErrorCodeString(const char*, FTC_STATUS, char*, uint32_t) asm("__wrap__Z22I2C_GetErrorCodeStringPKcjPcj");

namespace {

enum class mode { none, write, read, short_reply, late_reply };

struct sweep_state {
  bool ready = false;
  std::FILE* trace = nullptr;
  uint32_t calls = 0;
  uint32_t fault_call = 0;
  mode fault = mode::none;
};

sweep_state& state() {
  static sweep_state s;
  if (!s.ready) {
    s.ready = true;
    if (const char* t = std::getenv("KESTO_SWEEP_USB_TRACE")) s.trace = std::fopen(t, "w");
    if (const char* f = std::getenv("KESTO_SWEEP_USB_FAULT")) {
      char* end = nullptr;
      s.fault_call = static_cast<uint32_t>(std::strtoul(f, &end, 10));
      const std::string m = *end == ':' ? end + 1 : "";
      s.fault = m == "write" ? mode::write : m == "read" ? mode::read : m == "short" ? mode::short_reply
              : m == "late"  ? mode::late_reply : mode::none;
      if (s.fault == mode::none || s.fault_call == 0) {
        std::fprintf(stderr, "KESTO_SWEEP_USB_FAULT: expected K:write|read|short|late\n");
        std::exit(64);
      }
    }
  }
  return s;
}

// Arms the fault when this is its call; returns whether it did.
bool arm() {
  sweep_state& s = state();
  ++s.calls;
  if (s.calls != s.fault_call) return false;
  emulated_bus& bus = test_bus();
  switch (s.fault) {
    case mode::write: bus.fail_write = true; break;
    case mode::read: bus.fail_read = true; break;
    case mode::short_reply: bus.drop_reply = 1; break;
    case mode::late_reply: bus.late_reply = 1; break;
    case mode::none: break;
  }
  return true;
}

// Withdraws a fault the call did not reach; returns whether it was reached.
bool disarm() {
  emulated_bus& bus = test_bus();
  const bool unused = bus.fail_write || bus.fail_read || bus.drop_reply != 0 || bus.late_reply != 0;
  bus.fail_write = false;
  bus.fail_read = false;
  bus.drop_reply = 0;
  bus.late_reply = 0;
  return !unused;
}

void record(const std::string& line, FTC_STATUS status, bool armed) {
  const bool hit = armed && disarm();
  sweep_state& s = state();
  if (s.trace == nullptr) return;
  std::fprintf(s.trace, "%s -> %lu\n", line.c_str(), static_cast<unsigned long>(status));
  if (hit) std::fprintf(s.trace, "USB fault\n");
  std::fflush(s.trace);
}

std::string words(const ftc_pin* pins, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += (i ? "," : "") + std::to_string(pins[i].output) + "," + std::to_string(pins[i].high);
  }
  return s;
}

std::string hex(const uint8_t* b, uint32_t n) {
  std::string s;
  char two[3];
  for (uint32_t i = 0; i < n && b != nullptr; ++i) {
    std::snprintf(two, sizeof two, "%02x", b[i]);
    s += two;
  }
  return s;
}

}  // namespace

FTC_STATUS wrap_I2C_GetNumHiSpeedDevices(uint32_t* count) {
  const bool a = arm();
  const FTC_STATUS r = real_I2C_GetNumHiSpeedDevices(count);
  record("I2C_GetNumHiSpeedDevices", r, a);
  return r;
}

FTC_STATUS wrap_I2C_GetHiSpeedDeviceNameLocIDChannel(uint32_t index, char* name, uint32_t name_size,
                                                       uint32_t* location_id, char* channel, uint32_t channel_size,
                                                       uint32_t* device_type) {
  const bool a = arm();
  const FTC_STATUS r = real_I2C_GetHiSpeedDeviceNameLocIDChannel(index, name, name_size, location_id, channel,
                                                                   channel_size, device_type);
  record("I2C_GetHiSpeedDeviceNameLocIDChannel " + std::to_string(index), r, a);
  return r;
}

FTC_STATUS wrap_I2C_OpenHiSpeedDevice(const char* name, uint32_t location_id, const char* channel,
                                        FTC_HANDLE* handle) {
  const bool a = arm();
  const FTC_STATUS r = real_I2C_OpenHiSpeedDevice(name, location_id, channel, handle);
  record("I2C_OpenHiSpeedDevice", r, a);
  return r;
}

FTC_STATUS wrap_I2C_InitDevice(FTC_HANDLE h, uint32_t divisor) {
  const bool a = arm();
  const FTC_STATUS r = real_I2C_InitDevice(h, divisor);
  record("I2C_InitDevice " + std::to_string(divisor), r, a);
  return r;
}

FTC_STATUS wrap_I2C_SetDeviceLatencyTimer(FTC_HANDLE h, uint8_t ms) {
  const bool a = arm();
  const FTC_STATUS r = real_I2C_SetDeviceLatencyTimer(h, ms);
  record("I2C_SetDeviceLatencyTimer " + std::to_string(ms), r, a);
  return r;
}

FTC_STATUS wrap_I2C_TurnOffDivideByFiveClockingHiSpeedDevice(FTC_HANDLE h) {
  const bool a = arm();
  const FTC_STATUS r = real_I2C_TurnOffDivideByFiveClockingHiSpeedDevice(h);
  record("I2C_TurnOffDivideByFiveClockingHiSpeedDevice", r, a);
  return r;
}

FTC_STATUS wrap_I2C_SetClock(FTC_HANDLE h, uint32_t divisor, uint32_t* hz) {
  const bool a = arm();
  const FTC_STATUS r = real_I2C_SetClock(h, divisor, hz);
  record("I2C_SetClock " + std::to_string(divisor), r, a);
  return r;
}

FTC_STATUS wrap_I2C_SetLoopback(FTC_HANDLE h, uint32_t enable) {
  const bool a = arm();
  const FTC_STATUS r = real_I2C_SetLoopback(h, enable);
  record("I2C_SetLoopback " + std::to_string(enable), r, a);
  return r;
}

FTC_STATUS wrap_I2C_SetMode(FTC_HANDLE h, uint32_t m) {
  const bool a = arm();
  const FTC_STATUS r = real_I2C_SetMode(h, m);
  record("I2C_SetMode " + std::to_string(m), r, a);
  return r;
}

FTC_STATUS wrap_I2C_SetHiSpeedDeviceGPIOs(FTC_HANDLE h, uint32_t control_low, const ftc_low_pins* low,
                                            uint32_t control_high, const ftc_high_pins* high) {
  const bool a = arm();
  const FTC_STATUS r = real_I2C_SetHiSpeedDeviceGPIOs(h, control_low, low, control_high, high);
  record("I2C_SetHiSpeedDeviceGPIOs " + std::to_string(control_low) + " " + (low ? words(low->pin, 4) : "null") +
             " " + std::to_string(control_high) + " " + (high ? words(high->pin, 8) : "null"),
         r, a);
  return r;
}

FTC_STATUS wrap_I2C_Read(FTC_HANDLE h, const uint8_t* control, uint32_t control_len, uint32_t ack,
                           uint32_t ack_timeout, uint32_t type, uint8_t* data, uint32_t len) {
  const bool a = arm();
  const FTC_STATUS r = real_I2C_Read(h, control, control_len, ack, ack_timeout, type, data, len);
  record("I2C_Read " + hex(control, control_len) + " " + std::to_string(len), r, a);
  return r;
}

FTC_STATUS wrap_I2C_Write(FTC_HANDLE h, const uint8_t* control, uint32_t control_len, uint32_t ack,
                            uint32_t ack_timeout, uint32_t stop, uint32_t type, const uint8_t* data, uint32_t len,
                            uint32_t data_ack, uint32_t data_ack_timeout, const ftc_page_write* pages) {
  const bool a = arm();
  const FTC_STATUS r = real_I2C_Write(h, control, control_len, ack, ack_timeout, stop, type, data, len, data_ack,
                                        data_ack_timeout, pages);
  record("I2C_Write " + hex(control, control_len) + " " + hex(data, len), r, a);
  return r;
}

FTC_STATUS wrap_I2C_Close(FTC_HANDLE h) {
  const bool a = arm();
  const FTC_STATUS r = real_I2C_Close(h);
  record("I2C_Close", r, a);
  return r;
}

FTC_STATUS wrap_I2C_GetErrorCodeString(const char* language, FTC_STATUS status, char* text, uint32_t size) {
  const bool a = arm();
  const FTC_STATUS r = real_I2C_GetErrorCodeString(language, status, text, size);
  record("I2C_GetErrorCodeString " + std::to_string(status), r, a);
  return r;
}


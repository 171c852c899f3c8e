// A stand-in FTCI2C.dll for the loader's checks: every function writes its arguments, as
// received, into a log the check reads back through Fake_Log, and returns a status of
// its own, so a wrong calling convention or a lost argument shows up as a wrong line.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Collects one newline-ended line per call until Fake_Log empties it. It has no lock, so the calls
// must come one at a time.
std::string g_log;

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// each call's arguments against its format string.
void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  // Cuts a line to 511 characters and a terminator; the newline is added afterwards, so even a cut
  // line stays separate from the next.
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  g_log += line;
  g_log += '\n';
}

// Two lowercase digits per byte with no separator: 0x64, 0x99 gives "6499". With n at 0 the
// pointer is not read.
std::string hex(const uint8_t* p, uint32_t n) {
  std::string s;
  char b[3];
  for (uint32_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Reads a structure as a flat run of 32-bit values, so swapped or shifted fields change the text:
// a page write of {5, 16} gives "5,16".
std::string words(const uint32_t* p, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += std::to_string(p[i]);
  }
  return s;
}

}  // namespace

extern "C" {

// Each function here returns a different status, 201 to 214, so a loader entry bound to the wrong
// export shows in the result as well as in the log.
uint32_t WINAPI fake_GetNumHiSpeedDevices(uint32_t* count) {
  *count = 3;
  log("GetNumHiSpeedDevices");
  return 201;
}

// Only the index and the two sizes are logged; the checks compare the outputs separately, with the
// location 0x1234 read back as 4660.
uint32_t WINAPI fake_GetHiSpeedDeviceNameLocIDChannel(uint32_t index, char* name,
                                                      uint32_t name_size, uint32_t* loc,
                                                      char* channel, uint32_t channel_size,
                                                      uint32_t* type) {
  std::snprintf(name, name_size, "Dual RS232-HS A");
  std::snprintf(channel, channel_size, "A");
  *loc = 0x1234;
  *type = 1;
  log("GetHiSpeedDeviceNameLocIDChannel %u %u %u", index, name_size, channel_size);
  return 202;
}

// The handle 0xabcd is 43981 in decimal, the value the loader checks pass to the later calls and
// expect in their log lines.
uint32_t WINAPI fake_OpenHiSpeedDevice(const char* name, uint32_t loc, const char* channel,
                                       uint32_t* handle) {
  *handle = 0xabcd;
  log("OpenHiSpeedDevice \"%s\" %u \"%s\"", name, loc, channel);
  return 203;
}

uint32_t WINAPI fake_InitDevice(uint32_t handle, uint32_t divisor) {
  log("InitDevice %u %u", handle, divisor);
  return 204;
}

uint32_t WINAPI fake_SetDeviceLatencyTimer(uint32_t handle, uint8_t ms) {
  log("SetDeviceLatencyTimer %u %u", handle, ms);
  return 205;
}

uint32_t WINAPI fake_TurnOffDivideByFiveClockingHiSpeedDevice(uint32_t handle) {
  log("TurnOffDivideByFiveClockingHiSpeedDevice %u", handle);
  return 206;
}

uint32_t WINAPI fake_SetClock(uint32_t handle, uint32_t divisor, uint32_t* hz) {
  *hz = 100000;
  log("SetClock %u %u", handle, divisor);
  return 207;
}

uint32_t WINAPI fake_SetLoopback(uint32_t handle, uint32_t enable) {
  log("SetLoopback %u %u", handle, enable);
  return 208;
}

uint32_t WINAPI fake_SetMode(uint32_t handle, uint32_t mode) {
  log("SetMode %u %u", handle, mode);
  return 209;
}

uint32_t WINAPI fake_SetHiSpeedDeviceGPIOs(uint32_t handle, uint32_t control_low,
                                           const uint32_t* low, uint32_t control_high,
                                           const uint32_t* high) {
  // Four low pins and eight high pins of two values each make 8 and 16 words. The temporary
  // strings live until the log call returns, so their c_str() pointers stay valid.
  log("SetHiSpeedDeviceGPIOs %u %u %s %u %s", handle, control_low, words(low, 8).c_str(),
      control_high, words(high, 16).c_str());
  return 210;
}

uint32_t WINAPI fake_Read(uint32_t handle, const uint8_t* control, uint32_t control_len,
                          uint32_t control_ack, uint32_t timeout, uint32_t read_type, uint8_t* data,
                          uint32_t data_len) {
  // Rising bytes from 0xa0 let the caller see that its own buffer was filled, in order: three
  // bytes read back as a0, a1, a2.
  for (uint32_t i = 0; i < data_len; ++i) data[i] = static_cast<uint8_t>(0xa0 + i);
  log("Read %u %s %u %u %u %u %u", handle, hex(control, control_len).c_str(), control_len,
      control_ack, timeout, read_type, data_len);
  return 211;
}

uint32_t WINAPI fake_Write(uint32_t handle, const uint8_t* control, uint32_t control_len,
                           uint32_t control_ack, uint32_t control_timeout, uint32_t stop,
                           uint32_t write_type, const uint8_t* data, uint32_t data_len,
                           uint32_t data_ack, uint32_t data_timeout, const uint32_t* pages) {
  // The control and data timeouts are logged separately, so passing 21 and 22 reveals a swap.
  log("Write %u %s %u %u %u %u %u %s %u %u %u %s", handle, hex(control, control_len).c_str(),
      control_len, control_ack, control_timeout, stop, write_type, hex(data, data_len).c_str(),
      data_len, data_ack, data_timeout, words(pages, 2).c_str());
  return 212;
}

uint32_t WINAPI fake_Close(uint32_t handle) {
  log("Close %u", handle);
  return 213;
}

uint32_t WINAPI fake_GetErrorCodeString(const char* language, uint32_t status, char* text,
                                        uint32_t size) {
  // Wording unlike the program's own status table, so the check can tell which source supplied the
  // text.
  std::snprintf(text, size, "vendor text %u", status);
  log("GetErrorCodeString \"%s\" %u %u", language, status, size);
  return 214;
}

// Hands out the log and clears it.
uint32_t WINAPI Fake_Log(char* out, uint32_t size) {
  std::snprintf(out, size, "%s", g_log.c_str());
  // Drops the whole log, including anything that did not fit in the caller's buffer, so the next
  // read holds only later calls.
  g_log.clear();
  return 0;
}

}  // extern "C"

// Checks kesto-eval.exe's FTCI2C.dll loader against a stand-in library, run under wine by
// tests/windows/run (no GoogleTest for MinGW on this machine, hence a plain program: one
// line per failed check, exit status 1 when any failed).
//   loader_check full        FTCI2C.dll complete: every argument and result passes through
//   loader_check incomplete  I2C_SetLoopback missing: every call 111, text names it
//   loader_check absent      no FTCI2C.dll: every call 110, text names the DLL
//   loader_check foreign     a DLL of the other processor type: 110, Windows error 193
//   loader_check planted     FTCI2C.dll only in the current folder and on PATH, not next
//                            to the program: never loaded, as absent
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ftc_status.h"
#include "ftci2c.h"
#include "ftci2c_dll.h"

namespace {

int g_failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    ++g_failures;
    std::printf("FAIL: %s\n", what.c_str());
  }
}

void check_eq(const std::string& got, const std::string& want, const std::string& what) {
  check(got == want, what + ": got [" + got + "], want [" + want + "]");
}

void check_eq(uint32_t got, uint32_t want, const std::string& what) {
  check(got == want, what + ": got " + std::to_string(got) + ", want " + std::to_string(want));
}

// Values that differ from each other and from the ones around them on the stack.
const uint8_t kControl[] = {0x64, 0x99, 0x7e};
const uint8_t kData[] = {0x01, 0x80, 0xff};
const ftc_low_pins kLow = {{{0, 0}, {1, 0}, {1, 0}, {1, 1}}};
const ftc_high_pins kHigh = {{{1, 1}, {1, 0}, {1, 0}, {1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}};
const ftc_page_write kPages = {5, 16};

struct call {
  const char* name;
  std::function<FTC_STATUS()> invoke;
  FTC_STATUS fake_status;  // what the stand-in returns
  const char* fake_log;    // what the stand-in saw
};

std::vector<call> every_call() {
  static uint32_t u1, u2, u3;
  static char name[200], channel[8];
  static FTC_HANDLE handle;
  static uint8_t data[4];
  return {
      {"I2C_GetNumHiSpeedDevices", [] { return I2C_GetNumHiSpeedDevices(&u1); }, 201,
       "GetNumHiSpeedDevices"},
      {"I2C_GetHiSpeedDeviceNameLocIDChannel",
       [] { return I2C_GetHiSpeedDeviceNameLocIDChannel(7, name, 200, &u1, channel, 8, &u2); }, 202,
       "GetHiSpeedDeviceNameLocIDChannel 7 200 8"},
      {"I2C_OpenHiSpeedDevice",
       [] { return I2C_OpenHiSpeedDevice("Dual RS232-HS A", 4660, "A", &handle); }, 203,
       "OpenHiSpeedDevice \"Dual RS232-HS A\" 4660 \"A\""},
      {"I2C_InitDevice", [] { return I2C_InitDevice(43981, 74); }, 204, "InitDevice 43981 74"},
      {"I2C_SetDeviceLatencyTimer", [] { return I2C_SetDeviceLatencyTimer(43981, 2); }, 205,
       "SetDeviceLatencyTimer 43981 2"},
      {"I2C_TurnOffDivideByFiveClockingHiSpeedDevice",
       [] { return I2C_TurnOffDivideByFiveClockingHiSpeedDevice(43981); }, 206,
       "TurnOffDivideByFiveClockingHiSpeedDevice 43981"},
      {"I2C_SetClock", [] { return I2C_SetClock(43981, 299, &u3); }, 207, "SetClock 43981 299"},
      {"I2C_SetLoopback", [] { return I2C_SetLoopback(43981, 0); }, 208, "SetLoopback 43981 0"},
      {"I2C_SetMode", [] { return I2C_SetMode(43981, 2); }, 209, "SetMode 43981 2"},
      {"I2C_SetHiSpeedDeviceGPIOs",
       [] { return I2C_SetHiSpeedDeviceGPIOs(43981, 1, &kLow, 1, &kHigh); }, 210,
       "SetHiSpeedDeviceGPIOs 43981 1 0,0,1,0,1,0,1,1 1 1,1,1,0,1,0,1,0,0,0,0,0,0,0,0,0"},
      {"I2C_Read", [] { return I2C_Read(43981, kControl, 2, 1, 20, 2, data, 3); }, 211,
       "Read 43981 6499 2 1 20 2 3"},
      {"I2C_Write",
       [] { return I2C_Write(43981, kControl, 3, 1, 21, 1, 2, kData, 3, 1, 22, &kPages); }, 212,
       "Write 43981 64997e 3 1 21 1 2 0180ff 3 1 22 5,16"},
      {"I2C_Close", [] { return I2C_Close(43981); }, 213, "Close 43981"},
  };
}

std::string fake_log() {
  using log_fn = uint32_t(WINAPI*)(char*, uint32_t);
  const auto fn = reinterpret_cast<log_fn>(
      reinterpret_cast<void (*)()>(ftci2c_dll::optional_export("Fake_Log")));
  if (fn == nullptr) return "<no Fake_Log>";
  static char buf[4096];
  fn(buf, sizeof buf);
  std::string s = buf;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string text_for(FTC_STATUS status, uint32_t size = 512, FTC_STATUS* result = nullptr,
                     const char* language = "EN") {
  std::vector<char> buf(size + 1, 'x');  // one guard byte beyond the size given
  const FTC_STATUS r = I2C_GetErrorCodeString(language, status, buf.data(), size);
  if (result != nullptr) *result = r;
  check(buf[size] == 'x', "text for " + std::to_string(status) + " wrote past its buffer");
  if (size == 0) return "";
  return std::string(buf.data(), strnlen(buf.data(), size));
}

void full() {
  for (const call& c : every_call()) {
    check_eq(c.invoke(), c.fake_status, std::string(c.name) + " status");
    check_eq(fake_log(), c.fake_log, std::string(c.name) + " arguments");
  }
  // Outputs come back through the caller's pointers.
  uint32_t count = 0;
  I2C_GetNumHiSpeedDevices(&count);
  check_eq(count, 3, "device count output");
  char name[200] = "";
  char channel[8] = "";
  uint32_t loc = 0;
  uint32_t type = 0;
  I2C_GetHiSpeedDeviceNameLocIDChannel(0, name, sizeof name, &loc, channel, sizeof channel, &type);
  check_eq(
      std::string(name) + "|" + channel + "|" + std::to_string(loc) + "|" + std::to_string(type),
      "Dual RS232-HS A|A|4660|1", "device description outputs");
  FTC_HANDLE handle = 0;
  I2C_OpenHiSpeedDevice("x", 1, "A", &handle);
  check_eq(handle, 0xabcd, "handle output");
  uint32_t hz = 0;
  I2C_SetClock(handle, 299, &hz);
  check_eq(hz, 100000, "clock output");
  uint8_t data[3] = {};
  I2C_Read(handle, kControl, 2, 1, 20, 2, data, 3);
  check(data[0] == 0xa0 && data[1] == 0xa1 && data[2] == 0xa2, "read data output");
  fake_log();

  // The vendor's own texts are used when the library is there.
  FTC_STATUS r = 0;
  check_eq(text_for(39, 100, &r), "vendor text 39", "library's text");
  check_eq(r, 214, "library's text status");
  check_eq(fake_log(), "GetErrorCodeString \"EN\" 39 100", "text lookup arguments");
  check(ftci2c_dll::optional_export("Fake_Log") != nullptr, "extra export found");
  check(ftci2c_dll::optional_export("KestoSim_Sleep") == nullptr, "absent extra export is null");
}

// Every call fails alike, and the lookup explains why in `want_text`.
void failing(FTC_STATUS want_status, const std::string& want_text) {
  for (const call& c : every_call()) check_eq(c.invoke(), want_status, c.name);
  check(ftci2c_dll::optional_export("Fake_Log") == nullptr, "no extras from an unusable library");

  FTC_STATUS r = 99;
  check_eq(text_for(want_status, 512, &r), want_text, "failure text");
  check_eq(r, FTC_OK, "failure text status");
  // Exactly fits, one short, and none at all.
  const auto n = static_cast<uint32_t>(want_text.size());
  check_eq(text_for(want_status, n + 1, &r), want_text, "failure text in a buffer that just fits");
  check_eq(r, FTC_OK, "just fits status");
  check_eq(text_for(want_status, n, &r), "", "failure text in a buffer one short");
  check_eq(r, FTC_MESSAGE_BUFFER_TOO_SMALL, "one short status");
  text_for(want_status, 0, &r);
  check_eq(r, FTC_MESSAGE_BUFFER_TOO_SMALL, "empty buffer status");
  check_eq(text_for(want_status, 512, &r, "DE"), "", "other language");
  check_eq(r, FTC_UNSUPPORTED_LANGUAGE, "other language status");
  // Other statuses still read from our table.
  check_eq(text_for(FTC_CONTROL_NOT_ACKNOWLEDGED, 512, &r),
           ftc_status_text(FTC_CONTROL_NOT_ACKNOWLEDGED), "table text");
  check_eq(text_for(12345, 512, &r), "", "unknown status");
  check_eq(r, FTC_UNKNOWN_STATUS, "unknown status result");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "full") {
    full();
  } else if (mode == "incomplete") {
    failing(FTC_LIBRARY_FUNCTION_MISSING,
            "a function is missing from the bridge library: FTCI2C.dll has no I2C_SetLoopback");
  } else if (mode == "absent" || mode == "planted") {
    failing(FTC_LIBRARY_NOT_LOADED,
            "the bridge library could not be loaded: FTCI2C.dll, or a library it depends on, was "
            "not found next to the program or in the Windows system folder (Windows error 126)");
  } else if (mode == "foreign") {
    failing(FTC_LIBRARY_NOT_LOADED,
            "the bridge library could not be loaded: FTCI2C.dll is built for another processor "
#ifdef _WIN64
            "(the vendor's library is 32-bit: use the 32-bit kesto-eval.exe) (Windows error 193)");
#else
            "(this kesto-eval.exe is 32-bit) (Windows error 193)");
#endif
  } else {
    std::printf("usage: loader_check full|incomplete|absent|foreign|planted\n");
    return 2;
  }
  std::printf("%s: %s\n", mode.c_str(), g_failures == 0 ? "ok" : "FAILED");
  return g_failures == 0 ? 0 : 1;
}

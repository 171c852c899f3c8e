#include "ftci2c_dll.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ftc_status.h"
#include "ftci2c.h"

namespace {

// The library's calling convention (__stdcall on 32-bit; the only one on 64-bit) applied
// to our declaration of each function, so the two can never drift apart.
template <typename F>
struct dll_fn;
template <typename R, typename... A>
struct dll_fn<R(A...)> {
  using type = R(WINAPI*)(A...);
};
template <typename F>
using dll_fn_t = typename dll_fn<F>::type;

#define KESTO_FTCI2C_FUNCTIONS(X)                    \
  X(I2C_GetNumHiSpeedDevices)                        \
  X(I2C_GetHiSpeedDeviceNameLocIDChannel)            \
  X(I2C_OpenHiSpeedDevice)                           \
  X(I2C_InitDevice)                                  \
  X(I2C_SetDeviceLatencyTimer)                       \
  X(I2C_TurnOffDivideByFiveClockingHiSpeedDevice)    \
  X(I2C_SetClock)                                    \
  X(I2C_SetLoopback)                                 \
  X(I2C_SetMode)                                     \
  X(I2C_SetHiSpeedDeviceGPIOs)                       \
  X(I2C_Read)                                        \
  X(I2C_Write)                                       \
  X(I2C_Close)                                       \
  X(I2C_GetErrorCodeString)

struct functions {
#define KESTO_DECLARE(name) dll_fn_t<decltype(::name)> name = nullptr;
  KESTO_FTCI2C_FUNCTIONS(KESTO_DECLARE)
#undef KESTO_DECLARE
};

struct library {
  HMODULE module = nullptr;
  FTC_STATUS failure = FTC_OK;   // FTC_OK once every function is resolved
  DWORD load_error = 0;          // GetLastError() of a failed LoadLibrary
  const char* missing = nullptr;  // the first function the library lacks
  functions fn;
};

template <typename F>
bool resolve(HMODULE module, const char* name, F& out) {
  const FARPROC p = GetProcAddress(module, name);
  if (p == nullptr) return false;
  // void(*)() is the one function type GCC lets a pointer pass through unremarked.
  out = reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
  return true;
}

library load_library() {
  library lib;
  // A missing library or dependency must come back as an error, never as a dialog box.
  DWORD old_mode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
  lib.module = LoadLibraryA(ftci2c_dll::kLibraryName);
  lib.load_error = lib.module == nullptr ? GetLastError() : 0;
  SetThreadErrorMode(old_mode, nullptr);
  if (lib.module == nullptr) {
    lib.failure = FTC_LIBRARY_NOT_LOADED;
    return lib;
  }
  // All or nothing: a library that lacks one function is not used at all, so no call
  // reaches a half-working bridge (an open without a close, for example).
#define KESTO_RESOLVE(name)                          \
  if (!resolve(lib.module, #name, lib.fn.name)) {    \
    lib.failure = FTC_LIBRARY_FUNCTION_MISSING;      \
    lib.missing = #name;                             \
    lib.fn = functions{};                            \
    return lib;                                      \
  }
  KESTO_FTCI2C_FUNCTIONS(KESTO_RESOLVE)
#undef KESTO_RESOLVE
  return lib;
}

const library& the_library() {
  static const library lib = load_library();
  return lib;
}

template <auto member, typename... A>
FTC_STATUS call(A... args) {
  const library& lib = the_library();
  if (lib.failure != FTC_OK) return lib.failure;
  return (lib.fn.*member)(args...);
}

// The table's text for the load failure, with the library's name, the system's error
// number or the missing function's name.
void describe_failure(const library& lib, char* out, std::size_t size) {
  const char* base = ftc_status_text(lib.failure);
  if (lib.failure == FTC_LIBRARY_FUNCTION_MISSING) {
    std::snprintf(out, size, "%s: %s has no %s", base, ftci2c_dll::kLibraryName, lib.missing);
    return;
  }
  const unsigned long error = lib.load_error;
  const char* why = "";
  if (error == ERROR_MOD_NOT_FOUND) {
    why = ", or a library it depends on, was not found next to the program or on the DLL search path";
  } else if (error == ERROR_BAD_EXE_FORMAT) {
#ifdef _WIN64
    why = " is built for another processor (the vendor's library is 32-bit: use the 32-bit kesto-eval.exe)";
#else
    why = " is built for another processor (this kesto-eval.exe is 32-bit)";
#endif
  } else {
    why = " did not load";
  }
  std::snprintf(out, size, "%s: %s%s (Windows error %lu)", base, ftci2c_dll::kLibraryName, why, error);
}

}  // namespace

namespace ftci2c_dll {

void load() { (void)the_library(); }

FARPROC optional_export(const char* name) {
  const library& lib = the_library();
  if (lib.failure != FTC_OK) return nullptr;
  return GetProcAddress(lib.module, name);
}

}  // namespace ftci2c_dll

FTC_STATUS I2C_GetNumHiSpeedDevices(uint32_t* count) {
  return call<&functions::I2C_GetNumHiSpeedDevices>(count);
}

FTC_STATUS I2C_GetHiSpeedDeviceNameLocIDChannel(uint32_t index, char* name, uint32_t name_size,
                                                uint32_t* location_id, char* channel,
                                                uint32_t channel_size, uint32_t* device_type) {
  return call<&functions::I2C_GetHiSpeedDeviceNameLocIDChannel>(
      index, name, name_size, location_id, channel, channel_size, device_type);
}

FTC_STATUS I2C_OpenHiSpeedDevice(const char* name, uint32_t location_id, const char* channel,
                                 FTC_HANDLE* handle) {
  return call<&functions::I2C_OpenHiSpeedDevice>(name, location_id, channel, handle);
}

FTC_STATUS I2C_InitDevice(FTC_HANDLE handle, uint32_t clock_divisor) {
  return call<&functions::I2C_InitDevice>(handle, clock_divisor);
}

FTC_STATUS I2C_SetDeviceLatencyTimer(FTC_HANDLE handle, uint8_t timer_ms) {
  return call<&functions::I2C_SetDeviceLatencyTimer>(handle, timer_ms);
}

FTC_STATUS I2C_TurnOffDivideByFiveClockingHiSpeedDevice(FTC_HANDLE handle) {
  return call<&functions::I2C_TurnOffDivideByFiveClockingHiSpeedDevice>(handle);
}

FTC_STATUS I2C_SetClock(FTC_HANDLE handle, uint32_t clock_divisor, uint32_t* clock_hz) {
  return call<&functions::I2C_SetClock>(handle, clock_divisor, clock_hz);
}

FTC_STATUS I2C_SetLoopback(FTC_HANDLE handle, uint32_t enable) {
  return call<&functions::I2C_SetLoopback>(handle, enable);
}

FTC_STATUS I2C_SetMode(FTC_HANDLE handle, uint32_t mode) {
  return call<&functions::I2C_SetMode>(handle, mode);
}

FTC_STATUS I2C_SetHiSpeedDeviceGPIOs(FTC_HANDLE handle, uint32_t control_low, const ftc_low_pins* low,
                                     uint32_t control_high, const ftc_high_pins* high) {
  return call<&functions::I2C_SetHiSpeedDeviceGPIOs>(handle, control_low, low, control_high, high);
}

FTC_STATUS I2C_Read(FTC_HANDLE handle, const uint8_t* control, uint32_t control_len,
                    uint32_t control_ack, uint32_t control_ack_timeout_ms, uint32_t read_type,
                    uint8_t* data, uint32_t data_len) {
  return call<&functions::I2C_Read>(handle, control, control_len, control_ack,
                                    control_ack_timeout_ms, read_type, data, data_len);
}

FTC_STATUS I2C_Write(FTC_HANDLE handle, const uint8_t* control, uint32_t control_len,
                     uint32_t control_ack, uint32_t control_ack_timeout_ms, uint32_t stop,
                     uint32_t write_type, const uint8_t* data, uint32_t data_len, uint32_t data_ack,
                     uint32_t data_ack_timeout_ms, const ftc_page_write* pages) {
  return call<&functions::I2C_Write>(handle, control, control_len, control_ack,
                                     control_ack_timeout_ms, stop, write_type, data, data_len,
                                     data_ack, data_ack_timeout_ms, pages);
}

FTC_STATUS I2C_Close(FTC_HANDLE handle) { return call<&functions::I2C_Close>(handle); }

// With the library loaded, its own texts; without it, ours, naming what went wrong.
FTC_STATUS I2C_GetErrorCodeString(const char* language, FTC_STATUS status, char* text,
                                  uint32_t text_size) {
  const library& lib = the_library();
  if (lib.failure == FTC_OK) {
    return lib.fn.I2C_GetErrorCodeString(language, status, text, text_size);
  }
  if (status != lib.failure) return ftc_error_code_string(language, status, text, text_size);
  // Same contract as the table's lookup: checked language, terminated text, and an empty
  // text with FTC_MESSAGE_BUFFER_TOO_SMALL when it does not fit.
  if (text != nullptr && text_size > 0) text[0] = '\0';
  if (language == nullptr || std::strcmp(language, "EN") != 0) return FTC_UNSUPPORTED_LANGUAGE;
  char detail[512];
  describe_failure(lib, detail, sizeof detail);
  const std::size_t n = std::strlen(detail);
  if (text == nullptr || n + 1 > text_size) return FTC_MESSAGE_BUFFER_TOO_SMALL;
  std::memcpy(text, detail, n + 1);
  return FTC_OK;
}

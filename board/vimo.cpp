#include "vimo.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "ftc_status.h"
#include "platform.h"
#include "quote.h"

// Pin order 1..4 (low bank) and 1..8 (high bank); each pin is {output, high}.
const ftc_low_pins low_pins = {{{0, 0}, {1, 0}, {1, 0}, {1, 0}}};
const ftc_low_pins low_pins_vdd = {{{0, 0}, {1, 0}, {1, 0}, {1, 1}}};
const ftc_high_pins high_pins = {{{1, 0}, {1, 0}, {1, 0}, {1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}};
const ftc_high_pins high_pins_res_n = {
    {{1, 1}, {1, 0}, {1, 0}, {1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}};

namespace {

// The bridge's channel A as the library names it; only this channel carries the sensor.
constexpr const char* kDeviceName = "Dual RS232-HS A";

constexpr uint32_t kInitClockDivisor = 74;
constexpr uint8_t kLatencyTimerMs = 2;
constexpr uint32_t kClockDivisor = 299;
constexpr uint32_t kLoopbackOff = 0;
constexpr uint32_t kModeFast = 2;

constexpr uint32_t kPowerSettleMs = 100;
constexpr uint32_t kPowerOffMs = 1000;

std::optional<uint32_t> g_location;  // the one channel vimo_open may take
std::optional<vimo_channel_info> g_opened;
void (*g_debug_output)(const char* line) = nullptr;

// One debug line, where vimo_set_debug_output says.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void debug_line(const char* format, ...) {
  // Room for two device names of 200 bytes each escaped to four times their length.
  char text[2048];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (g_debug_output != nullptr) {
    g_debug_output(text);
  } else {
    std::fputs(text, stdout);
  }
}

// Reads channel `index`'s description; the texts are always terminated.
FTC_STATUS describe(uint32_t index, vimo_channel_info* info) {
  *info = vimo_channel_info{};
  info->index = index;
  const FTC_STATUS status =
      I2C_GetHiSpeedDeviceNameLocIDChannel(index, info->name, kVimoNameSize, &info->location_id,
                                           info->channel, kVimoChannelSize, &info->device_type);
  // The library promises termination only when the text fits; never read past the buffers.
  info->name[kVimoNameSize - 1] = '\0';
  info->channel[kVimoChannelSize - 1] = '\0';
  return status;
}

bool usable(const vimo_channel_info& info) { return std::strcmp(info.name, kDeviceName) == 0; }

// Both banks are written on every update, so the pins never mix two records.
FTC_STATUS set_pins(FTC_HANDLE handle, const ftc_low_pins& low, const ftc_high_pins& high) {
  return I2C_SetHiSpeedDeviceGPIOs(handle, 1, &low, 1, &high);
}

// Sets up the opened channel's I2C engine and parks the pins in the idle state.
FTC_STATUS set_up(FTC_HANDLE handle) {
  FTC_STATUS status = I2C_InitDevice(handle, kInitClockDivisor);
  if (status != 0) return status;
  status = I2C_SetDeviceLatencyTimer(handle, kLatencyTimerMs);
  if (status != 0) return status;
  status = I2C_TurnOffDivideByFiveClockingHiSpeedDevice(handle);
  if (status != 0) return status;
  uint32_t clock_hz = 0;
  status = I2C_SetClock(handle, kClockDivisor, &clock_hz);
  if (status != 0) return status;
  debug_line("Dbg (Vimo): ClockFreq=%lu\n", static_cast<unsigned long>(clock_hz));
  status = I2C_SetLoopback(handle, kLoopbackOff);
  if (status != 0) return status;
  status = I2C_SetMode(handle, kModeFast);
  if (status != 0) return status;
  return set_pins(handle, low_pins, high_pins);
}

}  // namespace

FTC_STATUS vimo_open(FTC_HANDLE* handle) {
  uint32_t count = 0;
  FTC_STATUS status = I2C_GetNumHiSpeedDevices(&count);
  if (status != 0) return status;
  debug_line("Dbg (Vimo): NumHiSpeedDevices = %lu\n", static_cast<unsigned long>(count));
  if (count == 0) return FTC_DEVICE_NOT_FOUND;

  for (uint32_t index = 0; index < count; ++index) {
    vimo_channel_info info;
    status = describe(index, &info);
    if (status != 0) return status;
    // The names come from the device (its EEPROM): a control character in one must not
    // reach the terminal or split the line.
    debug_line("Dbg (Vimo): DevIdx=%lu, DevName=%s, LocID=%lu, Channel=%s, HiSpeedDeviceType=%lu\n",
               static_cast<unsigned long>(index), escape_controls(info.name).c_str(),
               static_cast<unsigned long>(info.location_id), escape_controls(info.channel).c_str(),
               static_cast<unsigned long>(info.device_type));
    if (!usable(info)) continue;
    if (g_location && info.location_id != *g_location) continue;

    debug_line("Dbg (Vimo): found matching device.\n");
    status = I2C_OpenHiSpeedDevice(info.name, info.location_id, info.channel, handle);
    if (status != 0) return status;
    g_opened = info;
    // A channel opened here stays open on a failed set-up; the caller ends the run.
    status = set_up(*handle);
    if (status != 0) return status;
    debug_line("Dbg (Vimo): Device opened.\n");
    return 0;
  }
  debug_line("Dbg (Vimo): Device not opened!\n");
  return FTC_DEVICE_NOT_FOUND;
}

void vimo_select_location(uint32_t location_id) { g_location = location_id; }

void vimo_set_debug_output(void (*print)(const char* line)) { g_debug_output = print; }

const vimo_channel_info* vimo_opened_channel() { return g_opened ? &*g_opened : nullptr; }

FTC_STATUS vimo_list(void (*each)(const vimo_channel_info* info, bool usable, void* context),
                     void* context) {
  uint32_t count = 0;
  FTC_STATUS status = I2C_GetNumHiSpeedDevices(&count);
  if (status != 0) return status;
  for (uint32_t index = 0; index < count; ++index) {
    vimo_channel_info info;
    status = describe(index, &info);
    if (status != 0) return status;
    each(&info, usable(info), context);
  }
  return 0;
}

FTC_STATUS vimo_power_on(FTC_HANDLE handle) {
  // Supply first with reset held, so the sensor starts from a clean reset.
  FTC_STATUS status = set_pins(handle, low_pins_vdd, high_pins);
  if (status != 0) return status;
  platform_sleep_ms(kPowerSettleMs);
  status = set_pins(handle, low_pins_vdd, high_pins_res_n);
  if (status != 0) return status;
  platform_sleep_ms(kPowerSettleMs);
  debug_line("Dbg (Vimo): Power on.\n");
  return 0;
}

FTC_STATUS vimo_power_off(FTC_HANDLE handle) {
  FTC_STATUS status = set_pins(handle, low_pins, high_pins);
  if (status != 0) return status;
  platform_sleep_ms(kPowerOffMs);
  debug_line("Dbg (Vimo): Power off.\n");
  return 0;
}

FTC_STATUS vimo_close(FTC_HANDLE handle) {
  // The chip keeps its pin states after closing, so leave them idle first.
  FTC_STATUS status = set_pins(handle, low_pins, high_pins);
  if (status != 0) return status;
  status = I2C_Close(handle);
  if (status != 0) return status;
  debug_line("Dbg (Vimo): Device closed.\n");
  return 0;
}

FTC_STATUS vimo_get_error_string(FTC_STATUS status, char* text, uint32_t text_size) {
  return I2C_GetErrorCodeString("EN", status, text, text_size);
}

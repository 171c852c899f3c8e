#include "ftci2c_args.h"

#include "ftc_status.h"

// Handles, device indexes, buffer sizes against a device's name and the statuses of the
// device itself are each implementation's own business; everything here is decided by
// the arguments alone. A missing buffer or record is FTC_NULL_ARGUMENT unless the
// library has a status of its own for it (the page record).

FTC_STATUS ftci2c_check_I2C_GetNumHiSpeedDevices(uint32_t* count) {
  return count == nullptr ? FTC_NULL_ARGUMENT : FTC_OK;
}

FTC_STATUS ftci2c_check_I2C_GetHiSpeedDeviceNameLocIDChannel(uint32_t, char* name, uint32_t,
                                                             uint32_t* location_id, char* channel,
                                                             uint32_t, uint32_t* device_type) {
  if (name == nullptr || location_id == nullptr || channel == nullptr || device_type == nullptr) {
    return FTC_NULL_ARGUMENT;
  }
  return FTC_OK;
}

FTC_STATUS ftci2c_check_I2C_OpenHiSpeedDevice(const char* name, uint32_t, const char* channel,
                                              FTC_HANDLE* handle) {
  if (name == nullptr || channel == nullptr || handle == nullptr) return FTC_NULL_ARGUMENT;
  return FTC_OK;
}

FTC_STATUS ftci2c_check_I2C_InitDevice(FTC_HANDLE, uint32_t clock_divisor) {
  return clock_divisor > kFtcMaxClockDivisor ? FTC_INVALID_CLOCK_DIVISOR : FTC_OK;
}

FTC_STATUS ftci2c_check_I2C_SetDeviceLatencyTimer(FTC_HANDLE, uint8_t timer_ms) {
  return timer_ms < kFtcMinLatencyMs ? FTC_INVALID_LATENCY_TIMER : FTC_OK;
}

FTC_STATUS ftci2c_check_I2C_TurnOffDivideByFiveClockingHiSpeedDevice(FTC_HANDLE) { return FTC_OK; }

FTC_STATUS ftci2c_check_I2C_SetClock(FTC_HANDLE, uint32_t clock_divisor, uint32_t* clock_hz) {
  if (clock_hz == nullptr) return FTC_NULL_ARGUMENT;
  return clock_divisor > kFtcMaxClockDivisor ? FTC_INVALID_CLOCK_DIVISOR : FTC_OK;
}

FTC_STATUS ftci2c_check_I2C_SetLoopback(FTC_HANDLE, uint32_t) { return FTC_OK; }

FTC_STATUS ftci2c_check_I2C_SetMode(FTC_HANDLE, uint32_t mode) {
  return mode == 1 || mode == 2 || mode == 4 ? FTC_OK : FTC_INVALID_MODE;
}

// A bank whose control flag is 0 is left alone, so its record may be missing.
FTC_STATUS ftci2c_check_I2C_SetHiSpeedDeviceGPIOs(FTC_HANDLE, uint32_t control_low,
                                                  const ftc_low_pins* low, uint32_t control_high,
                                                  const ftc_high_pins* high) {
  if ((control_low != 0 && low == nullptr) || (control_high != 0 && high == nullptr)) {
    return FTC_NULL_ARGUMENT;
  }
  return FTC_OK;
}

FTC_STATUS ftci2c_check_I2C_Read(FTC_HANDLE, const uint8_t* control, uint32_t control_len, uint32_t,
                                 uint32_t, uint32_t read_type, uint8_t* data, uint32_t data_len) {
  if (control == nullptr || data == nullptr) return FTC_NULL_ARGUMENT;
  if (control_len == 0 || control_len > kFtcMaxControlBytes) return FTC_INVALID_CONTROL_COUNT;
  if (read_type != 1 && read_type != 2) return FTC_INVALID_READ_TYPE;
  if (data_len == 0 || data_len > kFtcMaxDataBytes || (read_type == 1 && data_len != 1)) {
    return FTC_INVALID_READ_COUNT;
  }
  return FTC_OK;
}

// Write type 0 sends the control bytes alone (data and pages unused), type 1 exactly one
// data byte (pages unused), type 2 a block laid out by the page record: both words 0 for
// one plain block, otherwise pages that add up to exactly data_len bytes. A record with
// one word 0 and the other not describes no bytes at all, so it never matches a count.
// The page record comes before the data because it says how the data is laid out.
FTC_STATUS ftci2c_check_I2C_Write(FTC_HANDLE, const uint8_t* control, uint32_t control_len,
                                  uint32_t, uint32_t, uint32_t, uint32_t write_type,
                                  const uint8_t* data, uint32_t data_len, uint32_t, uint32_t,
                                  const ftc_page_write* pages) {
  if (control == nullptr) return FTC_NULL_ARGUMENT;
  if (control_len == 0 || control_len > kFtcMaxControlBytes) return FTC_INVALID_CONTROL_COUNT;
  switch (write_type) {
    case 0:
      return FTC_OK;
    case 1:
      if (data == nullptr) return FTC_NULL_ARGUMENT;
      return data_len == 1 ? FTC_OK : FTC_INVALID_WRITE_COUNT;
    case 2:
      break;
    default:
      return FTC_INVALID_WRITE_TYPE;
  }
  if (pages == nullptr) return FTC_NULL_PAGE_WRITE;
  if (data == nullptr) return FTC_NULL_ARGUMENT;
  if (data_len == 0 || data_len > kFtcMaxDataBytes) return FTC_INVALID_WRITE_COUNT;
  if (pages->num_pages == 0 && pages->bytes_per_page == 0) return FTC_OK;
  if (uint64_t{pages->num_pages} * pages->bytes_per_page != data_len) {
    return FTC_INVALID_WRITE_COUNT;
  }
  return FTC_OK;
}

FTC_STATUS ftci2c_check_I2C_Close(FTC_HANDLE) { return FTC_OK; }

// The language and the buffer's size are checked with the lookup (ftc_error_code_string),
// which every implementation shares anyway.
FTC_STATUS ftci2c_check_I2C_GetErrorCodeString(const char*, FTC_STATUS, char* text, uint32_t) {
  return text == nullptr ? FTC_NULL_ARGUMENT : FTC_OK;
}

// The bridge library of kesto-eval-sim: every call goes to the simulated world.

#include "ftci2c.h"
#include "sim_world.h"

FTC_STATUS I2C_GetNumHiSpeedDevices(uint32_t* count) { return sim_get_num_devices(count); }

FTC_STATUS I2C_GetHiSpeedDeviceNameLocIDChannel(uint32_t index, char* name, uint32_t name_size,
                                                uint32_t* location_id, char* channel, uint32_t channel_size,
                                                uint32_t* device_type) {
  return sim_get_device_name_loc_id_channel(index, name, name_size, location_id, channel, channel_size,
                                            device_type);
}

FTC_STATUS I2C_OpenHiSpeedDevice(const char* name, uint32_t location_id, const char* channel, FTC_HANDLE* handle) {
  return sim_open_device(name, location_id, channel, handle);
}

FTC_STATUS I2C_InitDevice(FTC_HANDLE handle, uint32_t clock_divisor) { return sim_init_device(handle, clock_divisor); }

FTC_STATUS I2C_SetDeviceLatencyTimer(FTC_HANDLE handle, uint8_t timer_ms) {
  return sim_set_latency_timer(handle, timer_ms);
}

FTC_STATUS I2C_TurnOffDivideByFiveClockingHiSpeedDevice(FTC_HANDLE handle) {
  return sim_turn_off_divide_by_five(handle);
}

FTC_STATUS I2C_SetClock(FTC_HANDLE handle, uint32_t clock_divisor, uint32_t* clock_hz) {
  return sim_set_clock(handle, clock_divisor, clock_hz);
}

FTC_STATUS I2C_SetLoopback(FTC_HANDLE handle, uint32_t enable) { return sim_set_loopback(handle, enable); }

FTC_STATUS I2C_SetMode(FTC_HANDLE handle, uint32_t mode) { return sim_set_mode(handle, mode); }

FTC_STATUS I2C_SetHiSpeedDeviceGPIOs(FTC_HANDLE handle, uint32_t control_low, const ftc_low_pins* low,
                                     uint32_t control_high, const ftc_high_pins* high) {
  return sim_set_gpios(handle, control_low, low, control_high, high);
}

FTC_STATUS I2C_Read(FTC_HANDLE handle, const uint8_t* control, uint32_t control_len, uint32_t control_ack,
                    uint32_t control_ack_timeout_ms, uint32_t read_type, uint8_t* data, uint32_t data_len) {
  return sim_i2c_read(handle, control, control_len, control_ack, control_ack_timeout_ms, read_type, data, data_len);
}

FTC_STATUS I2C_Write(FTC_HANDLE handle, const uint8_t* control, uint32_t control_len, uint32_t control_ack,
                     uint32_t control_ack_timeout_ms, uint32_t stop, uint32_t write_type, const uint8_t* data,
                     uint32_t data_len, uint32_t data_ack, uint32_t data_ack_timeout_ms, const ftc_page_write* pages) {
  return sim_i2c_write(handle, control, control_len, control_ack, control_ack_timeout_ms, stop, write_type, data,
                       data_len, data_ack, data_ack_timeout_ms, pages);
}

FTC_STATUS I2C_Close(FTC_HANDLE handle) { return sim_close(handle); }

FTC_STATUS I2C_GetErrorCodeString(const char* language, FTC_STATUS status, char* text, uint32_t text_size) {
  return sim_get_error_code_string(language, status, text, text_size);
}

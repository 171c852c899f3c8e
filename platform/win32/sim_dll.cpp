// The simulator as FTCI2C.dll: the simulated world behind the library's functions with
// the library's calling convention, plus the extras through which kesto-eval.exe hands
// over its sleeps and key tests (sim_hooks.h). The export names come from sim_dll.def.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "sim_hooks.h"
#include "sim_world.h"

namespace {

kesto_sim_host g_host{};

void host_sleep_ms(uint32_t ms) {
  if (g_host.sleep_ms != nullptr) g_host.sleep_ms(ms);
}
bool host_key_pressed() { return g_host.key_pressed != nullptr && g_host.key_pressed() != 0; }
bool host_stop_requested() { return g_host.stop_requested != nullptr && g_host.stop_requested() != 0; }
void host_terminate(int status) {
  std::fflush(stdout);
  if (g_host.terminate != nullptr) g_host.terminate(status);
  std::exit(status);
}

const char* getenv_lookup(const char* name, void*) { return std::getenv(name); }

}  // namespace

extern "C" {

void WINAPI kesto_sim_dll_attach(const kesto_sim_host* host) {
  if (host != nullptr) g_host = *host;
}

void WINAPI kesto_sim_dll_init() {
  static const sim_host host{host_sleep_ms, host_key_pressed, host_stop_requested, host_terminate};
  if (const auto err = sim_init(getenv_lookup, nullptr, host)) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", sim_knob_error_line(*err).c_str());
    std::fflush(stderr);
    host_terminate(kSimExitBadKnob);
  }
}

void WINAPI kesto_sim_dll_sleep(uint32_t ms) { sim_sleep_ms(ms); }

uint32_t WINAPI kesto_sim_dll_key_pressed() { return sim_key_pressed() ? 1u : 0u; }

FTC_STATUS WINAPI kesto_sim_dll_GetNumHiSpeedDevices(uint32_t* count) { return sim_get_num_devices(count); }

FTC_STATUS WINAPI kesto_sim_dll_GetHiSpeedDeviceNameLocIDChannel(uint32_t index, char* name, uint32_t name_size,
                                                                  uint32_t* location_id, char* channel,
                                                                  uint32_t channel_size, uint32_t* device_type) {
  return sim_get_device_name_loc_id_channel(index, name, name_size, location_id, channel, channel_size,
                                            device_type);
}

FTC_STATUS WINAPI kesto_sim_dll_OpenHiSpeedDevice(const char* name, uint32_t location_id, const char* channel,
                                                  FTC_HANDLE* handle) {
  return sim_open_device(name, location_id, channel, handle);
}

FTC_STATUS WINAPI kesto_sim_dll_InitDevice(FTC_HANDLE handle, uint32_t clock_divisor) {
  return sim_init_device(handle, clock_divisor);
}

FTC_STATUS WINAPI kesto_sim_dll_SetDeviceLatencyTimer(FTC_HANDLE handle, uint8_t timer_ms) {
  return sim_set_latency_timer(handle, timer_ms);
}

FTC_STATUS WINAPI kesto_sim_dll_TurnOffDivideByFiveClockingHiSpeedDevice(FTC_HANDLE handle) {
  return sim_turn_off_divide_by_five(handle);
}

FTC_STATUS WINAPI kesto_sim_dll_SetClock(FTC_HANDLE handle, uint32_t clock_divisor, uint32_t* clock_hz) {
  return sim_set_clock(handle, clock_divisor, clock_hz);
}

FTC_STATUS WINAPI kesto_sim_dll_SetLoopback(FTC_HANDLE handle, uint32_t enable) {
  return sim_set_loopback(handle, enable);
}

FTC_STATUS WINAPI kesto_sim_dll_SetMode(FTC_HANDLE handle, uint32_t mode) { return sim_set_mode(handle, mode); }

FTC_STATUS WINAPI kesto_sim_dll_SetHiSpeedDeviceGPIOs(FTC_HANDLE handle, uint32_t control_low,
                                                      const ftc_low_pins* low, uint32_t control_high,
                                                      const ftc_high_pins* high) {
  return sim_set_gpios(handle, control_low, low, control_high, high);
}

FTC_STATUS WINAPI kesto_sim_dll_Read(FTC_HANDLE handle, const uint8_t* control, uint32_t control_len,
                                     uint32_t control_ack, uint32_t control_ack_timeout_ms, uint32_t read_type,
                                     uint8_t* data, uint32_t data_len) {
  return sim_i2c_read(handle, control, control_len, control_ack, control_ack_timeout_ms, read_type, data, data_len);
}

FTC_STATUS WINAPI kesto_sim_dll_Write(FTC_HANDLE handle, const uint8_t* control, uint32_t control_len,
                                      uint32_t control_ack, uint32_t control_ack_timeout_ms, uint32_t stop,
                                      uint32_t write_type, const uint8_t* data, uint32_t data_len, uint32_t data_ack,
                                      uint32_t data_ack_timeout_ms, const ftc_page_write* pages) {
  return sim_i2c_write(handle, control, control_len, control_ack, control_ack_timeout_ms, stop, write_type, data,
                       data_len, data_ack, data_ack_timeout_ms, pages);
}

FTC_STATUS WINAPI kesto_sim_dll_Close(FTC_HANDLE handle) { return sim_close(handle); }

FTC_STATUS WINAPI kesto_sim_dll_GetErrorCodeString(const char* language, FTC_STATUS status, char* text,
                                                   uint32_t text_size) {
  return sim_get_error_code_string(language, status, text, text_size);
}

}  // extern "C"

// The bridge library: I2C and GPIO on a USB high-speed bridge (FT2232H class). This is
// our own declaration of the interface the board adapter uses; the simulator, the
// libftdi1-based bridge, the Windows DLL loader and the tests' fake each implement it.
// Every call returns a status, 0 for success (codes and texts: ftc_status.h).
// Caller-owned buffers are never retained past the call.
#pragma once

#include <cstdint>

using FTC_STATUS = uint32_t;
using FTC_HANDLE = uint32_t;

// One GPIO pin: direction (1 = output) and level (1 = high).
struct ftc_pin {
  uint32_t output;
  uint32_t high;
};
// Low bank: GPIOL0..3 (pins 1..4). High bank: GPIOH0..7 (pins 1..8).
struct ftc_low_pins {
  ftc_pin pin[4];
};
struct ftc_high_pins {
  ftc_pin pin[8];
};
// Page-write layout for write type 2 (page); both words 0 for a plain block write.
struct ftc_page_write {
  uint32_t num_pages;
  uint32_t bytes_per_page;
};

// Counts the attached high-speed bridge channels into *count.
FTC_STATUS I2C_GetNumHiSpeedDevices(uint32_t* count);
// Describes channel `index` (0-based): its name into name[name_size] and its channel
// letter into channel[channel_size] (both terminated when they fit), its location ID
// and its device type (1 = FT2232H, 2 = FT4232H).
FTC_STATUS I2C_GetHiSpeedDeviceNameLocIDChannel(uint32_t index, char* name, uint32_t name_size,
                                                uint32_t* location_id, char* channel,
                                                uint32_t channel_size, uint32_t* device_type);
// Opens the channel named by name, location ID and channel; stores its handle in *handle.
FTC_STATUS I2C_OpenHiSpeedDevice(const char* name, uint32_t location_id, const char* channel,
                                 FTC_HANDLE* handle);
// Puts the channel's MPSSE engine into I2C operation with the given clock divisor.
FTC_STATUS I2C_InitDevice(FTC_HANDLE handle, uint32_t clock_divisor);
// Sets the USB latency timer in milliseconds (2..255).
FTC_STATUS I2C_SetDeviceLatencyTimer(FTC_HANDLE handle, uint8_t timer_ms);
// Selects the 60 MHz base clock (divide-by-5 off).
FTC_STATUS I2C_TurnOffDivideByFiveClockingHiSpeedDevice(FTC_HANDLE handle);
// Sets the clock divisor; stores the resulting I2C clock frequency in hertz in *clock_hz.
FTC_STATUS I2C_SetClock(FTC_HANDLE handle, uint32_t clock_divisor, uint32_t* clock_hz);
// Internal loopback on (1) or off (0).
FTC_STATUS I2C_SetLoopback(FTC_HANDLE handle, uint32_t enable);
// I2C mode: 1 standard, 2 fast, 4 stretch-data.
FTC_STATUS I2C_SetMode(FTC_HANDLE handle, uint32_t mode);
// Sets the low bank when control_low is non-zero and the high bank when control_high is
// non-zero, each from its pin record.
FTC_STATUS I2C_SetHiSpeedDeviceGPIOs(FTC_HANDLE handle, uint32_t control_low, const ftc_low_pins* low,
                                     uint32_t control_high, const ftc_high_pins* high);
// Sends the control bytes (address byte with the read bit, register), then reads
// data_len bytes into data. read_type: 1 single byte, 2 block.
FTC_STATUS I2C_Read(FTC_HANDLE handle, const uint8_t* control, uint32_t control_len,
                    uint32_t control_ack, uint32_t control_ack_timeout_ms, uint32_t read_type,
                    uint8_t* data, uint32_t data_len);
// Sends the control bytes (address byte, register) and then data_len bytes from data;
// stop = 1 ends with a STOP. write_type: 0 none, 1 byte, 2 page.
FTC_STATUS I2C_Write(FTC_HANDLE handle, const uint8_t* control, uint32_t control_len,
                     uint32_t control_ack, uint32_t control_ack_timeout_ms, uint32_t stop,
                     uint32_t write_type, const uint8_t* data, uint32_t data_len, uint32_t data_ack,
                     uint32_t data_ack_timeout_ms, const ftc_page_write* pages);
// Closes the channel; the pins keep their last state.
FTC_STATUS I2C_Close(FTC_HANDLE handle);
// Writes the text for `status` in `language` ("EN") into text[text_size], terminated.
FTC_STATUS I2C_GetErrorCodeString(const char* language, FTC_STATUS status, char* text,
                                  uint32_t text_size);

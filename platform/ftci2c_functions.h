// The bridge library's functions as data: one entry each, its name, its result and its
// parameters as (type, name) pairs in the library's order. Everything that has to name
// every function is generated from this list: the declarations (ftci2c.h), the
// simulator's forwarders and its Windows DLL with the DLL's export list, the Windows
// loader's table and forwarders, and the fault sweep's link-time wrappers. A new library
// function is one new entry here (and its behaviour in each implementation).
//
// Use: define KESTO_FTCI2C_FN(name, result, ...) and include this file (no include
// guard, on purpose); it undefines the macro again. KESTO_FTCI2C_PARAMS and
// KESTO_FTCI2C_ARGS (ftci2c.h) turn the pairs into a parameter list or an argument list.
// The build reads the names from here as well (kesto_ftci2c_function_names in
// platform/CMakeLists.txt, tests/windows/run), so each entry starts a line with
// "KESTO_FTCI2C_FN(" followed by its name.
//
// Caller-owned buffers are never retained past the call; every call returns a status,
// 0 for success (codes and texts: ftc_status.h).
#ifndef KESTO_FTCI2C_FN
#error "define KESTO_FTCI2C_FN(name, result, ...) before including ftci2c_functions.h"
#endif

// clang-format off

// Counts the attached high-speed bridge channels into *count.
KESTO_FTCI2C_FN(I2C_GetNumHiSpeedDevices, FTC_STATUS, (uint32_t*, count))
// Describes channel `index` (0-based): its name into name[name_size] and its channel
// letter into channel[channel_size] (both terminated when they fit), its location ID
// and its device type (1 = FT2232H, 2 = FT4232H).
KESTO_FTCI2C_FN(I2C_GetHiSpeedDeviceNameLocIDChannel, FTC_STATUS,
                (uint32_t, index), (char*, name), (uint32_t, name_size), (uint32_t*, location_id),
                (char*, channel), (uint32_t, channel_size), (uint32_t*, device_type))
// Opens the channel named by name, location ID and channel; stores its handle in *handle.
KESTO_FTCI2C_FN(I2C_OpenHiSpeedDevice, FTC_STATUS,
                (const char*, name), (uint32_t, location_id), (const char*, channel),
                (FTC_HANDLE*, handle))
// Puts the channel's MPSSE engine into I2C operation with the given clock divisor.
KESTO_FTCI2C_FN(I2C_InitDevice, FTC_STATUS, (FTC_HANDLE, handle), (uint32_t, clock_divisor))
// Sets the USB latency timer in milliseconds (2..255).
KESTO_FTCI2C_FN(I2C_SetDeviceLatencyTimer, FTC_STATUS, (FTC_HANDLE, handle), (uint8_t, timer_ms))
// Selects the 60 MHz base clock (divide-by-5 off).
KESTO_FTCI2C_FN(I2C_TurnOffDivideByFiveClockingHiSpeedDevice, FTC_STATUS, (FTC_HANDLE, handle))
// Sets the clock divisor; stores the resulting I2C clock frequency in hertz in *clock_hz.
KESTO_FTCI2C_FN(I2C_SetClock, FTC_STATUS,
                (FTC_HANDLE, handle), (uint32_t, clock_divisor), (uint32_t*, clock_hz))
// Internal loopback on (1) or off (0).
KESTO_FTCI2C_FN(I2C_SetLoopback, FTC_STATUS, (FTC_HANDLE, handle), (uint32_t, enable))
// I2C mode: 1 standard, 2 fast, 4 stretch-data.
KESTO_FTCI2C_FN(I2C_SetMode, FTC_STATUS, (FTC_HANDLE, handle), (uint32_t, mode))
// Sets the low bank when control_low is non-zero and the high bank when control_high is
// non-zero, each from its pin record.
KESTO_FTCI2C_FN(I2C_SetHiSpeedDeviceGPIOs, FTC_STATUS,
                (FTC_HANDLE, handle), (uint32_t, control_low), (const ftc_low_pins*, low),
                (uint32_t, control_high), (const ftc_high_pins*, high))
// Sends the control bytes (address byte with the read bit, register), then reads
// data_len bytes into data. read_type: 1 single byte, 2 block.
KESTO_FTCI2C_FN(I2C_Read, FTC_STATUS,
                (FTC_HANDLE, handle), (const uint8_t*, control), (uint32_t, control_len),
                (uint32_t, control_ack), (uint32_t, control_ack_timeout_ms), (uint32_t, read_type),
                (uint8_t*, data), (uint32_t, data_len))
// Sends the control bytes (address byte, register) and then data_len bytes from data;
// stop = 1 ends with a STOP. write_type: 0 none, 1 byte, 2 page.
KESTO_FTCI2C_FN(I2C_Write, FTC_STATUS,
                (FTC_HANDLE, handle), (const uint8_t*, control), (uint32_t, control_len),
                (uint32_t, control_ack), (uint32_t, control_ack_timeout_ms), (uint32_t, stop),
                (uint32_t, write_type), (const uint8_t*, data), (uint32_t, data_len),
                (uint32_t, data_ack), (uint32_t, data_ack_timeout_ms), (const ftc_page_write*, pages))
// Closes the channel; the pins keep their last state.
KESTO_FTCI2C_FN(I2C_Close, FTC_STATUS, (FTC_HANDLE, handle))
// Writes the text for `status` in `language` ("EN") into text[text_size], terminated.
KESTO_FTCI2C_FN(I2C_GetErrorCodeString, FTC_STATUS,
                (const char*, language), (FTC_STATUS, status), (char*, text), (uint32_t, text_size))

// clang-format on

#undef KESTO_FTCI2C_FN

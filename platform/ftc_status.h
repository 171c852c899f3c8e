// The bridge library's status codes and their texts: the one place a status becomes text.
// Every implementation of ftci2c.h answers I2C_GetErrorCodeString through
// ftc_error_code_string, so exit codes and messages mean the same on every bridge.
#pragma once

#include <cstdint>
#include <span>

#include "ftci2c.h"

inline constexpr FTC_STATUS FTC_OK = 0;
inline constexpr FTC_STATUS FTC_INVALID_HANDLE = 1;
inline constexpr FTC_STATUS FTC_DEVICE_NOT_FOUND = 2;
inline constexpr FTC_STATUS FTC_DEVICE_NOT_OPENED = 3;
inline constexpr FTC_STATUS FTC_IO_ERROR = 4;
inline constexpr FTC_STATUS FTC_INSUFFICIENT_RESOURCES = 5;
inline constexpr FTC_STATUS FTC_COMMAND_NOT_COMPLETED = 20;
inline constexpr FTC_STATUS FTC_MPSSE_SYNC_FAILED = 21;
inline constexpr FTC_STATUS FTC_INVALID_DEVICE_INDEX = 22;
inline constexpr FTC_STATUS FTC_NAME_BUFFER_TOO_SMALL = 24;
inline constexpr FTC_STATUS FTC_INVALID_DEVICE_NAME = 25;
inline constexpr FTC_STATUS FTC_INVALID_LOCATION_ID = 26;
inline constexpr FTC_STATUS FTC_DEVICE_IN_USE = 27;
inline constexpr FTC_STATUS FTC_CHANNEL_BUFFER_TOO_SMALL = 30;
inline constexpr FTC_STATUS FTC_INVALID_LATENCY_TIMER = 32;
inline constexpr FTC_STATUS FTC_EXTERNAL_DEVICE_NOT_FOUND = 33;
inline constexpr FTC_STATUS FTC_INVALID_CLOCK_DIVISOR = 34;
inline constexpr FTC_STATUS FTC_INVALID_CONTROL_COUNT = 38;
inline constexpr FTC_STATUS FTC_CONTROL_NOT_ACKNOWLEDGED = 39;
inline constexpr FTC_STATUS FTC_INVALID_WRITE_COUNT = 41;
inline constexpr FTC_STATUS FTC_DATA_NOT_ACKNOWLEDGED = 42;
inline constexpr FTC_STATUS FTC_INVALID_WRITE_TYPE = 43;
inline constexpr FTC_STATUS FTC_NULL_PAGE_WRITE = 45;
inline constexpr FTC_STATUS FTC_INVALID_READ_COUNT = 47;
inline constexpr FTC_STATUS FTC_INVALID_READ_TYPE = 48;
inline constexpr FTC_STATUS FTC_INVALID_MODE = 49;
inline constexpr FTC_STATUS FTC_MESSAGE_BUFFER_TOO_SMALL = 55;
inline constexpr FTC_STATUS FTC_UNSUPPORTED_LANGUAGE = 56;
inline constexpr FTC_STATUS FTC_UNKNOWN_STATUS = 57;
// Ours, beyond the closed library's numbers.
inline constexpr FTC_STATUS FTC_DEVICE_GONE = 100;    // the bridge vanished from the bus
inline constexpr FTC_STATUS FTC_REPLY_TIMEOUT = 101;  // the bridge's reply came late or short
inline constexpr FTC_STATUS FTC_NULL_ARGUMENT = 102;  // a required buffer or record was null
inline constexpr FTC_STATUS FTC_ACCESS_DENIED = 103;  // no permission to open the USB device
inline constexpr FTC_STATUS FTC_LOST_SYNC = 104;      // a reply did not end in the frame's answer
inline constexpr FTC_STATUS FTC_LIBRARY_NOT_LOADED = 110;  // the bridge library could not be loaded
inline constexpr FTC_STATUS FTC_LIBRARY_FUNCTION_MISSING = 111;  // a function is missing from it

struct ftc_status_entry {
  FTC_STATUS code;
  const char* text;
};

// Every status with its English text, in ascending order of code.
std::span<const ftc_status_entry> ftc_status_table();
// The text for `status`, or nullptr when the status is not in the table.
const char* ftc_status_text(FTC_STATUS status);
// I2C_GetErrorCodeString's behaviour: language must be "EN"; copies the text, terminated,
// into text[text_size]. Returns FTC_UNSUPPORTED_LANGUAGE, FTC_UNKNOWN_STATUS or
// FTC_MESSAGE_BUFFER_TOO_SMALL (text then holds an empty string when text_size > 0).
FTC_STATUS ftc_error_code_string(const char* language, FTC_STATUS status, char* text,
                                 uint32_t text_size);
// The same answer with the text `found` in place of the table's (nullptr: an unknown
// status), for a text made up on the spot.
FTC_STATUS ftc_error_code_text(const char* language, const char* found, char* text,
                               uint32_t text_size);

/*
 * Turns a status number into its English text and copies that text into a caller's buffer. A
 * constant table, whose order is checked at compile time, is the only data, so nothing here
 * changes at run time. A lookup by status scans the table, and its result, null included, goes on
 * to one copying routine that makes the language, status and size checks. A caller with its own
 * text enters at that routine and skips the table.
 */
#include "ftc_status.h"

#include <array>
#include <cstring>

namespace {

// The size is written out: one entry too many does not compile, and one too few leaves a trailing
// code 0, which the order check below rejects.
constexpr std::array<ftc_status_entry, 36> kTable{{
    {FTC_OK, "success"},
    {FTC_INVALID_HANDLE, "invalid device handle"},
    {FTC_DEVICE_NOT_FOUND, "device not found"},
    {FTC_DEVICE_NOT_OPENED, "device not opened"},
    {FTC_IO_ERROR, "input/output error on the USB link"},
    {FTC_INSUFFICIENT_RESOURCES, "insufficient resources"},
    {FTC_COMMAND_NOT_COMPLETED, "command not completed"},
    {FTC_MPSSE_SYNC_FAILED, "could not synchronise the MPSSE engine"},
    {FTC_INVALID_DEVICE_INDEX, "invalid device index"},
    {FTC_NAME_BUFFER_TOO_SMALL, "device name buffer too small"},
    {FTC_INVALID_DEVICE_NAME, "invalid device name"},
    {FTC_INVALID_LOCATION_ID, "invalid location ID"},
    {FTC_DEVICE_IN_USE, "device in use"},
    {FTC_CHANNEL_BUFFER_TOO_SMALL, "channel buffer too small"},
    {FTC_INVALID_LATENCY_TIMER, "invalid latency timer (valid 2 to 255 ms)"},
    {FTC_EXTERNAL_DEVICE_NOT_FOUND, "external device not found"},
    {FTC_INVALID_CLOCK_DIVISOR, "invalid clock divisor"},
    {FTC_INVALID_CONTROL_COUNT, "invalid number of control bytes"},
    {FTC_CONTROL_NOT_ACKNOWLEDGED, "no acknowledge after a control byte"},
    {FTC_INVALID_WRITE_COUNT, "invalid number of bytes to write"},
    {FTC_DATA_NOT_ACKNOWLEDGED, "no acknowledge after a data byte"},
    {FTC_INVALID_WRITE_TYPE, "invalid write type"},
    {FTC_NULL_PAGE_WRITE, "null page-write record"},
    {FTC_INVALID_READ_COUNT, "invalid number of bytes to read"},
    {FTC_INVALID_READ_TYPE, "invalid read type"},
    {FTC_INVALID_MODE, "invalid mode"},
    {FTC_MESSAGE_BUFFER_TOO_SMALL, "message buffer too small"},
    {FTC_UNSUPPORTED_LANGUAGE, "unsupported language code"},
    {FTC_UNKNOWN_STATUS, "unknown status code"},
    {FTC_DEVICE_GONE, "device disconnected"},
    {FTC_REPLY_TIMEOUT, "the bridge did not answer in time"},
    {FTC_NULL_ARGUMENT, "a required buffer or record was not given"},
    {FTC_ACCESS_DENIED, "no permission to open the USB device (is the udev rule installed?)"},
    {FTC_LOST_SYNC, "the bridge's reply was out of step with its commands"},
    {FTC_LIBRARY_NOT_LOADED, "the bridge library could not be loaded"},
    {FTC_LIBRARY_FUNCTION_MISSING, "a function is missing from the bridge library"},
}};

// Compares each code with the one before it; >= makes an equal pair fail as well as a falling one.
constexpr bool ascending() {
  for (std::size_t i = 1; i < kTable.size(); ++i) {
    if (kTable[i - 1].code >= kTable[i].code) return false;
  }
  return true;
}
static_assert(ascending(), "status table must be sorted and free of duplicates");

}  // namespace

std::span<const ftc_status_entry> ftc_status_table() { return kTable; }

// A linear scan, so gaps between codes, such as 5 to 20, need no handling.
const char* ftc_status_text(FTC_STATUS status) {
  for (const auto& e : kTable) {
    if (e.code == status) return e.text;
  }
  return nullptr;
}

FTC_STATUS ftc_error_code_string(const char* language, FTC_STATUS status, char* text,
                                 uint32_t text_size) {
  return ftc_error_code_text(language, ftc_status_text(status), text, text_size);
}

// `found` must not point into `text`, which is cleared before `found` is read.
FTC_STATUS ftc_error_code_text(const char* language, const char* found, char* text,
                               uint32_t text_size) {
  if (text != nullptr && text_size > 0) text[0] = '\0';
  // The match is case-sensitive, so "en" is refused; a bad language is reported ahead of an
  // unknown status.
  if (language == nullptr || std::strcmp(language, "EN") != 0) return FTC_UNSUPPORTED_LANGUAGE;
  if (found == nullptr) return FTC_UNKNOWN_STATUS;
  const std::size_t n = std::strlen(found);
  // The extra 1 is the terminator: "success" has 7 characters and needs text_size 8. A text that
  // doesn't fit is not truncated.
  if (text == nullptr || n + 1 > text_size) return FTC_MESSAGE_BUFFER_TOO_SMALL;
  std::memcpy(text, found, n + 1);
  return FTC_OK;
}

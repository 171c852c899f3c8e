/*
 * Stands in for the I2C bridge library and the platform layer, so that board code runs without
 * hardware and its calls can be checked afterwards. A test first sets devices, read replies and
 * failures; the code under test then calls the I2C_ functions and platform_sleep_ms(), which go
 * through record() into one log in call order. Output parameters are written only after record()
 * has returned 0, so an injected failure leaves them untouched. All state sits in globals without
 * locking: reset() has to run between tests, and calls must come from one thread.
 */
#include "fake_ftci2c.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <iomanip>
#include <optional>
#include <utility>

#include "ftc_status.h"
#include "platform.h"
#include "support/pins.h"

namespace fake_ftci2c {
namespace {

// Relies on sleep having the highest value in Fn; an enumerator placed after it would index past
// the end of failures.
constexpr std::size_t kFnCount = static_cast<std::size_t>(Fn::sleep) + 1;

struct Failure {
  unsigned calls_left = 0;  // 0: none armed
  FTC_STATUS status = 0;
};

std::vector<Call> log;
std::vector<Device> devices;
std::array<Failure, kFnCount> failures{};
// Replies are used up in the order queued, one per read that gets past record().
std::deque<std::vector<uint8_t>> read_replies;
FTC_HANDLE open_handle = kDefaultHandle;
// Empty means that I2C_SetClock() works the frequency out from the divisor.
std::optional<uint32_t> clock_hz_override;
bool key_pressed = false;
bool stop_requested = false;

// Logs the call and tells the status it is to return (0: go ahead).
FTC_STATUS record(Call call) {
  Failure& f = failures[static_cast<std::size_t>(call.fn)];
  // Logged before the failure is looked at, so a call that is made to fail still shows up in
  // calls().
  log.push_back(std::move(call));
  if (f.calls_left == 0) return 0;
  // Reaching zero both returns the status and disarms the entry: with calls_left 2 the next call
  // returns 0, the one after it the status, and the third 0 again.
  return --f.calls_left == 0 ? f.status : 0;
}

// Bounded, so that a caller's unterminated text shows up as garbage, not as a crash here.
std::string text_of(const char* s) {
  if (s == nullptr) return "(null)";
  return std::string(s, strnlen(s, 4096));
}

// Copies the bytes, because the caller may reuse its buffer before the test looks at the log. A
// null pointer gives an empty list whatever n is; the length passed is still visible in the call's
// args.
std::vector<uint8_t> bytes_of(const uint8_t* p, uint32_t n) {
  if (p == nullptr) return {};
  return std::vector<uint8_t>(p, p + n);
}

// Writes a device text the way the library does: terminated when asked and it fits.
FTC_STATUS put_text(const std::string& text, bool unterminated, char* buf, uint32_t size,
                    FTC_STATUS too_small) {
  if (buf == nullptr) return too_small;
  if (unterminated) {
    // No terminator is added: "AB" in a buffer of 4 becomes "AB~~", and a text longer than the
    // buffer is cut at size.
    std::fill(buf, buf + size, '~');
    std::memcpy(buf, text.data(), std::min<std::size_t>(text.size(), size));
    return 0;
  }
  // The terminator needs room too: a text of 3 characters fits a size of 4, while a size of 3
  // returns too_small and leaves the buffer as it was.
  if (text.size() + 1 > size) return too_small;
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return 0;
}

// The switch has no default, so a compiler that checks enum switches can report a missing case;
// "?" is left for values outside the enum.
const char* fn_name(Fn fn) {
  switch (fn) {
    case Fn::get_num_devices:
      return "I2C_GetNumHiSpeedDevices";
    case Fn::get_device_info:
      return "I2C_GetHiSpeedDeviceNameLocIDChannel";
    case Fn::open:
      return "I2C_OpenHiSpeedDevice";
    case Fn::init:
      return "I2C_InitDevice";
    case Fn::set_latency_timer:
      return "I2C_SetDeviceLatencyTimer";
    case Fn::divide_by_five_off:
      return "I2C_TurnOffDivideByFiveClockingHiSpeedDevice";
    case Fn::set_clock:
      return "I2C_SetClock";
    case Fn::set_loopback:
      return "I2C_SetLoopback";
    case Fn::set_mode:
      return "I2C_SetMode";
    case Fn::set_gpios:
      return "I2C_SetHiSpeedDeviceGPIOs";
    case Fn::read:
      return "I2C_Read";
    case Fn::write:
      return "I2C_Write";
    case Fn::close:
      return "I2C_Close";
    case Fn::get_error_string:
      return "I2C_GetErrorCodeString";
    case Fn::sleep:
      return "platform_sleep_ms";
  }
  return "?";
}

template <typename T>
void print_list(std::ostream* os, const char* label, const std::vector<T>& v, bool hex) {
  // An empty list prints nothing, which keeps failure messages down to the fields a call really
  // uses.
  if (v.empty()) return;
  *os << ' ' << label << '{';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) *os << ", ";
    // The conversion to unsigned makes a byte print as a number, 10 as 0x0a; streamed directly, a
    // uint8_t would come out as a character. The base stays set on a stream, hence the return to
    // dec.
    if (hex) {
      *os << "0x" << std::hex << std::setw(2) << std::setfill('0') << unsigned{v[i]} << std::dec;
    } else {
      *os << v[i];
    }
  }
  *os << '}';
}

}  // namespace

void PrintTo(Fn fn, std::ostream* os) { *os << fn_name(fn); }

// GoogleTest finds this by argument-dependent lookup and uses it to show calls in failed
// comparisons, so it has to stay in the namespace of Call.
void PrintTo(const Call& call, std::ostream* os) {
  *os << fn_name(call.fn);
  print_list(os, "args", call.args, false);
  if (!call.texts.empty()) {
    *os << " texts{";
    for (std::size_t i = 0; i < call.texts.size(); ++i)
      *os << (i != 0 ? ", \"" : "\"") << call.texts[i] << '"';
    *os << '}';
  }
  print_list(os, "control", call.control, true);
  print_list(os, "data", call.data, true);
  print_list(os, "low", call.low, false);
  print_list(os, "high", call.high, false);
  print_list(os, "pages", call.pages, false);
}

// Has to cover every global above: whatever is left out would carry over into the next test of the
// same process.
void reset() {
  log.clear();
  devices.clear();
  failures.fill(Failure{});
  read_replies.clear();
  open_handle = kDefaultHandle;
  clock_hz_override.reset();
  key_pressed = false;
  stop_requested = false;
}

void set_devices(std::vector<Device> list) { devices = std::move(list); }
void set_open_handle(FTC_HANDLE handle) { open_handle = handle; }
void set_clock_hz(uint32_t hz) { clock_hz_override = hz; }

// There is one slot per function, so a second call replaces a failure still pending. Counting
// starts here, whatever was called before: nth 1 hits the next call, and 0 disarms the slot.
void fail(Fn fn, FTC_STATUS status, unsigned nth) {
  failures[static_cast<std::size_t>(fn)] = Failure{nth, status};
}

void queue_read(std::vector<uint8_t> reply) { read_replies.push_back(std::move(reply)); }
void set_key_pressed(bool pressed) { key_pressed = pressed; }

// Refers to the live log, not a snapshot: later calls add to it, and reset() or clear_calls()
// empties it.
const std::vector<Call>& calls() { return log; }
// Drops only the record of calls; devices, queued replies and armed failures stay, so a test can
// discard the setup calls and go on.
void clear_calls() { log.clear(); }

std::vector<Fn> fns() {
  std::vector<Fn> out;
  for (const Call& c : log) out.push_back(c.fn);
  return out;
}

}  // namespace fake_ftci2c

using fake_ftci2c::Call;
using fake_ftci2c::Fn;
using fake_ftci2c::record;

FTC_STATUS I2C_GetNumHiSpeedDevices(uint32_t* count) {
  if (FTC_STATUS s = record(Call{.fn = Fn::get_num_devices}); s != 0) return s;
  if (count == nullptr) return FTC_INVALID_HANDLE;
  *count = static_cast<uint32_t>(fake_ftci2c::devices.size());
  return 0;
}

FTC_STATUS I2C_GetHiSpeedDeviceNameLocIDChannel(uint32_t index, char* name, uint32_t name_size,
                                                uint32_t* location_id, char* channel,
                                                uint32_t channel_size, uint32_t* device_type) {
  if (FTC_STATUS s =
          record(Call{.fn = Fn::get_device_info, .args = {index, name_size, channel_size}});
      s != 0) {
    return s;
  }
  // An index equal to the device count is already out of range, so with no devices set every index
  // is refused.
  if (index >= fake_ftci2c::devices.size()) return FTC_INVALID_DEVICE_INDEX;
  const fake_ftci2c::Device& d = fake_ftci2c::devices[index];
  if (FTC_STATUS s = fake_ftci2c::put_text(d.name, d.name_unterminated, name, name_size,
                                           FTC_NAME_BUFFER_TOO_SMALL);
      s != 0) {
    return s;
  }
  // The name has been written by now, so a channel buffer that is too small returns an error with
  // the name filled in but location and type untouched.
  if (FTC_STATUS s = fake_ftci2c::put_text(d.channel, d.channel_unterminated, channel, channel_size,
                                           FTC_CHANNEL_BUFFER_TOO_SMALL);
      s != 0) {
    return s;
  }
  if (location_id != nullptr) *location_id = d.location_id;
  if (device_type != nullptr) *device_type = d.device_type;
  return 0;
}

FTC_STATUS I2C_OpenHiSpeedDevice(const char* name, uint32_t location_id, const char* channel,
                                 FTC_HANDLE* handle) {
  if (FTC_STATUS s =
          record(Call{.fn = Fn::open,
                      .args = {location_id},
                      .texts = {fake_ftci2c::text_of(name), fake_ftci2c::text_of(channel)}});
      s != 0) {
    return s;
  }
  if (handle == nullptr) return FTC_INVALID_HANDLE;
  *handle = fake_ftci2c::open_handle;
  return 0;
}

FTC_STATUS I2C_InitDevice(FTC_HANDLE handle, uint32_t clock_divisor) {
  return record(Call{.fn = Fn::init, .args = {handle, clock_divisor}});
}

FTC_STATUS I2C_SetDeviceLatencyTimer(FTC_HANDLE handle, uint8_t timer_ms) {
  return record(Call{.fn = Fn::set_latency_timer, .args = {handle, timer_ms}});
}

FTC_STATUS I2C_TurnOffDivideByFiveClockingHiSpeedDevice(FTC_HANDLE handle) {
  return record(Call{.fn = Fn::divide_by_five_off, .args = {handle}});
}

// Unless set_clock_hz() gave a value, the frequency is 60 MHz / ((1 + divisor) x 2), rounded down:
// divisor 0 gives 30000000 and 299 gives 100000. The sum is formed in 64 bits, because in 32 bits
// the largest divisor would wrap to 0 and the division would be by zero.
FTC_STATUS I2C_SetClock(FTC_HANDLE handle, uint32_t clock_divisor, uint32_t* clock_hz) {
  if (FTC_STATUS s = record(Call{.fn = Fn::set_clock, .args = {handle, clock_divisor}}); s != 0)
    return s;
  if (clock_hz == nullptr) return FTC_INVALID_CLOCK_DIVISOR;
  *clock_hz = fake_ftci2c::clock_hz_override.value_or(
      static_cast<uint32_t>(60'000'000ull / ((1ull + clock_divisor) * 2ull)));
  return 0;
}

FTC_STATUS I2C_SetLoopback(FTC_HANDLE handle, uint32_t enable) {
  return record(Call{.fn = Fn::set_loopback, .args = {handle, enable}});
}

FTC_STATUS I2C_SetMode(FTC_HANDLE handle, uint32_t mode) {
  return record(Call{.fn = Fn::set_mode, .args = {handle, mode}});
}

// The pin records are flattened to words at the time of the call. A null pointer is logged as an
// empty list, which differs from a record whose pins are all zero.
FTC_STATUS I2C_SetHiSpeedDeviceGPIOs(FTC_HANDLE handle, uint32_t control_low,
                                     const ftc_low_pins* low, uint32_t control_high,
                                     const ftc_high_pins* high) {
  return record(Call{.fn = Fn::set_gpios,
                     .args = {handle, control_low, control_high},
                     .low = low != nullptr ? pins::words(*low) : std::vector<uint32_t>{},
                     .high = high != nullptr ? pins::words(*high) : std::vector<uint32_t>{}});
}

FTC_STATUS I2C_Read(FTC_HANDLE handle, const uint8_t* control, uint32_t control_len,
                    uint32_t control_ack, uint32_t control_ack_timeout_ms, uint32_t read_type,
                    uint8_t* data, uint32_t data_len) {
  if (FTC_STATUS s = record(Call{
          .fn = Fn::read,
          .args = {handle, control_len, control_ack, control_ack_timeout_ms, read_type, data_len},
          .control = fake_ftci2c::bytes_of(control, control_len)});
      s != 0) {
    return s;
  }
  // With nothing queued the read still succeeds and leaves data as the caller had it. A read that
  // failed above has not used up a reply, so a retry gets it.
  if (fake_ftci2c::read_replies.empty()) return 0;
  const std::vector<uint8_t> reply = std::move(fake_ftci2c::read_replies.front());
  fake_ftci2c::read_replies.pop_front();
  // A reply shorter than data_len leaves the tail of data unchanged; of a longer one the excess is
  // lost, since the whole reply has already left the queue.
  if (data != nullptr)
    std::copy_n(reply.begin(), std::min<std::size_t>(reply.size(), data_len), data);
  return 0;
}

// Both lengths are logged in args apart from the copied bytes, so a null pointer passed with a
// nonzero length can still be told from an empty transfer.
FTC_STATUS I2C_Write(FTC_HANDLE handle, const uint8_t* control, uint32_t control_len,
                     uint32_t control_ack, uint32_t control_ack_timeout_ms, uint32_t stop,
                     uint32_t write_type, const uint8_t* data, uint32_t data_len, uint32_t data_ack,
                     uint32_t data_ack_timeout_ms, const ftc_page_write* pages) {
  return record(Call{.fn = Fn::write,
                     .args = {handle, control_len, control_ack, control_ack_timeout_ms, stop,
                              write_type, data_len, data_ack, data_ack_timeout_ms},
                     .control = fake_ftci2c::bytes_of(control, control_len),
                     .data = fake_ftci2c::bytes_of(data, data_len),
                     .pages = pages != nullptr
                                  ? std::vector<uint32_t>{pages->num_pages, pages->bytes_per_page}
                                  : std::vector<uint32_t>{}});
}

FTC_STATUS I2C_Close(FTC_HANDLE handle) { return record(Call{.fn = Fn::close, .args = {handle}}); }

FTC_STATUS I2C_GetErrorCodeString(const char* language, FTC_STATUS status, char* text,
                                  uint32_t text_size) {
  if (FTC_STATUS s = record(Call{.fn = Fn::get_error_string,
                                 .args = {status, text_size},
                                 .texts = {fake_ftci2c::text_of(language)}});
      s != 0) {
    return s;
  }
  // The text comes from ftc_error_code_string(), not from a reply set by the test; only the
  // logging and the injected failure are added here.
  return ftc_error_code_string(language, status, text, text_size);
}

void platform_init() {}

// Returns at once, so tests do not wait. Sharing the log with the I2C calls lets a test check
// where a delay falls between them. The status from record() is dropped, so a failure armed for
// sleep has no effect.
void platform_sleep_ms(uint32_t ms) { record(Call{.fn = Fn::sleep, .args = {ms}}); }

// A stop request counts as a key press too, so a loop that polls only for a key also ends on it.
bool platform_key_pressed() { return fake_ftci2c::key_pressed || fake_ftci2c::stop_requested; }

bool platform_stop_requested() { return fake_ftci2c::stop_requested; }

void platform_request_stop() { fake_ftci2c::stop_requested = true; }

// Hands the status back and does not end the process, so the test keeps running.
int platform_exit(int status) { return status; }

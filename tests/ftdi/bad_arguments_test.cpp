// One table of bad calls to the bridge library, run against each implementation that
// checks its own arguments: the simulator (KESTO_BAD_ARGS_SIM) and the real bridge over
// the MPSSE emulator. Both builds of this file hold the same table, so passing both
// means the two give the same status for the same call. A few rows are calls the checks
// must let through; they reach the bus, where no sensor answers (39).
//
// Two cases used to differ and are settled here from the library's own statuses:
// - a page record with one word 0 and the other not, {0, 5}: it describes no bytes at
//   all, so it matches no byte count (41), where the simulator used to take it for a
//   plain block;
// - write type 2 with neither data nor a page record: the page record is checked first,
//   because it says how the data is laid out, and the library has a status of its own
//   for its absence (45); the simulator used to say "no buffer" (102) first.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ftc_status.h"
#include "ftci2c.h"
#include "ftci2c_args.h"

#ifdef KESTO_BAD_ARGS_SIM
#include "sim_world.h"
#define KESTO_BAD_ARGS_SUITE SimulatorBadArguments
#else
#include "mpsse_emulator.h"
#define KESTO_BAD_ARGS_SUITE MpsseBridgeBadArguments
#endif

namespace {

constexpr const char* kBridge = "Dual RS232-HS A";
constexpr ftc_low_pins kLowIdle{{{0, 0}, {1, 0}, {1, 0}, {1, 0}}};
constexpr ftc_high_pins kHighReset{{{1, 0}, {1, 0}, {1, 0}, {1, 0}}};
constexpr ftc_page_write kNoPages{0, 0};

// A bridge with one channel named kBridge and nothing answering on its bus.
void bring_up_bridge() {
#ifdef KESTO_BAD_ARGS_SIM
  const auto no_knobs = [](const char*, void*) -> const char* { return nullptr; };
  const sim_host host{[](uint32_t) {}, [] { return false; }, [] { return false; },
                      [](int status) { std::exit(status); }, nullptr};
  ASSERT_FALSE(sim_init(no_knobs, nullptr, host).has_value());
#else
  test_bus().add_chip();
#endif
}

// Opened and set up as the board adapter does it.
FTC_HANDLE open_bridge() {
  uint32_t count = 0;
  EXPECT_EQ(I2C_GetNumHiSpeedDevices(&count), FTC_OK);
  char name[200] = {};
  char channel[8] = {};
  uint32_t loc = 0;
  uint32_t type = 0;
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(I2C_GetHiSpeedDeviceNameLocIDChannel(i, name, 200, &loc, channel, 8, &type), FTC_OK);
    if (std::string(name) == kBridge) break;
  }
  FTC_HANDLE h = 0;
  EXPECT_EQ(I2C_OpenHiSpeedDevice(name, loc, channel, &h), FTC_OK);
  EXPECT_EQ(I2C_InitDevice(h, 74), FTC_OK);
  EXPECT_EQ(I2C_SetDeviceLatencyTimer(h, 2), FTC_OK);
  EXPECT_EQ(I2C_TurnOffDivideByFiveClockingHiSpeedDevice(h), FTC_OK);
  uint32_t hz = 0;
  EXPECT_EQ(I2C_SetClock(h, 299, &hz), FTC_OK);
  EXPECT_EQ(I2C_SetLoopback(h, 0), FTC_OK);
  EXPECT_EQ(I2C_SetMode(h, 2), FTC_OK);
  EXPECT_EQ(I2C_SetHiSpeedDeviceGPIOs(h, 1, &kLowIdle, 1, &kHighReset), FTC_OK);
  return h;
}

struct bad_call {
  const char* what;
  std::function<FTC_STATUS(FTC_HANDLE)> call;
  FTC_STATUS want;
};

TEST(KESTO_BAD_ARGS_SUITE, EveryCallGetsTheTablesStatus) {
  bring_up_bridge();
  const FTC_HANDLE handle = open_bridge();
  ASSERT_NE(handle, 0u);

  static uint8_t buf[8];
  static char text[256];
  static char name[200];
  static char channel[8];
  static uint32_t word;
  static const uint8_t rd[2] = {0x65, 0x00};
  static const uint8_t wr[2] = {0x64, 0x00};
  const auto write = [](FTC_HANDLE h, const uint8_t* control, uint32_t control_len, uint32_t type,
                        const uint8_t* data, uint32_t len, const ftc_page_write* pages) {
    return I2C_Write(h, control, control_len, 1, 20, 1, type, data, len, 1, 20, pages);
  };
  const auto paged = [write](uint32_t pages_n, uint32_t per_page, uint32_t len) {
    return [=](FTC_HANDLE h) {
      const ftc_page_write p{pages_n, per_page};
      return write(h, wr, 2, 2, buf, len, &p);
    };
  };

  const std::vector<bad_call> table = {
      // Listing and opening.
      {"count without output", [](FTC_HANDLE) { return I2C_GetNumHiSpeedDevices(nullptr); },
       FTC_NULL_ARGUMENT},
      {"describe without name",
       [](FTC_HANDLE) {
         return I2C_GetHiSpeedDeviceNameLocIDChannel(0, nullptr, 200, &word, channel, 8, &word);
       },
       FTC_NULL_ARGUMENT},
      {"describe without device type",
       [](FTC_HANDLE) {
         return I2C_GetHiSpeedDeviceNameLocIDChannel(0, name, 200, &word, channel, 8, nullptr);
       },
       FTC_NULL_ARGUMENT},
      {"describe without name, bad index",
       [](FTC_HANDLE) {
         return I2C_GetHiSpeedDeviceNameLocIDChannel(99, nullptr, 200, &word, channel, 8, &word);
       },
       FTC_NULL_ARGUMENT},
      {"open without name",
       [](FTC_HANDLE) {
         FTC_HANDLE h = 0;
         return I2C_OpenHiSpeedDevice(nullptr, 0, "A", &h);
       },
       FTC_NULL_ARGUMENT},
      {"open without channel",
       [](FTC_HANDLE) {
         FTC_HANDLE h = 0;
         return I2C_OpenHiSpeedDevice(kBridge, 0, nullptr, &h);
       },
       FTC_NULL_ARGUMENT},
      {"open without handle output",
       [](FTC_HANDLE) { return I2C_OpenHiSpeedDevice(kBridge, 0, "A", nullptr); },
       FTC_NULL_ARGUMENT},
      // Set-up.
      {"init divisor 65536", [](FTC_HANDLE h) { return I2C_InitDevice(h, 0x10000); },
       FTC_INVALID_CLOCK_DIVISOR},
      {"init divisor 2^32-1", [](FTC_HANDLE h) { return I2C_InitDevice(h, 0xFFFFFFFF); },
       FTC_INVALID_CLOCK_DIVISOR},
      {"latency 0", [](FTC_HANDLE h) { return I2C_SetDeviceLatencyTimer(h, 0); },
       FTC_INVALID_LATENCY_TIMER},
      {"latency 1", [](FTC_HANDLE h) { return I2C_SetDeviceLatencyTimer(h, 1); },
       FTC_INVALID_LATENCY_TIMER},
      {"clock without output", [](FTC_HANDLE h) { return I2C_SetClock(h, 299, nullptr); },
       FTC_NULL_ARGUMENT},
      {"clock divisor 65536", [](FTC_HANDLE h) { return I2C_SetClock(h, 0x10000, &word); },
       FTC_INVALID_CLOCK_DIVISOR},
      {"clock without output, divisor 65536",
       [](FTC_HANDLE h) { return I2C_SetClock(h, 0x10000, nullptr); }, FTC_NULL_ARGUMENT},
      {"mode 0", [](FTC_HANDLE h) { return I2C_SetMode(h, 0); }, FTC_INVALID_MODE},
      {"mode 3", [](FTC_HANDLE h) { return I2C_SetMode(h, 3); }, FTC_INVALID_MODE},
      {"mode 5", [](FTC_HANDLE h) { return I2C_SetMode(h, 5); }, FTC_INVALID_MODE},
      // Pins.
      {"low bank without record",
       [](FTC_HANDLE h) { return I2C_SetHiSpeedDeviceGPIOs(h, 1, nullptr, 1, &kHighReset); },
       FTC_NULL_ARGUMENT},
      {"high bank without record",
       [](FTC_HANDLE h) { return I2C_SetHiSpeedDeviceGPIOs(h, 1, &kLowIdle, 1, nullptr); },
       FTC_NULL_ARGUMENT},
      // Reads.
      {"read without control",
       [](FTC_HANDLE h) { return I2C_Read(h, nullptr, 2, 1, 20, 2, buf, 1); }, FTC_NULL_ARGUMENT},
      {"read without data", [](FTC_HANDLE h) { return I2C_Read(h, rd, 2, 1, 20, 2, nullptr, 1); },
       FTC_NULL_ARGUMENT},
      {"read without control, no control bytes",
       [](FTC_HANDLE h) { return I2C_Read(h, nullptr, 0, 1, 20, 2, buf, 1); }, FTC_NULL_ARGUMENT},
      {"read, no control bytes", [](FTC_HANDLE h) { return I2C_Read(h, rd, 0, 1, 20, 2, buf, 1); },
       FTC_INVALID_CONTROL_COUNT},
      {"read, 256 control bytes",
       [](FTC_HANDLE h) { return I2C_Read(h, rd, 256, 1, 20, 2, buf, 1); },
       FTC_INVALID_CONTROL_COUNT},
      {"read type 0", [](FTC_HANDLE h) { return I2C_Read(h, rd, 2, 1, 20, 0, buf, 1); },
       FTC_INVALID_READ_TYPE},
      {"read type 3, no bytes", [](FTC_HANDLE h) { return I2C_Read(h, rd, 2, 1, 20, 3, buf, 0); },
       FTC_INVALID_READ_TYPE},
      {"read of 0", [](FTC_HANDLE h) { return I2C_Read(h, rd, 2, 1, 20, 2, buf, 0); },
       FTC_INVALID_READ_COUNT},
      {"read of 65536", [](FTC_HANDLE h) { return I2C_Read(h, rd, 2, 1, 20, 2, buf, 65536); },
       FTC_INVALID_READ_COUNT},
      {"byte read of 2", [](FTC_HANDLE h) { return I2C_Read(h, rd, 2, 1, 20, 1, buf, 2); },
       FTC_INVALID_READ_COUNT},
      // Writes.
      {"write without control",
       [write](FTC_HANDLE h) { return write(h, nullptr, 2, 2, buf, 1, &kNoPages); },
       FTC_NULL_ARGUMENT},
      {"write, no control bytes",
       [write](FTC_HANDLE h) { return write(h, wr, 0, 2, buf, 1, &kNoPages); },
       FTC_INVALID_CONTROL_COUNT},
      {"write, 256 control bytes",
       [write](FTC_HANDLE h) { return write(h, wr, 256, 2, buf, 1, &kNoPages); },
       FTC_INVALID_CONTROL_COUNT},
      {"write type 3", [write](FTC_HANDLE h) { return write(h, wr, 2, 3, buf, 1, &kNoPages); },
       FTC_INVALID_WRITE_TYPE},
      {"byte write without data",
       [write](FTC_HANDLE h) { return write(h, wr, 2, 1, nullptr, 1, nullptr); },
       FTC_NULL_ARGUMENT},
      {"byte write of 0", [write](FTC_HANDLE h) { return write(h, wr, 2, 1, buf, 0, nullptr); },
       FTC_INVALID_WRITE_COUNT},
      {"byte write of 2", [write](FTC_HANDLE h) { return write(h, wr, 2, 1, buf, 2, nullptr); },
       FTC_INVALID_WRITE_COUNT},
      {"page write without record",
       [write](FTC_HANDLE h) { return write(h, wr, 2, 2, buf, 2, nullptr); }, FTC_NULL_PAGE_WRITE},
      {"page write without data",
       [write](FTC_HANDLE h) { return write(h, wr, 2, 2, nullptr, 2, &kNoPages); },
       FTC_NULL_ARGUMENT},
      {"page write without data or record",
       [write](FTC_HANDLE h) { return write(h, wr, 2, 2, nullptr, 2, nullptr); },
       FTC_NULL_PAGE_WRITE},
      {"page write of 0", [write](FTC_HANDLE h) { return write(h, wr, 2, 2, buf, 0, &kNoPages); },
       FTC_INVALID_WRITE_COUNT},
      {"page write of 65536",
       [write](FTC_HANDLE h) { return write(h, wr, 2, 2, buf, 65536, &kNoPages); },
       FTC_INVALID_WRITE_COUNT},
      {"pages {0, 5} for 5 bytes", paged(0, 5, 5), FTC_INVALID_WRITE_COUNT},
      {"pages {5, 0} for 5 bytes", paged(5, 0, 5), FTC_INVALID_WRITE_COUNT},
      {"pages {2, 2} for 3 bytes", paged(2, 2, 3), FTC_INVALID_WRITE_COUNT},
      // Status texts.
      {"text without buffer",
       [](FTC_HANDLE) { return I2C_GetErrorCodeString("EN", FTC_OK, nullptr, 256); },
       FTC_NULL_ARGUMENT},
      {"text without buffer, language DE",
       [](FTC_HANDLE) { return I2C_GetErrorCodeString("DE", FTC_OK, nullptr, 256); },
       FTC_NULL_ARGUMENT},
      {"text in DE", [](FTC_HANDLE) { return I2C_GetErrorCodeString("DE", FTC_OK, text, 256); },
       FTC_UNSUPPORTED_LANGUAGE},
      {"text without language",
       [](FTC_HANDLE) { return I2C_GetErrorCodeString(nullptr, FTC_OK, text, 256); },
       FTC_UNSUPPORTED_LANGUAGE},
      {"text of an unknown status",
       [](FTC_HANDLE) { return I2C_GetErrorCodeString("EN", 99999, text, 256); },
       FTC_UNKNOWN_STATUS},
      {"text into 1 byte", [](FTC_HANDLE) { return I2C_GetErrorCodeString("EN", FTC_OK, text, 1); },
       FTC_MESSAGE_BUFFER_TOO_SMALL},
      // The handle comes before the arguments.
      {"unknown handle, read without control",
       [](FTC_HANDLE h) { return I2C_Read(h + 1, nullptr, 2, 1, 20, 2, buf, 1); },
       FTC_INVALID_HANDLE},
      {"unknown handle, mode 3", [](FTC_HANDLE h) { return I2C_SetMode(h + 1, 3); },
       FTC_INVALID_HANDLE},
      // Let through: what the checks must not refuse reaches the bus.
      {"write type 0 ignores data and record",
       [write](FTC_HANDLE h) { return write(h, wr, 2, 0, nullptr, 0, nullptr); },
       FTC_CONTROL_NOT_ACKNOWLEDGED},
      {"byte write ignores the record",
       [write](FTC_HANDLE h) { return write(h, wr, 2, 1, buf, 1, nullptr); },
       FTC_CONTROL_NOT_ACKNOWLEDGED},
      {"pages {2, 2} for 4 bytes", paged(2, 2, 4), FTC_CONTROL_NOT_ACKNOWLEDGED},
      {"read with 255 control bytes, the most",
       [](FTC_HANDLE h) {
         static uint8_t control[kFtcMaxControlBytes] = {0x65};
         return I2C_Read(h, control, kFtcMaxControlBytes, 1, 20, 2, buf, 1);
       },
       FTC_CONTROL_NOT_ACKNOWLEDGED},
      {"pins with both banks left alone need no records",
       [](FTC_HANDLE h) { return I2C_SetHiSpeedDeviceGPIOs(h, 0, nullptr, 0, nullptr); }, FTC_OK},
      {"latency 255", [](FTC_HANDLE h) { return I2C_SetDeviceLatencyTimer(h, 255); }, FTC_OK},
      {"mode 4", [](FTC_HANDLE h) { return I2C_SetMode(h, 4); }, FTC_OK},
  };
  for (const bad_call& row : table) {
    EXPECT_EQ(row.call(handle), row.want) << row.what;
  }
  // Nothing above broke the channel: it still closes cleanly.
  EXPECT_EQ(I2C_Close(handle), FTC_OK);
}

}  // namespace

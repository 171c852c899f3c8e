// The bridge library's calls over the MPSSE emulator, as the board adapter makes them:
// what reaches the chip and the bus, the statuses of every failure, and that the engine
// keeps working after one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ftc_status.h"
#include "ftci2c.h"
#include "mpsse.h"
#include "mpsse_emulator.h"

namespace {

using bytes = std::vector<uint8_t>;

// The board's pin records: idle (supply off, reset held) and powered (supply on, reset
// released).
constexpr ftc_low_pins kLowIdle{{{0, 0}, {1, 0}, {1, 0}, {1, 0}}};
constexpr ftc_low_pins kLowSupply{{{0, 0}, {1, 0}, {1, 0}, {1, 1}}};
constexpr ftc_high_pins kHighReset{{{1, 0}, {1, 0}, {1, 0}, {1, 0}}};
constexpr ftc_high_pins kHighReleased{{{1, 1}, {1, 0}, {1, 0}, {1, 0}}};
constexpr ftc_page_write kNoPages{0, 0};

struct bridge : ::testing::Test {
  emulated_bus& bus = test_bus();
  register_file regs;
  i2c_slave* slave = nullptr;
  FTC_HANDLE handle = 0;

  void SetUp() override {
    bus.add_chip();
    slave = &bus.attach(0, 0x32, &regs);
  }
  mpsse_channel& chan() { return bus.chips[0]->channel[0]; }

  // The board adapter's opening sequence; returns the frequency reported for 299.
  uint32_t open_like_the_board() {
    uint32_t count = 0;
    EXPECT_EQ(I2C_GetNumHiSpeedDevices(&count), FTC_OK);
    char name[200];
    char channel[8];
    uint32_t loc = 0, type = 0;
    EXPECT_EQ(I2C_GetHiSpeedDeviceNameLocIDChannel(0, name, 200, &loc, channel, 8, &type), FTC_OK);
    EXPECT_STREQ(name, "Dual RS232-HS A");
    EXPECT_EQ(I2C_OpenHiSpeedDevice(name, loc, channel, &handle), FTC_OK);
    EXPECT_EQ(I2C_InitDevice(handle, 74), FTC_OK);
    EXPECT_EQ(I2C_SetDeviceLatencyTimer(handle, 2), FTC_OK);
    EXPECT_EQ(I2C_TurnOffDivideByFiveClockingHiSpeedDevice(handle), FTC_OK);
    uint32_t hz = 0;
    EXPECT_EQ(I2C_SetClock(handle, 299, &hz), FTC_OK);
    EXPECT_EQ(I2C_SetLoopback(handle, 0), FTC_OK);
    EXPECT_EQ(I2C_SetMode(handle, 2), FTC_OK);
    EXPECT_EQ(I2C_SetHiSpeedDeviceGPIOs(handle, 1, &kLowIdle, 1, &kHighReset), FTC_OK);
    return hz;
  }
  void power_on() {
    ASSERT_EQ(I2C_SetHiSpeedDeviceGPIOs(handle, 1, &kLowSupply, 1, &kHighReset), FTC_OK);
    ASSERT_EQ(I2C_SetHiSpeedDeviceGPIOs(handle, 1, &kLowSupply, 1, &kHighReleased), FTC_OK);
  }
  FTC_STATUS read(uint8_t reg, uint8_t* data, uint32_t n, uint8_t addr = 0x32) {
    const uint8_t control[2] = {static_cast<uint8_t>(addr * 2 + 1), reg};
    return I2C_Read(handle, control, 2, 1, 20, 2, data, n);
  }
  FTC_STATUS write(uint8_t reg, const bytes& data, uint8_t addr = 0x32) {
    const uint8_t control[2] = {static_cast<uint8_t>(addr * 2), reg};
    return I2C_Write(handle, control, 2, 1, 20, 1, 2, data.data(),
                     static_cast<uint32_t>(data.size()), 1, 20, &kNoPages);
  }
};

TEST_F(bridge, ListsBothChannelsOfEveryChip) {
  bus.add_chip("Dual RS232-HS", 0x1A3);
  uint32_t count = 0;
  ASSERT_EQ(I2C_GetNumHiSpeedDevices(&count), FTC_OK);
  ASSERT_EQ(count, 4u);
  struct row {
    const char* name;
    uint32_t loc;
    const char* channel;
  };
  const row want[] = {{"Dual RS232-HS A", 0x121, "A"},
                      {"Dual RS232-HS B", 0x122, "B"},
                      {"Dual RS232-HS A", 0x1A31, "A"},
                      {"Dual RS232-HS B", 0x1A32, "B"}};
  for (uint32_t i = 0; i < count; ++i) {
    char name[200];
    char channel[8];
    uint32_t loc = 0, type = 0;
    ASSERT_EQ(I2C_GetHiSpeedDeviceNameLocIDChannel(i, name, 200, &loc, channel, 8, &type), FTC_OK);
    EXPECT_STREQ(name, want[i].name) << i;
    EXPECT_EQ(loc, want[i].loc) << i;
    EXPECT_STREQ(channel, want[i].channel) << i;
    EXPECT_EQ(type, 1u) << i;
  }

  char name[16];  // "Dual RS232-HS A" needs 16
  char small[15];
  char channel[2];
  uint32_t loc = 0, type = 0;
  EXPECT_EQ(I2C_GetHiSpeedDeviceNameLocIDChannel(0, name, 16, &loc, channel, 2, &type), FTC_OK);
  EXPECT_EQ(I2C_GetHiSpeedDeviceNameLocIDChannel(0, small, 15, &loc, channel, 2, &type),
            FTC_NAME_BUFFER_TOO_SMALL);
  EXPECT_EQ(I2C_GetHiSpeedDeviceNameLocIDChannel(0, name, 16, &loc, channel, 1, &type),
            FTC_CHANNEL_BUFFER_TOO_SMALL);
  EXPECT_EQ(I2C_GetHiSpeedDeviceNameLocIDChannel(4, name, 16, &loc, channel, 2, &type),
            FTC_INVALID_DEVICE_INDEX);
  EXPECT_EQ(I2C_GetHiSpeedDeviceNameLocIDChannel(0, nullptr, 16, &loc, channel, 2, &type),
            FTC_NULL_ARGUMENT);
}

TEST_F(bridge, ListingFailures) {
  bus.chips[0]->strings_status = FTDI_LINK_DENIED;
  uint32_t count = 0;
  ASSERT_EQ(I2C_GetNumHiSpeedDevices(&count), FTC_OK);
  char name[200];
  char channel[8];
  uint32_t loc = 0, type = 0;
  EXPECT_EQ(I2C_GetHiSpeedDeviceNameLocIDChannel(0, name, 200, &loc, channel, 8, &type),
            FTC_ACCESS_DENIED);
  bus.fail_list = FTDI_LINK_IO_ERROR;
  count = 77;
  EXPECT_EQ(I2C_GetNumHiSpeedDevices(&count), FTC_IO_ERROR);
  EXPECT_EQ(count, 77u);
  bus.fail_list = 0;
  bus.chips.clear();
  ASSERT_EQ(I2C_GetNumHiSpeedDevices(&count), FTC_OK);
  EXPECT_EQ(count, 0u);
}

// The opening sequence leaves the chip in MPSSE with the I2C set-up, the bus idle and
// the GPIO banks as the idle records say; nothing but the sync probe was a bad opcode.
TEST_F(bridge, OpensAndSetsUpTheEngine) {
  EXPECT_EQ(open_like_the_board(), 100'000u);
  EXPECT_NE(handle, 0u);
  const mpsse_channel& c = chan();
  EXPECT_EQ(c.bitmode, FTDI_BITMODE_MPSSE);
  EXPECT_EQ(c.latency_ms, 2);
  EXPECT_EQ(c.divisor, 299);
  EXPECT_FALSE(c.divide_by_5);
  EXPECT_TRUE(c.three_phase);
  EXPECT_FALSE(c.adaptive);
  EXPECT_FALSE(c.loopback);
  EXPECT_EQ(c.sck_hz(), 100'000u);
  // Every USB write ended with the frame's probe, and nothing else was unknown to the
  // chip; every reply was taken whole.
  EXPECT_EQ(c.unknown_opcodes, bytes(bus.writes, 0xAA));
  EXPECT_EQ(c.ready_bytes() + c.withheld_bytes(), 0u);
  // ADBUS: SCL and SDA released (no transfer runs), GPIOL1..3 outputs low, GPIOL0 input.
  EXPECT_EQ(c.low_dir, 0xE0);
  EXPECT_EQ(c.low_value & c.low_dir, 0x00);
  EXPECT_EQ(c.high_dir, 0x0F);
  EXPECT_EQ(c.high_value & c.high_dir, 0x00);
  EXPECT_TRUE(c.scl());
  EXPECT_TRUE(c.sda());
  EXPECT_FALSE(regs.powered);
  EXPECT_TRUE(c.anomalies.empty());

  EXPECT_EQ(I2C_Close(handle), FTC_OK);
  EXPECT_FALSE(bus.chips[0]->open[0]);
  // The chip keeps its pins after the close.
  EXPECT_EQ(chan().low_dir, 0xE0);
  EXPECT_EQ(chan().high_dir, 0x0F);
  EXPECT_EQ(I2C_Close(handle), FTC_INVALID_HANDLE);
}

TEST_F(bridge, OpenFailures) {
  uint32_t count = 0;
  ASSERT_EQ(I2C_GetNumHiSpeedDevices(&count), FTC_OK);
  EXPECT_EQ(I2C_OpenHiSpeedDevice("Dual RS232-HS C", 0x121, "A", &handle), FTC_DEVICE_NOT_FOUND);
  EXPECT_EQ(I2C_OpenHiSpeedDevice("Dual RS232-HS A", 0x122, "A", &handle), FTC_INVALID_LOCATION_ID);
  EXPECT_EQ(I2C_OpenHiSpeedDevice("Dual RS232-HS A", 0x121, nullptr, &handle), FTC_NULL_ARGUMENT);
  bus.fail_open = FTDI_LINK_BUSY;
  EXPECT_EQ(I2C_OpenHiSpeedDevice("Dual RS232-HS A", 0x121, "A", &handle), FTC_DEVICE_IN_USE);
  bus.fail_open = FTDI_LINK_DENIED;
  EXPECT_EQ(I2C_OpenHiSpeedDevice("Dual RS232-HS A", 0x121, "A", &handle), FTC_ACCESS_DENIED);
  bus.fail_open = 0;
  EXPECT_EQ(I2C_OpenHiSpeedDevice("Dual RS232-HS A", 0x121, "A", &handle), FTC_OK);
  FTC_HANDLE second = 0;
  EXPECT_EQ(I2C_OpenHiSpeedDevice("Dual RS232-HS A", 0x121, "A", &second), FTC_DEVICE_IN_USE);
  // The other channel of the same chip is a device of its own.
  EXPECT_EQ(I2C_OpenHiSpeedDevice("Dual RS232-HS B", 0x122, "B", &second), FTC_OK);
  EXPECT_NE(second, handle);
  EXPECT_EQ(bus.chips[0]->channel[1].bitmode, FTDI_BITMODE_MPSSE);
}

TEST_F(bridge, CallsOnAnUnknownHandle) {
  uint32_t hz = 0;
  uint8_t data[1] = {};
  const uint8_t control[2] = {0x65, 0x00};
  EXPECT_EQ(I2C_InitDevice(42, 74), FTC_INVALID_HANDLE);
  EXPECT_EQ(I2C_SetClock(42, 299, &hz), FTC_INVALID_HANDLE);
  EXPECT_EQ(I2C_SetHiSpeedDeviceGPIOs(42, 1, &kLowIdle, 1, &kHighReset), FTC_INVALID_HANDLE);
  EXPECT_EQ(I2C_Read(42, control, 2, 1, 20, 2, data, 1), FTC_INVALID_HANDLE);
}

TEST_F(bridge, ParameterChecks) {
  open_like_the_board();
  uint32_t hz = 0;
  uint8_t data[4] = {};
  const uint8_t control[2] = {0x65, 0x00};
  struct row {
    const char* what;
    FTC_STATUS got, want;
  };
  const row rows[] = {
      {"latency 1", I2C_SetDeviceLatencyTimer(handle, 1), FTC_INVALID_LATENCY_TIMER},
      {"divisor too big", I2C_SetClock(handle, 0x10000, &hz), FTC_INVALID_CLOCK_DIVISOR},
      {"init divisor too big", I2C_InitDevice(handle, 0x10000), FTC_INVALID_CLOCK_DIVISOR},
      {"mode 3", I2C_SetMode(handle, 3), FTC_INVALID_MODE},
      {"no control bytes", I2C_Read(handle, control, 0, 1, 20, 2, data, 1),
       FTC_INVALID_CONTROL_COUNT},
      {"read type 3", I2C_Read(handle, control, 2, 1, 20, 3, data, 1), FTC_INVALID_READ_TYPE},
      {"read of 0", I2C_Read(handle, control, 2, 1, 20, 2, data, 0), FTC_INVALID_READ_COUNT},
      {"byte read of 2", I2C_Read(handle, control, 2, 1, 20, 1, data, 2), FTC_INVALID_READ_COUNT},
      {"write type 3", I2C_Write(handle, control, 2, 1, 20, 1, 3, data, 1, 1, 20, &kNoPages),
       FTC_INVALID_WRITE_TYPE},
      {"byte write of 2", I2C_Write(handle, control, 2, 1, 20, 1, 1, data, 2, 1, 20, &kNoPages),
       FTC_INVALID_WRITE_COUNT},
      {"page write without record",
       I2C_Write(handle, control, 2, 1, 20, 1, 2, data, 2, 1, 20, nullptr), FTC_NULL_PAGE_WRITE},
      {"pages not matching the count",
       [&] {
         const ftc_page_write pages{3, 2};
         return I2C_Write(handle, control, 2, 1, 20, 1, 2, data, 4, 1, 20, &pages);
       }(),
       FTC_INVALID_WRITE_COUNT},
      {"null low record", I2C_SetHiSpeedDeviceGPIOs(handle, 1, nullptr, 0, nullptr),
       FTC_NULL_ARGUMENT},
  };
  for (const row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  // None of them reached the bus.
  EXPECT_TRUE(slave->events.empty());
}

// Both banks from the pin records: low pins 1..4 are ADBUS4..7, high pins 1..8 ACBUS0..7,
// and the I2C lines keep their idle state in the same byte.
TEST_F(bridge, GpioRecordsMapToBothBanks) {
  open_like_the_board();
  struct row {
    const char* what;
    ftc_low_pins low;
    ftc_high_pins high;
    uint8_t low_dir, low_level, high_dir, high_level;
    bool supply, released;
  };
  const row rows[] = {
      {"idle", kLowIdle, kHighReset, 0xE0, 0x00, 0x0F, 0x00, false, false},
      {"supply on", kLowSupply, kHighReset, 0xE0, 0x80, 0x0F, 0x00, true, false},
      {"powered", kLowSupply, kHighReleased, 0xE0, 0x80, 0x0F, 0x01, true, true},
      {"every pin an output high",
       {{{1, 1}, {1, 1}, {1, 1}, {1, 1}}},
       {{{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}},
       0xF0,
       0xF0,
       0xFF,
       0xFF,
       true,
       true},
      {"single pins",
       {{{1, 1}, {0, 1}, {1, 0}, {0, 0}}},
       {{{0, 0}, {1, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 1}}},
       0x50,
       0x10,
       0x82,
       0x82,
       false,
       false},
  };
  for (const row& r : rows) {
    ASSERT_EQ(I2C_SetHiSpeedDeviceGPIOs(handle, 1, &r.low, 1, &r.high), FTC_OK) << r.what;
    const mpsse_channel& c = chan();
    EXPECT_EQ(c.low_dir, r.low_dir) << r.what;
    EXPECT_EQ(c.low_value & c.low_dir, r.low_level) << r.what;
    EXPECT_EQ(c.high_dir, r.high_dir) << r.what;
    EXPECT_EQ(c.high_value & c.high_dir, r.high_level) << r.what;
    EXPECT_EQ(regs.powered, r.supply && r.released) << r.what;
    EXPECT_TRUE(c.scl() && c.sda()) << r.what;
  }
  // A bank whose flag is 0 is left alone, and the next I2C transfer keeps the GPIOL pins.
  ASSERT_EQ(I2C_SetHiSpeedDeviceGPIOs(handle, 1, &kLowSupply, 1, &kHighReleased), FTC_OK);
  ASSERT_EQ(I2C_SetHiSpeedDeviceGPIOs(handle, 0, &kLowIdle, 1, &kHighReleased), FTC_OK);
  EXPECT_EQ(chan().low_value & 0xF0, 0x80);
  uint8_t b = 0;
  ASSERT_EQ(read(0x00, &b, 1), FTC_OK);
  EXPECT_EQ(chan().low_dir & 0xF0, 0xE0);
  EXPECT_EQ(chan().low_value & 0xF0, 0x80);
  EXPECT_TRUE(regs.powered);
  EXPECT_TRUE(chan().anomalies.empty());
}

// The board's transfers as the sensor sees them on the bus, each one USB write and one
// USB read.
TEST_F(bridge, RegisterTransfersOnTheBus) {
  open_like_the_board();
  power_on();
  for (std::size_t i = 0; i < 6; ++i) regs.regs[0x20 + i] = static_cast<uint8_t>(0xA0 + i);

  const uint64_t w0 = bus.writes, r0 = bus.reads;
  uint8_t data[6] = {};
  ASSERT_EQ(read(0x20, data, 6), FTC_OK);
  EXPECT_EQ(bus.writes - w0, 1u);
  EXPECT_EQ(bus.reads - r0, 1u);
  EXPECT_EQ(bytes(data, data + 6), (bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));

  const uint64_t w1 = bus.writes, r1 = bus.reads;
  ASSERT_EQ(write(0x93, {0xC0}), FTC_OK);
  EXPECT_EQ(bus.writes - w1, 1u);
  EXPECT_EQ(bus.reads - r1, 1u);
  EXPECT_EQ(regs.regs[0x93], 0xC0);

  ASSERT_EQ(write(0x40, {1, 2, 3}), FTC_OK);
  EXPECT_EQ(bytes(regs.regs.begin() + 0x40, regs.regs.begin() + 0x43), (bytes{1, 2, 3}));

  EXPECT_EQ(to_string(slave->events),
            "S 64a 20a Sr 65a A0a A1a A2a A3a A4a A5n P "
            "S 64a 93a C0a P "
            "S 64a 40a 01a 02a 03a P");
  EXPECT_FALSE(chan().contention);
  EXPECT_TRUE(chan().anomalies.empty());
  EXPECT_EQ(chan().unknown_opcodes, bytes(bus.writes, 0xAA));
}

TEST_F(bridge, OtherWriteForms) {
  open_like_the_board();
  power_on();
  const uint8_t control[2] = {0x64, 0x50};
  const uint8_t data[4] = {9, 8, 7, 6};
  // Byte write, control bytes only, and pages: each page its own transfer at its address.
  ASSERT_EQ(I2C_Write(handle, control, 2, 1, 20, 1, 1, data, 1, 1, 20, &kNoPages), FTC_OK);
  ASSERT_EQ(I2C_Write(handle, control, 2, 1, 20, 1, 0, nullptr, 0, 1, 20, nullptr), FTC_OK);
  const ftc_page_write pages{2, 2};
  ASSERT_EQ(I2C_Write(handle, control, 2, 1, 20, 1, 2, data, 4, 1, 20, &pages), FTC_OK);
  EXPECT_EQ(to_string(slave->events),
            "S 64a 50a 09a P S 64a 50a P S 64a 50a 09a 08a P S 64a 52a 07a 06a P");
  // Without STOP the bus stays held and the next transfer starts with a repeated START.
  ASSERT_EQ(I2C_Write(handle, control, 2, 1, 20, 0, 1, data, 1, 1, 20, &kNoPages), FTC_OK);
  EXPECT_FALSE(chan().scl());
  uint8_t b = 0;
  ASSERT_EQ(read(0x50, &b, 1), FTC_OK);
  EXPECT_EQ(b, 9);
  slave->events.erase(slave->events.begin(), slave->events.begin() + 21);
  EXPECT_EQ(to_string(slave->events), "S 64a 50a 09a Sr 64a 50a Sr 65a 09n P");
  EXPECT_TRUE(chan().scl());
  EXPECT_FALSE(chan().contention);

  // A bus still held when the handle is closed gets its STOP: the chip keeps its pins,
  // and nothing is left driven.
  ASSERT_EQ(I2C_Write(handle, control, 2, 1, 20, 0, 1, data, 1, 1, 20, &kNoPages), FTC_OK);
  ASSERT_EQ(I2C_Close(handle), FTC_OK);
  handle = 0;
  EXPECT_EQ(slave->events.back().kind, bus_event::stop);
  EXPECT_EQ(chan().low_dir & 0x0F, 0x00);
  EXPECT_TRUE(chan().violations.empty()) << chan().violations.front();
}

// Reads and writes longer than the chip's 4 KB reply FIFO take more than one USB write,
// each within it; the bus sees one transfer. In one batch the chip would stall and the
// write block.
TEST_F(bridge, LongTransfersFitTheFifos) {
  open_like_the_board();
  power_on();
  for (std::size_t i = 0; i < 256; ++i) regs.regs[i] = static_cast<uint8_t>(i ^ 0x5A);
  std::vector<uint8_t> data(5000, 0xEE);
  uint64_t w0 = bus.writes;
  ASSERT_EQ(read(0x00, data.data(), 5000), FTC_OK);
  EXPECT_EQ(bus.writes - w0, 2u);
  for (std::size_t i = 0; i < data.size(); ++i)
    ASSERT_EQ(data[i], static_cast<uint8_t>((i % 256) ^ 0x5A)) << i;
  ASSERT_EQ(slave->events.size(),
            3u + 1u + 5000u + 2u);  // S, 2 control bytes, Sr, address, data, P
  EXPECT_EQ(slave->events.back().kind, bus_event::stop);
  EXPECT_FALSE(slave->events[slave->events.size() - 2].ack) << "NACK on the last byte";

  std::vector<uint8_t> out(4500);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  w0 = bus.writes;
  ASSERT_EQ(write(0x00, out), FTC_OK);
  EXPECT_EQ(bus.writes - w0, 2u);
  for (std::size_t i = 4500 - 256; i < 4500; ++i) EXPECT_EQ(regs.regs[i % 256], out[i]) << i;
  EXPECT_EQ(chan().stalls, 0u);
  EXPECT_EQ(bus.blocked_writes, 0u);
  EXPECT_FALSE(chan().contention);
  EXPECT_TRUE(chan().violations.empty());

  // The same read as one batch: the reply FIFO fills, the chip stops, the write blocks.
  const uint8_t control[2] = {0x65, 0x00};
  const auto one = mpsse::encode_read(mpsse::pins{0x80, 0xE0}, control, 5000, false, SIZE_MAX);
  ASSERT_EQ(one.size(), 1u);
  const std::size_t accepted = chan().feed(one[0].commands.data(), one[0].commands.size());
  EXPECT_LT(accepted, one[0].commands.size());
  EXPECT_GT(chan().stalls, 0u);
}

// Every failure: its own status, never 0, no hang, and where the device is still there
// the next transfer works.
TEST_F(bridge, FailuresAndRecovery) {
  struct row {
    const char* what;
    void (*inject)(bridge&);
    bool reading;
    FTC_STATUS want;
    bool device_stays;
  };
  const row rows[] = {
      {"no sensor at the address", [](bridge&) {}, true, FTC_CONTROL_NOT_ACKNOWLEDGED, true},
      {"unpowered sensor",
       [](bridge& t) { I2C_SetHiSpeedDeviceGPIOs(t.handle, 1, &kLowIdle, 1, &kHighReset); }, true,
       FTC_CONTROL_NOT_ACKNOWLEDGED, true},
      {"data byte refused", [](bridge& t) { t.slave->nack_data = true; }, false,
       FTC_DATA_NOT_ACKNOWLEDGED, true},
      {"USB write fails", [](bridge& t) { t.bus.fail_write = true; }, true, FTC_IO_ERROR, true},
      {"USB read fails", [](bridge& t) { t.bus.fail_read = true; }, true, FTC_IO_ERROR, true},
      {"short reply", [](bridge& t) { t.bus.drop_reply = 2; }, true, FTC_REPLY_TIMEOUT, true},
      {"late reply", [](bridge& t) { t.bus.late_reply = 2; }, true, FTC_REPLY_TIMEOUT, true},
      {"stray byte before the reply", [](bridge& t) { t.bus.stray_reply = 1; }, true, FTC_LOST_SYNC,
       true},
      {"device vanishes", [](bridge& t) { t.bus.vanish_after_writes = 0; }, true, FTC_DEVICE_GONE,
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh bridge and sensor for each row, in this one process.
    if (handle != 0) I2C_Close(handle);
    bus.chips.clear();
    bus.slaves.clear();
    bus.fail_write = bus.fail_read = false;
    bus.drop_reply = bus.late_reply = bus.stray_reply = 0;
    bus.vanish_after_writes = -1;
    regs = register_file{};
    regs.regs[0x07] = 0x77;
    bus.add_chip();
    slave = &bus.attach(0, 0x32, &regs);
    open_like_the_board();
    power_on();

    r.inject(*this);
    const uint8_t addr = std::strcmp(r.what, "no sensor at the address") == 0 ? 0x33 : 0x32;
    uint8_t b = 0xEE;
    const FTC_STATUS s = r.reading ? read(0x07, &b, 1, addr) : write(0x07, {0x55}, addr);
    EXPECT_EQ(s, r.want);
    EXPECT_NE(s, FTC_OK);
    if (r.reading) {
      EXPECT_EQ(b, 0xEE) << "a failed read leaves the buffer alone";
    }
    slave->nack_data = false;
    if (r.device_stays) {
      power_on();
      b = 0;
      EXPECT_EQ(read(0x07, &b, 1), FTC_OK);
      EXPECT_EQ(b, 0x77);
      EXPECT_EQ(chan().ready_bytes() + chan().withheld_bytes(), 0u) << "nothing stale left";
    } else {
      EXPECT_EQ(read(0x07, &b, 1), FTC_DEVICE_GONE);
      EXPECT_EQ(I2C_SetHiSpeedDeviceGPIOs(handle, 1, &kLowIdle, 1, &kHighReset), FTC_DEVICE_GONE);
      EXPECT_EQ(I2C_Close(handle), FTC_DEVICE_GONE);
      handle = 0;
    }
    EXPECT_FALSE(chan().contention);
  }
}

// Every START, repeated START and STOP the engine makes, and every SCL phase, meets the
// standard-mode minimums whatever a set-pins command takes on the chip between 0.1 us
// (five times faster than measured) and 1 us; no ACK meets a driven 1, no line is driven
// high into the sensor while it has no supply.
TEST_F(bridge, BusTimingMeetsTheMinimumsWithMargin) {
  for (const uint32_t pin_ns : {100u, 1000u}) {
    SCOPED_TRACE(pin_ns);
    if (handle != 0) I2C_Close(handle);
    bus.chips.clear();
    bus.slaves.clear();
    regs = register_file{};
    bus.add_chip();
    slave = &bus.attach(0, 0x32, &regs);
    chan().pin_command_ns = pin_ns;
    open_like_the_board();
    power_on();
    uint8_t b[6] = {};
    ASSERT_EQ(read(0x20, b, 6), FTC_OK);
    ASSERT_EQ(write(0x93, {0xFF}), FTC_OK);
    ASSERT_EQ(read(0x00, b, 1, 0x33), FTC_CONTROL_NOT_ACKNOWLEDGED);
    const uint8_t control[2] = {0x64, 0x41};
    ASSERT_EQ(I2C_Write(handle, control, 2, 1, 20, 0, 1, b, 1, 1, 20, &kNoPages), FTC_OK);
    ASSERT_EQ(read(0x41, b, 1), FTC_OK);  // after a write without STOP
    ASSERT_EQ(I2C_SetHiSpeedDeviceGPIOs(handle, 1, &kLowIdle, 1, &kHighReset), FTC_OK);
    const mpsse_channel& c = chan();
    EXPECT_TRUE(c.violations.empty()) << c.violations.front();
    EXPECT_EQ(c.contention_events, 0u);
    EXPECT_EQ(c.unpowered_drive_events, 0u);
    const i2c_timing& t = c.timing;
    EXPECT_EQ(t.starts, 4u);  // the read after the write without STOP starts repeated
    EXPECT_EQ(t.restarts, 4u);
    EXPECT_EQ(t.stops, 4u);
    const uint64_t hold = uint64_t{mpsse::HOLD_REPEATS} * pin_ns;
    EXPECT_EQ(t.hd_sta, hold);
    EXPECT_EQ(t.su_sta, hold);
    EXPECT_EQ(t.su_sto, hold);
    EXPECT_GE(t.buf, 2 * hold);
    EXPECT_GE(t.hd_sta, kI2cMinHdSta);
    EXPECT_GE(t.su_sta, kI2cMinSuSta);
    EXPECT_GE(t.su_sto, kI2cMinSuSto);
    EXPECT_GE(t.buf, kI2cMinBuf);
    EXPECT_GE(t.low, kI2cMinLow);
    EXPECT_GE(t.high, kI2cMinHigh);
    std::printf(
        "%u ns a pin command: tHD;STA %llu, tSU;STA %llu, tSU;STO %llu, tBUF %llu, tLOW %llu, "
        "tHIGH %llu ns\n",
        pin_ns, static_cast<unsigned long long>(t.hd_sta),
        static_cast<unsigned long long>(t.su_sta), static_cast<unsigned long long>(t.su_sto),
        static_cast<unsigned long long>(t.buf), static_cast<unsigned long long>(t.low),
        static_cast<unsigned long long>(t.high));
  }
}

// A batch cut off partway (the USB link failed while the chip had only part of it) leaves
// the sensor in the middle of sending a byte, holding SDA low, where no START can be
// made. The next transfer frees the bus first (clocks with SDA released until the
// sensor lets go, then a STOP) and succeeds.
TEST_F(bridge, TransferAfterACutBatchFreesTheBus) {
  open_like_the_board();
  power_on();
  regs.regs[0x07] = 0x00;  // every bit a 0: the sensor pulls SDA low for each
  regs.regs[0x08] = 0x5A;
  const uint8_t control[2] = {0x65, 0x07};
  const std::vector<mpsse::batch> batches =
      mpsse::encode_read(mpsse::pins{chan().low_value, chan().low_dir}, control, 1);
  ASSERT_EQ(batches.size(), 1u);
  const bytes& cmd = batches[0].commands;
  const uint8_t byte_in[3] = {mpsse::BYTES_IN_RISING, 0x00, 0x00};
  const auto at = std::search(cmd.begin(), cmd.end(), std::begin(byte_in), std::end(byte_in));
  ASSERT_NE(at, cmd.end());
  // The chip gets the START, both control bytes, the repeated START, the address byte
  // (acknowledged: the sensor now sends) and the first bit of the data byte.
  bus.cut_write = static_cast<std::size_t>(at - cmd.begin());
  uint8_t b = 0xEE;
  ASSERT_EQ(read(0x07, &b, 1), FTC_IO_ERROR);
  ASSERT_EQ(to_string(slave->events), "S 64a 07a Sr 65a");
  ASSERT_FALSE(chan().sda()) << "the sensor holds SDA";

  const std::size_t before = slave->events.size();
  ASSERT_EQ(read(0x08, &b, 1), FTC_OK);
  EXPECT_EQ(b, 0x5A);
  slave->events.erase(slave->events.begin(), slave->events.begin() + static_cast<long>(before));
  // The sensor's byte clocked out until it let go of SDA for the acknowledge bit, the
  // STOP that ends its transfer, then the new one.
  EXPECT_EQ(to_string(slave->events), "P S 64a 08a Sr 65a 5An P");
  EXPECT_EQ(chan().contention_events, 0u);
  EXPECT_TRUE(chan().violations.empty()) << chan().violations.front();

  // Once free, the bus is left alone: the next transfer is a plain one.
  slave->events.clear();
  ASSERT_EQ(read(0x08, &b, 1), FTC_OK);
  EXPECT_EQ(to_string(slave->events), "S 64a 08a Sr 65a 5An P");
}

// The reply deadline stays above the latency timer: a reply 300 ms late is lost at the
// board's 2 ms latency (deadline about 250 ms) but waited for at 255 ms (two latency
// periods more), where the chip itself may hold small replies that long.
TEST_F(bridge, ReplyDeadlineCoversTheLatencyTimer) {
  open_like_the_board();
  power_on();
  regs.regs[0x07] = 0x77;
  struct row {
    uint8_t latency_ms;
    FTC_STATUS want;
  };
  for (const row& r : {row{2, FTC_REPLY_TIMEOUT}, row{255, FTC_OK}}) {
    SCOPED_TRACE(static_cast<int>(r.latency_ms));
    ASSERT_EQ(I2C_SetDeviceLatencyTimer(handle, r.latency_ms), FTC_OK);
    bus.late_reply = 1;
    uint8_t b = 0;
    EXPECT_EQ(read(0x07, &b, 1), r.want);
    if (r.want == FTC_OK) {
      EXPECT_EQ(b, 0x77);
    }
    b = 0;
    EXPECT_EQ(read(0x07, &b, 1), FTC_OK) << "back in step";
    EXPECT_EQ(b, 0x77);
  }
}

// The sync after entering MPSSE: the chip gets its settling time before the first
// command, a probe whose answer does not come is sent again (and the repeats fenced off
// with a last, different probe), and a chip that never answers is not taken into use.
TEST_F(bridge, SyncAfterEnteringMpsse) {
  struct row {
    const char* what;
    void (*inject)(emulated_bus&);
    FTC_STATUS want;
    bytes unknown;  // the opcodes the chip answered as unknown during the open
  };
  const row rows[] = {
      {"answers at once", [](emulated_bus&) {}, FTC_OK, {0xAA}},
      {"first answer lost", [](emulated_bus& b) { b.drop_reply = 2; }, FTC_OK, {0xAA, 0xAA, 0xAB}},
      {"deaf for 80 ms after the switch",
       [](emulated_bus& b) { b.mpsse_wakeup_ns = 80'000'000; },
       FTC_OK,
       {0xAA, 0xAB}},
      {"never answers", [](emulated_bus& b) { b.mute = true; }, FTC_MPSSE_SYNC_FAILED, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    bus.chips.clear();
    bus.slaves.clear();
    bus.drop_reply = 0;
    bus.mpsse_wakeup_ns = 0;
    bus.mute = false;
    bus.add_chip();
    uint32_t count = 0;
    ASSERT_EQ(I2C_GetNumHiSpeedDevices(&count), FTC_OK);
    r.inject(bus);
    const uint64_t t0 = bus.now_ns;
    handle = 0;
    EXPECT_EQ(I2C_OpenHiSpeedDevice("Dual RS232-HS A", 0x121, "A", &handle), r.want);
    const mpsse_channel& c = chan();
    EXPECT_GE(c.first_write_ns, c.mpsse_entered_ns + 50'000'000) << "no settling time";
    EXPECT_EQ(c.unknown_opcodes, r.unknown);
    if (r.want == FTC_OK) {
      EXPECT_EQ(c.ready_bytes() + c.withheld_bytes(), 0u) << "a stale answer is left";
      EXPECT_EQ(I2C_InitDevice(handle, 299), FTC_OK) << "the first call after the open";
      EXPECT_EQ(I2C_Close(handle), FTC_OK);
    } else {
      EXPECT_FALSE(bus.chips[0]->open[0]) << "the failed open released the interface";
      const uint64_t spent_ms = (bus.now_ns - t0) / 1'000'000;
      EXPECT_GE(spent_ms, 500u) << "gave up before the deadline";
      EXPECT_LT(spent_ms, 700u) << "kept on past the deadline";
    }
  }
}

TEST_F(bridge, ErrorTextsComeFromTheSharedTable) {
  char text[128];
  EXPECT_EQ(I2C_GetErrorCodeString("EN", FTC_DATA_NOT_ACKNOWLEDGED, text, sizeof text), FTC_OK);
  EXPECT_STREQ(text, ftc_status_text(FTC_DATA_NOT_ACKNOWLEDGED));
  EXPECT_EQ(I2C_GetErrorCodeString("FR", FTC_OK, text, sizeof text), FTC_UNSUPPORTED_LANGUAGE);
}

}  // namespace

// The bus waveform the real bridge produces, decoded by an independent decoder: the
// emulator's VCD of SCL and SDA goes through sigrok's I2C protocol decoder
// (sigrok-cli -P i2c), whose START/address/data/ACK/STOP sequence must be the one the
// engine meant to send, for each kind of transfer the program makes.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ftc_status.h"
#include "ftci2c.h"
#include "mpsse_emulator.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/pins.h"
#include "support/text.h"

namespace {

// The annotations sigrok's decoder prints, one a line, "i2c-1: " cut off.
std::vector<std::string> decode(const std::string& vcd) {
  const std::string path = temp_path("bus.vcd");
  write_file(path, vcd);
  child_options o;
  o.args = {
      "-I", "vcd",
      "-i", path,
      "-P", "i2c:scl=scl:sda=sda",
      "-A", "i2c=start:repeat-start:stop:address-read:address-write:data-read:data-write:ack:nack"};
  o.timeout_s = 60;
  const program_run r = run_program(KESTO_SIGROK_CLI, o);
  std::remove(path.c_str());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> out;
  for (const std::string& line : split_lines(r.out)) {
    const std::string prefix = "i2c-1: ";
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

struct waveform : ::testing::Test {
  emulated_bus& bus = test_bus();
  register_file regs;
  FTC_HANDLE handle = 0;

  void SetUp() override {
    bus.add_chip();
    bus.attach(0, 0x32, &regs);
    regs.regs[0x00] = 0x23;
    regs.regs[0x01] = 0x10;
    uint32_t count = 0;
    ASSERT_EQ(I2C_GetNumHiSpeedDevices(&count), FTC_OK);
    ASSERT_EQ(I2C_OpenHiSpeedDevice("Dual RS232-HS A", 0x121, "A", &handle), FTC_OK);
    ASSERT_EQ(I2C_InitDevice(handle, 74), FTC_OK);
    ASSERT_EQ(I2C_TurnOffDivideByFiveClockingHiSpeedDevice(handle), FTC_OK);
    uint32_t hz = 0;
    ASSERT_EQ(I2C_SetClock(handle, 299, &hz), FTC_OK);
    ASSERT_EQ(
        I2C_SetHiSpeedDeviceGPIOs(handle, 1, &pins::kLowSupplyOn, 1, &pins::kHighResetReleased),
        FTC_OK);
  }
  void TearDown() override {
    I2C_Close(handle);
    bus.chips.clear();
    bus.slaves.clear();
  }
  mpsse_channel& chan() { return bus.chips[0]->channel[0]; }
};

TEST_F(waveform, SigrokDecodesWhatTheEngineMeantToSend) {
  const ftc_page_write no_pages{0, 0};
  struct row {
    const char* what;
    FTC_STATUS (*transfer)(FTC_HANDLE, const ftc_page_write&);
    FTC_STATUS status;
    std::vector<std::string> decoded;
  };
  const row rows[] = {
      {"register write: 0xC0 to register 0x93",
       [](FTC_HANDLE h, const ftc_page_write& p) {
         const uint8_t control[2] = {0x64, 0x93};
         const uint8_t data[1] = {0xC0};
         return I2C_Write(h, control, 2, 1, 20, 1, 2, data, 1, 1, 20, &p);
       },
       FTC_OK,
       {"Start", "Write", "Address write: 32", "ACK", "Data write: 93", "ACK", "Data write: C0",
        "ACK", "Stop"}},
      {"register read with repeated START: two bytes from register 0x00",
       [](FTC_HANDLE h, const ftc_page_write&) {
         const uint8_t control[2] = {0x65, 0x00};
         uint8_t data[2] = {};
         const FTC_STATUS s = I2C_Read(h, control, 2, 1, 20, 2, data, 2);
         return s == FTC_OK && (data[0] != 0x23 || data[1] != 0x10) ? FTC_IO_ERROR : s;
       },
       FTC_OK,
       {"Start", "Write", "Address write: 32", "ACK", "Data write: 00", "ACK", "Start repeat",
        "Read", "Address read: 32", "ACK", "Data read: 23", "ACK", "Data read: 10", "NACK",
        "Stop"}},
      // The batch runs to its STOP after a refused address: the register byte, the
      // repeated START and one byte read from the released bus all go out unanswered.
      {"read from an address nobody answers (0x33)",
       [](FTC_HANDLE h, const ftc_page_write&) {
         const uint8_t control[2] = {0x67, 0x00};
         uint8_t data[1] = {};
         return I2C_Read(h, control, 2, 1, 20, 2, data, 1);
       },
       FTC_CONTROL_NOT_ACKNOWLEDGED,
       {"Start", "Write", "Address write: 33", "NACK", "Data write: 00", "NACK", "Start repeat",
        "Read", "Address read: 33", "NACK", "Data read: FF", "NACK", "Stop"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    chan().record_waveform(true);
    EXPECT_EQ(r.transfer(handle, no_pages), r.status);
    const std::string vcd = chan().vcd();
    chan().record_waveform(false);
    EXPECT_EQ(decode(vcd), r.decoded);
    EXPECT_EQ(chan().contention_events, 0u);
    EXPECT_TRUE(chan().violations.empty()) << chan().violations.front();
  }
}

// The decoder reads the wire, not what the engine meant: the same write with its STOP
// cut off decodes without one.
TEST_F(waveform, ACutWaveformDecodesWithoutItsStop) {
  chan().record_waveform(true);
  const uint8_t control[2] = {0x64, 0x93};
  const uint8_t data[1] = {0xC0};
  const ftc_page_write no_pages{0, 0};
  ASSERT_EQ(I2C_Write(handle, control, 2, 1, 20, 1, 2, data, 1, 1, 20, &no_pages), FTC_OK);
  std::string vcd = chan().vcd();
  // Drop the STOP's SDA rise and everything after it.
  const std::size_t last_sda_rise = vcd.rfind("1\"\n");
  ASSERT_NE(last_sda_rise, std::string::npos);
  const std::size_t stamp = vcd.rfind('#', last_sda_rise);
  vcd = vcd.substr(0, stamp) + "#" + std::to_string(std::stoull(vcd.substr(stamp + 1)) + 10) + "\n";
  const std::vector<std::string> got = decode(vcd);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "Start");
  EXPECT_NE(got.back(), "Stop");
}

}  // namespace

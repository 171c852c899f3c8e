// The simulated sensor on the emulated bus, reached through the bridge library: it
// answers only while the GPIO pins supply it and hold its reset released.

#include <gtest/gtest.h>

#include "ftc_status.h"
#include "ftci2c.h"
#include "mpsse_emulator.h"
#include "sensor_target.h"

namespace {

// Drives the simulated sensor through the bridge library's own calls: attach it at address 0x32,
// open the device, then set the GPIO pins and try a two-byte read of register 0 for each row. Rows
// share one sensor and one open handle, so each starts from the pin state the row before it left.
constexpr ftc_low_pins kLowIdle{{{0, 0}, {1, 0}, {1, 0}, {1, 0}}};
constexpr ftc_low_pins kLowSupply{{{0, 0}, {1, 0}, {1, 0}, {1, 1}}};
constexpr ftc_high_pins kHighReset{{{1, 0}, {1, 0}, {1, 0}, {1, 0}}};
constexpr ftc_high_pins kHighReleased{{{1, 1}, {1, 0}, {1, 0}, {1, 0}}};

TEST(SensorOnEmulatedBus, AnswersOnlyWhenPoweredAndReleased) {
  emulated_bus& bus = test_bus();
  sensor_target sensor{sim_sensor_config{}};
  bus.add_chip();
  i2c_slave& slave = bus.attach(0, 0x32, &sensor);
  FTC_HANDLE h = 0;
  uint32_t count = 0;
  ASSERT_EQ(I2C_GetNumHiSpeedDevices(&count), FTC_OK);
  ASSERT_EQ(I2C_OpenHiSpeedDevice("Dual RS232-HS A", 0x121, "A", &h), FTC_OK);
  ASSERT_EQ(I2C_InitDevice(h, 299), FTC_OK);

  const uint8_t control[2] = {0x65, 0x00};
  struct row {
    const char* what;
    const ftc_low_pins* low;
    const ftc_high_pins* high;
    FTC_STATUS want;
  };
  // The order matters: the fourth row takes the supply away from a sensor that has just answered,
  // and the fifth shows that it answers again.
  const row rows[] = {
      {"never powered", &kLowIdle, &kHighReset, FTC_CONTROL_NOT_ACKNOWLEDGED},
      {"supplied, held in reset", &kLowSupply, &kHighReset, FTC_CONTROL_NOT_ACKNOWLEDGED},
      {"supplied and released", &kLowSupply, &kHighReleased, FTC_OK},
      {"reset released but no supply", &kLowIdle, &kHighReleased, FTC_CONTROL_NOT_ACKNOWLEDGED},
      {"powered again", &kLowSupply, &kHighReleased, FTC_OK},
  };
  for (const row& r : rows) {
    ASSERT_EQ(I2C_SetHiSpeedDeviceGPIOs(h, 1, r.low, 1, r.high), FTC_OK) << r.what;
    uint8_t id[2] = {0xEE, 0xEE};
    EXPECT_EQ(I2C_Read(h, control, 2, 1, 20, 2, id, 2), r.want) << r.what;
    if (r.want == FTC_OK) {
      EXPECT_EQ(id[0], 0x23) << r.what;
      EXPECT_EQ(id[1], 0x10) << r.what;
    } else {
      EXPECT_EQ(id[0], 0xEE) << r.what;
    }
  }
  // A refused read still runs to its STOP, so both address bytes show up as refused (64n, 65n),
  // while the register byte leaves no event.
  EXPECT_EQ(to_string(slave.events),
            "S 64n Sr 65n P S 64n Sr 65n P S 64a 00a Sr 65a 23a 10n P S 64n Sr 65n P "
            "S 64a 00a Sr 65a 23a 10n P");
  EXPECT_FALSE(bus.chips[0]->channel[0].contention);
}

}  // namespace

// The built-in scenario through the real driver and the real evaluation chain with the
// program's parameters: within its first five minutes (100 results) a demo shows every
// IAQ level from 1 to at least 4, an eCO2 above its floor of 400, and the odor signal
// switching on and off again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "iaq.h"
#include "kesto.h"
#include "params.h"
#include "r_cda.h"
#include "sensor_model.h"

namespace {

// Runs the driver against a simulated sensor on a clock that exists only as g_now_us. The driver
// calls the bus functions, which reach the sensor through g_sensor, so that pointer must be set
// before the first driver call. Reads and writes take no time; only bus_wait() moves the clock,
// which lets five minutes of results pass without real waiting.
sim_sensor* g_sensor = nullptr;
uint64_t g_now_us = 0;

int8_t bus_read(uint8_t, uint8_t reg, uint8_t* buf, uint8_t count) {
  for (uint8_t i = 0; i < count; ++i)
    buf[i] = g_sensor->read_byte(static_cast<uint8_t>(reg + i), g_now_us);
  return 0;
}
int8_t bus_write(uint8_t, uint8_t reg, uint8_t* buf, uint8_t count) {
  for (uint8_t i = 0; i < count; ++i)
    g_sensor->write_byte(static_cast<uint8_t>(reg + i), buf[i], g_now_us);
  return 0;
}
// Widened before the multiplication, since a 32-bit product would overflow beyond 4294967 ms.
void bus_wait(uint32_t ms) { g_now_us += uint64_t{ms} * 1000; }

uint8_t poll_until(kesto_device* dev, uint8_t step) {
  uint8_t status = 0xFF;
  // The wait comes first because nothing else moves the clock, and without it the status could not
  // change. The loop ends only at the wanted step or on a read error.
  do {
    bus_wait(50);
    const uint8_t r = kesto_read_status(dev, &status);
    if (r != KESTO_OK) return r;
  } while ((status & STATUS_STEP_MASK) != step);
  return KESTO_OK;
}

TEST(DefaultProfile, ShowsEveryIaqLevelAnEco2RiseAndTheOdorSignalInFiveMinutes) {
  sim_sensor sensor{sim_sensor_config{}};
  g_sensor = &sensor;
  sensor.set_lines(true, true, 0);
  kesto_device dev{};
  dev.i2c_address = 0x32;
  dev.read_reg = bus_read;
  dev.write_reg = bus_write;
  dev.wait_ms = bus_wait;
  ASSERT_EQ(kesto_read_sensor_info(&dev), KESTO_OK);
  ASSERT_EQ(kesto_init_sensor(&dev), KESTO_OK);
  ASSERT_EQ(kesto_init_measurement(&dev), KESTO_OK);
  ASSERT_EQ(kesto_start_measurement(&dev), KESTO_OK);
  ASSERT_EQ(poll_until(&dev, 0), KESTO_OK);
  const uint64_t start_us = g_now_us;

  std::set<int> iaq_levels;
  float eco2_max = 0;
  std::vector<int32_t> odor;
  // Waiting for step 1 and then for step 0 again takes each result once; without the second wait,
  // the next round could read the same result again.
  for (int k = 1; k <= 100; ++k) {
    ASSERT_EQ(poll_until(&dev, 1), KESTO_OK);
    float rmox = 0;
    ASSERT_EQ(kesto_read_rmox(&dev, &rmox), KESTO_OK);
    const float r_cda = r_cda_tracker(rmox);
    const float tvoc = calc_tvoc(rmox, r_cda, &kTvocParams);
    iaq_levels.insert(calc_iaq(rmox, r_cda, &kTvocParams));
    eco2_max = std::max(eco2_max, calc_eco2(tvoc, kSamplePeriod, &kEco2Params));
    odor.push_back(calc_odor(rmox, &kOdorParams));
    ASSERT_EQ(poll_until(&dev, 0), KESTO_OK);
  }
  EXPECT_LE(g_now_us - start_us, 300u * 1000 * 1000) << "100 results take at most five minutes";

  for (int level = 1; level <= 4; ++level) EXPECT_TRUE(iaq_levels.count(level)) << "IAQ " << level;
  EXPECT_GT(eco2_max, 400.0f);
  int on = 0;
  int off = 0;
  for (std::size_t i = 1; i < odor.size(); ++i) {
    // Each comparison adds 0 or 1, so the sequence 0, 1, 1, 0 counts one switch on and one switch
    // off.
    on += odor[i - 1] == 0 && odor[i] == 1;
    off += odor[i - 1] == 1 && odor[i] == 0;
  }
  EXPECT_GE(on, 1);
  EXPECT_GE(off, 1);
  EXPECT_EQ(odor.front(), 0);
  EXPECT_EQ(odor.back(), 0) << "off again before the scenario repeats";
}

}  // namespace

// The simulated sensor as the driver and a bus analyser see it: identification, the two
// sequences and their step bits, the result conversion, power and reset, the fault byte.

#include "sensor_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kesto.h"

namespace {

constexpr uint64_t kMs = 1000;

// The driver runs over the model through plain callbacks, so the model and the clock
// live at file scope for the duration of one test (one process per test).
sim_sensor* g_sensor = nullptr;
uint64_t g_now_us = 0;

int8_t bus_read(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count) {
  if (addr != 0x32 || !g_sensor->acknowledges()) return 39;
  for (uint8_t i = 0; i < count; ++i)
    buf[i] = g_sensor->read_byte(static_cast<uint8_t>(reg + i), g_now_us);
  return 0;
}
int8_t bus_write(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count) {
  if (addr != 0x32 || !g_sensor->acknowledges()) return 39;
  for (uint8_t i = 0; i < count; ++i)
    g_sensor->write_byte(static_cast<uint8_t>(reg + i), buf[i], g_now_us);
  return 0;
}
void bus_wait(uint32_t ms) { g_now_us += uint64_t{ms} * kMs; }

class SensorTest : public ::testing::Test {
 protected:
  void make(sim_sensor_config cfg = {}) {
    sensor_ = std::make_unique<sim_sensor>(std::move(cfg));
    g_sensor = sensor_.get();
    g_now_us = 0;
    dev_ = kesto_device{};
    dev_.i2c_address = 0x32;
    dev_.read_reg = bus_read;
    dev_.write_reg = bus_write;
    dev_.wait_ms = bus_wait;
  }
  void power_on() { sensor_->set_lines(true, true, g_now_us); }
  uint8_t read(uint8_t reg) { return sensor_->read_byte(reg, g_now_us); }
  void write(uint8_t reg, uint8_t v) { sensor_->write_byte(reg, v, g_now_us); }
  // The whole bring-up as the program does it; the measurement sequence runs afterwards.
  void bring_up() {
    power_on();
    ASSERT_EQ(kesto_read_sensor_info(&dev_), KESTO_OK);
    ASSERT_EQ(kesto_init_sensor(&dev_), KESTO_OK);
    ASSERT_EQ(kesto_init_measurement(&dev_), KESTO_OK);
    ASSERT_EQ(kesto_start_measurement(&dev_), KESTO_OK);
  }
  // Polls the status every 50 ms (as the program does) until the step bits read `step`.
  void poll_until(uint8_t step) {
    uint8_t status = 0xFF;
    for (int i = 0; i < 1000; ++i) {
      bus_wait(50);
      ASSERT_EQ(kesto_read_status(&dev_, &status), KESTO_OK);
      if ((status & STATUS_STEP_MASK) == step) return;
    }
    FAIL() << "step " << int{step} << " not reached";
  }

  std::unique_ptr<sim_sensor> sensor_;
  kesto_device dev_{};
};

TEST_F(SensorTest, IdentificationShowsBusyForTheConfiguredReadsThenTheIdentity) {
  sim_sensor_config cfg;
  cfg.busy_reads = 3;
  cfg.product_id = 0x1023;
  make(cfg);
  power_on();
  std::vector<uint8_t> statuses;
  for (int i = 0; i < 5; ++i) statuses.push_back(read(0x94));
  EXPECT_EQ(statuses, (std::vector<uint8_t>{0x80, 0x80, 0x80, 0x00, 0x00}));
  std::vector<uint8_t> ident;
  for (uint8_t r = 0x00; r < 0x02; ++r) ident.push_back(read(r));
  for (uint8_t r = 0x20; r < 0x26; ++r) ident.push_back(read(r));
  EXPECT_EQ(ident, (std::vector<uint8_t>{0x10, 0x23, 0x12, 50, 2, 88, 156, 123}));
}

TEST_F(SensorTest, DriverIdentifiesAfterTheBusyReadsAndGivesUpWhenTheyNeverEnd) {
  sim_sensor_config cfg;
  cfg.busy_reads = 4;
  make(cfg);
  power_on();
  EXPECT_EQ(kesto_read_sensor_info(&dev_), KESTO_OK);
  EXPECT_EQ(g_now_us, 5 * 200 * kMs);  // four busy attempts and the clear one
  EXPECT_EQ(dev_.product_id, 0x2310);

  cfg.busy_reads = 1000;
  make(cfg);
  power_on();
  EXPECT_EQ(kesto_read_sensor_info(&dev_), KESTO_E_TIMEOUT);
}

TEST_F(SensorTest, InitializationIsBusyBrieflyThenReportsTwoReferences) {
  make();
  power_on();
  write(0x93, 0x80);
  EXPECT_EQ(read(0x94) & 0x80, 0x80);
  g_now_us += 20 * kMs;  // what the driver waits before it looks
  EXPECT_EQ(read(0x94), 0x00);
  const int low = read(0x97) << 8 | read(0x98);
  const int high = read(0x99) << 8 | read(0x9A);
  EXPECT_GT(high - low, 10000);  // enough ADC steps for a resolution in ohms, not kilo-ohms
}

// Samples the step bits every 50 ms from the start command on, as the program's polls do.
TEST_F(SensorTest, MeasurementSequenceRepeatsEveryThreeSecondsWithItsSteps) {
  make();
  bring_up();
  const uint64_t start = g_now_us;
  std::vector<std::pair<uint64_t, uint8_t>> runs;  // (first poll of a run in ms, step)
  for (uint64_t t = 0; t <= 12000; t += 50) {
    g_now_us = start + t * kMs;
    const uint8_t status = read(0x94);
    EXPECT_EQ(status & 0x80, 0) << "busy at " << t;
    const uint8_t step = status & 0x07;
    if (runs.empty() || runs.back().second != step) runs.emplace_back(t, step);
  }
  ASSERT_GE(runs.size(), 2u);
  EXPECT_NE(runs[0].second, 0) << "the settle loop needs a step other than 0 right after the start";
  std::vector<uint64_t> result_starts;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].second != 1) continue;
    result_starts.push_back(runs[i].first);
    ASSERT_LT(i + 1, runs.size());
    EXPECT_GE(runs[i + 1].first - runs[i].first, 150u) << "step 1 must outlast several 50 ms polls";
    std::size_t j = i + 1;
    bool idle_seen = false;
    for (; j < runs.size() && runs[j].second != 1; ++j)
      idle_seen = idle_seen || runs[j].second == 0;
    if (j < runs.size()) {
      EXPECT_TRUE(idle_seen) << "no step 0 between the results at " << runs[i].first;
    }
  }
  ASSERT_EQ(result_starts.size(), 4u);
  for (std::size_t i = 1; i < result_starts.size(); ++i)
    EXPECT_EQ(result_starts[i] - result_starts[i - 1], 3000u);
  // Each step-1 window brings one new result.
  for (std::size_t i = 0; i < result_starts.size(); ++i) {
    EXPECT_EQ(sensor_->results_at(start + result_starts[i] * kMs), i + 1);
    EXPECT_EQ(sensor_->results_at(start + result_starts[i] * kMs - 1), i);
  }
}

TEST_F(SensorTest, StalledSequenceSettlesButNeverReportsAResult) {
  sim_sensor_config cfg;
  cfg.stall = true;
  make(cfg);
  bring_up();
  poll_until(0);
  for (int i = 0; i < 600; ++i) {  // 30 s of polls
    uint8_t status = 0;
    bus_wait(50);
    ASSERT_EQ(kesto_read_status(&dev_, &status), KESTO_OK);
    ASSERT_NE(status & 0x07, 1);
  }
  EXPECT_EQ(sensor_->results_at(g_now_us), 0u);
}

// The driver's conversion of what the sensor reports comes back to the profile to
// within the ADC's resolution: no neighbouring code would have come closer.
TEST_F(SensorTest, DriverReadsBackEveryResultToTheNearestAdcCode) {
  sim_sensor_config cfg;
  cfg.rmox = {1000.0f,   20000.0f,  50000.0f,   80000.0f, 123456.0f,
              150000.0f, 999999.0f, 2000000.0f, 5e6f};
  make(cfg);
  bring_up();
  const auto convert = [&](int adc) {
    const int above = adc - dev_.mox_ref_low;
    const int below = dev_.mox_ref_high - adc;
    return static_cast<double>(static_cast<float>(dev_.coeff[1] * 1000.0 * above / below));
  };
  for (uint32_t k = 1; k <= cfg.rmox.size() + 2; ++k) {
    poll_until(1);
    float rmox = 0;
    ASSERT_EQ(kesto_read_rmox(&dev_, &rmox), KESTO_OK);
    uint8_t raw[2]{};
    ASSERT_EQ(bus_read(0x32, 0x99, raw, 2), 0);
    const int adc = raw[0] << 8 | raw[1];
    const double want =
        cfg.rmox[std::min<std::size_t>(k, cfg.rmox.size()) - 1];  // the last line holds
    EXPECT_EQ(sensor_->rmox_for_result(k), want);
    const double err = std::fabs(rmox - want);
    EXPECT_LE(err, std::fabs(convert(adc - 1) - want)) << "result " << k;
    EXPECT_LE(err, std::fabs(convert(adc + 1) - want)) << "result " << k;
    EXPECT_LE(err, want * 2e-3) << "result " << k;
    poll_until(0);
  }
}

TEST_F(SensorTest, ExtremeResistancesMapOntoTheReferences) {
  sim_sensor_config cfg;
  cfg.rmox = {0.0f, 1e12f};
  make(cfg);
  bring_up();
  float rmox = -1;
  poll_until(1);
  ASSERT_EQ(kesto_read_rmox(&dev_, &rmox), KESTO_OK);
  EXPECT_EQ(rmox, 0.0f);
  poll_until(0);
  poll_until(1);
  ASSERT_EQ(kesto_read_rmox(&dev_, &rmox), KESTO_OK);
  EXPECT_EQ(rmox, 1e10f);
}

TEST_F(SensorTest, ResultsFollowTheCoefficientTheDriverScalesWith) {
  sim_sensor_config cfg;
  cfg.coeff[1] = 200;
  cfg.rmox = {80000.0f};
  make(cfg);
  bring_up();
  poll_until(1);
  float rmox = 0;
  ASSERT_EQ(kesto_read_rmox(&dev_, &rmox), KESTO_OK);
  EXPECT_NEAR(rmox, 80000.0f, 80000.0f * 1e-3f);
}

TEST_F(SensorTest, NoAcknowledgeWithoutSupplyOrInResetAndAPowerCycleStartsAfresh) {
  make();
  EXPECT_FALSE(sensor_->acknowledges());
  const std::vector<std::pair<bool, bool>> not_running = {
      {false, false}, {true, false}, {false, true}};
  for (auto [supply, released] : not_running) {
    sensor_->set_lines(supply, released, g_now_us);
    EXPECT_FALSE(sensor_->acknowledges()) << supply << released;
  }
  bring_up();
  poll_until(1);
  EXPECT_EQ(read(0x40), 0x00);
  EXPECT_EQ(read(0x41), 0x2B);  // the measurement set-point the driver wrote
  EXPECT_EQ(sensor_->results_at(g_now_us), 1u);

  for (auto [supply, released] : not_running) {
    sensor_->set_lines(supply, released, g_now_us);
    EXPECT_FALSE(sensor_->acknowledges());
    EXPECT_EQ(sensor_->results_at(g_now_us), 0u);
    sensor_->set_lines(true, true, g_now_us);
    ASSERT_TRUE(sensor_->acknowledges());
    EXPECT_EQ(read(0x41), 0x00) << "registers start from power-on values";
    EXPECT_EQ(read(0x94), 0x00) << "no sequence runs after a power cycle";
    g_now_us += 10000 * kMs;
    EXPECT_EQ(sensor_->results_at(g_now_us), 0u);
    bring_up();
    poll_until(1);
  }
}

TEST_F(SensorTest, BusyReadsCountAgainAfterAPowerCycle) {
  sim_sensor_config cfg;
  cfg.busy_reads = 1;
  make(cfg);
  power_on();
  EXPECT_EQ(read(0x94), 0x80);
  EXPECT_EQ(read(0x94), 0x00);
  sensor_->set_lines(false, false, g_now_us);
  power_on();
  EXPECT_EQ(read(0x94), 0x80);
}

TEST_F(SensorTest, FaultByteTurnsNonZeroAfterTheConfiguredResult) {
  sim_sensor_config cfg;
  cfg.fault_at = 2;
  make(cfg);
  bring_up();
  std::vector<uint8_t> results;
  for (int k = 1; k <= 3; ++k) {
    poll_until(1);
    float rmox = 0;
    results.push_back(kesto_read_rmox(&dev_, &rmox));
    poll_until(0);
  }
  EXPECT_EQ(results, (std::vector<uint8_t>{KESTO_OK, KESTO_OK, KESTO_E_SENSOR}));
  sensor_->set_lines(false, true, g_now_us);
  power_on();
  EXPECT_EQ(read(0xB7), 0) << "a power cycle clears the fault";
}

}  // namespace

// The simulated kesto sensor as an I2C target of the MPSSE emulator.
#pragma once

#include "mpsse_emulator.h"
#include "sensor_model.h"

// Thin adapter that passes the line states, register traffic and the emulator's microsecond time
// unchanged to the sensor model, which alone holds state and decides whether the address is
// acknowledged; tests can reach it through model.
class sensor_target final : public i2c_target {
 public:
  explicit sensor_target(sim_sensor_config cfg) : model(std::move(cfg)) {}
  void set_lines(bool supply_on, bool reset_released, uint64_t now_us) override {
    model.set_lines(supply_on, reset_released, now_us);
  }
  bool acknowledges() const override { return model.acknowledges(); }
  uint8_t read_byte(uint8_t reg, uint64_t now_us) override { return model.read_byte(reg, now_us); }
  void write_byte(uint8_t reg, uint8_t value, uint64_t now_us) override {
    model.write_byte(reg, value, now_us);
  }
  sim_sensor model;
};

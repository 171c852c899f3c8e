// A register-level model of the kesto gas sensor, shared by the simulated bridge and
// the MPSSE emulator of the tests. Time is the caller's simulated clock in
// microseconds; the model never sleeps and never reads a clock of its own.
#pragma once

#include <cstdint>
#include <vector>

struct sim_sensor_config {
  uint16_t product_id = 0x2310;
  uint8_t coeff[6] = {0x12, 50, 2, 88, 156, 123};
  uint32_t busy_reads = 0;    // the first N status reads of identification show the busy bit
  bool stall = false;         // the measurement sequence never reaches step 1
  uint32_t fault_at = 0;      // the fault byte reads non-zero after the N-th result (0: never)
  std::vector<float> rmox;    // resistance of result k (1-based) is rmox[k-1], the last holds;
                              // empty: the built-in default profile
  bool day_profile = false;   // with rmox empty: an indoor day on the wall clock instead
  int64_t utc_origin_ms = 0;  // the wall clock (UTC ms since 1970) at the caller's time zero
};

class sim_sensor {
 public:
  explicit sim_sensor(sim_sensor_config cfg);

  // The supply and reset lines as the bridge's GPIO pins drive them. Without supply,
  // or with reset held, the sensor does not acknowledge; when it comes out of that
  // state its registers start from power-on values again.
  void set_lines(bool supply_on, bool reset_released, uint64_t now_us);
  // True when the sensor acknowledges its address.
  bool acknowledges() const;

  // One byte of a register transfer; the caller auto-increments the register for
  // block transfers. Reading or writing while not acknowledging is the caller's error.
  uint8_t read_byte(uint8_t reg, uint64_t now_us);
  void write_byte(uint8_t reg, uint8_t value, uint64_t now_us);

  // Resistance (ohms) the model will report for result k (1-based).
  float rmox_for_result(uint32_t k) const;
  // Number of results the sequence has produced so far at time now_us.
  uint32_t results_at(uint64_t now_us) const;

 private:
  struct impl;
  impl* p_;  // owned; the model is neither copied nor moved
 public:
  ~sim_sensor();
  sim_sensor(const sim_sensor&) = delete;
  sim_sensor& operator=(const sim_sensor&) = delete;
};

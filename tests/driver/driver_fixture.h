// Shared fixture for the driver tests: a device record on the scripted bus, a healthy
// sensor image, and the transfer sequences a peer sees for each driver operation.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "kesto.h"
#include "scripted_bus.h"

using Events = std::vector<scripted_bus::Event>;
using Coeff = std::array<uint8_t, 6>;

inline Events operator+(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One attempt of identification's busy wait, and what follows once the sensor is ready.
inline Events ident_attempt(uint8_t addr = scripted_bus::kAddr) {
  using namespace scripted_bus;
  return {W(0x93, {0x00}, addr), Wait(200), R(0x94, 1, addr)};
}
inline Events ident_attempts(unsigned n, uint8_t addr = scripted_bus::kAddr) {
  Events e;
  for (unsigned i = 0; i < n; ++i) e = e + ident_attempt(addr);
  return e;
}
inline Events ident_reads(uint8_t addr = scripted_bus::kAddr) {
  using namespace scripted_bus;
  return {R(0x00, 2, addr), R(0x20, 6, addr)};
}

inline Events init_sequence(uint8_t sp_hi, uint8_t sp_lo, uint8_t addr = scripted_bus::kAddr) {
  using namespace scripted_bus;
  return {R(0xB7, 1, addr),
          W(0x40, {sp_hi, sp_lo}, addr),
          W(0x50, {0x00, 0x28}, addr),
          W(0x60, {0xC3, 0xE3}, addr),
          W(0x68, {0x00, 0x00, 0x80, 0x40}, addr),
          W(0x93, {0x80}, addr),
          Wait(20),
          R(0x94, 1, addr),
          R(0x97, 4, addr)};
}

inline Events meas_config(uint8_t sp_hi, uint8_t sp_lo, uint8_t addr = scripted_bus::kAddr) {
  using namespace scripted_bus;
  return {R(0xB7, 1, addr), W(0x40, {sp_hi, sp_lo}, addr), W(0x50, {0x20, 0x04, 0x40, 0x09}, addr),
          W(0x60, {0x03}, addr), W(0x68, {0x00, 0x00, 0x80, 0x08}, addr)};
}

inline Events meas_start(uint8_t addr = scripted_bus::kAddr) {
  return {scripted_bus::W(0x93, {0xC0}, addr)};
}

inline Events result_read(uint8_t addr = scripted_bus::kAddr) {
  using namespace scripted_bus;
  return {R(0x99, 2, addr), R(0xB7, 1, addr)};
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { scripted_bus::reset(); }

  // A sensor that is ready at once, reports the supported product and holds `coeff`.
  static void load_sensor(const Coeff& coeff) {
    scripted_bus::set_regs(0x00, {0x23, 0x10});
    scripted_bus::set_regs(0x20, {coeff[0], coeff[1], coeff[2], coeff[3], coeff[4], coeff[5]});
    scripted_bus::set_regs(0x94, {0x00});
  }

  // Identifies the sensor and forgets the traffic, for tests about later operations.
  void identify(const Coeff& coeff) {
    load_sensor(coeff);
    ASSERT_EQ(kesto_read_sensor_info(&dev), KESTO_OK);
    scripted_bus::clear_log();
  }

  // Identification followed by an initialization that yields the given references.
  void identify_and_init(const Coeff& coeff, uint16_t ref_low, uint16_t ref_high) {
    ASSERT_NO_FATAL_FAILURE(identify(coeff));
    scripted_bus::set_regs(
        0x97, {static_cast<uint8_t>(ref_low >> 8), static_cast<uint8_t>(ref_low & 0xFF),
               static_cast<uint8_t>(ref_high >> 8), static_cast<uint8_t>(ref_high & 0xFF)});
    ASSERT_EQ(kesto_init_sensor(&dev), KESTO_OK);
    ASSERT_EQ(dev.mox_ref_low, ref_low);
    ASSERT_EQ(dev.mox_ref_high, ref_high);
    scripted_bus::clear_log();
  }

  kesto_device dev = scripted_bus::device();
};

// The bridge's GPIO pin records in the board's states, and the forms the tests meet them
// in: the records a program hands I2C_SetHiSpeedDeviceGPIOs, their direction/level words
// (pin 1 first), and the simulator's trace line of an update of both banks.
//
// Low bank: pin 1 an input, pins 2 to 4 outputs, pin 4 the sensor's supply. High bank:
// pins 1 to 4 outputs, pin 1 the sensor's reset line (low: held in reset); 5 to 8 unused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ftci2c.h"

namespace pins {

inline constexpr ftc_low_pins kLowSupplyOff{{{0, 0}, {1, 0}, {1, 0}, {1, 0}}};
inline constexpr ftc_low_pins kLowSupplyOn{{{0, 0}, {1, 0}, {1, 0}, {1, 1}}};
inline constexpr ftc_high_pins kHighResetHeld{{{1, 0}, {1, 0}, {1, 0}, {1, 0}}};
inline constexpr ftc_high_pins kHighResetReleased{{{1, 1}, {1, 0}, {1, 0}, {1, 0}}};

// Direction, level, for every pin in order.
std::vector<uint32_t> words(const ftc_low_pins& low);
std::vector<uint32_t> words(const ftc_high_pins& high);
// The words joined by commas, as the simulator's trace writes a record.
std::string text(const ftc_low_pins& low);
std::string text(const ftc_high_pins& high);
// The trace line of a successful update of both banks.
std::string trace_line(const ftc_low_pins& low, const ftc_high_pins& high);

// The idle state (supply off, reset held): the first update after opening, the
// power-off update and the update on close.
inline const std::string kIdleUpdate = trace_line(kLowSupplyOff, kHighResetHeld);

}  // namespace pins

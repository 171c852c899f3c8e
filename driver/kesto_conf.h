// The sensor's built-in configuration records: one for the initialization sequence,
// one for the measurement sequence.
#pragma once

#include <cstdint>

// A block of consecutive registers. data is null where the driver supplies the bytes
// (set-point) or reads them (result).
struct reg_block {
  uint8_t reg;
  uint8_t len;
  const uint8_t* data;
};

struct kesto_conf {
  char ident[5];  // not terminated when all five characters are used; never read
  uint8_t start_cmd;
  reg_block setpoint;
  reg_block block_a;
  reg_block block_b;
  reg_block block_c;
  reg_block result;
};

inline constexpr uint8_t data_set_7020[9] = {0x20, 0x04, 0x40, 0x09, 0x03, 0x00, 0x00, 0x80, 0x08};
inline constexpr uint8_t data_set_7020i[8] = {0x00, 0x28, 0xC3, 0xE3, 0x00, 0x00, 0x80, 0x40};

// Measurement sequence.
inline constexpr kesto_conf kesto7020 = {
    {'7', '0', '2', '0', '\0'},   0xC0,
    {0x40, 2, nullptr},           {0x50, 4, &data_set_7020[0]},
    {0x60, 1, &data_set_7020[4]}, {0x68, 4, &data_set_7020[5]},
    {0x99, 2, nullptr},
};

// Initialization sequence; its result holds the two ADC references.
inline constexpr kesto_conf kestoi = {
    {'7', '0', '2', '0', 'i'},
    0x80,
    {0x40, 2, nullptr},
    {0x50, 2, &data_set_7020i[0]},
    {0x60, 2, &data_set_7020i[2]},
    {0x68, 4, &data_set_7020i[4]},
    {0x97, 4, nullptr},
};

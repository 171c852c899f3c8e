// MPSSE command encoding for I2C and GPIO on an FT2232H channel: pure functions that
// turn an operation into the exact bytes the chip's engine executes, and decode the
// bytes it sends back. No I/O here, so every byte on the wire can be checked alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mpsse {

// Opcodes used by this bridge.
inline constexpr uint8_t SET_LOW = 0x80;     // value, direction of ADBUS0..7
inline constexpr uint8_t GET_LOW = 0x81;
inline constexpr uint8_t SET_HIGH = 0x82;    // value, direction of ACBUS0..7
inline constexpr uint8_t GET_HIGH = 0x83;
inline constexpr uint8_t LOOPBACK_ON = 0x84;
inline constexpr uint8_t LOOPBACK_OFF = 0x85;
inline constexpr uint8_t SET_DIVISOR = 0x86;  // low byte, high byte
inline constexpr uint8_t SEND_IMMEDIATE = 0x87;
inline constexpr uint8_t DIV5_OFF = 0x8A;
inline constexpr uint8_t DIV5_ON = 0x8B;
inline constexpr uint8_t THREE_PHASE_ON = 0x8C;
inline constexpr uint8_t THREE_PHASE_OFF = 0x8D;
inline constexpr uint8_t ADAPTIVE_ON = 0x96;
inline constexpr uint8_t ADAPTIVE_OFF = 0x97;
inline constexpr uint8_t BYTES_OUT_FALLING = 0x11;  // length-1 (lo, hi), data
inline constexpr uint8_t BITS_OUT_FALLING = 0x13;   // bits-1, one byte
inline constexpr uint8_t BYTES_IN_RISING = 0x20;    // length-1 (lo, hi)
inline constexpr uint8_t BITS_IN_RISING = 0x22;     // bits-1
inline constexpr uint8_t BAD_COMMAND_REPLY = 0xFA;  // the chip's answer to an unknown opcode
inline constexpr uint8_t SYNC_PROBE = 0xAA;         // an opcode the chip does not know

// ADBUS roles in I2C use: SCL out, SDA out, SDA in (the board ties AD1 to AD2).
inline constexpr uint8_t SCL = 0x01;
inline constexpr uint8_t SDA_OUT = 0x02;
inline constexpr uint8_t SDA_IN = 0x04;
inline constexpr uint8_t I2C_BITS = SCL | SDA_OUT | SDA_IN | 0x08;  // AD3 is unused: input
inline constexpr uint8_t GPIOL_BITS = 0xF0;                         // ADBUS4..7

// Value and direction (1 = output) of one 8-bit pin bank.
struct pins {
  uint8_t value = 0;
  uint8_t dir = 0;
  friend bool operator==(const pins&, const pins&) = default;
};

// SCK in hertz for a divisor: base / ((1 + divisor) * 2), base 60 MHz, or 12 MHz with
// divide-by-5 on.
uint32_t sck_hz(uint16_t divisor, bool divide_by_5);

void set_low(std::vector<uint8_t>& out, pins p);
void set_high(std::vector<uint8_t>& out, pins p);
void set_divisor(std::vector<uint8_t>& out, uint16_t divisor);
// Engine set-up for I2C: divide-by-5 off, three-phase clocking on (data held across
// both edges, as I2C needs), adaptive clocking off, the divisor, loopback off.
void i2c_setup(std::vector<uint8_t>& out, uint16_t divisor);

// How many times each bus state of START, repeated START and STOP is written: one
// 0x80 takes a few hundred nanoseconds, and a standard-mode START needs 4.7 us held.
inline constexpr int HOLD_REPEATS = 10;

// What one byte of a transfer's reply stands for.
enum class reply_kind : uint8_t { control_ack, data_ack, data };
struct reply_item {
  reply_kind kind;
  uint16_t index;  // position among the control bytes or the data bytes
};

// One I2C transfer as a single batch: the commands end with SEND_IMMEDIATE, and the
// chip answers with exactly reply.size() bytes.
struct batch {
  std::vector<uint8_t> commands;
  std::vector<reply_item> reply;
};

// A register read: START, the control bytes with the read bit cleared, repeated START,
// the first control byte with the read bit set, `count` data bytes (ACK after each but
// the last, NACK on the last), STOP. With a single control byte there is no write
// phase: START, the address byte with the read bit set, data, STOP. `gpio` carries the
// ADBUS4..7 state, kept unchanged in every 0x80 of the batch.
batch encode_read(pins gpio, std::span<const uint8_t> control, std::size_t count);
// A write: START, the control bytes, the data bytes, STOP when `stop`.
batch encode_write(pins gpio, std::span<const uint8_t> control, std::span<const uint8_t> data,
                   bool stop);
// Bus idle: SCL driven high, SDA released; `gpio` as above.
pins idle_low_bank(pins gpio);
// Bus held after a write without STOP: SCL low, SDA released.
pins held_low_bank(pins gpio);

// The decoded reply of a batch.
struct decoded {
  int control_nack = -1;  // index of the first unacknowledged control byte, -1: none
  int data_nack = -1;     // index of the first unacknowledged data byte, -1: none
  std::vector<uint8_t> data;
};
// Reads ACK bits (bit 0 of a one-bit read: 0 = ACK) and data bytes. `reply` must hold
// layout.size() bytes.
decoded decode(std::span<const reply_item> layout, std::span<const uint8_t> reply);

}  // namespace mpsse

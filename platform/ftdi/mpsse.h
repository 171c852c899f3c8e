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
inline constexpr uint8_t SET_LOW = 0x80;  // value, direction of ADBUS0..7
inline constexpr uint8_t GET_LOW = 0x81;
inline constexpr uint8_t SET_HIGH = 0x82;  // value, direction of ACBUS0..7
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
inline constexpr uint8_t GPIOL_BITS = 0xF0;  // ADBUS4..7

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

// How many times each bus state of START, repeated START and STOP (and of the clock
// pulses that free a stuck bus) is written. A set-pins command takes about 0.5 us on an
// FT2232H as measured, but published figures count on as little as 0.15 us, and the
// holds must meet the standard-mode minimums whatever the chip does between 0.1 us and
// 1 us a command. The longest minimum held this way is 4.7 us (tSU;STA, tBUF), so at
// 0.1 us it takes 47 commands; 48 leave a command to spare.
// Why repeats and not the chip's clock: the only timer the MPSSE engine has is its
// clock generator, and every command that waits on it (clock bits or bytes, with or
// without data) pulses SCL, which must stay high and steady through tSU;STA, tHD;STA,
// tSU;STO and tBUF. The price of repeats is paid on a slow chip: at 1 us a command each
// state is held 48 us, and the ten held states of a register read add about 0.5 ms to
// it, still less than its USB round trip on a loaded host.
inline constexpr int HOLD_REPEATS = 48;

// Every USB write ends with an opcode the chip does not know and send-immediate, so
// every reply ends in the chip's answer FA AA: a reply that does not is out of step.
inline constexpr uint8_t FRAME_PROBE = SYNC_PROBE;
void frame(std::vector<uint8_t>& out);
// Whether `reply` (the whole of it) ends in the frame's answer.
bool framed(std::span<const uint8_t> reply);
inline constexpr std::size_t FRAME_REPLY_BYTES = 2;

// The chip's reply FIFO holds 4 KB; a batch whose reply is larger stalls the chip until
// the host reads, and the host reads only after its write is done. Replies per batch,
// the frame's answer included, stay within it.
inline constexpr std::size_t FIFO_BYTES = 4096;
inline constexpr std::size_t MAX_REPLY_ITEMS = FIFO_BYTES - FRAME_REPLY_BYTES;

// What one byte of a transfer's reply stands for.
enum class reply_kind : uint8_t { control_ack, data_ack, data };
struct reply_item {
  reply_kind kind;
  uint16_t index;  // position among the control bytes or the data bytes
};

// One USB write of a transfer: the commands end with the frame, and the chip answers
// with exactly reply_bytes() bytes.
struct batch {
  std::vector<uint8_t> commands;
  std::vector<reply_item> reply;
  std::size_t reply_bytes() const { return reply.size() + FRAME_REPLY_BYTES; }
};

// A register read: START, the control bytes with the read bit cleared, repeated START,
// the first control byte with the read bit set, `count` data bytes (ACK after each but
// the last, NACK on the last), STOP, and the lines released. With a single control byte
// there is no write phase: START, the address byte with the read bit set, data, STOP.
// `gpio` carries the ADBUS4..7 state, kept unchanged in every 0x80. `held`: a write
// without STOP left SCL low, so the first START is a repeated one. The transfer comes
// as one batch, or as several in order when its reply would not fit `max_reply` items
// (the bus then waits with SCL low between them).
std::vector<batch> encode_read(pins gpio, std::span<const uint8_t> control, std::size_t count,
                               bool held = false, std::size_t max_reply = MAX_REPLY_ITEMS);
// A write: START, the control bytes, the data bytes, STOP and the lines released when
// `stop`; without it SCL stays driven low, for the next transfer's repeated START.
std::vector<batch> encode_write(pins gpio, std::span<const uint8_t> control,
                                std::span<const uint8_t> data, bool stop, bool held = false,
                                std::size_t max_reply = MAX_REPLY_ITEMS);
// STOP and the lines released: ends a transfer that a refused byte cut short between
// batches.
batch encode_stop(pins gpio);
// One step of freeing a bus whose last transfer may have been cut off mid-byte (I2C's
// bus clear): SCL driven low and SDA released, with one clock pulse first when `clock`,
// then the pins read back. The reply's one data byte holds SDA in SDA_IN: once it is
// high, no slave holds the bus and a STOP ends whatever transfer it thought it was in.
batch encode_bus_check(pins gpio, bool clock);
// The most clock pulses a bus clear gives: a slave that was sending a byte lets SDA go
// within eight bits and the master's NACK.
inline constexpr int BUS_CLEAR_CLOCKS = 9;
// Bus idle: SCL and SDA both released (inputs), so that nothing but the pull-ups holds
// them high and an unsupplied sensor is never driven; `gpio` as above.
pins idle_low_bank(pins gpio);
// Bus held after a write without STOP: SCL driven low, SDA released.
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

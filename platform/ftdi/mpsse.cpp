#include "mpsse.h"

#include <algorithm>

namespace mpsse {

namespace {

uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

// The low bank with the I2C lines in a given state and ADBUS4..7 as `gpio` has them.
// SCL is always driven; SDA is driven only to pull it low, and released (input, so the
// pull-up or the slave sets it) for a high level: the FT2232H has no open-drain mode.
pins line(pins gpio, bool scl_high, bool sda_high) {
  pins p;
  p.value = static_cast<uint8_t>((gpio.value & GPIOL_BITS) | (scl_high ? SCL : 0) |
                                 (sda_high ? SDA_OUT : 0));
  p.dir = static_cast<uint8_t>((gpio.dir & GPIOL_BITS) | SCL | (sda_high ? 0 : SDA_OUT));
  return p;
}

// Both I2C lines released: inputs, held high by the pull-ups alone.
pins released(pins gpio) {
  return {static_cast<uint8_t>(gpio.value & GPIOL_BITS),
          static_cast<uint8_t>(gpio.dir & GPIOL_BITS)};
}

// Builds a transfer's batches; a new batch begins where the reply of the current one
// would grow past max_reply items, always between two whole bytes.
class builder {
 public:
  builder(pins gpio, std::size_t max_reply)
      : gpio_(gpio), max_reply_(std::max<std::size_t>(max_reply, 1)) {}

  void hold(bool scl_high, bool sda_high) {
    for (int i = 0; i < HOLD_REPEATS; ++i) set_low(cur().commands, line(gpio_, scl_high, sda_high));
  }
  void start() {
    hold(true, true);
    hold(true, false);
    hold(false, false);
  }
  // Repeated START: SCL is low after the last ACK bit, which the chip ended only half an
  // SCK period ago (5 us at 100 kHz, barely over tLOW); held low longer first.
  void restart() {
    hold(false, true);
    start();
  }
  void stop() {
    hold(false, false);
    hold(true, false);
    hold(true, true);
    set_low(cur().commands, released(gpio_));
  }
  // Bits 7..1 with SDA driven. The last bit goes out with SDA released when it is a 1:
  // the chip holds a clocked bit for half a period after the falling edge, which is
  // where the slave starts pulling its ACK, so a driven 1 there would fight it. SDA is
  // then released for the ACK bit.
  void byte_out(uint8_t byte, reply_kind kind, uint16_t index) {
    room_for_one();
    std::vector<uint8_t>& c = cur().commands;
    set_low(c, line(gpio_, false, false));
    c.insert(c.end(), {BITS_OUT_FALLING, 0x06, byte});
    const bool last = (byte & 0x01) != 0;
    set_low(c, line(gpio_, false, last));
    c.insert(c.end(), {BITS_OUT_FALLING, 0x00, static_cast<uint8_t>(last ? 0x80 : 0x00)});
    set_low(c, line(gpio_, false, true));
    c.insert(c.end(), {BITS_IN_RISING, 0x00});
    cur().reply.push_back({kind, index});
  }
  // Byte in with SDA released, then our ACK with SDA driven low, or the NACK after the
  // last byte with SDA left released.
  void byte_in(uint16_t index, bool last) {
    room_for_one();
    std::vector<uint8_t>& c = cur().commands;
    set_low(c, line(gpio_, false, true));
    c.insert(c.end(), {BYTES_IN_RISING, 0x00, 0x00});
    cur().reply.push_back({reply_kind::data, index});
    if (!last) set_low(c, line(gpio_, false, false));
    c.insert(c.end(), {BITS_OUT_FALLING, 0x00, static_cast<uint8_t>(last ? 0xFF : 0x00)});
  }
  void read_pins() {
    room_for_one();
    cur().commands.push_back(GET_LOW);
    cur().reply.push_back({reply_kind::data, 0});
  }
  std::vector<batch> finish() {
    for (batch& b : out_) frame(b.commands);
    return std::move(out_);
  }

 private:
  batch& cur() {
    if (out_.empty()) out_.emplace_back();
    return out_.back();
  }
  void room_for_one() {
    if (cur().reply.size() >= max_reply_) out_.emplace_back();
  }

  pins gpio_;
  std::size_t max_reply_;
  std::vector<batch> out_;
};

}  // namespace

uint32_t sck_hz(uint16_t divisor, bool divide_by_5) {
  const uint32_t base = divide_by_5 ? 12'000'000u : 60'000'000u;
  return base / ((1u + divisor) * 2u);
}

void set_low(std::vector<uint8_t>& out, pins p) {
  out.insert(out.end(), {SET_LOW, p.value, p.dir});
}

void set_high(std::vector<uint8_t>& out, pins p) {
  out.insert(out.end(), {SET_HIGH, p.value, p.dir});
}

void set_divisor(std::vector<uint8_t>& out, uint16_t divisor) {
  out.insert(out.end(), {SET_DIVISOR, lo(divisor), hi(divisor)});
}

void i2c_setup(std::vector<uint8_t>& out, uint16_t divisor) {
  out.insert(out.end(), {DIV5_OFF, THREE_PHASE_ON, ADAPTIVE_OFF});
  set_divisor(out, divisor);
  out.push_back(LOOPBACK_OFF);
}

pins idle_low_bank(pins gpio) { return released(gpio); }

pins held_low_bank(pins gpio) { return line(gpio, false, true); }

void frame(std::vector<uint8_t>& out) { out.insert(out.end(), {FRAME_PROBE, SEND_IMMEDIATE}); }

bool framed(std::span<const uint8_t> reply) {
  return reply.size() >= FRAME_REPLY_BYTES && reply[reply.size() - 2] == BAD_COMMAND_REPLY &&
         reply[reply.size() - 1] == FRAME_PROBE;
}

std::vector<batch> encode_read(pins gpio, std::span<const uint8_t> control, std::size_t count,
                               bool held, std::size_t max_reply) {
  builder b(gpio, max_reply);
  if (held) {
    b.restart();
  } else {
    b.start();
  }
  if (control.size() > 1) {
    b.byte_out(static_cast<uint8_t>(control[0] & 0xFE), reply_kind::control_ack, 0);
    for (std::size_t i = 1; i < control.size(); ++i) {
      b.byte_out(control[i], reply_kind::control_ack, static_cast<uint16_t>(i));
    }
    b.restart();
  }
  if (!control.empty()) {
    b.byte_out(static_cast<uint8_t>(control[0] | 0x01), reply_kind::control_ack, 0);
  }
  for (std::size_t i = 0; i < count; ++i) b.byte_in(static_cast<uint16_t>(i), i + 1 == count);
  b.stop();
  return b.finish();
}

std::vector<batch> encode_write(pins gpio, std::span<const uint8_t> control,
                                std::span<const uint8_t> data, bool stop, bool held,
                                std::size_t max_reply) {
  builder b(gpio, max_reply);
  if (held) {
    b.restart();
  } else {
    b.start();
  }
  for (std::size_t i = 0; i < control.size(); ++i) {
    b.byte_out(control[i], reply_kind::control_ack, static_cast<uint16_t>(i));
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    b.byte_out(data[i], reply_kind::data_ack, static_cast<uint16_t>(i));
  }
  if (stop) b.stop();
  return b.finish();
}

batch encode_bus_check(pins gpio, bool clock) {
  builder b(gpio, MAX_REPLY_ITEMS);
  b.hold(false, true);
  if (clock) {
    b.hold(true, true);
    b.hold(false, true);
  }
  b.read_pins();
  return std::move(b.finish().front());
}

batch encode_stop(pins gpio) {
  builder b(gpio, MAX_REPLY_ITEMS);
  b.stop();
  return std::move(b.finish().front());
}

decoded decode(std::span<const reply_item> layout, std::span<const uint8_t> reply) {
  decoded d;
  for (std::size_t i = 0; i < layout.size() && i < reply.size(); ++i) {
    const bool nack = (reply[i] & 0x01) != 0;
    switch (layout[i].kind) {
      case reply_kind::control_ack:
        if (nack && d.control_nack < 0) d.control_nack = layout[i].index;
        break;
      case reply_kind::data_ack:
        if (nack && d.data_nack < 0) d.data_nack = layout[i].index;
        break;
      case reply_kind::data:
        d.data.push_back(reply[i]);
        break;
    }
  }
  return d;
}

}  // namespace mpsse

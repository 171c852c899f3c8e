#include "mpsse.h"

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

class builder {
 public:
  explicit builder(pins gpio) : gpio_(gpio) {}

  void hold(bool scl_high, bool sda_high) {
    for (int i = 0; i < HOLD_REPEATS; ++i) set_low(b_.commands, line(gpio_, scl_high, sda_high));
  }
  void start() {
    hold(true, true);
    hold(true, false);
    hold(false, false);
  }
  void stop() {
    hold(false, false);
    hold(true, false);
    hold(true, true);
  }
  // Byte out with SDA driven, then SDA released for the slave's ACK bit.
  void byte_out(uint8_t byte, reply_kind kind, uint16_t index) {
    set_low(b_.commands, line(gpio_, false, false));
    b_.commands.insert(b_.commands.end(), {BYTES_OUT_FALLING, 0x00, 0x00, byte});
    set_low(b_.commands, line(gpio_, false, true));
    b_.commands.insert(b_.commands.end(), {BITS_IN_RISING, 0x00});
    b_.reply.push_back({kind, index});
  }
  // Byte in with SDA released, then SDA driven for our ACK (0) or NACK (1) bit.
  void byte_in(uint16_t index, bool last) {
    set_low(b_.commands, line(gpio_, false, true));
    b_.commands.insert(b_.commands.end(), {BYTES_IN_RISING, 0x00, 0x00});
    b_.reply.push_back({reply_kind::data, index});
    set_low(b_.commands, line(gpio_, false, false));
    b_.commands.insert(b_.commands.end(),
                       {BITS_OUT_FALLING, 0x00, static_cast<uint8_t>(last ? 0xFF : 0x00)});
  }
  batch finish() {
    b_.commands.push_back(SEND_IMMEDIATE);
    return std::move(b_);
  }

 private:
  pins gpio_;
  batch b_;
};

}  // namespace

uint32_t sck_hz(uint16_t divisor, bool divide_by_5) {
  const uint32_t base = divide_by_5 ? 12'000'000u : 60'000'000u;
  return base / ((1u + divisor) * 2u);
}

void set_low(std::vector<uint8_t>& out, pins p) { out.insert(out.end(), {SET_LOW, p.value, p.dir}); }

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

pins idle_low_bank(pins gpio) { return line(gpio, true, true); }

pins held_low_bank(pins gpio) { return line(gpio, false, true); }

batch encode_read(pins gpio, std::span<const uint8_t> control, std::size_t count) {
  builder b(gpio);
  b.start();
  if (control.size() > 1) {
    b.byte_out(static_cast<uint8_t>(control[0] & 0xFE), reply_kind::control_ack, 0);
    for (std::size_t i = 1; i < control.size(); ++i) {
      b.byte_out(control[i], reply_kind::control_ack, static_cast<uint16_t>(i));
    }
    b.start();  // repeated START: SCL is low and SDA released after the last ACK bit
  }
  if (!control.empty()) {
    b.byte_out(static_cast<uint8_t>(control[0] | 0x01), reply_kind::control_ack, 0);
  }
  for (std::size_t i = 0; i < count; ++i) b.byte_in(static_cast<uint16_t>(i), i + 1 == count);
  b.stop();
  return b.finish();
}

batch encode_write(pins gpio, std::span<const uint8_t> control, std::span<const uint8_t> data,
                   bool stop) {
  builder b(gpio);
  b.start();
  for (std::size_t i = 0; i < control.size(); ++i) {
    b.byte_out(control[i], reply_kind::control_ack, static_cast<uint16_t>(i));
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    b.byte_out(data[i], reply_kind::data_ack, static_cast<uint16_t>(i));
  }
  if (stop) b.stop();
  return b.finish();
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

#include "mpsse_emulator.h"

#include <algorithm>
#include <cstdio>

#include "mpsse.h"

namespace {

constexpr uint8_t kSupplyBit = 0x80;  // ADBUS7 = GPIOL3 = low-bank pin 4
constexpr uint8_t kResetBit = 0x01;   // ACBUS0 = GPIOH0 = high-bank pin 1

}  // namespace

std::string to_string(const std::vector<bus_event>& events) {
  std::string s;
  for (const bus_event& e : events) {
    if (!s.empty()) s += ' ';
    switch (e.kind) {
      case bus_event::start: s += "S"; break;
      case bus_event::restart: s += "Sr"; break;
      case bus_event::stop: s += "P"; break;
      case bus_event::byte: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02X%c", e.value, e.ack ? 'a' : 'n');
        s += buf;
        break;
      }
    }
  }
  return s;
}

// ---- the bit-level slave -------------------------------------------------------------

void i2c_slave::load_read_byte(uint64_t now_us) {
  shift_ = target_->read_byte(reg_, now_us);
  reg_ = static_cast<uint8_t>(reg_ + 1);
  bits_ = 0;
  state_ = st::rdata;
  next_pull_ = (shift_ & 0x80) == 0;
}

void i2c_slave::observe(bool scl, bool sda, uint64_t now_us) {
  const bool rise = !scl_ && scl;
  const bool fall = scl_ && !scl;
  if (scl && scl_ && sda != sda_) {
    if (!sda) {  // SDA falling while SCL is high: (repeated) START
      events.push_back({in_transfer_ ? bus_event::restart : bus_event::start});
      in_transfer_ = true;
      state_ = st::addr;
      bits_ = 0;
      shift_ = 0;
      reg_set_ = false;
    } else {  // SDA rising while SCL is high: STOP
      events.push_back({bus_event::stop});
      in_transfer_ = false;
      state_ = st::idle;
    }
    next_pull_ = false;
  } else if (rise) {
    if (state_ == st::addr || state_ == st::wdata) {
      shift_ = static_cast<uint8_t>((shift_ << 1) | (sda ? 1 : 0));
      ++bits_;
    } else if (state_ == st::mack) {
      master_ack_ = !sda;
    }
  } else if (fall) {
    switch (state_) {
      case st::addr:
        if (bits_ == 8) {
          const bool ack = (shift_ >> 1) == address_ && target_->acknowledges();
          events.push_back({bus_event::byte, shift_, ack});
          read_ = (shift_ & 1) != 0;
          state_ = ack ? st::ack_out : st::ignore;
          next_pull_ = ack;
        }
        break;
      case st::wdata:
        if (bits_ == 8) {
          const bool ack = target_->acknowledges() && !(nack_data && reg_set_);
          if (ack && !reg_set_) {
            reg_ = shift_;
            reg_set_ = true;
          } else if (ack) {
            target_->write_byte(reg_, shift_, now_us);
            reg_ = static_cast<uint8_t>(reg_ + 1);
          }
          events.push_back({bus_event::byte, shift_, ack});
          state_ = ack ? st::ack_out : st::ignore;
          next_pull_ = ack;
        }
        break;
      case st::ack_out:  // end of our ACK bit
        if (read_) {
          load_read_byte(now_us);
        } else {
          state_ = st::wdata;
          bits_ = 0;
          shift_ = 0;
          next_pull_ = false;
        }
        break;
      case st::rdata:
        ++bits_;
        if (bits_ < 8) {
          next_pull_ = ((shift_ >> (7 - bits_)) & 1) == 0;
        } else {
          next_pull_ = false;  // the master's ACK bit
          state_ = st::mack;
        }
        break;
      case st::mack:
        events.push_back({bus_event::byte, shift_, master_ack_});
        if (master_ack_ && target_->acknowledges()) {
          load_read_byte(now_us);
        } else {
          state_ = st::ignore;
          next_pull_ = false;
        }
        break;
      case st::idle:
      case st::ignore:
        break;
    }
  }
  scl_ = scl;
  sda_ = sda;
}

// ---- the MPSSE engine ----------------------------------------------------------------

uint32_t mpsse_channel::sck_hz() const { return mpsse::sck_hz(divisor, divide_by_5); }

bool mpsse_channel::scl() const {
  return (low_dir & mpsse::SCL) == 0 || (low_value & mpsse::SCL) != 0;  // pulled up when released
}

bool mpsse_channel::master_drives_high() const {
  return (low_dir & mpsse::SDA_OUT) != 0 && (low_value & mpsse::SDA_OUT) != 0;
}

bool mpsse_channel::sda() const {
  const bool master_low = (low_dir & mpsse::SDA_OUT) != 0 && (low_value & mpsse::SDA_OUT) == 0;
  const bool slave_low = slave_ != nullptr && slave_->pulls_low();
  return !master_low && !slave_low;
}

void mpsse_channel::set_pins() {
  const uint64_t now_us = bus_->now_ns / 1000;
  if (slave_ != nullptr) slave_->apply_pending();
  if (master_drives_high() && slave_ != nullptr && slave_->pulls_low()) contention = true;
  if ((low_dir & mpsse::SDA_IN) != 0) anomalies.push_back("ADBUS2 (SDA in) driven as an output");
  if (slave_ != nullptr) slave_->observe(scl(), sda(), now_us);
  const bool supply = (low_dir & kSupplyBit) != 0 && (low_value & kSupplyBit) != 0;
  const bool released = (high_dir & kResetBit) != 0 && (high_value & kResetBit) != 0;
  if (target_ != nullptr && (supply != supply_ || released != reset_released_)) {
    target_->set_lines(supply, released, now_us);
  }
  supply_ = supply;
  reset_released_ = released;
}

void mpsse_channel::advance_half_bit() {
  const uint64_t period_ns = 1'000'000'000ull / std::max<uint32_t>(sck_hz(), 1);
  // Three-phase clocking holds the data for an extra half period.
  bus_->now_ns += three_phase ? period_ns * 3 / 4 : period_ns / 2;
}

void mpsse_channel::clock_bit_out(bool bit) {
  low_value = static_cast<uint8_t>(bit ? (low_value | mpsse::SDA_OUT) : (low_value & ~mpsse::SDA_OUT));
  set_pins();
  advance_half_bit();
  low_value = static_cast<uint8_t>(low_value | mpsse::SCL);
  set_pins();
  advance_half_bit();
  low_value = static_cast<uint8_t>(low_value & ~mpsse::SCL);
  set_pins();
}

bool mpsse_channel::clock_bit_in() {
  set_pins();  // the slave's change after the last falling edge lands here
  advance_half_bit();
  low_value = static_cast<uint8_t>(low_value | mpsse::SCL);
  set_pins();
  const bool bit = loopback ? (low_value & mpsse::SDA_OUT) != 0 : sda();
  advance_half_bit();
  low_value = static_cast<uint8_t>(low_value & ~mpsse::SCL);
  set_pins();
  return bit;
}

std::size_t mpsse_channel::command_length(const uint8_t* c, std::size_t available) {
  switch (c[0]) {
    case mpsse::SET_LOW:
    case mpsse::SET_HIGH:
    case mpsse::SET_DIVISOR:
    case mpsse::BYTES_IN_RISING:
    case mpsse::BITS_OUT_FALLING:
      return 3;
    case mpsse::BITS_IN_RISING:
      return 2;
    case mpsse::BYTES_OUT_FALLING:
      if (available < 3) return 3;
      return 3u + 1u + (static_cast<std::size_t>(c[1]) | (static_cast<std::size_t>(c[2]) << 8));
    default:
      return 1;  // the one-byte commands, and opcodes the chip answers with 0xFA
  }
}

void mpsse_channel::execute(const uint8_t* c) {
  const bool clocked = c[0] == mpsse::BYTES_OUT_FALLING || c[0] == mpsse::BITS_OUT_FALLING ||
                       c[0] == mpsse::BYTES_IN_RISING || c[0] == mpsse::BITS_IN_RISING;
  if (clocked && ((low_dir & mpsse::SCL) == 0 || (low_value & mpsse::SCL) != 0)) {
    anomalies.push_back("clock command without SCL driven low");
  }
  switch (c[0]) {
    case mpsse::SET_LOW:
      low_value = c[1];
      low_dir = c[2];
      set_pins();
      break;
    case mpsse::SET_HIGH:
      high_value = c[1];
      high_dir = c[2];
      set_pins();
      break;
    case mpsse::GET_LOW: {
      uint8_t v = static_cast<uint8_t>(low_value & low_dir);
      v = static_cast<uint8_t>((v & ~(mpsse::SCL | mpsse::SDA_OUT | mpsse::SDA_IN)) |
                               (scl() ? mpsse::SCL : 0) |
                               (sda() ? (mpsse::SDA_OUT | mpsse::SDA_IN) : 0));
      pending_.push_back(v);
      break;
    }
    case mpsse::GET_HIGH:
      pending_.push_back(static_cast<uint8_t>(high_value & high_dir));
      break;
    case mpsse::LOOPBACK_ON: loopback = true; break;
    case mpsse::LOOPBACK_OFF: loopback = false; break;
    case mpsse::SET_DIVISOR:
      divisor = static_cast<uint16_t>(c[1] | (c[2] << 8));
      break;
    case mpsse::SEND_IMMEDIATE: {
      std::size_t n = pending_.size();
      if (bus_->drop_reply > 0) {
        n -= std::min(n, bus_->drop_reply);
        bus_->drop_reply = 0;
      }
      std::size_t on_time = n;
      if (bus_->late_reply > 0) {
        on_time -= std::min(n, bus_->late_reply);
        bus_->late_reply = 0;
        late_due_ns_ = bus_->now_ns + 300'000'000u;
      }
      if (!late_.empty()) on_time = 0;  // FIFO: nothing overtakes the late bytes
      const auto first = pending_.begin();
      ready_.insert(ready_.end(), first, first + static_cast<std::ptrdiff_t>(on_time));
      late_.insert(late_.end(), first + static_cast<std::ptrdiff_t>(on_time),
                   first + static_cast<std::ptrdiff_t>(n));
      pending_.clear();
      break;
    }
    case mpsse::DIV5_OFF: divide_by_5 = false; break;
    case mpsse::DIV5_ON: divide_by_5 = true; break;
    case mpsse::THREE_PHASE_ON: three_phase = true; break;
    case mpsse::THREE_PHASE_OFF: three_phase = false; break;
    case mpsse::ADAPTIVE_ON: adaptive = true; break;
    case mpsse::ADAPTIVE_OFF: adaptive = false; break;
    case mpsse::BYTES_OUT_FALLING: {
      const std::size_t n = 1u + (static_cast<std::size_t>(c[1]) | (static_cast<std::size_t>(c[2]) << 8));
      for (std::size_t i = 0; i < n; ++i) {
        for (int b = 7; b >= 0; --b) clock_bit_out(((c[3 + i] >> b) & 1) != 0);
      }
      break;
    }
    case mpsse::BITS_OUT_FALLING:
      for (int b = 7; b >= 7 - c[1] && b >= 0; --b) clock_bit_out(((c[2] >> b) & 1) != 0);
      break;
    case mpsse::BYTES_IN_RISING: {
      const std::size_t n = 1u + (static_cast<std::size_t>(c[1]) | (static_cast<std::size_t>(c[2]) << 8));
      for (std::size_t i = 0; i < n; ++i) {
        uint8_t v = 0;
        for (int b = 0; b < 8; ++b) v = static_cast<uint8_t>((v << 1) | (clock_bit_in() ? 1 : 0));
        pending_.push_back(v);
      }
      break;
    }
    case mpsse::BITS_IN_RISING: {
      uint8_t v = 0;
      for (int b = 0; b <= (c[1] & 7); ++b) v = static_cast<uint8_t>((v << 1) | (clock_bit_in() ? 1 : 0));
      pending_.push_back(v);
      break;
    }
    default:
      unknown_opcodes.push_back(c[0]);
      pending_.push_back(mpsse::BAD_COMMAND_REPLY);
      pending_.push_back(c[0]);
      break;
  }
}

void mpsse_channel::feed(const uint8_t* data, std::size_t n) {
  if (bitmode != FTDI_BITMODE_MPSSE) return;  // UART mode: the bytes leave on TXD
  in_.insert(in_.end(), data, data + n);
  std::size_t pos = 0;
  while (pos < in_.size()) {
    const std::size_t len = command_length(in_.data() + pos, in_.size() - pos);
    if (in_.size() - pos < len) break;  // the rest comes with the next write
    execute(in_.data() + pos);
    pos += len;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
}

std::size_t mpsse_channel::take(uint8_t* out, std::size_t max) {
  if (!late_.empty() && bus_->now_ns >= late_due_ns_) {
    ready_.insert(ready_.end(), late_.begin(), late_.end());
    late_.clear();
  }
  const std::size_t n = std::min(max, ready_.size());
  std::copy_n(ready_.begin(), n, out);
  ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void mpsse_channel::purge() {
  in_.clear();
  pending_.clear();
  ready_.clear();
  late_.clear();
}

void mpsse_channel::reset() {
  purge();
  bitmode = FTDI_BITMODE_RESET;
}

// ---- the USB side --------------------------------------------------------------------

namespace {

class emulated_link final : public ftdi_link {
 public:
  emulated_link(emulated_bus* bus, emulated_chip* chip, int ch) : bus_(bus), chip_(chip), ch_(ch) {}
  ~emulated_link() override { chip_->open[ch_] = false; }
  emulated_link(const emulated_link&) = delete;
  emulated_link& operator=(const emulated_link&) = delete;

  int reset() override {
    if (!chip_->present) return FTDI_LINK_GONE;
    channel().reset();
    return 0;
  }
  int purge() override {
    if (!chip_->present) return FTDI_LINK_GONE;
    channel().purge();
    return 0;
  }
  int set_latency(uint8_t ms) override {
    if (!chip_->present) return FTDI_LINK_GONE;
    channel().latency_ms = ms;
    return 0;
  }
  int set_bitmode(uint8_t, uint8_t mode) override {
    if (!chip_->present) return FTDI_LINK_GONE;
    channel().bitmode = mode;
    return 0;
  }
  int write(std::span<const uint8_t> bytes) override {
    ++bus_->writes;
    if (bus_->vanish_after_writes == 0) chip_->present = false;
    if (bus_->vanish_after_writes >= 0) --bus_->vanish_after_writes;
    if (!chip_->present) return FTDI_LINK_GONE;
    if (bus_->fail_write) {
      bus_->fail_write = false;
      return FTDI_LINK_IO_ERROR;
    }
    channel().feed(bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
  }
  int read(std::span<uint8_t> buf) override {
    ++bus_->reads;
    if (!chip_->present) return FTDI_LINK_GONE;
    if (bus_->fail_read) {
      bus_->fail_read = false;
      return FTDI_LINK_IO_ERROR;
    }
    const std::size_t n = channel().take(buf.data(), buf.size());
    // Nothing to send: the chip answers after its latency timer with status bytes only.
    if (n == 0) bus_->now_ns += static_cast<uint64_t>(channel().latency_ms) * 1'000'000u;
    return static_cast<int>(n);
  }
  uint64_t now_us() override { return bus_->now_ns / 1000; }

 private:
  mpsse_channel& channel() { return chip_->channel[ch_]; }
  emulated_bus* bus_;
  emulated_chip* chip_;
  int ch_;
};

}  // namespace

emulated_chip& emulated_bus::add_chip(const std::string& product, uint32_t location) {
  chips.push_back(std::make_unique<emulated_chip>(this));
  chips.back()->product = product;
  chips.back()->location = location;
  return *chips.back();
}

i2c_slave& emulated_bus::attach(std::size_t chip, uint8_t address, i2c_target* target) {
  slaves.push_back(std::make_unique<i2c_slave>(address, target));
  chips.at(chip)->channel[0].attach(slaves.back().get(), target);
  target->set_lines(false, false, now_ns / 1000);
  return *slaves.back();
}

int emulated_bus::list(std::vector<ftdi_chip>& out) {
  if (fail_list != 0) return fail_list;
  for (const auto& c : chips) {
    if (c->present) out.push_back({c->product, c->strings_status, c->location});
  }
  return 0;
}

int emulated_bus::open(uint32_t location, int channel, std::unique_ptr<ftdi_link>& link) {
  if (fail_open != 0) return fail_open;
  for (const auto& c : chips) {
    if (!c->present || c->location != location) continue;
    if (c->open[channel]) return FTDI_LINK_BUSY;
    c->open[channel] = true;
    link = std::make_unique<emulated_link>(this, c.get(), channel);
    return 0;
  }
  return FTDI_LINK_GONE;
}

// Never destroyed: the engine's open links may outlive every other static at exit.
emulated_bus& test_bus() {
  static emulated_bus* bus = new emulated_bus;
  return *bus;
}

ftdi_bus& ftdi_system_bus() { return test_bus(); }

/*
 * Simulates, in virtual time, an FTDI MPSSE channel whose pins drive a bit-level I2C slave. A link
 * write goes through feed() into in_, run() cuts it into whole commands, and execute() turns each
 * into pin changes, replies or settings. Pin changes pass through set_pins() and update_lines(),
 * which show the bus levels to the slave, the timing checks and the waveform. Replies collect in
 * pending_ until a send-immediate command releases them for take(), which serves link reads. The
 * whole simulation shares bus_->now_ns, moved on by clocking, pin commands, empty reads and
 * blocked writes, so no real waiting takes place.
 */
#include "mpsse_emulator.h"

#include <algorithm>
#include <cstdio>

#include "mpsse.h"

namespace {

constexpr uint8_t kSupplyBit = 0x80;  // ADBUS7 = GPIOL3 = low-bank pin 4
constexpr uint8_t kResetBit = 0x01;   // ACBUS0 = GPIOH0 = high-bank pin 1
constexpr uint8_t kTmsBit = 0x08;     // ADBUS3, TMS/CS in JTAG use
constexpr uint8_t kGpioL1 = 0x20;     // ADBUS5, the pin the wait and clock-until commands watch

// The data-shifting opcodes the FT2232H documents: bit 0 write on the falling edge,
// bit 1 bits (not bytes), bit 2 read on the falling edge, bit 3 LSB first, bit 4 write
// TDI, bit 5 read TDO, bit 6 write TMS. Other combinations are not commands.
bool is_shift(uint8_t op) {
  switch (op) {
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x18:
    case 0x19:
    case 0x1A:
    case 0x1B:
    case 0x20:
    case 0x22:
    case 0x24:
    case 0x26:
    case 0x28:
    case 0x2A:
    case 0x2C:
    case 0x2E:
    case 0x31:
    case 0x33:
    case 0x34:
    case 0x36:
    case 0x39:
    case 0x3B:
    case 0x3C:
    case 0x3E:
    case 0x4A:
    case 0x4B:
    case 0x6A:
    case 0x6B:
    case 0x6E:
    case 0x6F:
      return true;
    default:
      return false;
  }
}

// The length field is little-endian and holds the count minus one: 00 00 means 1 byte, 01 00 means
// 2, and FF FF means 65536. A count of zero therefore cannot be expressed. c[1] and c[2] must
// already be there.
std::size_t byte_count(const uint8_t* c) {
  return 1u + (static_cast<std::size_t>(c[1]) | (static_cast<std::size_t>(c[2]) << 8));
}

// Length of the command at c (opcode and payload); `available` bytes are there, at least
// one. For a byte write the length is known once its two length bytes are in.
std::size_t command_length(const uint8_t* c, std::size_t available) {
  const uint8_t op = c[0];
  if (is_shift(op)) {
    const bool bits = (op & 0x02) != 0;
    const bool writes = (op & 0x50) != 0;
    // A bit-mode command carries a bit count and, if it writes, one data byte. Read-only commands
    // have no data byte, whatever the bit count.
    if (bits) return writes ? 3 : 2;
    if ((op & 0x10) == 0) return 3;
    // With the length field incomplete, 3 is a minimum that exceeds what is available, so run()
    // waits and asks again. Once it is in, 11 01 00 gives 3 + 2 = 5 bytes.
    return available < 3 ? 3 : 3 + byte_count(c);
  }
  switch (op) {
    case 0x80:
    case 0x82:
    case 0x86:
    case 0x8F:
    case 0x9C:
    case 0x9D:
      return 3;
    case 0x8E:
      return 2;
    default:
      return 1;  // the one-byte commands, and opcodes the chip answers with 0xFA
  }
}

// Must agree with the lengths above and the cases in execute(). An opcode rejected here is
// consumed as a single byte, so bytes meant as its payload are then decoded as commands of their
// own.
bool is_known(uint8_t op) {
  if (is_shift(op)) return true;
  switch (op) {
    case 0x80:
    case 0x81:
    case 0x82:
    case 0x83:
    case 0x84:
    case 0x85:
    case 0x86:
    case 0x87:
    case 0x88:
    case 0x89:
    case 0x8A:
    case 0x8B:
    case 0x8C:
    case 0x8D:
    case 0x8E:
    case 0x8F:
    case 0x94:
    case 0x95:
    case 0x96:
    case 0x97:
    case 0x9C:
    case 0x9D:
      return true;
    default:
      // 0x90..0x93 belong to the MCU host-bus mode, 0x9E (drive only zero) to the FT232H.
      return false;
  }
}

// Reply bytes the complete command at c puts into the reply FIFO.
std::size_t reply_length(const uint8_t* c) {
  const uint8_t op = c[0];
  if (!is_known(op)) return 2;
  if (is_shift(op)) {
    if ((op & 0x20) == 0) return 0;
    return (op & 0x02) != 0 ? 1 : byte_count(c);
  }
  return op == 0x81 || op == 0x83 ? 1 : 0;
}

}  // namespace

// Renders a bus trace as one line that tests can compare: a START, address byte 0xA0 acknowledged,
// data byte 0x10 refused and a STOP become "S A0a 10n P".
std::string to_string(const std::vector<bus_event>& events) {
  std::string s;
  for (const bus_event& e : events) {
    if (!s.empty()) s += ' ';
    switch (e.kind) {
      case bus_event::start:
        s += "S";
        break;
      case bus_event::restart:
        s += "Sr";
        break;
      case bus_event::stop:
        s += "P";
        break;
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

// Compares the new levels with the previous ones and advances the protocol by a single edge. Bits
// are taken in on the rising edge and decisions made on the falling one. The slave's own output is
// only requested through next_pull_; the channel applies it after a hold time, so SDA does not
// move together with the falling SCL.
void i2c_slave::observe(bool scl, bool sda, uint64_t now_us) {
  const bool rise = !scl_ && scl;
  const bool fall = scl_ && !scl;
  // SCL must be high both before and after for an SDA change to count as START or STOP. If SCL
  // moves in the same call, the clock edge wins.
  if (scl && scl_ && sda != sda_) {
    if (!sda) {  // SDA falling while SCL is high: (repeated) START
      events.push_back({in_transfer_ ? bus_event::restart : bus_event::start});
      in_transfer_ = true;
      state_ = st::addr;
      bits_ = 0;
      shift_ = 0;
      // A new START means the next written byte selects a register again. reg_ itself is kept, so
      // a write of the register number followed by a repeated START and a read begins at that
      // register.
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
        // The falling edge that ends the START condition arrives here with bits_ at 0 and is
        // passed over; the one after the eighth bit decides.
        if (bits_ == 8) {
          // The upper seven bits are the address and bit 0 the direction: 0xA0 is a write to
          // address 0x50, 0xA1 a read from it.
          const bool ack = (shift_ >> 1) == address_ && target_->acknowledges();
          events.push_back({bus_event::byte, shift_, ack});
          read_ = (shift_ & 1) != 0;
          state_ = ack ? st::ack_out : st::ignore;
          next_pull_ = ack;
        }
        break;
      case st::wdata:
        if (bits_ == 8) {
          // nack_data spares the register byte, since reg_set_ is still false then; it refuses
          // only the data bytes that follow.
          const bool ack = target_->acknowledges() && !(nack_data && reg_set_);
          // The first byte written after the address sets the register pointer and is not stored.
          // Later bytes go to the target, and the pointer advances after each, wrapping at 0xFF.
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
          // bits_ counts the bits already clocked out, so this prepares the next one, top bit
          // first. For 0x5A, load_read_byte() pulls for bit 7 (0); after the first falling edge
          // bits_ is 1 and bit 6 (1) releases the line.
          next_pull_ = ((shift_ >> (7 - bits_)) & 1) == 0;
        } else {
          next_pull_ = false;  // the master's ACK bit
          state_ = st::mack;
        }
        break;
      case st::mack:
        events.push_back({bus_event::byte, shift_, master_ack_});
        // The master's ACK asks for another byte. After a NACK the slave lets go of SDA and stays
        // passive until the next START, which leaves the master free to produce a STOP.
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

// The line is a wired AND: it is low if either side pulls it, and high otherwise through the
// pull-up.
bool mpsse_channel::sda() const {
  const bool master_low = (low_dir & mpsse::SDA_OUT) != 0 && (low_value & mpsse::SDA_OUT) == 0;
  const bool slave_low = slave_ != nullptr && slave_->pulls_low();
  return !master_low && !slave_low;
}

void mpsse_channel::record_waveform(bool on) {
  recording_ = on;
  if (on) {
    wave_.clear();
    // The starting levels are recorded at once, because update_lines() adds only changes and vcd()
    // needs an initial state.
    wave_.push_back({bus_->now_ns, scl(), sda()});
  }
}

// Times are counted in 100 ns ticks from the first recorded point. Points within one tick collapse
// to the last of them: with points at 1000, 1040 and 1230 ns the base is 10, and the ticks are 0,
// 0 and 2. A pulse that begins and ends inside one tick does not show.
std::string mpsse_channel::vcd() const {
  constexpr uint64_t kTickNs = 100;
  std::string s =
      "$timescale 100 ns $end\n$scope module bus $end\n$var wire 1 ! scl $end\n"
      "$var wire 1 \" sda $end\n$upscope $end\n$enddefinitions $end\n";
  if (wave_.empty()) return s;
  // The state at the end of each tick, from the first point's tick on.
  struct tick_state {
    uint64_t tick;
    bool scl, sda;
  };
  std::vector<tick_state> ticks;
  const uint64_t base = wave_.front().t_ns / kTickNs;
  for (const wave_point& p : wave_) {
    const uint64_t tick = p.t_ns / kTickNs - base;
    if (!ticks.empty() && ticks.back().tick == tick) {
      ticks.back() = {tick, p.scl, p.sda};
    } else {
      ticks.push_back({tick, p.scl, p.sda});
    }
  }
  s += "#0\n";
  s += ticks.front().scl ? "1!\n" : "0!\n";
  s += ticks.front().sda ? "1\"\n" : "0\"\n";
  tick_state shown = ticks.front();
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    const tick_state& t = ticks[i];
    // Collapsing can leave neighbouring ticks with equal levels; those produce no output.
    if (t.scl == shown.scl && t.sda == shown.sda) continue;
    s += "#" + std::to_string(t.tick) + "\n";
    if (t.scl != shown.scl) s += t.scl ? "1!\n" : "0!\n";
    if (t.sda != shown.sda) s += t.sda ? "1\"\n" : "0\"\n";
    shown = t;
  }
  // A closing time mark 1 µs after the last change gives the final levels a visible width in a
  // viewer.
  s += "#" + std::to_string(shown.tick + 10) + "\n";
  return s;
}

// Moves the shared clock on by ns, stopping on the way at the slave's due time so that its SDA
// change is seen and timed at that moment. Because other code also moves the clock, the due time
// may already have passed; std::max then applies the change now instead of turning time back.
void mpsse_channel::advance(uint64_t ns) {
  const uint64_t end = bus_->now_ns + ns;
  if (slave_due_ && slave_due_ns_ <= end) {
    bus_->now_ns = std::max(bus_->now_ns, slave_due_ns_);
    slave_due_ = false;
    slave_->apply_pending();
    update_lines();
  }
  bus_->now_ns = std::max(bus_->now_ns, end);
}

void mpsse_channel::half_period() {
  // A rate of 0 counts as 1 Hz to avoid dividing by zero. At 100 kHz the period is 10000 ns and
  // each half 5000 ns.
  const uint64_t period_ns = 1'000'000'000ull / std::max<uint32_t>(sck_hz(), 1);
  advance(period_ns / 2);
}

// Measures the bus from its edges, keeping the shortest interval of each kind in timing and noting
// those below the I2C minimum in violations. SCL is handled before SDA, so an SDA edge is judged
// against the new clock level. tLOW and tHIGH are checked only within a transfer, since idle time
// between transfers says nothing about the clock.
void mpsse_channel::track_timing(bool scl_now, bool sda_now) {
  const uint64_t now = bus_->now_ns;
  auto check = [&](uint64_t& seen, uint64_t t, uint64_t min, const char* what) {
    seen = std::min(seen, t);
    if (t < min) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%s %llu ns < %llu ns at t=%llu ns", what,
                    static_cast<unsigned long long>(t), static_cast<unsigned long long>(min),
                    static_cast<unsigned long long>(now));
      violations.emplace_back(buf);
    }
  };
  if (scl_now != line_scl_ && sda_now != line_sda_) {
    violations.push_back("SCL and SDA changed at the same instant at t=" + std::to_string(now) +
                         " ns");
  }
  if (scl_now != line_scl_) {
    if (scl_now) {
      if (timed_transfer_) check(timing.low, now - scl_fall_ns_, kI2cMinLow, "tLOW");
      scl_rise_ns_ = now;
      start_since_rise_ = false;
    } else {
      if (timed_transfer_) {
        check(timing.high, now - scl_rise_ns_, kI2cMinHigh, "tHIGH");
        // Only the first falling edge after a START ends its hold time; the next rising edge
        // clears the flag so later clocks are not measured against it.
        if (start_since_rise_) check(timing.hd_sta, now - start_ns_, kI2cMinHdSta, "tHD;STA");
      }
      scl_fall_ns_ = now;
    }
    line_scl_ = scl_now;
  }
  if (sda_now != line_sda_) {
    if (line_scl_ && !sda_now) {  // (repeated) START
      check(timing.su_sta, now - scl_rise_ns_, kI2cMinSuSta, "tSU;STA");
      if (timed_transfer_) {
        ++timing.restarts;
      } else {
        ++timing.starts;
        // The bus-free time needs an earlier STOP to count from, so the first START has none.
        if (seen_stop_) check(timing.buf, now - stop_ns_, kI2cMinBuf, "tBUF");
      }
      timed_transfer_ = true;
      start_since_rise_ = true;
      start_ns_ = now;
    } else if (line_scl_ && sda_now && timed_transfer_) {  // STOP
      check(timing.su_sto, now - scl_rise_ns_, kI2cMinSuSto, "tSU;STO");
      ++timing.stops;
      timed_transfer_ = false;
      seen_stop_ = true;
      stop_ns_ = now;
    }
    line_sda_ = sda_now;
  }
}

// Has to run after each change of pins or slave output. The slave observes first, so a response it
// wants is scheduled from this very edge.
void mpsse_channel::update_lines() {
  if (slave_ != nullptr) {
    slave_->observe(scl(), sda(), bus_->now_ns / 1000);
    if (!slave_->change_pending()) {
      slave_due_ = false;
    } else if (!slave_due_) {
      slave_due_ = true;
      slave_due_ns_ = bus_->now_ns + kSlaveDataHoldNs;
    }
  }
  const bool scl_now = scl(), sda_now = sda();
  track_timing(scl_now, sda_now);

  // The host driving high against a slave pulling low is a short on real pins. contention_events
  // counts each onset once, while contention stays set after the clash has ended.
  const bool clash = master_drives_high() && slave_ != nullptr && slave_->pulls_low();
  if (clash && !in_contention_) ++contention_events;
  if (clash) contention = true;
  in_contention_ = clash;

  const bool drives_high =
      ((low_dir & mpsse::SCL) != 0 && (low_value & mpsse::SCL) != 0) || master_drives_high();
  // Driving a line high into a target without supply is recorded too, again once per onset.
  // Releasing the line does not count, although it then reads high.
  const bool unpowered = target_ != nullptr && !supply_ && drives_high;
  if (unpowered && !driving_unpowered_) ++unpowered_drive_events;
  driving_unpowered_ = unpowered;

  if (recording_ && (wave_.empty() || wave_.back().scl != scl_now || wave_.back().sda != sda_now)) {
    wave_.push_back({bus_->now_ns, scl_now, sda_now});
  }
}

// Called after low_value, low_dir, high_value or high_dir has changed. Supply and reset release
// each need their pin to be an output and high. They are updated before update_lines(), whose
// unpowered check uses supply_, and the target is told only when one of them changes.
void mpsse_channel::set_pins() {
  advance(0);  // a slave change already due lands before this one
  if ((low_dir & mpsse::SDA_IN) != 0) anomalies.push_back("ADBUS2 (SDA in) driven as an output");
  const bool supply = (low_dir & kSupplyBit) != 0 && (low_value & kSupplyBit) != 0;
  const bool released = (high_dir & kResetBit) != 0 && (high_value & kResetBit) != 0;
  const bool changed = supply != supply_ || released != reset_released_;
  supply_ = supply;
  reset_released_ = released;
  if (target_ != nullptr && changed) target_->set_lines(supply, released, bus_->now_ns / 1000);
  update_lines();
}

bool mpsse_channel::sample_sda() const {
  // In loopback the input sees the output latch, so neither the slave nor the pin direction
  // affects what is read.
  return loopback ? (low_value & mpsse::SDA_OUT) != 0 : sda();
}

void mpsse_channel::reply(uint8_t b) { pending_.push_back(b); }

// Once hung_ is set, run() executes nothing more. purge() leaves it set; reset() clears it.
void mpsse_channel::stall_forever(const char* why) {
  hung_ = true;
  anomalies.emplace_back(why);
}

void mpsse_channel::clock_check() {
  if ((low_dir & mpsse::SCL) == 0 || (low_value & mpsse::SCL) != 0) {
    anomalies.push_back("clock command without SCL driven low");
  }
  if (adaptive) {
    anomalies.push_back("adaptive clocking waits for RTCK on ADBUS7, the supply pin on this board");
  }
}

// Clocks without touching the data pin. Each edge has its own set_pins() call, so the slave and
// the timing checks see both.
void mpsse_channel::clock_pulses(std::size_t n) {
  clock_check();
  for (std::size_t i = 0; i < n; ++i) {
    half_period();
    low_value = static_cast<uint8_t>(low_value | mpsse::SCL);
    set_pins();
    half_period();
    low_value = static_cast<uint8_t>(low_value & ~mpsse::SCL);
    set_pins();
    if (three_phase) half_period();
  }
}

// One bit per clock: data out set up while SCL is low (falling-edge writes) or at the
// rise, SCL high for half a period, low again; three-phase clocking then holds the data
// for another half period before the next bit. Reads sample SDA at the edge the opcode
// names and shift it into the input register.
void mpsse_channel::shift(const uint8_t* c) {
  const uint8_t op = c[0];
  const bool wr_neg = (op & 0x01) != 0, bits = (op & 0x02) != 0, rd_neg = (op & 0x04) != 0;
  const bool lsb = (op & 0x08) != 0, tdi = (op & 0x10) != 0, tdo = (op & 0x20) != 0;
  const bool tms = (op & 0x40) != 0;
  std::size_t nbits = bits ? (c[1] & 7u) + 1u : byte_count(c) * 8u;
  // In a TMS command bit 7 of the data byte is the TDI level, which leaves at most seven bits to
  // send.
  if (tms) nbits = std::min<std::size_t>(nbits, 7);
  clock_check();
  const auto put = [&](uint8_t pin, bool level) {
    low_value = static_cast<uint8_t>(level ? (low_value | pin) : (low_value & ~pin));
  };
  if (tms) {  // TDI holds bit 7 through the TMS bits
    put(mpsse::SDA_OUT, (c[2] & 0x80) != 0);
    set_pins();
  }
  const auto sample = [&] {
    const uint8_t bit = sample_sda() ? 1 : 0;
    // in_shift_ is not cleared between commands, so a short read returns old bits beside the new
    // ones. Reading a single 1, MSB first, after 0x5A gives 0xB5, with the new bit in bit 0. LSB
    // first, new bits enter at bit 7 instead.
    in_shift_ = lsb ? static_cast<uint8_t>((in_shift_ >> 1) | (bit << 7))
                    : static_cast<uint8_t>((in_shift_ << 1) | bit);
  };
  for (std::size_t i = 0; i < nbits; ++i) {
    bool out_bit = false;
    if (tms) {
      out_bit = ((c[2] >> i) & 1) != 0;
    } else if (tdi) {
      const uint8_t v = bits ? c[2] : c[3 + i / 8];
      const unsigned k = static_cast<unsigned>(i % 8);
      out_bit = ((lsb ? v >> k : v >> (7 - k)) & 1) != 0;
    }
    const bool writes = tdi || tms;
    const uint8_t out_pin = tms ? kTmsBit : mpsse::SDA_OUT;
    // The data moves in a step of its own while SCL is low, so the slave does not take it for a
    // START or STOP.
    if (writes && wr_neg) {
      put(out_pin, out_bit);
      set_pins();
    }
    half_period();
    put(mpsse::SCL, true);
    // Here data and clock change in one set_pins() call. If that alters SDA, track_timing()
    // reports both lines moving at the same instant.
    if (writes && !wr_neg) put(out_pin, out_bit);
    set_pins();
    if (tdo && !rd_neg) sample();
    half_period();
    // Sampled just before SCL drops, while the bit is still on the line.
    if (tdo && rd_neg) sample();
    put(mpsse::SCL, false);
    set_pins();
    if (three_phase) half_period();
    if (tdo && !bits && i % 8 == 7) reply(in_shift_);
  }
  if (tdo && bits) reply(in_shift_);
}

bool mpsse_channel::gpiol1() const {
  return (low_dir & kGpioL1) == 0 || (low_value & kGpioL1) != 0;  // inputs have pull-ups
}

void mpsse_channel::execute(const uint8_t* c) {
  const uint8_t op = c[0];
  if (!is_known(op)) {
    unknown_opcodes.push_back(op);
    reply(mpsse::BAD_COMMAND_REPLY);
    reply(op);
    return;
  }
  if (is_shift(op)) {
    shift(c);
    return;
  }
  switch (op) {
    case mpsse::SET_LOW:
      low_value = c[1];
      low_dir = c[2];
      set_pins();
      advance(pin_command_ns);
      break;
    case mpsse::SET_HIGH:
      high_value = c[1];
      high_dir = c[2];
      set_pins();
      advance(pin_command_ns);
      break;
    case mpsse::GET_LOW: {
      uint8_t v = static_cast<uint8_t>(low_value & low_dir);
      // The SCL and SDA bits come from the bus levels, not the latch, so a slave holding SDA low
      // is visible to the host.
      v = static_cast<uint8_t>((v & ~(mpsse::SCL | mpsse::SDA_OUT | mpsse::SDA_IN)) |
                               (scl() ? mpsse::SCL : 0) |
                               (sda() ? (mpsse::SDA_OUT | mpsse::SDA_IN) : 0));
      reply(v);
      advance(pin_command_ns);
      break;
    }
    case mpsse::GET_HIGH:
      reply(static_cast<uint8_t>(high_value & high_dir));
      advance(pin_command_ns);
      break;
    case mpsse::LOOPBACK_ON:
      loopback = true;
      break;
    case mpsse::LOOPBACK_OFF:
      loopback = false;
      break;
    case mpsse::SET_DIVISOR:
      divisor = static_cast<uint16_t>(c[1] | (c[2] << 8));
      break;
    // Releases the collected replies to the host, applying the faults a test has requested; each
    // is used once and then cleared. With 5 bytes pending, drop_reply 1 and late_reply 2, n
    // becomes 4 and on_time 2: two bytes are ready now, two arrive later and the last is lost.
    case mpsse::SEND_IMMEDIATE: {
      std::size_t n = pending_.size();
      if (bus_->drop_reply > 0) {
        n -= std::min(n, bus_->drop_reply);
        bus_->drop_reply = 0;
      }
      if (bus_->stray_reply > 0) {
        // Junk the host finds in front of this reply.
        std::deque<uint8_t>& to = late_.empty() ? ready_ : late_;
        to.insert(to.end(), bus_->stray_reply, 0x5A);
        bus_->stray_reply = 0;
      }
      std::size_t on_time = n;
      if (bus_->late_reply > 0) {
        on_time -= std::min(n, bus_->late_reply);
        bus_->late_reply = 0;
        // The delay of 300 ms is virtual and passes mainly through empty reads. At a latency of 16
        // ms, 19 of them reach 304 ms, and the read after that gets the bytes.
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
    case 0x88:
      if (!gpiol1()) stall_forever("0x88 waits for GPIOL1 high, which never comes");
      break;
    case 0x89:
      if (gpiol1()) stall_forever("0x89 waits for GPIOL1 low, which never comes");
      break;
    case mpsse::DIV5_OFF:
      divide_by_5 = false;
      break;
    case mpsse::DIV5_ON:
      divide_by_5 = true;
      break;
    case mpsse::THREE_PHASE_ON:
      three_phase = true;
      break;
    case mpsse::THREE_PHASE_OFF:
      three_phase = false;
      break;
    case 0x8E:
      clock_pulses((c[1] & 7u) + 1u);
      break;
    case 0x8F:
      clock_pulses(byte_count(c) * 8u);
      break;
    case 0x94:
      if (!gpiol1()) stall_forever("0x94 clocks until GPIOL1 is high, which never comes");
      break;
    case 0x95:
      if (gpiol1()) stall_forever("0x95 clocks until GPIOL1 is low, which never comes");
      break;
    case mpsse::ADAPTIVE_ON:
      adaptive = true;
      break;
    case mpsse::ADAPTIVE_OFF:
      adaptive = false;
      break;
    case 0x9C:
      // GPIOL1 cannot change while the clocks run, so one test decides between the full count and
      // none.
      if (!gpiol1()) clock_pulses(byte_count(c) * 8u);
      break;
    case 0x9D:
      if (gpiol1()) clock_pulses(byte_count(c) * 8u);
      break;
    default:
      break;
  }
}

// Executes the complete commands in in_ and then removes them. It stops at a partial command, at a
// hang, or at a command whose reply would overfill the FIFO. Replies still pending or late count
// as occupying it. The blocked command stays at the front of in_, and take() calls run() again
// once the host has read something.
void mpsse_channel::run() {
  std::size_t pos = 0;
  while (pos < in_.size() && !hung_) {
    const uint8_t* c = in_.data() + pos;
    const std::size_t available = in_.size() - pos;
    const std::size_t len = command_length(c, available);
    if (available < len) break;  // the rest comes with the next write
    const std::size_t r = reply_length(c);
    if (pending_.size() + ready_.size() + late_.size() + r > kFifoBytes) {
      // stalled_ stays set across repeated attempts, so one long stall is counted once.
      if (!stalled_) {
        ++stalls;
        if (r > kFifoBytes)
          anomalies.push_back("one command's reply is larger than the reply FIFO");
      }
      stalled_ = true;
      break;
    }
    stalled_ = false;
    execute(c);
    pos += len;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
}

// Returns how many bytes were taken, which is fewer than n only when the engine is stalled or hung
// with its input FIFO full. Outside MPSSE mode the bytes count as taken but are not executed.
std::size_t mpsse_channel::feed(const uint8_t* data, std::size_t n) {
  if (bitmode != FTDI_BITMODE_MPSSE) return n;  // UART mode: the bytes leave on TXD
  std::size_t accepted = 0;
  while (accepted < n) {
    std::size_t room = in_.size() < kFifoBytes ? kFifoBytes - in_.size() : 0;
    if (room == 0) {
      if (stalled_ || hung_) break;  // the writer waits for the host to read
      // run() leaves the FIFO full without a stall or hang only when it holds an unfinished
      // command, so the rest must be let in or the loop could not progress.
      room = n - accepted;           // one command longer than the FIFO: executed as it streams in
    }
    const std::size_t k = std::min(room, n - accepted);
    in_.insert(in_.end(), data + accepted, data + accepted + k);
    accepted += k;
    run();
  }
  return accepted;
}

std::size_t mpsse_channel::take(uint8_t* out, std::size_t max) {
  // Late bytes join the ready ones here, on a read at or after their due time; nothing else moves
  // them.
  if (!late_.empty() && bus_->now_ns >= late_due_ns_) {
    ready_.insert(ready_.end(), late_.begin(), late_.end());
    late_.clear();
  }
  const std::size_t n = std::min(max, ready_.size());
  std::copy_n(ready_.begin(), n, out);
  ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(n));
  if (stalled_ && n > 0) run();  // room in the reply FIFO: the chip carries on
  return n;
}

// Empties the queues but keeps pins, clock settings and hung_. A partly received command is lost
// with in_, so the next byte written is read as an opcode.
void mpsse_channel::purge() {
  in_.clear();
  pending_.clear();
  ready_.clear();
  late_.clear();
  stalled_ = false;
}

void mpsse_channel::reset() {
  purge();
  hung_ = false;
  // Until MPSSE mode is set again, feed() takes bytes without executing them. Pin levels and clock
  // settings survive the reset.
  bitmode = FTDI_BITMODE_RESET;
}

// ---- the USB side --------------------------------------------------------------------

namespace {

// One opened channel as the host sees it. It holds plain pointers, so bus and chip must outlive
// it. Destroying it frees the channel for the next open(); copying is barred because the first
// copy destroyed would mark the channel free while another still used it.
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
    if (mode == FTDI_BITMODE_MPSSE) {
      // Starts the wake-up window that write() checks. A first_write_ns of 0 stands for no write
      // since this mode change.
      channel().mpsse_entered_ns = bus_->now_ns;
      channel().first_write_ns = 0;
    }
    return 0;
  }
  int write(std::span<const uint8_t> bytes) override {
    ++bus_->writes;
    // A negative count turns this fault off. With 2, two writes get past it, the count falling to
    // 1 and then 0; the third finds 0 and the chip is gone.
    if (bus_->vanish_after_writes == 0) chip_->present = false;
    if (bus_->vanish_after_writes >= 0) --bus_->vanish_after_writes;
    if (!chip_->present) return FTDI_LINK_GONE;
    if (bus_->fail_write) {
      bus_->fail_write = false;
      return FTDI_LINK_IO_ERROR;
    }
    mpsse_channel& ch = channel();
    // The first cut_write bytes really execute although the host is told of an error, so a caller
    // cannot assume that a failed write had no effect.
    if (bus_->cut_write != 0) {
      ch.feed(bytes.data(), std::min(bus_->cut_write, bytes.size()));
      bus_->cut_write = 0;
      return FTDI_LINK_IO_ERROR;
    }
    if (ch.first_write_ns == 0) ch.first_write_ns = bus_->now_ns;
    if (bus_->mute || bus_->now_ns < ch.mpsse_entered_ns + bus_->mpsse_wakeup_ns) {
      return static_cast<int>(bytes.size());  // taken over USB, never executed
    }
    const std::size_t accepted = ch.feed(bytes.data(), bytes.size());
    if (accepted < bytes.size()) {
      // The chip takes no more until the host reads; the host is here, waiting.
      ++bus_->blocked_writes;
      // The host sits out its whole write timeout before seeing the error. The bytes accepted up
      // to then are not taken back.
      bus_->now_ns += bus_->write_timeout_ns;
      return FTDI_LINK_IO_ERROR;
    }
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

// Chips are held by pointer, so the returned reference stays valid when more are added.
// pin_command_ns is copied now; changing it on the bus later does not affect this chip.
emulated_chip& emulated_bus::add_chip(const std::string& product, uint32_t location) {
  chips.push_back(std::make_unique<emulated_chip>(this));
  chips.back()->product = product;
  chips.back()->location = location;
  for (mpsse_channel& ch : chips.back()->channel) ch.pin_command_ns = pin_command_ns;
  return *chips.back();
}

// Puts the slave on channel 0 of the chip. The target must not be null and starts out unpowered
// and held in reset, until the host's pin commands say otherwise. An index out of range makes at()
// throw.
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

// Looks the chip up by location and allows one link per channel at a time. A chip that has
// vanished is reported the same way as one that never existed. channel is used as an array index
// and must be valid.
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

// Host code that asks for the system bus gets the same object that tests set up through
// test_bus().
ftdi_bus& ftdi_system_bus() { return test_bus(); }

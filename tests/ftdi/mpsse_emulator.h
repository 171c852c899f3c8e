// An FT2232H as the bridge engine sees it through ftdi_bus, for tests without hardware:
// the MPSSE command parser (exact payload lengths, commands split across USB writes,
// 0xFA for an opcode it does not know, replies held back until send-immediate), the
// clock and pin state, SDA as the wired-AND of master and slave, and a bit-level I2C
// slave that decodes START, repeated START and STOP from the pin changes and serves an
// I2C target's registers. Time is virtual: clocked bits and empty reads advance it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ftdi_transport.h"

// The register side of an I2C device behind the emulated bus.
class i2c_target {
 public:
  virtual ~i2c_target() = default;
  virtual void set_lines(bool supply_on, bool reset_released, uint64_t now_us) = 0;
  virtual bool acknowledges() const = 0;
  virtual uint8_t read_byte(uint8_t reg, uint64_t now_us) = 0;
  virtual void write_byte(uint8_t reg, uint8_t value, uint64_t now_us) = 0;
};

// 256 plain registers, answering only while supplied and out of reset.
class register_file final : public i2c_target {
 public:
  std::array<uint8_t, 256> regs{};
  bool powered = false;
  void set_lines(bool supply_on, bool reset_released, uint64_t) override {
    powered = supply_on && reset_released;
  }
  bool acknowledges() const override { return powered; }
  uint8_t read_byte(uint8_t reg, uint64_t) override { return regs[reg]; }
  void write_byte(uint8_t reg, uint8_t value, uint64_t) override { regs[reg] = value; }
};

// What the slave saw on the bus, in order.
struct bus_event {
  enum kind_t : uint8_t { start, restart, stop, byte } kind;
  uint8_t value = 0;  // byte: the value on the bus
  bool ack = false;   // byte: acknowledged (by the slave for bytes it received, by the
                      // master for bytes it read)
  friend bool operator==(const bus_event&, const bus_event&) = default;
};
std::string to_string(const std::vector<bus_event>& events);

class i2c_slave {
 public:
  i2c_slave(uint8_t address, i2c_target* target) : address_(address), target_(target) {}
  // Line levels after a change; returns whether the slave pulls SDA low from the next
  // pin change on (a slave changes SDA only after SCL has fallen).
  void observe(bool scl, bool sda, uint64_t now_us);
  bool pulls_low() const { return pull_; }
  void apply_pending() { pull_ = next_pull_; }

  std::vector<bus_event> events;
  bool nack_data = false;  // fault: refuse every data byte after the register byte

 private:
  enum class st { idle, addr, wdata, ack_out, rdata, mack, ignore };
  void load_read_byte(uint64_t now_us);

  uint8_t address_;
  i2c_target* target_;
  st state_ = st::idle;
  bool in_transfer_ = false;
  bool read_ = false;
  bool reg_set_ = false;
  bool master_ack_ = false;
  uint8_t reg_ = 0;
  uint8_t shift_ = 0;
  int bits_ = 0;
  bool pull_ = false;
  bool next_pull_ = false;
  bool scl_ = true;
  bool sda_ = true;
};

class emulated_bus;

// One channel's MPSSE engine and pins.
class mpsse_channel {
 public:
  explicit mpsse_channel(emulated_bus* bus) : bus_(bus) {}
  void attach(i2c_slave* slave, i2c_target* target) {
    slave_ = slave;
    target_ = target;
  }

  void feed(const uint8_t* data, std::size_t n);
  std::size_t take(uint8_t* out, std::size_t max);
  void purge();
  void reset();

  // State a test can check.
  uint8_t bitmode = 0;
  uint8_t latency_ms = 16;
  uint16_t divisor = 0;  // the chip's power-on value; our engine always sets one
  bool divide_by_5 = true;
  bool three_phase = false;
  bool adaptive = false;
  bool loopback = false;
  uint8_t low_value = 0, low_dir = 0, high_value = 0, high_dir = 0;
  bool contention = false;  // the master drove SDA high while the slave pulled it low
  std::vector<uint8_t> unknown_opcodes;
  std::vector<std::string> anomalies;  // misuse a real chip would not forgive
  std::size_t ready_bytes() const { return ready_.size(); }
  std::size_t withheld_bytes() const { return pending_.size() + late_.size(); }
  uint32_t sck_hz() const;
  // Lines as a peer on the bus sees them.
  bool scl() const;
  bool sda() const;

 private:
  static std::size_t command_length(const uint8_t* c, std::size_t available);
  void execute(const uint8_t* cmd);
  void set_pins();  // after any change to the low or high bank
  void clock_bit_out(bool bit);
  bool clock_bit_in();
  void advance_half_bit();
  bool master_drives_high() const;

  emulated_bus* bus_;
  i2c_slave* slave_ = nullptr;
  i2c_target* target_ = nullptr;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> pending_;
  std::deque<uint8_t> ready_;
  std::deque<uint8_t> late_;  // held back in the chip; everything behind them waits too
  uint64_t late_due_ns_ = 0;
  bool supply_ = false;
  bool reset_released_ = false;
};

struct emulated_chip {
  explicit emulated_chip(emulated_bus* bus) : channel{mpsse_channel(bus), mpsse_channel(bus)} {}
  std::string product = "Dual RS232-HS";
  uint32_t location = 0x12;
  int strings_status = 0;
  bool present = true;
  bool open[2] = {false, false};
  mpsse_channel channel[2];
};

class emulated_bus final : public ftdi_bus {
 public:
  emulated_chip& add_chip(const std::string& product = "Dual RS232-HS", uint32_t location = 0x12);
  // Wires a target at `address` behind channel A of chip `chip`, supplied by ADBUS7
  // (low-bank pin 4) and released from reset by ACBUS0 (high-bank pin 1).
  i2c_slave& attach(std::size_t chip, uint8_t address, i2c_target* target);

  int list(std::vector<ftdi_chip>& chips) override;
  int open(uint32_t location, int channel, std::unique_ptr<ftdi_link>& link) override;

  uint64_t now_ns = 0;
  // USB operations through the links since the start.
  uint64_t writes = 0;
  uint64_t reads = 0;

  // Faults, each for the next operation of its kind (one shot) unless said otherwise.
  int fail_list = 0;      // list() returns this when non-zero
  int fail_open = 0;      // open() returns this when non-zero
  bool fail_write = false;  // next write: I/O error, nothing reaches the chip
  bool fail_read = false;   // next read: I/O error
  std::size_t drop_reply = 0;  // bytes cut from the end of the next flushed reply
  std::size_t late_reply = 0;  // bytes at the end of the next flushed reply that arrive
                               // only 300 ms later (unless purged before)
  int vanish_after_writes = -1;  // the chip of the link vanishes on the N-th write from now

  std::vector<std::unique_ptr<emulated_chip>> chips;
  std::vector<std::unique_ptr<i2c_slave>> slaves;
};

// The bus that ftdi_system_bus() returns in a test program.
emulated_bus& test_bus();

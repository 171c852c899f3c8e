// An FT2232H as the bridge engine sees it through ftdi_bus, for tests without hardware,
// as strict as the chip:
// - the MPSSE command parser knows every FT2232H opcode with its true payload length
//   (commands may be split across USB writes); an opcode the chip does not know (the
//   FT232H-only drive-zero 0x9E among them) is answered 0xFA, opcode, and the bytes
//   after it are parsed as commands again;
// - replies come only from read commands, in order, held back until send-immediate;
//   a bit read returns the input shift register, so bits 1-7 of a one-bit read hold
//   earlier bits;
// - time runs per command: a set or read of the pins takes pin_command_ns (0.5 us as
//   measured on an FT2232H unless a test sets another speed, per bus or per channel),
//   half an SCK period per clock phase (two phases per bit, three with three-phase
//   clocking);
// - SDA is the wired-AND of master and slave; the slave changes SDA shortly after the
//   falling SCL edge, as a real one does, so a master still driving a 1 through the
//   hold phase into the slave's ACK shows as contention;
// - every START, repeated START and STOP, and every SCL high and low phase inside a
//   transfer, is timed against the I2C standard-mode minimums;
// - 4 KB FIFOs each way: the chip stops executing while its reply FIFO is full, and a
//   USB write that finds the command FIFO full blocks (and times out);
// - a waveform of SCL and SDA with the time of every change, as a VCD file on request.
// Time is virtual (emulated_bus::now_ns).
//
// Interface for other users (the libusb stand-in feeds it too): feed() takes host bytes
// and returns how many the chip accepted (fewer only while its FIFOs are full); take()
// hands out reply bytes; purge(), reset(), bitmode, latency_ms and the pin fields are as
// before. Everything added since is an addition; nothing was removed.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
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
  // Line levels after a change. A change of the slave's own pull that this decides is
  // pending until apply_pending(): the channel applies it a data hold time after the
  // falling SCL edge that caused it.
  void observe(bool scl, bool sda, uint64_t now_us);
  bool pulls_low() const { return pull_; }
  bool change_pending() const { return pull_ != next_pull_; }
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

// I2C standard-mode minimums (ns) the emulator times the bus against.
inline constexpr uint64_t kI2cMinHdSta = 4000;  // START to the first SCL fall
inline constexpr uint64_t kI2cMinSuSta = 4700;  // SCL high before a (repeated) START
inline constexpr uint64_t kI2cMinSuSto = 4000;  // SCL high before STOP
inline constexpr uint64_t kI2cMinBuf = 4700;    // STOP to the next START
inline constexpr uint64_t kI2cMinLow = 4700;    // SCL low inside a transfer
inline constexpr uint64_t kI2cMinHigh = 4000;   // SCL high inside a transfer
// A slave changes SDA this long after the falling SCL edge (tHD;DAT of a typical part).
inline constexpr uint64_t kSlaveDataHoldNs = 300;
// Each FIFO of the chip, host to chip and chip to host.
inline constexpr std::size_t kFifoBytes = 4096;

// The shortest time seen for each bus parameter (ns); kNotSeen until one was seen.
struct i2c_timing {
  static constexpr uint64_t kNotSeen = std::numeric_limits<uint64_t>::max();
  uint64_t hd_sta = kNotSeen, su_sta = kNotSeen, su_sto = kNotSeen, buf = kNotSeen;
  uint64_t low = kNotSeen, high = kNotSeen;
  uint64_t starts = 0, restarts = 0, stops = 0;
};

// One point of the waveform: the lines as a peer sees them from t_ns on.
struct wave_point {
  uint64_t t_ns;
  bool scl;
  bool sda;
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

  // Host bytes into the command FIFO; returns how many were accepted (all of them unless
  // the chip stalls on a full reply FIFO and the command FIFO fills up behind it).
  std::size_t feed(const uint8_t* data, std::size_t n);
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
  bool contention = false;         // the master drove SDA high while the slave pulled it low
  uint64_t contention_events = 0;  // how often that began
  // Pin updates that left a line driven high while the target had no supply (current
  // through its protection diodes).
  uint64_t unpowered_drive_events = 0;
  uint32_t pin_command_ns = 500;  // time one 0x80..0x83 takes on the chip (see emulated_bus)
  uint64_t mpsse_entered_ns = 0;  // when the link last switched the channel to MPSSE
  uint64_t first_write_ns = 0;    // the first USB write after that (0: none yet)
  std::vector<uint8_t> unknown_opcodes;
  std::vector<std::string> anomalies;   // misuse a real chip would not forgive
  std::vector<std::string> violations;  // bus timing below the I2C minimums
  i2c_timing timing;
  uint64_t stalls = 0;  // times execution stopped on a full reply FIFO
  std::size_t ready_bytes() const { return ready_.size(); }
  std::size_t withheld_bytes() const { return pending_.size() + late_.size(); }
  std::size_t queued_command_bytes() const { return in_.size(); }
  uint32_t sck_hz() const;
  // Lines as a peer on the bus sees them.
  bool scl() const;
  bool sda() const;

  // Waveform: from record_waveform(true) on, every change of SCL or SDA with its time.
  void record_waveform(bool on);
  const std::vector<wave_point>& waveform() const { return wave_; }
  // The waveform as VCD (wires "scl" and "sda", timescale 100 ns, time 0 where the
  // recording began), ending 1 us after the last change so that a sampling decoder sees it.
  std::string vcd() const;

 private:
  void run();  // executes what the command FIFO holds, as far as the reply FIFO allows
  void execute(const uint8_t* cmd);
  void shift(const uint8_t* cmd);
  void clock_pulses(std::size_t n);
  void clock_check();
  bool gpiol1() const;
  void set_pins();  // after any change to the low or high bank by a command
  void update_lines();
  void track_timing(bool scl, bool sda);
  void advance(uint64_t ns);
  void half_period();
  bool sample_sda() const;
  bool master_drives_high() const;
  void reply(uint8_t b);
  void stall_forever(const char* why);

  emulated_bus* bus_;
  i2c_slave* slave_ = nullptr;
  i2c_target* target_ = nullptr;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> pending_;
  std::deque<uint8_t> ready_;
  std::deque<uint8_t> late_;  // held back in the chip; everything behind them waits too
  uint64_t late_due_ns_ = 0;
  uint8_t in_shift_ = 0;  // the input shift register
  bool hung_ = false;     // waiting for a GPIOL1 level that never comes
  bool stalled_ = false;  // the reply FIFO is full
  bool supply_ = false;
  bool reset_released_ = false;
  bool slave_due_ = false;
  uint64_t slave_due_ns_ = 0;
  bool in_contention_ = false;
  bool driving_unpowered_ = false;
  // Bus timing state.
  bool line_scl_ = true, line_sda_ = true;
  bool timed_transfer_ = false;
  bool start_since_rise_ = false;
  bool seen_stop_ = false;
  uint64_t scl_rise_ns_ = 0, scl_fall_ns_ = 0, start_ns_ = 0, stop_ns_ = 0;
  bool recording_ = false;
  std::vector<wave_point> wave_;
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
  // How long a set or read of the pins takes on the chips added from now on.
  uint32_t pin_command_ns = 500;
  // USB operations through the links since the start.
  uint64_t writes = 0;
  uint64_t reads = 0;
  uint64_t blocked_writes = 0;                // writes that timed out on a full command FIFO
  uint64_t write_timeout_ns = 5'000'000'000;  // libftdi's default USB write timeout

  // Faults, each for the next operation of its kind (one shot) unless said otherwise.
  int fail_list = 0;             // list() returns this when non-zero
  int fail_open = 0;             // open() returns this when non-zero
  bool fail_write = false;       // next write: I/O error, nothing reaches the chip
  std::size_t cut_write = 0;     // next write: only its first N bytes reach the chip, then
                                 // an I/O error (the link died partway through)
  bool fail_read = false;        // next read: I/O error
  std::size_t drop_reply = 0;    // bytes cut from the end of the next flushed reply
  std::size_t late_reply = 0;    // bytes at the end of the next flushed reply that arrive
                                 // only 300 ms later (unless purged before)
  std::size_t stray_reply = 0;   // bytes of junk put in front of the next flushed reply
  int vanish_after_writes = -1;  // the chip of the link vanishes on the N-th write from now
  uint64_t mpsse_wakeup_ns = 0;  // for this long after entering MPSSE the chip drops writes
  bool mute = false;             // (lasting) the chip drops every write

  std::vector<std::unique_ptr<emulated_chip>> chips;
  std::vector<std::unique_ptr<i2c_slave>> slaves;
};

// The bus that ftdi_system_bus() returns in a test program.
emulated_bus& test_bus();

// The emulator itself, so that what the engine tests conclude from it can be trusted:
// payload lengths across split writes, withheld replies, wired-AND SDA, contention and
// the slave's view of the bus.

#include "mpsse_emulator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mpsse.h"

namespace {

using bytes = std::vector<uint8_t>;

// Every opcode the engine uses, with payloads whose lengths differ, and a bad opcode.
const bytes kStream = {
    0x8A, 0x8C, 0x97, 0x86, 0x2B, 0x01, 0x85,  // set-up, divisor 299
    0x80, 0x80, 0xE3, 0x82, 0x01, 0x0F,        // pins: SCL low, SDA driven low
    0x81, 0x83,                                // read both banks: 2 reply bytes
    0x11, 0x01, 0x00, 0xAA, 0xBB,              // two bytes out (0xAA inside is data)
    0x13, 0x02, 0xC0,                          // three bits out
    0x80, 0x82, 0xE1,                          // SDA released
    0x20, 0x01, 0x00,                          // two bytes in: 2 reply bytes
    0x22, 0x00,                                // one bit in: 1 reply byte
    0xAA,                                      // bad opcode: 0xFA 0xAA
    0x87,
};

struct snapshot {
  uint16_t divisor;
  bool div5, three_phase, adaptive, loopback;
  uint8_t lv, ld, hv, hd;
  bytes unknown;
  bytes reply;
  bool operator==(const snapshot&) const = default;
};

snapshot run(const std::vector<std::size_t>& chunk_sizes) {
  emulated_bus bus;
  mpsse_channel ch(&bus);
  ch.bitmode = FTDI_BITMODE_MPSSE;
  std::size_t pos = 0;
  for (std::size_t n : chunk_sizes) {
    ch.feed(kStream.data() + pos, n);
    pos += n;
  }
  snapshot s{
      ch.divisor, ch.divide_by_5, ch.three_phase, ch.adaptive,        ch.loopback, ch.low_value,
      ch.low_dir, ch.high_value,  ch.high_dir,    ch.unknown_opcodes, {}};
  s.reply.resize(ch.ready_bytes());
  ch.take(s.reply.data(), s.reply.size());
  return s;
}

TEST(MpsseEmulator, ParsesPayloadsWholeAndSplitAlike) {
  const snapshot whole = run({kStream.size()});
  EXPECT_EQ(whole.divisor, 299);
  EXPECT_FALSE(whole.div5);
  EXPECT_TRUE(whole.three_phase);
  EXPECT_FALSE(whole.adaptive);
  EXPECT_EQ(whole.hv, 0x01);
  EXPECT_EQ(whole.hd, 0x0F);
  EXPECT_EQ(whole.unknown, bytes{0xAA});
  // Nothing drives the lines but the pull-ups: every bit in reads 1, and so do the bits
  // a one-bit read keeps from earlier reads. GET_HIGH returns the driven outputs.
  ASSERT_EQ(whole.reply.size(), 7u);
  EXPECT_EQ(whole.reply[1], 0x01);
  EXPECT_EQ(whole.reply[2], 0xFF);
  EXPECT_EQ(whole.reply[3], 0xFF);
  EXPECT_EQ(whole.reply[4], 0xFF);
  EXPECT_EQ(whole.reply[5], 0xFA);
  EXPECT_EQ(whole.reply[6], 0xAA);

  std::vector<std::size_t> ones(kStream.size(), 1);
  EXPECT_EQ(run(ones), whole) << "one byte per write";
  EXPECT_EQ(run({1, 17, 1, 2, kStream.size() - 21}), whole) << "cuts inside payloads";
}

TEST(MpsseEmulator, RepliesWaitForSendImmediate) {
  emulated_bus bus;
  mpsse_channel ch(&bus);
  ch.bitmode = FTDI_BITMODE_MPSSE;
  const bytes read_pins = {0x81, 0x83, 0xAB};
  ch.feed(read_pins.data(), read_pins.size());
  EXPECT_EQ(ch.ready_bytes(), 0u);
  EXPECT_EQ(ch.withheld_bytes(), 4u);
  const uint8_t flush = 0x87;
  ch.feed(&flush, 1);
  EXPECT_EQ(ch.ready_bytes(), 4u);
  EXPECT_EQ(ch.withheld_bytes(), 0u);

  // Outside MPSSE mode the bytes are serial data, not commands.
  mpsse_channel uart(&bus);
  uart.feed(read_pins.data(), read_pins.size());
  uart.feed(&flush, 1);
  EXPECT_EQ(uart.ready_bytes(), 0u);
}

// A register file at 0x32 behind channel A, powered through the GPIO pins.
struct wired : ::testing::Test {
  emulated_bus bus;
  register_file regs;
  i2c_slave* slave = nullptr;
  mpsse_channel* ch = nullptr;
  void SetUp() override {
    bus.add_chip();
    slave = &bus.attach(0, 0x32, &regs);
    ch = &bus.chips[0]->channel[0];
    ch->bitmode = FTDI_BITMODE_MPSSE;
    feed({0x8A, 0x8C, 0x97, 0x86, 0x2B, 0x01, 0x82, 0x01, 0x01});  // reset released
  }
  void feed(const bytes& b) { ch->feed(b.data(), b.size()); }
  bytes reply() {
    bytes r(ch->ready_bytes());
    ch->take(r.data(), r.size());
    return r;
  }
};

TEST_F(wired, SdaIsTheWiredAndOfMasterAndSlave) {
  feed({0x80, 0x01, 0xE1});  // SCL high, SDA released, supply off
  EXPECT_TRUE(ch->sda());
  feed({0x80, 0x01, 0xE3});  // SDA driven low
  EXPECT_FALSE(ch->sda());
  EXPECT_FALSE(regs.powered);
  feed({0x80, 0x83, 0xE1});  // released again, supply on via ADBUS7
  EXPECT_TRUE(ch->sda());
  EXPECT_TRUE(regs.powered);
  EXPECT_FALSE(ch->contention);
}

TEST_F(wired, TransferSeenByTheSlave) {
  feed({0x80, 0x83, 0xE1});  // supply on, bus idle
  regs.regs[0x20] = 0x5A;
  regs.regs[0x21] = 0xC3;
  const uint8_t wr_ctl[] = {0x64, 0x10};
  const uint8_t wr_data[] = {0x11, 0x22};
  feed(mpsse::encode_write({0x80, 0xE0}, wr_ctl, wr_data, true).at(0).commands);
  EXPECT_EQ(reply(), (bytes{0x00, 0x00, 0x00, 0x00, 0xFA, 0xAA}));  // four ACK bits, the frame
  EXPECT_EQ(regs.regs[0x10], 0x11);
  EXPECT_EQ(regs.regs[0x11], 0x22);

  const uint8_t rd_ctl[] = {0x65, 0x20};
  feed(mpsse::encode_read({0x80, 0xE0}, rd_ctl, 2).at(0).commands);
  EXPECT_EQ(reply(), (bytes{0x00, 0x00, 0x00, 0x5A, 0xC3, 0xFA, 0xAA}));
  EXPECT_EQ(to_string(slave->events), "S 64a 10a 11a 22a P S 64a 20a Sr 65a 5Aa C3n P");
  EXPECT_FALSE(ch->contention);
  EXPECT_TRUE(ch->anomalies.empty());

  // Another address is not acknowledged, and the slave ignores the rest until STOP.
  const uint8_t other[] = {0x66, 0x20};
  slave->events.clear();
  feed(mpsse::encode_read({0x80, 0xE0}, other, 1).at(0).commands);
  // The ACK bits read 1; above bit 0 they carry the bits read before (C3, then 1s).
  EXPECT_EQ(reply(), (bytes{0x87, 0x0F, 0x1F, 0xFF, 0xFA, 0xAA}));
  EXPECT_EQ(to_string(slave->events), "S 66n Sr 67n P");
}

TEST_F(wired, MasterDrivingHighOverAnAckIsContention) {
  feed({0x80, 0x83, 0xE1});
  bytes b;
  for (const auto& s : {mpsse::pins{0x81, 0xE3}, mpsse::pins{0x80, 0xE3}}) mpsse::set_low(b, s);
  // Address 0x64 with SDA left driven (last bit 0 → then drive 1) through the ACK bit.
  b.insert(b.end(), {0x11, 0x00, 0x00, 0x64, 0x80, 0x82, 0xE3, 0x22, 0x00, 0x87});
  feed(b);
  EXPECT_TRUE(ch->contention);
}

TEST_F(wired, UnpoweredTargetDoesNotAcknowledge) {
  feed({0x80, 0x03, 0xE1});  // supply pin low
  const uint8_t rd_ctl[] = {0x65, 0x00};
  feed(mpsse::encode_read({0x00, 0xE0}, rd_ctl, 1).at(0).commands);
  const bytes r = reply();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0] & 1, 1);
  EXPECT_EQ(to_string(slave->events), "S 64n Sr 65n P");
}

// A channel in MPSSE mode on its own bus, with the register file at 0x32 wired and
// supplied (ADBUS7 high) and out of reset, for the tests that run many cases.
struct bench {
  emulated_bus bus;
  register_file regs;
  i2c_slave* slave = nullptr;
  mpsse_channel* ch = nullptr;
  explicit bench(bool three_phase = true) {
    bus.add_chip();
    slave = &bus.attach(0, 0x32, &regs);
    ch = &bus.chips[0]->channel[0];
    ch->bitmode = FTDI_BITMODE_MPSSE;
    feed({0x8A, static_cast<uint8_t>(three_phase ? 0x8C : 0x8D), 0x97, 0x86, 0x2B, 0x01, 0x82, 0x01,
          0x01, 0x80, 0x80, 0x80});
  }
  void feed(const bytes& b) { ch->feed(b.data(), b.size()); }
  bytes reply() {
    bytes r(ch->ready_bytes());
    ch->take(r.data(), r.size());
    return r;
  }
};

// Low bank with the supply on: SCL high or low, SDA released (high) or driven low.
void lines(bytes& b, bool scl, bool sda, int repeats = 1) {
  for (int i = 0; i < repeats; ++i) {
    b.insert(b.end(), {0x80, static_cast<uint8_t>(0x80 | (scl ? 0x01 : 0) | (sda ? 0x02 : 0)),
                       static_cast<uint8_t>(0x81 | (sda ? 0 : 0x02))});
  }
}

// Bits 1-7 of a bit read are what the input shift register held: the bits read before.
TEST(MpsseEmulator, BitReadsKeepEarlierBitsAbove) {
  emulated_bus bus;
  mpsse_channel ch(&bus);
  ch.bitmode = FTDI_BITMODE_MPSSE;
  // Loopback: what goes out on SDA comes back in. 0xA5 in and out, then one bit and three
  // bits with the last bit (1) still on the data line.
  const bytes b = {0x80, 0x00, 0x03, 0x84, 0x31, 0x00, 0x00, 0xA5, 0x22, 0x00, 0x22, 0x02, 0x87};
  ch.feed(b.data(), b.size());
  bytes r(ch.ready_bytes());
  ch.take(r.data(), r.size());
  EXPECT_EQ(r, (bytes{0xA5, 0x4B, 0x5F}));
}

// Each FT2232H command with its true payload length: the payload bytes are chosen as
// bytes that would be answered 0xFA if they were taken for opcodes.
TEST(MpsseEmulator, EveryOpcodeWithItsTrueLength) {
  struct row {
    bytes cmd;
    std::size_t reply;
  };
  const row known[] = {
      {{0x10, 0x01, 0x00, 0xAB, 0xAB}, 0},
      {{0x11, 0x01, 0x00, 0xAB, 0xAB}, 0},
      {{0x12, 0x00, 0xAB}, 0},
      {{0x13, 0x00, 0xAB}, 0},
      {{0x18, 0x01, 0x00, 0xAB, 0xAB}, 0},
      {{0x19, 0x01, 0x00, 0xAB, 0xAB}, 0},
      {{0x1A, 0x00, 0xAB}, 0},
      {{0x1B, 0x00, 0xAB}, 0},
      {{0x20, 0x01, 0x00}, 2},
      {{0x24, 0x01, 0x00}, 2},
      {{0x28, 0x01, 0x00}, 2},
      {{0x2C, 0x01, 0x00}, 2},
      {{0x22, 0x00}, 1},
      {{0x26, 0x00}, 1},
      {{0x2A, 0x00}, 1},
      {{0x2E, 0x00}, 1},
      {{0x31, 0x01, 0x00, 0xAB, 0xAB}, 2},
      {{0x34, 0x01, 0x00, 0xAB, 0xAB}, 2},
      {{0x39, 0x01, 0x00, 0xAB, 0xAB}, 2},
      {{0x3C, 0x01, 0x00, 0xAB, 0xAB}, 2},
      {{0x33, 0x00, 0xAB}, 1},
      {{0x36, 0x00, 0xAB}, 1},
      {{0x3B, 0x00, 0xAB}, 1},
      {{0x3E, 0x00, 0xAB}, 1},
      {{0x4A, 0x00, 0xAB}, 0},
      {{0x4B, 0x00, 0xAB}, 0},
      {{0x6A, 0x00, 0xAB}, 1},
      {{0x6B, 0x00, 0xAB}, 1},
      {{0x6E, 0x00, 0xAB}, 1},
      {{0x6F, 0x00, 0xAB}, 1},
      {{0x80, 0xAB, 0x01}, 0},
      {{0x82, 0xAB, 0x00}, 0},
      {{0x81}, 1},
      {{0x83}, 1},
      {{0x84}, 0},
      {{0x85}, 0},
      {{0x86, 0xAB, 0x00}, 0},
      {{0x87}, 0},
      {{0x88}, 0},
      {{0x8A}, 0},
      {{0x8B}, 0},
      {{0x8C}, 0},
      {{0x8D}, 0},
      {{0x8E, 0xAB}, 0},
      {{0x8F, 0x00, 0x00}, 0},
      {{0x94}, 0},
      {{0x96}, 0},
      {{0x97}, 0},
      {{0x9C, 0x00, 0x00}, 0},
      {{0x9D, 0x00, 0x00}, 0},
  };
  const auto run_one = [](const bytes& cmd) {
    emulated_bus bus;
    mpsse_channel ch(&bus);
    ch.bitmode = FTDI_BITMODE_MPSSE;
    bytes b = {0x80, 0x00, 0x01};  // SCL driven low, the rest inputs (GPIOL1 reads high)
    b.insert(b.end(), cmd.begin(), cmd.end());
    b.insert(b.end(), {0xAB, 0x87});
    ch.feed(b.data(), b.size());
    bytes r(ch.ready_bytes());
    ch.take(r.data(), r.size());
    return std::make_pair(r, ch.unknown_opcodes);
  };
  for (const row& k : known) {
    const auto [r, unknown] = run_one(k.cmd);
    SCOPED_TRACE(::testing::PrintToString(k.cmd));
    ASSERT_EQ(r.size(), k.reply + 2);
    EXPECT_EQ(r[k.reply], 0xFA);
    EXPECT_EQ(r[k.reply + 1], 0xAB);
    EXPECT_EQ(unknown, bytes{0xAB});
  }

  // Not commands of this chip: drive-only-zero (FT232H), the MCU host-bus commands, data
  // shifts with no documented meaning. The bytes after them are commands of their own.
  struct bad {
    bytes cmd;
    bytes unknown;
  };
  const bad unknown_rows[] = {
      {{0x9E, 0x00, 0x00}, {0x9E, 0x00, 0x00, 0xAB}},
      {{0x9E, 0x81}, {0x9E, 0xAB}},  // its payload read as a command: 0x81 answers a byte
      {{0x90, 0xAB}, {0x90, 0xAB, 0xAB}},
      {{0x14}, {0x14, 0xAB}},
      {{0x30}, {0x30, 0xAB}},
      {{0x40}, {0x40, 0xAB}},
      {{0xAA}, {0xAA, 0xAB}},
  };
  for (const bad& u : unknown_rows) {
    const auto [r, unknown] = run_one(u.cmd);
    SCOPED_TRACE(::testing::PrintToString(u.cmd));
    EXPECT_EQ(unknown, u.unknown);
    bytes want;
    for (std::size_t i = 0; i < u.unknown.size(); ++i) {
      if (u.cmd.size() == 2 && u.cmd[1] == 0x81 && i == 1) want.push_back(0xFF);  // 0x81's pins
      want.insert(want.end(), {0xFA, u.unknown[i]});
    }
    EXPECT_EQ(r.size(), want.size());
    EXPECT_EQ(r.back(), 0xAB);
  }
}

// A wait for a GPIOL1 level that never comes stops the chip until it is reset.
TEST(MpsseEmulator, WaitOnAPinThatNeverChangesHangsTheChip) {
  emulated_bus bus;
  mpsse_channel ch(&bus);
  ch.bitmode = FTDI_BITMODE_MPSSE;
  const bytes b = {0x80, 0x00, 0x21, 0x88, 0x81, 0x87};  // GPIOL1 driven low, wait for high
  ch.feed(b.data(), b.size());
  EXPECT_EQ(ch.ready_bytes() + ch.withheld_bytes(), 0u);
  EXPECT_FALSE(ch.anomalies.empty());
  ch.reset();
  ch.bitmode = FTDI_BITMODE_MPSSE;
  const bytes probe = {0xAB, 0x87};
  ch.feed(probe.data(), probe.size());
  EXPECT_EQ(ch.ready_bytes(), 2u);
}

// The time each command takes on the chip: 0.5 us per pin command, half an SCK period
// per clock phase (10 us at divisor 299), three phases per bit with three-phase clocking.
TEST(MpsseEmulator, TimePerCommand) {
  struct row {
    const char* what;
    bool three_phase;
    bytes cmd;
    uint64_t ns;
  };
  const row rows[] = {
      {"set low pins", true, {0x80, 0x80, 0x81}, 500},
      {"set high pins", true, {0x82, 0x01, 0x01}, 500},
      {"read low pins", true, {0x81}, 500},
      {"read high pins", true, {0x83}, 500},
      {"a byte out, three-phase", true, {0x11, 0x00, 0x00, 0x55}, 8 * 15'000},
      {"a byte out, two-phase", false, {0x11, 0x00, 0x00, 0x55}, 8 * 10'000},
      {"two bytes in, three-phase", true, {0x20, 0x01, 0x00}, 16 * 15'000},
      {"one bit in, three-phase", true, {0x22, 0x00}, 15'000},
      {"three bits out, two-phase", false, {0x13, 0x02, 0x00}, 3 * 10'000},
      {"eight clocks without data", true, {0x8E, 0x07}, 8 * 15'000},
      {"clock divisor", true, {0x86, 0x2B, 0x01}, 0},
      {"send immediate", true, {0x87}, 0},
  };
  for (const row& r : rows) {
    bench b(r.three_phase);
    const uint64_t t0 = b.bus.now_ns;
    b.feed(r.cmd);
    EXPECT_EQ(b.bus.now_ns - t0, r.ns) << r.what;
  }
}

// START, repeated START and STOP timed against the standard-mode minimums: each hold is
// the number of set-pins commands that keep the lines in that state.
TEST(MpsseEmulator, StartAndStopHoldsAreTimed) {
  struct row {
    const char* what;
    int setup, start_hold, low, stop_setup, bus_free;  // set-pins commands, 0.5 us each
    std::vector<std::string> violated;
  };
  const row rows[] = {
      {"every state 5 us", 10, 10, 10, 10, 10, {}},
      {"START set up 4.5 us", 9, 10, 10, 10, 10, {"tSU;STA"}},
      {"START held 3.5 us", 10, 7, 10, 10, 10, {"tHD;STA", "tHD;STA"}},
      {"SCL low 4.5 us", 10, 10, 9, 10, 10, {"tLOW", "tLOW"}},
      {"STOP set up 3.5 us", 10, 10, 10, 7, 10, {"tSU;STO", "tSU;STO"}},
      {"bus free 4.5 us", 10, 10, 10, 10, 9, {"tBUF"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    bench b;
    bytes s;
    lines(s, false, true, 10);  // SCL low for a while: the set-up time starts at its rise
    lines(s, true, true, r.setup);
    for (int transfer = 0; transfer < 2; ++transfer) {
      lines(s, true, false, r.start_hold);
      lines(s, false, false, r.low);
      lines(s, true, false, r.stop_setup);
      lines(s, true, true, r.bus_free);
    }
    b.feed(s);
    std::vector<std::string> violated;
    for (const std::string& v : b.ch->violations) violated.push_back(v.substr(0, v.find(' ')));
    EXPECT_EQ(violated, r.violated);
    EXPECT_EQ(to_string(b.slave->events), "S P S P");
    const i2c_timing& t = b.ch->timing;
    EXPECT_EQ(t.starts, 2u);
    EXPECT_EQ(t.stops, 2u);
    EXPECT_EQ(t.su_sta, 500u * static_cast<uint64_t>(r.setup));
    EXPECT_EQ(t.hd_sta, 500u * static_cast<uint64_t>(r.start_hold));
    EXPECT_EQ(t.low, 500u * static_cast<uint64_t>(r.low));
    EXPECT_EQ(t.su_sto, 500u * static_cast<uint64_t>(r.stop_setup));
    EXPECT_EQ(t.buf, 500u * static_cast<uint64_t>(r.bus_free));
  }
}

// The slave pulls its ACK a data hold time after the falling edge of the eighth clock,
// while the chip still holds the last bit for the third clock phase: a last bit of 1
// driven high meets it. Released for that bit, or without the hold phase, it does not.
TEST(MpsseEmulator, AckContentionShowsAtTheRealEdge) {
  struct row {
    const char* what;
    bool three_phase;
    uint8_t reg;
    bool last_bit_released;
    uint64_t contention_events;
  };
  const row rows[] = {
      {"register byte ending in 1, driven", true, 0x01, false, 1},
      {"register byte ending in 0, driven", true, 0x02, false, 0},
      {"ending in 1, last bit released", true, 0x01, true, 0},
      {"ending in 1, driven, two-phase clocking", false, 0x01, false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    bench b(r.three_phase);
    bytes s;
    lines(s, true, true, 10);
    lines(s, true, false, 10);
    lines(s, false, false, 10);
    s.insert(s.end(), {0x11, 0x00, 0x00, 0x64});  // the address ends in 0
    lines(s, false, true);
    s.insert(s.end(), {0x22, 0x00});
    lines(s, false, false);
    if (r.last_bit_released) {
      s.insert(s.end(), {0x13, 0x06, r.reg});
      lines(s, false, (r.reg & 1) != 0);
      s.insert(s.end(), {0x13, 0x00, static_cast<uint8_t>(r.reg << 7)});
    } else {
      s.insert(s.end(), {0x11, 0x00, 0x00, r.reg});
    }
    lines(s, false, true);
    s.insert(s.end(), {0x22, 0x00});
    lines(s, false, false, 10);
    lines(s, true, false, 10);
    lines(s, true, true, 10);
    s.push_back(0x87);
    b.feed(s);
    EXPECT_EQ(b.ch->contention_events, r.contention_events);
    EXPECT_EQ(b.ch->contention, r.contention_events > 0);
    char want[32];
    std::snprintf(want, sizeof want, "S 64a %02Xa P", r.reg);
    EXPECT_EQ(to_string(b.slave->events), want);
    EXPECT_EQ(b.reply(), (bytes{0x00, 0x00}));
  }
}

// Driving a line high into a target without supply feeds it through its protection
// diodes; released or driven low it is not.
TEST(MpsseEmulator, CountsLinesDrivenHighIntoAnUnsuppliedTarget) {
  bench b;
  b.feed({0x80, 0x00, 0x00});  // supply off, all released
  EXPECT_EQ(b.ch->unpowered_drive_events, 0u);
  b.feed({0x80, 0x01, 0x01});  // SCL driven high
  EXPECT_EQ(b.ch->unpowered_drive_events, 1u);
  b.feed({0x80, 0x00, 0x03});  // SCL and SDA driven low
  b.feed({0x80, 0x81, 0x81});  // supplied, SCL driven high
  EXPECT_EQ(b.ch->unpowered_drive_events, 1u);
  b.feed({0x80, 0x03, 0x83});  // supply switched off under a driven SCL and SDA
  EXPECT_EQ(b.ch->unpowered_drive_events, 2u);
}

// 4 KB each way: the chip stops executing when its reply FIFO is full and carries on as
// the host reads; a write that then finds the command FIFO full blocks until it times out.
TEST(MpsseEmulator, FullFifosStopTheChipAndBlockTheWriter) {
  emulated_bus bus;
  mpsse_channel ch(&bus);
  ch.bitmode = FTDI_BITMODE_MPSSE;
  bytes b(3000, 0x81);
  b.push_back(0x87);
  b.insert(b.end(), 3000, 0x81);
  b.push_back(0x87);
  EXPECT_EQ(ch.feed(b.data(), b.size()), b.size());
  EXPECT_EQ(ch.ready_bytes(), 3000u);
  EXPECT_EQ(ch.withheld_bytes(), 1096u);
  EXPECT_EQ(ch.queued_command_bytes(), 1905u);
  EXPECT_EQ(ch.stalls, 1u);
  bytes got(3000);
  ASSERT_EQ(ch.take(got.data(), got.size()), 3000u);
  EXPECT_EQ(ch.ready_bytes(), 3000u);
  EXPECT_EQ(ch.queued_command_bytes(), 0u);

  bus.add_chip();
  std::unique_ptr<ftdi_link> link;
  ASSERT_EQ(bus.open(0x12, 0, link), 0);
  ASSERT_EQ(link->set_bitmode(0, FTDI_BITMODE_MPSSE), 0);
  const bytes flood(kFifoBytes * 2 + 1, 0x81);
  const uint64_t t0 = bus.now_ns;
  EXPECT_EQ(link->write(flood), FTDI_LINK_IO_ERROR);
  EXPECT_EQ(bus.blocked_writes, 1u);
  EXPECT_GE(bus.now_ns - t0, bus.write_timeout_ns);
  EXPECT_EQ(bus.chips[0]->channel[0].queued_command_bytes(), kFifoBytes);
}

TEST(MpsseEmulator, WaveformAsVcd) {
  emulated_bus bus;
  mpsse_channel ch(&bus);
  ch.bitmode = FTDI_BITMODE_MPSSE;
  ch.record_waveform(true);
  // SCL driven high and SDA low at once (tick 0, merged with the released start), SCL
  // low 0.5 us later, SDA released 0.5 us after that, then one command of nothing new.
  const bytes b = {0x80, 0x01, 0x03, 0x80, 0x00, 0x03, 0x80, 0x02, 0x01, 0x80, 0x02, 0x01};
  ch.feed(b.data(), b.size());
  EXPECT_EQ(ch.vcd(),
            "$timescale 100 ns $end\n$scope module bus $end\n$var wire 1 ! scl $end\n"
            "$var wire 1 \" sda $end\n$upscope $end\n$enddefinitions $end\n"
            "#0\n1!\n0\"\n#5\n0!\n#10\n1\"\n#20\n");
  ASSERT_EQ(ch.waveform().size(), 4u);
  EXPECT_EQ(ch.waveform()[2].t_ns, 500u);
}

}  // namespace

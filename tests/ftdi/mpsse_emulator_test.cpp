// The emulator itself, so that what the engine tests conclude from it can be trusted:
// payload lengths across split writes, withheld replies, wired-AND SDA, contention and
// the slave's view of the bus.

#include <gtest/gtest.h>

#include <vector>

#include "mpsse.h"
#include "mpsse_emulator.h"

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
  snapshot s{ch.divisor, ch.divide_by_5, ch.three_phase, ch.adaptive, ch.loopback, ch.low_value,
             ch.low_dir,  ch.high_value,  ch.high_dir,    ch.unknown_opcodes, {}};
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
  // Nothing drives the lines but the pull-ups: every bit in reads 1. GET_HIGH returns
  // the driven outputs.
  ASSERT_EQ(whole.reply.size(), 7u);
  EXPECT_EQ(whole.reply[1], 0x01);
  EXPECT_EQ(whole.reply[2], 0xFF);
  EXPECT_EQ(whole.reply[3], 0xFF);
  EXPECT_EQ(whole.reply[4], 0x01);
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
  feed(mpsse::encode_write({0x80, 0xE0}, wr_ctl, wr_data, true).commands);
  EXPECT_EQ(reply(), (bytes{0x00, 0x00, 0x00, 0x00}));  // four ACK bits
  EXPECT_EQ(regs.regs[0x10], 0x11);
  EXPECT_EQ(regs.regs[0x11], 0x22);

  const uint8_t rd_ctl[] = {0x65, 0x20};
  feed(mpsse::encode_read({0x80, 0xE0}, rd_ctl, 2).commands);
  EXPECT_EQ(reply(), (bytes{0x00, 0x00, 0x00, 0x5A, 0xC3}));
  EXPECT_EQ(to_string(slave->events), "S 64a 10a 11a 22a P S 64a 20a Sr 65a 5Aa C3n P");
  EXPECT_FALSE(ch->contention);
  EXPECT_TRUE(ch->anomalies.empty());

  // Another address is not acknowledged, and the slave ignores the rest until STOP.
  const uint8_t other[] = {0x66, 0x20};
  slave->events.clear();
  feed(mpsse::encode_read({0x80, 0xE0}, other, 1).commands);
  EXPECT_EQ(reply(), (bytes{0x01, 0x01, 0x01, 0xFF}));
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
  feed(mpsse::encode_read({0x00, 0xE0}, rd_ctl, 1).commands);
  const bytes r = reply();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0] & 1, 1);
  EXPECT_EQ(to_string(slave->events), "S 64n Sr 65n P");
}

}  // namespace

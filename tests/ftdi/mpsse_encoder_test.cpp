// The bytes the encoder puts on the wire, written out by hand from the MPSSE command
// set, and the decoding of the chip's answers.

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "mpsse.h"

namespace {

using bytes = std::vector<uint8_t>;

void add(bytes& b, std::initializer_list<uint8_t> more) { b.insert(b.end(), more); }
void add_n(bytes& b, int n, std::initializer_list<uint8_t> cmd) {
  for (int i = 0; i < n; ++i) add(b, cmd);
}

// ADBUS with GPIOL3 (ADBUS7) an output driven high, GPIOL1..2 outputs low, GPIOL0 input:
// the board's "supply on" low bank.
constexpr mpsse::pins kSupplyOn{0x80, 0xE0};

// The I2C lines in the low bank for kSupplyOn: inside a transfer SCL is driven always,
// SDA driven only low; outside one both are released.
constexpr uint8_t V_SCL_SDA = 0x83, D_SDA_RELEASED = 0xE1;  // SCL high, SDA released
constexpr uint8_t V_SCL = 0x81, D_SDA_DRIVEN = 0xE3;        // SCL high, SDA low
constexpr uint8_t V_NONE = 0x80;                            // SCL low, SDA low
constexpr uint8_t V_SDA = 0x82;                             // SCL low, SDA released
constexpr uint8_t V_IDLE = 0x80, D_IDLE = 0xE0;             // both released

void start(bytes& b) {
  add_n(b, mpsse::HOLD_REPEATS, {0x80, V_SCL_SDA, D_SDA_RELEASED});
  add_n(b, mpsse::HOLD_REPEATS, {0x80, V_SCL, D_SDA_DRIVEN});
  add_n(b, mpsse::HOLD_REPEATS, {0x80, V_NONE, D_SDA_DRIVEN});
}
void restart(bytes& b) {
  add_n(b, mpsse::HOLD_REPEATS, {0x80, V_SDA, D_SDA_RELEASED});
  start(b);
}
void stop(bytes& b) {
  add_n(b, mpsse::HOLD_REPEATS, {0x80, V_NONE, D_SDA_DRIVEN});
  add_n(b, mpsse::HOLD_REPEATS, {0x80, V_SCL, D_SDA_DRIVEN});
  add_n(b, mpsse::HOLD_REPEATS, {0x80, V_SCL_SDA, D_SDA_RELEASED});
  add(b, {0x80, V_IDLE, D_IDLE});
}
// Seven bits driven, the last one driven only when it is 0, SDA released for the ACK.
void byte_out(bytes& b, uint8_t v) {
  const bool one = (v & 1) != 0;
  add(b, {0x80, V_NONE, D_SDA_DRIVEN, 0x13, 0x06, v});
  add(b, {0x80, one ? V_SDA : V_NONE, one ? D_SDA_RELEASED : D_SDA_DRIVEN, 0x13, 0x00,
          static_cast<uint8_t>(one ? 0x80 : 0x00)});
  add(b, {0x80, V_SDA, D_SDA_RELEASED, 0x22, 0x00});
}
// ACK driven low; the NACK after the last byte with SDA left released.
void byte_in(bytes& b, bool last) {
  add(b, {0x80, V_SDA, D_SDA_RELEASED, 0x20, 0x00, 0x00});
  if (!last) add(b, {0x80, V_NONE, D_SDA_DRIVEN});
  add(b, {0x13, 0x00, static_cast<uint8_t>(last ? 0xFF : 0x00)});
}
void frame(bytes& b) { add(b, {0xAA, 0x87}); }

TEST(MpsseEncoder, PinAndClockCommands) {
  bytes b;
  mpsse::set_low(b, {0x83, 0xE1});
  mpsse::set_high(b, {0x01, 0x0F});
  EXPECT_EQ(b, (bytes{0x80, 0x83, 0xE1, 0x82, 0x01, 0x0F}));

  b.clear();
  mpsse::i2c_setup(b, 299);  // 299 = 0x012B
  EXPECT_EQ(b, (bytes{0x8A, 0x8C, 0x97, 0x86, 0x2B, 0x01, 0x85}));

  b.clear();
  mpsse::set_divisor(b, 0xABCD);
  EXPECT_EQ(b, (bytes{0x86, 0xCD, 0xAB}));

  EXPECT_EQ(mpsse::idle_low_bank(kSupplyOn), (mpsse::pins{V_IDLE, D_IDLE}));
  EXPECT_EQ(mpsse::held_low_bank(kSupplyOn), (mpsse::pins{V_SDA, D_SDA_RELEASED}));
  // Only ADBUS4..7 of the GPIO state reach the I2C commands.
  EXPECT_EQ(mpsse::idle_low_bank({0xFF, 0xFF}), (mpsse::pins{0xF0, 0xF0}));
  EXPECT_EQ(mpsse::held_low_bank({0xFF, 0xFF}), (mpsse::pins{0xF2, 0xF1}));
}

TEST(MpsseEncoder, ClockFrequencies) {
  struct row {
    uint16_t divisor;
    bool div5;
    uint32_t hz;
  };
  for (const row& r : {row{299, false, 100'000}, row{74, false, 400'000}, row{299, true, 20'000},
                       row{74, true, 80'000}, row{0, false, 30'000'000}, row{0xFFFF, false, 457}}) {
    EXPECT_EQ(mpsse::sck_hz(r.divisor, r.div5), r.hz) << r.divisor << " div5=" << r.div5;
  }
}

// The board's write of 0xC0 to register 0x93 at address 0x32.
TEST(MpsseEncoder, RegisterWriteIsOneBatch) {
  const uint8_t control[] = {0x64, 0x93};
  const uint8_t data[] = {0xC0};
  const std::vector<mpsse::batch> all = mpsse::encode_write(kSupplyOn, control, data, true);
  ASSERT_EQ(all.size(), 1u);
  const mpsse::batch& b = all[0];

  bytes want;
  start(want);
  byte_out(want, 0x64);
  byte_out(want, 0x93);
  byte_out(want, 0xC0);
  stop(want);
  frame(want);
  EXPECT_EQ(b.commands, want);
  ASSERT_EQ(b.reply.size(), 3u);
  EXPECT_EQ(b.reply_bytes(), 5u);
  EXPECT_EQ(b.reply[0].kind, mpsse::reply_kind::control_ack);
  EXPECT_EQ(b.reply[1].kind, mpsse::reply_kind::control_ack);
  EXPECT_EQ(b.reply[2].kind, mpsse::reply_kind::data_ack);

  // Without STOP the bus is left held, SCL low.
  const mpsse::batch held = mpsse::encode_write(kSupplyOn, control, data, false).at(0);
  bytes want_held;
  start(want_held);
  byte_out(want_held, 0x64);
  byte_out(want_held, 0x93);
  byte_out(want_held, 0xC0);
  frame(want_held);
  EXPECT_EQ(held.commands, want_held);

  // The transfer after it begins with a repeated START, SCL held low a while first.
  bytes want_next;
  restart(want_next);
  byte_out(want_next, 0x64);
  byte_out(want_next, 0x93);
  byte_out(want_next, 0xC0);
  stop(want_next);
  frame(want_next);
  EXPECT_EQ(mpsse::encode_write(kSupplyOn, control, data, true, true).at(0).commands, want_next);
}

// The board's read of 6 bytes from register 0x20 at address 0x32: write phase with the
// read bit cleared, repeated START, the read address, ACK on all but the last byte.
TEST(MpsseEncoder, RegisterReadIsOneBatch) {
  const uint8_t control[] = {0x65, 0x20};
  const std::vector<mpsse::batch> all = mpsse::encode_read(kSupplyOn, control, 6);
  ASSERT_EQ(all.size(), 1u);
  const mpsse::batch& b = all[0];

  bytes want;
  start(want);
  byte_out(want, 0x64);
  byte_out(want, 0x20);
  restart(want);
  byte_out(want, 0x65);
  for (int i = 0; i < 6; ++i) byte_in(want, i == 5);
  stop(want);
  frame(want);
  EXPECT_EQ(b.commands, want);

  ASSERT_EQ(b.reply.size(), 9u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(b.reply[i].kind, mpsse::reply_kind::control_ack);
  for (std::size_t i = 3; i < 9; ++i) {
    EXPECT_EQ(b.reply[i].kind, mpsse::reply_kind::data);
    EXPECT_EQ(b.reply[i].index, i - 3);
  }

  // A single control byte is the address alone: no write phase.
  const uint8_t addr_only[] = {0x65};
  const mpsse::batch a = mpsse::encode_read(kSupplyOn, addr_only, 1).at(0);
  bytes want_a;
  start(want_a);
  byte_out(want_a, 0x65);
  byte_in(want_a, true);
  stop(want_a);
  frame(want_a);
  EXPECT_EQ(a.commands, want_a);
}

TEST(MpsseEncoder, DecodesAckBitsAndData) {
  const uint8_t control[] = {0x65, 0x20};
  const mpsse::batch rd = mpsse::encode_read(kSupplyOn, control, 2).at(0);
  const uint8_t wr_data[] = {1, 2, 3};
  const mpsse::batch wr = mpsse::encode_write(kSupplyOn, control, wr_data, true).at(0);
  struct row {
    const char* what;
    const mpsse::batch* b;
    bytes reply;
    int control_nack, data_nack;
    bytes data;
  };
  const row rows[] = {
      {"read, all acknowledged", &rd, {0x00, 0x00, 0x00, 0xA5, 0x5A}, -1, -1, {0xA5, 0x5A}},
      // Only bit 0 of a one-bit read is the line: the other bits are whatever was left.
      {"read, stale upper bits", &rd, {0xFE, 0x02, 0x80, 0x01, 0xFF}, -1, -1, {0x01, 0xFF}},
      {"read, address refused", &rd, {0x01, 0x01, 0x01, 0xFF, 0xFF}, 0, -1, {0xFF, 0xFF}},
      {"read, register refused", &rd, {0x00, 0x01, 0x00, 0xFF, 0xFF}, 1, -1, {0xFF, 0xFF}},
      {"read, read address refused", &rd, {0x00, 0x00, 0x01, 0xFF, 0xFF}, 0, -1, {0xFF, 0xFF}},
      {"write, all acknowledged", &wr, {0x00, 0x00, 0x00, 0x00, 0x00}, -1, -1, {}},
      {"write, second data byte refused", &wr, {0x00, 0x00, 0x00, 0x01, 0x01}, -1, 1, {}},
  };
  for (const row& r : rows) {
    const mpsse::decoded d = mpsse::decode(r.b->reply, r.reply);
    EXPECT_EQ(d.control_nack, r.control_nack) << r.what;
    EXPECT_EQ(d.data_nack, r.data_nack) << r.what;
    EXPECT_EQ(d.data, r.data) << r.what;
  }
}

// A transfer whose reply would not fit the chip's reply FIFO comes as several batches,
// cut between whole bytes: together they are the same bus traffic, each with its frame.
TEST(MpsseEncoder, LongTransfersSplitBetweenBytes) {
  const uint8_t control[] = {0x65, 0x20};
  const auto strip = [](const std::vector<mpsse::batch>& batches) {
    bytes all;
    for (const mpsse::batch& b : batches) {
      EXPECT_TRUE(b.commands.size() >= 2 && b.commands[b.commands.size() - 2] == 0xAA &&
                  b.commands.back() == 0x87);
      all.insert(all.end(), b.commands.begin(), b.commands.end() - 2);
    }
    return all;
  };
  const auto whole = mpsse::encode_read(kSupplyOn, control, 6);
  const auto split = mpsse::encode_read(kSupplyOn, control, 6, false, 4);
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[0].reply.size(), 4u);  // three ACK bits and the first data byte
  EXPECT_EQ(split[1].reply.size(), 4u);
  EXPECT_EQ(split[2].reply.size(), 1u);
  EXPECT_EQ(split[2].reply[0].index, 5u);
  EXPECT_EQ(strip(split), strip(whole));

  const uint8_t data[5] = {1, 2, 3, 4, 5};
  const auto wsplit = mpsse::encode_write(kSupplyOn, control, data, true, false, 3);
  ASSERT_EQ(wsplit.size(), 3u);
  EXPECT_EQ(strip(wsplit), strip(mpsse::encode_write(kSupplyOn, control, data, true)));

  // At the FIFO's own size: the most a read can take in one batch, and one byte more.
  for (const std::size_t n : {std::size_t{4091}, std::size_t{4092}, std::size_t{65535}}) {
    const auto batches = mpsse::encode_read(kSupplyOn, control, n);
    std::size_t items = 0;
    for (const mpsse::batch& b : batches) {
      EXPECT_LE(b.reply_bytes(), mpsse::FIFO_BYTES) << n;
      items += b.reply.size();
    }
    EXPECT_EQ(items, n + 3) << n;
    EXPECT_EQ(batches.size(), (n + 3 + mpsse::MAX_REPLY_ITEMS - 1) / mpsse::MAX_REPLY_ITEMS) << n;
  }

  // STOP alone, for a transfer cut short between batches.
  bytes want;
  stop(want);
  frame(want);
  EXPECT_EQ(mpsse::encode_stop(kSupplyOn).commands, want);
  EXPECT_TRUE(mpsse::encode_stop(kSupplyOn).reply.empty());
}

TEST(MpsseEncoder, AReplyCountsOnlyWhenItEndsInTheFrame) {
  struct row {
    bytes reply;
    bool framed;
  };
  const row rows[] = {
      {{0xFA, 0xAA}, true},
      {{0x00, 0x01, 0xFA, 0xAA}, true},
      {{0xFA}, false},
      {{}, false},
      {{0x00, 0xFA, 0xAA, 0x00}, false},
      {{0xAA, 0xFA}, false},
      {{0x00, 0xFA, 0xAB}, false},
  };
  for (const row& r : rows)
    EXPECT_EQ(mpsse::framed(r.reply), r.framed) << ::testing::PrintToString(r.reply);
}

}  // namespace

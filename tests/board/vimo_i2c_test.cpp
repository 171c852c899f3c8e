// Register transfers as the library sees them, the status the driver gets back, and
// the driver's wait.
#include "vimo_i2c.h"

#include <ostream>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace board_test {
namespace {

// Gives the adapter the address of handle_, not its value, so a test can switch handles by
// assigning the member. GoogleTest builds a new fixture object for each test, so SetUp has to
// register the address again.
class VimoI2c : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    set_vimo_handle(&handle_);
  }
  FTC_HANDLE handle_ = 0x0BADF00D;
};

// control holds the two bytes expected ahead of the data: the address shifted left by one with the
// read bit set, then the register. Address 0x32 becomes 0x64 | 1 = 0x65.
struct ReadCase {
  uint8_t addr;
  uint8_t reg;
  std::vector<uint8_t> reply;
  std::vector<uint8_t> control;
};

// The bytes are widened to unsigned because a uint8_t would stream as a character.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << std::hex << "addr 0x" << unsigned{c.addr} << " reg 0x" << unsigned{c.reg} << std::dec
      << " x" << c.reply.size();
}

class Reads : public VimoI2c, public testing::WithParamInterface<ReadCase> {};

// After the handle, the expected arguments are a control length of 2, control acknowledge on, a
// timeout of 20, read type 2 and the byte count. Comparing the whole log also rules out a second
// call.
TEST_P(Reads, BlockReadWithTheReadBitSet) {
  const ReadCase& c = GetParam();
  fake_ftci2c::queue_read(c.reply);
  // No reply in the table contains 0xEE, so a byte the read left alone shows up in the comparison.
  std::vector<uint8_t> buf(c.reply.size(), 0xEE);
  const auto count = static_cast<uint8_t>(c.reply.size());
  int8_t result = -2;
  const std::string out =
      stdout_of([&] { result = vimo_i2c_read(c.addr, c.reg, buf.data(), count); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(fake_ftci2c::calls(),
            (std::vector<Call>{Call{
                .fn = Fn::read, .args = {0x0BADF00D, 2, 1, 20, 2, count}, .control = c.control}}));
  EXPECT_EQ(buf, c.reply) << "the reply lands in the caller's buffer";
  EXPECT_EQ(out, "");
}

// Address 0xB2 shifted gives 0x164, whose low byte 0x64 plus the read bit is the same 0x65 that
// 0x32 gives. The 255-byte reply is the largest count a uint8_t can carry.
INSTANTIATE_TEST_SUITE_P(
    Vimo, Reads,
    testing::Values(ReadCase{0x32, 0x20, {1, 2, 3, 4, 5, 6}, {0x65, 0x20}},
                    ReadCase{0x32, 0x99, {0x12, 0x34}, {0x65, 0x99}},
                    ReadCase{0x32, 0xB7, {0x00}, {0x65, 0xB7}},
                    ReadCase{0x7F, 0xFF, {0xAA}, {0xFF, 0xFF}},
                    // Only seven address bits reach the wire; the top bit is shifted out.
                    ReadCase{0xB2, 0x00, {0x01}, {0x65, 0x00}},
                    ReadCase{0x32, 0x00, std::vector<uint8_t>(255, 0x5A), {0x65, 0x00}}));

struct WriteCase {
  uint8_t addr;
  uint8_t reg;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> control;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << std::hex << "addr 0x" << unsigned{c.addr} << " reg 0x" << unsigned{c.reg} << std::dec
      << " x" << c.bytes.size();
}

class Writes : public VimoI2c, public testing::WithParamInterface<WriteCase> {};

// The read bit stays clear, so 0x32 goes out as 0x64. After the control settings come stop 1,
// write type 2, the byte count, and data acknowledge with its timeout of 20.
TEST_P(Writes, PageWriteWithStopAndAcks) {
  const WriteCase& c = GetParam();
  std::vector<uint8_t> buf = c.bytes;
  const auto count = static_cast<uint8_t>(buf.size());
  int8_t result = -2;
  const std::string out =
      stdout_of([&] { result = vimo_i2c_write(c.addr, c.reg, buf.data(), count); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(fake_ftci2c::calls(),
            (std::vector<Call>{Call{.fn = Fn::write,
                                    .args = {0x0BADF00D, 2, 1, 20, 1, 2, count, 1, 20},
                                    .control = c.control,
                                    .data = c.bytes,
                                    .pages = {0, 0}}}));
  EXPECT_EQ(out, "");
}

// An empty write still reaches the library: one call with a data length of 0 and both control
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Vimo, Writes,
    testing::Values(WriteCase{0x32, 0x93, {0xC0}, {0x64, 0x93}},
                    WriteCase{0x32, 0x40, {0x00, 0x01, 0x02, 0x03, 0xFF}, {0x64, 0x40}},
                    WriteCase{0x7F, 0x01, {0x80}, {0xFE, 0x01}},
                    WriteCase{0xB2, 0x01, {0x80}, {0x64, 0x01}},
                    WriteCase{0x32, 0x93, {}, {0x64, 0x93}}));

// The handle is looked up at each transfer, so a later change to the caller's variable
// is what the next transfer uses.
TEST_F(VimoI2c, ReadsTheHandleAtEachTransfer) {
  uint8_t b = 0;
  ASSERT_EQ(vimo_i2c_read(0x32, 0x00, &b, 1), 0);
  handle_ = 0x00000042;
  ASSERT_EQ(vimo_i2c_write(0x32, 0x00, &b, 1), 0);
  FTC_HANDLE other = 0x77777777;
  set_vimo_handle(&other);
  ASSERT_EQ(vimo_i2c_read(0x32, 0x00, &b, 1), 0);
  const auto& calls = fake_ftci2c::calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args.at(0), 0x0BADF00Du);
  EXPECT_EQ(calls[1].args.at(0), 0x00000042u);
  EXPECT_EQ(calls[2].args.at(0), 0x77777777u);
}

// The driver sees one byte; a failure must never look like success there.
struct NarrowCase {
  FTC_STATUS status;
  // The low byte of status read as signed, or -1 where that byte is 0. 0x105 gives 5, 0x80 gives
  // -128, and 0x100 would give 0 and so becomes -1.
  int8_t seen;
};

void PrintTo(const NarrowCase& c, std::ostream* os) { *os << std::hex << "status 0x" << c.status; }

class Narrowing : public VimoI2c, public testing::WithParamInterface<NarrowCase> {};

TEST_P(Narrowing, ReadAndWriteReturnTheLowByteButNeverZeroForAFailure) {
  const NarrowCase& c = GetParam();
  uint8_t b = 0x11;
  // Both failures are armed up front; each counts calls of its own function, so the read does not
  // use up the write's.
  fake_ftci2c::fail(Fn::read, c.status);
  fake_ftci2c::fail(Fn::write, c.status);
  EXPECT_EQ(vimo_i2c_read(0x32, 0x00, &b, 1), c.seen);
  EXPECT_EQ(vimo_i2c_write(0x32, 0x00, &b, 1), c.seen);
  EXPECT_EQ(fake_ftci2c::fns(), (std::vector<Fn>{Fn::read, Fn::write})) << "no retry";
}

INSTANTIATE_TEST_SUITE_P(Vimo, Narrowing,
                         testing::Values(NarrowCase{42, 42}, NarrowCase{39, 39},
                                         NarrowCase{0x105, 5}, NarrowCase{0x100, -1},
                                         NarrowCase{0xFFFFFF00, -1}, NarrowCase{0x80000000, -1},
                                         NarrowCase{0xFF, -1}, NarrowCase{0x80, -128},
                                         NarrowCase{0x7F, 127}));

class Waits : public VimoI2c, public testing::WithParamInterface<uint32_t> {};

TEST_P(Waits, SleepThroughThePlatform) {
  vimo_sleep(GetParam());
  EXPECT_EQ(fake_ftci2c::calls(), (std::vector<Call>{sleep_ms(GetParam())}));
}

// 0 must still reach the sleep function, and 0xFFFFFFFF must arrive whole.
INSTANTIATE_TEST_SUITE_P(Vimo, Waits, testing::Values(0u, 1u, 50u, 0xFFFFFFFFu));

}  // namespace
}  // namespace board_test

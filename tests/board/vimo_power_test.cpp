// The supply and reset pins, closing, and status texts.
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "ftc_status.h"
#include "vimo.h"

namespace board_test {
namespace {

constexpr FTC_HANDLE kH = 0x80000003;  // above INT32_MAX: handed through unchanged
// More than a byte wide, so a status cut to 0x27 on the way back would not match.
constexpr FTC_STATUS kFailure = 0x00000127;

// nth counts calls of fn alone: {Fn::set_gpios, 2} is the second pin update, whatever sleeps come
// between.
struct Failure {
  Fn fn;
  unsigned nth;
};

// op lets one test body drive vimo_power_on, vimo_power_off and vimo_close, which share a
// signature. An empty failure means the run must succeed and return 0; otherwise kFailure must
// come back unchanged.
struct PinCase {
  const char* label;
  FTC_STATUS (*op)(FTC_HANDLE);
  std::optional<Failure> failure;
  std::vector<Call> calls;
  std::string out;
};

void PrintTo(const PinCase& c, std::ostream* os) { *os << c.label; }

class PinSequence : public BoardTest, public testing::WithParamInterface<PinCase> {};

// Sleeps go into the same log as the pin updates, so one comparison fixes their order and the
// lengths of the waits.
TEST_P(PinSequence, CallsSleepsAndMessages) {
  const PinCase& c = GetParam();
  if (c.failure) fake_ftci2c::fail(c.failure->fn, kFailure, c.failure->nth);
  FTC_STATUS status = 0xFFFFFFFF;
  const std::string out = stdout_of([&] { status = c.op(kH); });
  EXPECT_EQ(status, c.failure ? kFailure : 0u);
  EXPECT_EQ(fake_ftci2c::calls(), c.calls);
  EXPECT_EQ(out, c.out);
}

// Each update sends both banks, so the second power-on call repeats kLowVdd to keep the supply on
// while only the high bank changes. The message waits for the last step to succeed, so the failing
// cases expect no output. Closing drives the same idle pins as power off but has no 1000 ms wait.
INSTANTIATE_TEST_SUITE_P(
    Vimo, PinSequence,
    testing::Values(
        // Supply on with reset held, settle, then release reset and settle.
        PinCase{"power on",
                vimo_power_on,
                std::nullopt,
                {gpios(kH, kLowVdd, kHighIdle), sleep_ms(100), gpios(kH, kLowVdd, kHighResN),
                 sleep_ms(100)},
                "Dbg (Vimo): Power on.\n"},
        PinCase{"power on, supply update fails",
                vimo_power_on,
                Failure{Fn::set_gpios, 1},
                {gpios(kH, kLowVdd, kHighIdle)},
                ""},
        // Nothing switches the supply off again.
        PinCase{"power on, reset release fails",
                vimo_power_on,
                Failure{Fn::set_gpios, 2},
                {gpios(kH, kLowVdd, kHighIdle), sleep_ms(100), gpios(kH, kLowVdd, kHighResN)},
                ""},
        PinCase{"power off",
                vimo_power_off,
                std::nullopt,
                {gpios(kH, kLowIdle, kHighIdle), sleep_ms(1000)},
                "Dbg (Vimo): Power off.\n"},
        PinCase{"power off, update fails before the sleep",
                vimo_power_off,
                Failure{Fn::set_gpios, 1},
                {gpios(kH, kLowIdle, kHighIdle)},
                ""},
        PinCase{"close",
                vimo_close,
                std::nullopt,
                {gpios(kH, kLowIdle, kHighIdle), Call{.fn = Fn::close, .args = {kH}}},
                "Dbg (Vimo): Device closed.\n"},
        // A failed update leaves the bridge open.
        PinCase{"close, idle update fails",
                vimo_close,
                Failure{Fn::set_gpios, 1},
                {gpios(kH, kLowIdle, kHighIdle)},
                ""},
        PinCase{"close, close fails",
                vimo_close,
                Failure{Fn::close, 1},
                {gpios(kH, kLowIdle, kHighIdle), Call{.fn = Fn::close, .args = {kH}}},
                ""}));

struct TextCase {
  FTC_STATUS status;
  // The size the call is told; it must not exceed the 64 bytes of the test's buffer.
  uint32_t size;
  FTC_STATUS lookup;  // what the library answers
  const char* text;
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << "status " << c.status << " into " << c.size;
}

class ErrorString : public BoardTest, public testing::WithParamInterface<TextCase> {};

TEST_P(ErrorString, AsksTheLibraryInEnglish) {
  const TextCase& c = GetParam();
  char text[64];
  // Leaves no terminator in the buffer, so the string compared below, even an empty one, must have
  // been ended during the call.
  std::memset(text, '#', sizeof text);
  FTC_STATUS lookup = 0xFFFFFFFF;
  const std::string out =
      stdout_of([&] { lookup = vimo_get_error_string(c.status, text, c.size); });
  EXPECT_EQ(lookup, c.lookup);
  EXPECT_EQ(fake_ftci2c::calls(),
            (std::vector<Call>{
                Call{.fn = Fn::get_error_string, .args = {c.status, c.size}, .texts = {"EN"}}}));
  EXPECT_STREQ(text, c.text);
  EXPECT_EQ(out, "");
}

// "device not found" takes 16 characters and a terminator, 17 bytes, so a size of 8 is refused and
// the text comes back empty.
INSTANTIATE_TEST_SUITE_P(
    Vimo, ErrorString,
    testing::Values(TextCase{FTC_DEVICE_NOT_FOUND, 64, FTC_OK, "device not found"},
                    TextCase{FTC_DATA_NOT_ACKNOWLEDGED, 64, FTC_OK,
                             "no acknowledge after a data byte"},
                    TextCase{FTC_DEVICE_NOT_FOUND, 8, FTC_MESSAGE_BUFFER_TOO_SMALL, ""},
                    TextCase{0x12345678, 64, FTC_UNKNOWN_STATUS, ""}));

TEST_F(BoardTest, ErrorStringPassesTheLookupFailureOn) {
  // The low 16 bits are 0, so a narrowed status would look like success. FTC_IO_ERROR below is
  // only the status being asked about, not the one expected back.
  fake_ftci2c::fail(Fn::get_error_string, 0xABCD0000);
  char text[16] = {};
  EXPECT_EQ(vimo_get_error_string(FTC_IO_ERROR, text, sizeof text), 0xABCD0000u);
}

}  // namespace
}  // namespace board_test

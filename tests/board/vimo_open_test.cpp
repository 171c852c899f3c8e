// Finding, opening and setting up the bridge: the calls the library sees and the debug
// lines on stdout.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "vimo.h"

namespace board_test {
namespace {

// Differs from kDefaultHandle and from 0, so finding it in later calls shows that the handle came
// from the open call.
constexpr FTC_HANDLE kH = 0x00C0FFEE;

// What the library must see once the channel is open, in order.
std::vector<Call> set_up_calls(FTC_HANDLE h) {
  // These seven calls carry the handle first. Divisor 299 gives 60 MHz / ((1 + 299) * 2) = 100000
  // Hz, the figure on the ClockFreq line. The pins are driven last, to their idle levels, after
  // the mode is set.
  return {
      Call{.fn = Fn::init, .args = {h, 74}},
      Call{.fn = Fn::set_latency_timer, .args = {h, 2}},
      Call{.fn = Fn::divide_by_five_off, .args = {h}},
      Call{.fn = Fn::set_clock, .args = {h, 299}},
      Call{.fn = Fn::set_loopback, .args = {h, 0}},
      Call{.fn = Fn::set_mode, .args = {h, 2}},
      gpios(h, kLowIdle, kHighIdle),
  };
}

// 200 and 8 are the sizes of the name and channel buffers, which the adapter must state on every
// listing call.
Call device_info(uint32_t index) {
  return Call{.fn = Fn::get_device_info, .args = {index, 200, 8}};
}

// Tests call open() once the devices and failures are scripted, then compare status_, handle_ and
// out_ and the fake's log with what they expect.
class VimoOpen : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    // Comes after the base SetUp so that a reset() there cannot put the default handle back.
    fake_ftci2c::set_open_handle(kH);
  }
  // Runs vimo_open, keeping its result, the handle variable and stdout.
  void open() {
    out_ = stdout_of([this] { status_ = vimo_open(&handle_); });
  }
  // Starts at 0 so that a search that opens nothing can be seen to leave it alone.
  FTC_HANDLE handle_ = 0;
  FTC_STATUS status_ = 0xFFFFFFFF;
  std::string out_;
};

// The location is logged as a number and printed in decimal: 0x2111 is 8465. The whole log is
// compared, so an extra, missing or reordered call fails the test.
TEST_F(VimoOpen, SetUpSequenceAndValues) {
  fake_ftci2c::set_devices(
      {{.name = "Dual RS232-HS A", .location_id = 0x2111, .channel = "A", .device_type = 1}});
  open();
  EXPECT_EQ(status_, 0u);
  EXPECT_EQ(handle_, kH);
  std::vector<Call> want = {
      Call{.fn = Fn::get_num_devices},
      device_info(0),
      Call{.fn = Fn::open, .args = {0x2111}, .texts = {"Dual RS232-HS A", "A"}},
  };
  for (Call& c : set_up_calls(kH)) want.push_back(c);
  EXPECT_EQ(fake_ftci2c::calls(), want);
  EXPECT_EQ(
      out_,
      "Dbg (Vimo): NumHiSpeedDevices = 1\n"
      "Dbg (Vimo): DevIdx=0, DevName=Dual RS232-HS A, LocID=8465, Channel=A, HiSpeedDeviceType=1\n"
      "Dbg (Vimo): found matching device.\n"
      "Dbg (Vimo): ClockFreq=100000\n"
      "Dbg (Vimo): Device opened.\n");
}

// The frequency line shows what the library reported, not what the divisor should give.
TEST_F(VimoOpen, ClockLineShowsTheLibrarysFrequency) {
  fake_ftci2c::set_devices({{.name = "Dual RS232-HS A", .location_id = 1, .channel = "A"}});
  // Above INT32_MAX, so a signed print would come out negative, and far from the 100000 that the
  // divisor gives.
  fake_ftci2c::set_clock_hz(4000000123u);
  open();
  EXPECT_EQ(status_, 0u);
  EXPECT_NE(out_.find("Dbg (Vimo): ClockFreq=4000000123\n"), std::string::npos) << out_;
}

// One scripted set of devices and what the search must make of it. Without a match, status is 2
// and opened is empty; the listing calls and printed lines are still checked. With no devices at
// all, the count line stands alone, without the "Device not opened!" line.
struct DiscoveryCase {
  const char* label;
  std::vector<Device> devices;
  FTC_STATUS status;
  uint32_t listed;                 // devices described before the search ended
  std::optional<uint32_t> opened;  // location ID handed to the open call
  std::string out;
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.label; }

const Device kMatch{
    .name = "Dual RS232-HS A", .location_id = 0x2111, .channel = "A", .device_type = 1};

// The location, channel and type in this text are fixed, so they must agree with the device that
// near_miss builds.
std::string not_opened(const std::string& name) {
  return "Dbg (Vimo): NumHiSpeedDevices = 1\n"
         "Dbg (Vimo): DevIdx=0, DevName=" +
         name +
         ", LocID=7, Channel=A, HiSpeedDeviceType=1\n"
         "Dbg (Vimo): Device not opened!\n";
}

// Varies only the name and keeps channel "A" and type 1 as in kMatch, so a rejection has to come
// from the name comparison.
DiscoveryCase near_miss(const char* label, const char* name) {
  return {label,
          {{.name = name, .location_id = 7, .channel = "A", .device_type = 1}},
          2,
          1,
          std::nullopt,
          not_opened(name)};
}

const std::string kOpenedTail =
    "Dbg (Vimo): found matching device.\n"
    "Dbg (Vimo): ClockFreq=100000\n"
    "Dbg (Vimo): Device opened.\n";

class Discovery : public VimoOpen, public testing::WithParamInterface<DiscoveryCase> {};

// The expected log is built from the case: the count call, one listing call per described device
// and, if a match is expected, the open call and the seven set-up calls. Listing stops at the
// match, so listed can be smaller than the number of devices.
TEST_P(Discovery, ListsEachDeviceAndOpensOnlyTheFirstExactMatch) {
  const DiscoveryCase& c = GetParam();
  fake_ftci2c::set_devices(c.devices);
  open();
  EXPECT_EQ(status_, c.status);
  EXPECT_EQ(out_, c.out);

  std::vector<Call> want = {Call{.fn = Fn::get_num_devices}};
  for (uint32_t i = 0; i < c.listed; ++i) want.push_back(device_info(i));
  if (c.opened) {
    want.push_back(Call{.fn = Fn::open, .args = {*c.opened}, .texts = {"Dual RS232-HS A", "A"}});
    for (Call& s : set_up_calls(kH)) want.push_back(s);
    EXPECT_EQ(handle_, kH);
  } else {
    EXPECT_EQ(handle_, 0u) << "no device opened, the handle variable stays as it was";
  }
  EXPECT_EQ(fake_ftci2c::calls(), want);
}

// In the two-match case both devices qualify, yet only index 0 is listed and 0x31, printed as 49,
// is opened. The near misses differ from the wanted name by a letter, its case, a space or the
// length, so the comparison has to be exact.
INSTANTIATE_TEST_SUITE_P(
    Vimo, Discovery,
    testing::Values(
        DiscoveryCase{"no device", {}, 2, 0, std::nullopt, "Dbg (Vimo): NumHiSpeedDevices = 0\n"},
        DiscoveryCase{"one matching device",
                      {kMatch},
                      0,
                      1,
                      0x2111,
                      "Dbg (Vimo): NumHiSpeedDevices = 1\n"
                      "Dbg (Vimo): DevIdx=0, DevName=Dual RS232-HS A, LocID=8465, Channel=A, "
                      "HiSpeedDeviceType=1\n" +
                          kOpenedTail},
        DiscoveryCase{
            "the match second",
            {{.name = "Dual RS232-HS B", .location_id = 0x2112, .channel = "B", .device_type = 1},
             kMatch},
            0,
            2,
            0x2111,
            "Dbg (Vimo): NumHiSpeedDevices = 2\n"
            "Dbg (Vimo): DevIdx=0, DevName=Dual RS232-HS B, LocID=8466, Channel=B, "
            "HiSpeedDeviceType=1\n"
            "Dbg (Vimo): DevIdx=1, DevName=Dual RS232-HS A, LocID=8465, Channel=A, "
            "HiSpeedDeviceType=1\n" +
                kOpenedTail},
        DiscoveryCase{
            "two matches: the first is taken, the second never listed",
            {{.name = "Dual RS232-HS A", .location_id = 0x31, .channel = "A", .device_type = 1},
             {.name = "Dual RS232-HS A", .location_id = 0x41, .channel = "A", .device_type = 1}},
            0,
            1,
            0x31,
            "Dbg (Vimo): NumHiSpeedDevices = 2\n"
            "Dbg (Vimo): DevIdx=0, DevName=Dual RS232-HS A, LocID=49, Channel=A, "
            "HiSpeedDeviceType=1\n" +
                kOpenedTail},
        // 32-bit values above INT32_MAX print unsigned and whole.
        DiscoveryCase{
            "no match, large location ID and type",
            {{.name = "Quad RS232-HS A",
              .location_id = 0xFFFFFFFF,
              .channel = "D",
              .device_type = 0x80000000},
             {.name = "Dual RS232-HS", .location_id = 0, .channel = "", .device_type = 0}},
            2,
            2,
            std::nullopt,
            "Dbg (Vimo): NumHiSpeedDevices = 2\n"
            "Dbg (Vimo): DevIdx=0, DevName=Quad RS232-HS A, LocID=4294967295, Channel=D, "
            "HiSpeedDeviceType=2147483648\n"
            "Dbg (Vimo): DevIdx=1, DevName=Dual RS232-HS, LocID=0, Channel=, HiSpeedDeviceType=0\n"
            "Dbg (Vimo): Device not opened!\n"},
        near_miss("the other channel", "Dual RS232-HS B"),
        near_miss("lower case", "dual RS232-HS A"), near_miss("trailing space", "Dual RS232-HS A "),
        near_miss("leading space", " Dual RS232-HS A"), near_miss("prefix only", "Dual RS232-HS"),
        near_miss("longer", "Dual RS232-HS AB"), near_miss("empty name", "")));

// A failing call ends vimo_open at once with that status unchanged; nothing follows it,
// and a channel already opened is left open.
struct SetUpFailure {
  // Also checked against the last logged call, so step and calls_made must describe the same point
  // in the sequence.
  Fn step;
  unsigned nth;       // which call of that function fails
  size_t calls_made;  // calls up to and including the failing one
  std::string out;
};

void PrintTo(const SetUpFailure& c, std::ostream* os) {
  fake_ftci2c::PrintTo(c.step, os);
  *os << " #" << c.nth;
}

class SetUpFails : public VimoOpen, public testing::WithParamInterface<SetUpFailure> {};

// The match is scripted second, so both listing calls happen and the second can be made to fail.
const std::string kListedTwo =
    "Dbg (Vimo): NumHiSpeedDevices = 2\n"
    "Dbg (Vimo): DevIdx=0, DevName=Dual RS232-HS B, LocID=8466, Channel=B, HiSpeedDeviceType=1\n";
const std::string kUpToFound =
    kListedTwo +
    "Dbg (Vimo): DevIdx=1, DevName=Dual RS232-HS A, LocID=8465, Channel=A, "
    "HiSpeedDeviceType=1\n"
    "Dbg (Vimo): found matching device.\n";
// Built from kUpToFound, which must stay above it: these strings are initialised in the order they
// are defined.
const std::string kUpToClock = kUpToFound + "Dbg (Vimo): ClockFreq=100000\n";

// An undisturbed run would make eleven calls: the count, two listings, the open and seven set-up
// steps. The failing call is logged too, so a failing init, the fifth, leaves the first five.
TEST_P(SetUpFails, ReturnsTheStatusAtOnce) {
  const SetUpFailure& c = GetParam();
  fake_ftci2c::set_devices(
      {{.name = "Dual RS232-HS B", .location_id = 0x2112, .channel = "B", .device_type = 1},
       kMatch});
  constexpr FTC_STATUS kFailure = 0xDEAD0100;  // a low byte of 0: must come back whole
  fake_ftci2c::fail(c.step, kFailure, c.nth);
  open();
  EXPECT_EQ(status_, kFailure);
  EXPECT_EQ(out_, c.out);

  std::vector<Call> full = {
      Call{.fn = Fn::get_num_devices}, device_info(0), device_info(1),
      Call{.fn = Fn::open, .args = {0x2111}, .texts = {"Dual RS232-HS A", "A"}}};
  for (Call& s : set_up_calls(kH)) full.push_back(s);
  // Keeps the end iterator below within full if a case asks for more calls than the sequence has.
  ASSERT_LE(c.calls_made, full.size());
  EXPECT_EQ(fake_ftci2c::calls(),
            std::vector<Call>(full.begin(), full.begin() + static_cast<long>(c.calls_made)));
  EXPECT_EQ(fake_ftci2c::calls().back().fn, c.step);
}

// The output shows how far the run got: the clock line needs set_clock to succeed, so a failure
// there ends with kUpToFound, and one in set_loopback ends with kUpToClock. "Device opened."
// appears in none of the cases, because it waits for the last step, set_gpios.
INSTANTIATE_TEST_SUITE_P(Vimo, SetUpFails,
                         testing::Values(SetUpFailure{Fn::get_num_devices, 1, 1, ""},
                                         SetUpFailure{Fn::get_device_info, 1, 2,
                                                      "Dbg (Vimo): NumHiSpeedDevices = 2\n"},
                                         SetUpFailure{Fn::get_device_info, 2, 3, kListedTwo},
                                         SetUpFailure{Fn::open, 1, 4, kUpToFound},
                                         SetUpFailure{Fn::init, 1, 5, kUpToFound},
                                         SetUpFailure{Fn::set_latency_timer, 1, 6, kUpToFound},
                                         SetUpFailure{Fn::divide_by_five_off, 1, 7, kUpToFound},
                                         SetUpFailure{Fn::set_clock, 1, 8, kUpToFound},
                                         SetUpFailure{Fn::set_loopback, 1, 9, kUpToClock},
                                         SetUpFailure{Fn::set_mode, 1, 10, kUpToClock},
                                         SetUpFailure{Fn::set_gpios, 1, 11, kUpToClock}));

// Whatever the library leaves in the name and channel buffers, the adapter reads and
// prints no further than its own buffers (200 and 8 bytes, the last one the terminator).
struct UntermCase {
  const char* label;
  Device device;
  // The printed texts are at most 199 and 7 characters long, and a device that is opened must be
  // opened with these same cut texts.
  std::string printed_name;
  std::string printed_channel;
  bool opened;
};

void PrintTo(const UntermCase& c, std::ostream* os) { *os << c.label; }

class Unterminated : public VimoOpen, public testing::WithParamInterface<UntermCase> {};

TEST_P(Unterminated, TextsEndWithinTheirBuffers) {
  const UntermCase& c = GetParam();
  fake_ftci2c::set_devices({c.device});
  open();
  std::string want =
      "Dbg (Vimo): NumHiSpeedDevices = 1\n"
      "Dbg (Vimo): DevIdx=0, DevName=" +
      c.printed_name + ", LocID=5, Channel=" + c.printed_channel + ", HiSpeedDeviceType=1\n";
  want += c.opened ? kOpenedTail : "Dbg (Vimo): Device not opened!\n";
  EXPECT_EQ(out_, want);
  EXPECT_EQ(status_, c.opened ? 0u : 2u);
  if (c.opened) {
    // The open call is third in the log, after the count and one listing, so the size is checked
    // before indexing.
    ASSERT_GE(fake_ftci2c::calls().size(), 3u);
    EXPECT_EQ(fake_ftci2c::calls()[2],
              (Call{.fn = Fn::open, .args = {5}, .texts = {c.printed_name, c.printed_channel}}));
  }
}

// "Dual RS232-HS A" has 15 characters, so 184 fillers complete the 199 that fit before the
// terminator, and the longer name no longer matches. A channel "AB" gets five fillers to reach 7,
// and the device is still opened, since the match does not depend on the channel text.
INSTANTIATE_TEST_SUITE_P(
    Vimo, Unterminated,
    testing::Values(
        // The expected name followed by the library's filler is a different name.
        UntermCase{"name filled to the end",
                   {.name = "Dual RS232-HS A",
                    .location_id = 5,
                    .channel = "A",
                    .name_unterminated = true},
                   "Dual RS232-HS A" + std::string(199 - 15, '~'),
                   "A",
                   false},
        UntermCase{"name longer than the buffer",
                   {.name = std::string(300, 'N'),
                    .location_id = 5,
                    .channel = "A",
                    .name_unterminated = true},
                   std::string(199, 'N'),
                   "A",
                   false},
        UntermCase{"channel filled to the end",
                   {.name = "Dual RS232-HS A",
                    .location_id = 5,
                    .channel = "AB",
                    .channel_unterminated = true},
                   "Dual RS232-HS A",
                   "AB~~~~~",
                   true},
        UntermCase{"both filled",
                   {.name = std::string(200, 'x'),
                    .location_id = 5,
                    .channel = "ABCDEFGHIJ",
                    .name_unterminated = true,
                    .channel_unterminated = true},
                   std::string(199, 'x'),
                   "ABCDEFG",
                   false}));

}  // namespace
}  // namespace board_test

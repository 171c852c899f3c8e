// The simulated bridge as a program sees it through ftci2c.h: the channel list, the set-up
// calls and their checks, the sensor behind the GPIO lines, failure injection, the clock,
// the scripted keyboard, the time limit and the trace, byte for byte.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ftc_status.h"
#include "ftci2c.h"
#include "knob_vars.h"
#include "sim_world.h"
#include "support/files.h"
#include "support/pins.h"

namespace {

// File scope because sim_host takes plain function pointers, which cannot capture a fixture. Every
// host sleep lands here, so a test can tell simulated waiting (nothing recorded) from waiting
// handed to the host. start() empties it.
std::vector<uint32_t> g_real_sleeps;
// Serves as both the stop request and the host's key, since host_stop and host_key return the same
// flag. start() clears it, so a test must set it after starting the world.
bool g_stop = false;
void host_sleep(uint32_t ms) { g_real_sleeps.push_back(ms); }
bool host_key() { return g_stop; }
bool host_stop() { return g_stop; }
// Ends the process for real, so tests that reach it run inside EXPECT_EXIT, which checks the exit
// status in a child process.
void host_terminate(int status) { std::exit(status); }
const sim_host kHost{host_sleep, host_key, host_stop, host_terminate, nullptr};

// A write of type 2 needs a page record even when there is nothing to split; a null pointer there
// gives FTC_NULL_PAGE_WRITE. With both members zero the record is accepted for a one-byte write.
constexpr ftc_page_write kNoPages{0, 0};
constexpr const char* kBridge = "Dual RS232-HS A";

class WorldTest : public ::testing::Test {
 protected:
  // The path is chosen before the test body runs, so a child process forked for a death test
  // writes to the same file that the parent reads afterwards.
  void SetUp() override { trace_ = temp_path("trace"); }
  void TearDown() override { std::remove(trace_.c_str()); }

  // The world is handed the address of env_ along with lookup, so the settings live in the fixture
  // and not in a local. It may be called several times in one test: each call builds a fresh
  // world, which the table-driven tests below rely on.
  void start(vars env) {
    env_ = std::move(env);
    g_real_sleeps.clear();
    g_stop = false;
    const auto err = sim_init(lookup, &env_, kHost);
    ASSERT_FALSE(err) << err->name << ": " << err->reason;
  }
  // A restart with the same path must begin the trace anew: the failure-injection test restarts in
  // a loop and expects the same number of lines in each round.
  void start_traced(vars env) {
    env["KESTO_SIM_TRACE"] = trace_;
    start(std::move(env));
  }
  // Opens a channel the way a program does, passing back the name, location and channel letter
  // that the list call returned. That makes two library calls, which count towards KESTO_SIM_FAIL
  // and take two trace lines. EXPECT is used because ASSERT cannot return from a function with a
  // result. If opening fails the handle stays 0, which later calls reject.
  FTC_HANDLE open(uint32_t index = 0) {
    char name[200];
    char channel[8];
    uint32_t loc = 0;
    uint32_t type = 0;
    EXPECT_EQ(I2C_GetHiSpeedDeviceNameLocIDChannel(index, name, 200, &loc, channel, 8, &type),
              FTC_OK);
    FTC_HANDLE h = 0;
    EXPECT_EQ(I2C_OpenHiSpeedDevice(name, loc, channel, &h), FTC_OK);
    return h;
  }
  // Sets both pin groups at once. The two 1s say that a record follows for the low and for the
  // high group; a 0 allows a null record, as in the supply-off call of the trace test.
  FTC_STATUS set_pins(FTC_HANDLE h, const ftc_low_pins& low, const ftc_high_pins& high) {
    return I2C_SetHiSpeedDeviceGPIOs(h, 1, &low, 1, &high);
  }
  // The control bytes are the address byte and the register. The default 0x65 is the 7-bit address
  // 0x32 shifted left by one, with the lowest bit set for reading: 0x32 * 2 + 1. Tests pass
  // another address byte to see who answers.
  FTC_STATUS read_reg(FTC_HANDLE h, uint8_t reg, uint8_t* data, uint32_t n,
                      uint8_t addr_byte = 0x65) {
    const uint8_t control[2] = {addr_byte, reg};
    return I2C_Read(h, control, 2, 1, 20, 2, data, n);
  }
  // The default 0x64 is address 0x32 shifted left by one with the direction bit clear. The data
  // travels separately from the control bytes and goes to consecutive registers starting at reg.
  FTC_STATUS write_reg(FTC_HANDLE h, uint8_t reg, std::vector<uint8_t> data,
                       uint8_t addr_byte = 0x64) {
    const uint8_t control[2] = {addr_byte, reg};
    return I2C_Write(h, control, 2, 1, 20, 1, 2, data.data(), static_cast<uint32_t>(data.size()), 1,
                     20, &kNoPages);
  }
  std::vector<std::string> trace_lines() { return read_lines(trace_); }

  vars env_;
  std::string trace_;
};

TEST_F(WorldTest, TraceShowsEveryCallInItsExactForm) {
  start_traced({{"KESTO_SIM_TIME", "virtual"}});
  uint32_t n = 0;
  ASSERT_EQ(I2C_GetNumHiSpeedDevices(&n), FTC_OK);
  const FTC_HANDLE h = open();
  uint32_t hz = 0;
  EXPECT_EQ(I2C_InitDevice(h, 74), FTC_OK);
  EXPECT_EQ(I2C_SetDeviceLatencyTimer(h, 2), FTC_OK);
  // The same divisor is set before and after the divide-by-five is turned off, so the trace shows
  // both reports: 20000 Hz first, then five times that, 100000 Hz.
  EXPECT_EQ(I2C_SetClock(h, 299, &hz), FTC_OK);
  EXPECT_EQ(I2C_TurnOffDivideByFiveClockingHiSpeedDevice(h), FTC_OK);
  EXPECT_EQ(I2C_SetClock(h, 299, &hz), FTC_OK);
  EXPECT_EQ(I2C_SetLoopback(h, 0), FTC_OK);
  EXPECT_EQ(I2C_SetMode(h, 2), FTC_OK);
  // The null buffer is reported as 102 even though the sensor has no supply yet, so the argument
  // check comes before anything on the bus. The refused call still takes a trace line.
  EXPECT_EQ(read_reg(h, 0x94, nullptr, 1), FTC_NULL_ARGUMENT);
  uint8_t status = 0xAA;
  EXPECT_EQ(read_reg(h, 0x94, &status, 1), FTC_CONTROL_NOT_ACKNOWLEDGED);  // not powered yet
  EXPECT_EQ(set_pins(h, pins::kLowSupplyOn, pins::kHighResetReleased), FTC_OK);
  // A sleep is not a library call, but it gets its own line in the trace, in order with the calls
  // around it.
  sim_sleep_ms(100);
  EXPECT_EQ(write_reg(h, 0x93, {0x00}), FTC_OK);
  EXPECT_EQ(read_reg(h, 0x94, &status, 1), FTC_OK);
  uint8_t coeff[6] = {};
  EXPECT_EQ(read_reg(h, 0x20, coeff, 6), FTC_OK);
  // Here the value 0x01 travels as a third control byte, with no data at all. Write type 0 accepts
  // a null buffer, a count of 0 and a null page record, and the trace shows each null as a word.
  const uint8_t control[3] = {0x64, 0x40, 0x01};
  EXPECT_EQ(I2C_Write(h, control, 3, 1, 20, 1, 0, nullptr, 0, 1, 20, nullptr), FTC_OK);
  char text[512];
  EXPECT_EQ(I2C_GetErrorCodeString("EN", FTC_CONTROL_NOT_ACKNOWLEDGED, text, sizeof text), FTC_OK);
  EXPECT_EQ(I2C_GetErrorCodeString("DE", 2, text, sizeof text), FTC_UNSUPPORTED_LANGUAGE);
  EXPECT_EQ(I2C_SetHiSpeedDeviceGPIOs(h, 1, &pins::kLowSupplyOff, 0, nullptr), FTC_OK);
  EXPECT_EQ(I2C_Close(h), FTC_OK);
  // Numbers are decimal, so location 0x211 appears as 529, while bus bytes are run together in
  // hex: 6594 is address byte 0x65 and register 0x94. Outputs follow the status only when the call
  // succeeded, so the refused reads end at 102 and 39. A pin record is printed as two numbers per
  // pin, four pins low and eight high.
  EXPECT_EQ(read_file(trace_),
            "I2C_GetNumHiSpeedDevices -> 0 1\n"
            "I2C_GetHiSpeedDeviceNameLocIDChannel 0 200 8 -> 0 \"Dual RS232-HS A\" 529 \"A\" 1\n"
            "I2C_OpenHiSpeedDevice \"Dual RS232-HS A\" 529 \"A\" -> 0 4096\n"
            "I2C_InitDevice 74 -> 0\n"
            "I2C_SetDeviceLatencyTimer 2 -> 0\n"
            "I2C_SetClock 299 -> 0 20000\n"
            "I2C_TurnOffDivideByFiveClockingHiSpeedDevice -> 0\n"
            "I2C_SetClock 299 -> 0 100000\n"
            "I2C_SetLoopback 0 -> 0\n"
            "I2C_SetMode 2 -> 0\n"
            "I2C_Read 6594 2 1 20 2 1 -> 102\n"
            "I2C_Read 6594 2 1 20 2 1 -> 39\n"
            "I2C_SetHiSpeedDeviceGPIOs 1 0,0,1,0,1,0,1,1 1 1,1,1,0,1,0,1,0,0,0,0,0,0,0,0,0 -> 0\n"
            "Sleep 100\n"
            "I2C_Write 6493 2 1 20 1 2 00 1 1 20 0,0 -> 0\n"
            "I2C_Read 6594 2 1 20 2 1 -> 0 00\n"
            "I2C_Read 6520 2 1 20 2 6 -> 0 123202589c7b\n"
            "I2C_Write 644001 3 1 20 1 0 null 0 1 20 null -> 0\n"
            "I2C_GetErrorCodeString \"EN\" 39 512 -> 0 \"no acknowledge after a control byte\"\n"
            "I2C_GetErrorCodeString \"DE\" 2 512 -> 56\n"
            "I2C_SetHiSpeedDeviceGPIOs 1 0,0,1,0,1,0,1,0 0 null -> 0\n"
            "I2C_Close -> 0\n");
}

TEST_F(WorldTest, TraceQuotesNamesItCannotShowPlainly) {
  // The name holds double quotes, a backslash, a tab and two bytes above 0x7F. Quotes and
  // backslashes get a backslash in front; the tab and the high bytes become \x with two lower-case
  // hex digits, so one call always stays on one line.
  start_traced({{"KESTO_SIM_DEVICES", "say \"hi\"\\\t\xC3\xA9"}});
  char name[200];
  char channel[8];
  uint32_t loc = 0;
  uint32_t type = 0;
  ASSERT_EQ(I2C_GetHiSpeedDeviceNameLocIDChannel(0, name, 200, &loc, channel, 8, &type), FTC_OK);
  EXPECT_EQ(read_file(trace_),
            "I2C_GetHiSpeedDeviceNameLocIDChannel 0 200 8 -> 0 \"say "
            "\\\"hi\\\"\\\\\\x09\\xc3\\xa9\" 529 \"A\" 1\n");
}

TEST_F(WorldTest, ChannelsAreListedInOrderAndEveryMatchingOneHasASensor) {
  start({{"KESTO_SIM_DEVICES", "USB Serial,Dual RS232-HS B,Dual RS232-HS A,Dual RS232-HS A"}});
  uint32_t n = 0;
  ASSERT_EQ(I2C_GetNumHiSpeedDevices(&n), FTC_OK);
  ASSERT_EQ(n, 4u);
  struct listed {
    std::string name;
    uint32_t loc;
    std::string channel;
  };
  // The location is 0x200 plus 16 times the one-based place in the list, plus 1 for channel A or 2
  // for B: the second entry, on B, gives 0x200 + 0x20 + 2 = 0x222. A name without a channel letter
  // at its end counts as A. The location is what keeps the two entries of the same name apart.
  const std::vector<listed> want = {{"USB Serial", 0x211, "A"},
                                    {"Dual RS232-HS B", 0x222, "B"},
                                    {"Dual RS232-HS A", 0x231, "A"},
                                    {"Dual RS232-HS A", 0x241, "A"}};
  for (uint32_t i = 0; i < n; ++i) {
    char name[200];
    char channel[8];
    uint32_t loc = 0;
    uint32_t type = 0;
    ASSERT_EQ(I2C_GetHiSpeedDeviceNameLocIDChannel(i, name, 200, &loc, channel, 8, &type), FTC_OK);
    EXPECT_EQ(name, want[i].name);
    EXPECT_EQ(loc, want[i].loc);
    EXPECT_EQ(channel, want[i].channel);
    EXPECT_EQ(type, 1u);
  }
  std::vector<FTC_STATUS> answers;
  // The handles are not closed in between, so all four channels are open at once and each keeps
  // its own pins. Status 39 is the missing acknowledge: the first two channels open and take pin
  // settings, but no sensor sits behind them.
  for (uint32_t i = 0; i < n; ++i) {
    const FTC_HANDLE h = open(i);
    ASSERT_EQ(set_pins(h, pins::kLowSupplyOn, pins::kHighResetReleased), FTC_OK);
    uint8_t b = 0;
    answers.push_back(read_reg(h, 0x94, &b, 1));
  }
  EXPECT_EQ(answers, (std::vector<FTC_STATUS>{39, 39, 0, 0}));
}

TEST_F(WorldTest, NoChannelsWhenTheListIsEmpty) {
  start({{"KESTO_SIM_DEVICES", ""}});
  // Preset to something other than the expected count, so the check below proves that the call
  // wrote the 0.
  uint32_t n = 99;
  ASSERT_EQ(I2C_GetNumHiSpeedDevices(&n), FTC_OK);
  EXPECT_EQ(n, 0u);
  char name[200];
  char channel[8];
  uint32_t loc = 0;
  uint32_t type = 0;
  EXPECT_EQ(I2C_GetHiSpeedDeviceNameLocIDChannel(0, name, 200, &loc, channel, 8, &type),
            FTC_INVALID_DEVICE_INDEX);
}

struct clock_case {
  bool divide_by_five_off;
  uint32_t divisor;
  uint32_t hz;
};

TEST_F(WorldTest, ClockReportFollowsTheDivisorAndTheDivideByFiveState) {
  // The report is the base clock over 2 * (divisor + 1), with 60 MHz when the divide-by-five is
  // off and 12 MHz when it is on. For 74 that is 60000000 / 150 = 400000 or 12000000 / 150 =
  // 80000. Fractions are dropped: 60000000 / 131072 is 457.76 and reports 457. 0 and 65535 are the
  // ends of the divisor's range.
  const std::vector<clock_case> cases = {
      {true, 299, 100000}, {true, 74, 400000},  {false, 299, 20000},
      {false, 74, 80000},  {true, 0, 30000000}, {true, 65535, 457},
  };
  for (const clock_case& c : cases) {
    // A new world for each case, because turning off the divide-by-five would otherwise carry over
    // into the cases that expect it on.
    start({});
    const FTC_HANDLE h = open();
    if (c.divide_by_five_off) {
      ASSERT_EQ(I2C_TurnOffDivideByFiveClockingHiSpeedDevice(h), FTC_OK);
    }
    uint32_t hz = 0;
    ASSERT_EQ(I2C_SetClock(h, c.divisor, &hz), FTC_OK);
    EXPECT_EQ(hz, c.hz) << c.divisor;
  }
}

// One call with a bad argument on an opened, powered channel; everything else as the
// board adapter passes it.
struct check_case {
  const char* what;
  // Receives the handle of the channel opened for this case. Cases that do not need it leave the
  // parameter unnamed, but the channel is open all the same.
  std::function<FTC_STATUS(FTC_HANDLE)> call;
  FTC_STATUS want;
};

TEST_F(WorldTest, ArgumentsAreCheckedLikeTheRealLibrary) {
  // Static so that the lambdas below can use them without capturing anything.
  static uint8_t buf[8];
  static const uint8_t rd[2] = {0x65, 0x94};
  static const uint8_t wr[2] = {0x64, 0x93};
  // Limits are tried from both sides where it matters: latency 1 fails and 255 passes, mode 3
  // fails and 4 passes, and the read type for a single byte takes one byte but not two. Counts of
  // control bytes stop at 255 and of read bytes at 65535.
  const std::vector<check_case> cases = {
      {"read, good", [](FTC_HANDLE h) { return I2C_Read(h, rd, 2, 1, 20, 2, buf, 1); }, FTC_OK},
      {"read, unknown handle",
       [](FTC_HANDLE h) { return I2C_Read(h + 1, rd, 2, 1, 20, 2, buf, 1); }, FTC_INVALID_HANDLE},
      {"read, handle 0", [](FTC_HANDLE) { return I2C_Read(0, rd, 2, 1, 20, 2, buf, 1); },
       FTC_INVALID_HANDLE},
      {"read, no control bytes", [](FTC_HANDLE h) { return I2C_Read(h, rd, 0, 1, 20, 2, buf, 1); },
       FTC_INVALID_CONTROL_COUNT},
      {"read, 256 control bytes",
       [](FTC_HANDLE h) { return I2C_Read(h, rd, 256, 1, 20, 2, buf, 1); },
       FTC_INVALID_CONTROL_COUNT},
      {"read, null control", [](FTC_HANDLE h) { return I2C_Read(h, nullptr, 2, 1, 20, 2, buf, 1); },
       FTC_NULL_ARGUMENT},
      {"read, type 3", [](FTC_HANDLE h) { return I2C_Read(h, rd, 2, 1, 20, 3, buf, 1); },
       FTC_INVALID_READ_TYPE},
      {"read, no bytes", [](FTC_HANDLE h) { return I2C_Read(h, rd, 2, 1, 20, 2, buf, 0); },
       FTC_INVALID_READ_COUNT},
      {"read, single-byte type for two",
       [](FTC_HANDLE h) { return I2C_Read(h, rd, 2, 1, 20, 1, buf, 2); }, FTC_INVALID_READ_COUNT},
      {"read, single-byte type", [](FTC_HANDLE h) { return I2C_Read(h, rd, 2, 1, 20, 1, buf, 1); },
       FTC_OK},
      {"read, 65536 bytes", [](FTC_HANDLE h) { return I2C_Read(h, rd, 2, 1, 20, 2, buf, 65536); },
       FTC_INVALID_READ_COUNT},
      {"read, null data", [](FTC_HANDLE h) { return I2C_Read(h, rd, 2, 1, 20, 2, nullptr, 1); },
       FTC_NULL_ARGUMENT},
      {"write, good",
       [](FTC_HANDLE h) { return I2C_Write(h, wr, 2, 1, 20, 1, 2, buf, 1, 1, 20, &kNoPages); },
       FTC_OK},
      {"write, type 3",
       [](FTC_HANDLE h) { return I2C_Write(h, wr, 2, 1, 20, 1, 3, buf, 1, 1, 20, &kNoPages); },
       FTC_INVALID_WRITE_TYPE},
      {"write, page type without record",
       [](FTC_HANDLE h) { return I2C_Write(h, wr, 2, 1, 20, 1, 2, buf, 1, 1, 20, nullptr); },
       FTC_NULL_PAGE_WRITE},
      {"write, no bytes",
       [](FTC_HANDLE h) { return I2C_Write(h, wr, 2, 1, 20, 1, 2, buf, 0, 1, 20, &kNoPages); },
       FTC_INVALID_WRITE_COUNT},
      {"write, byte type for two",
       [](FTC_HANDLE h) { return I2C_Write(h, wr, 2, 1, 20, 1, 1, buf, 2, 1, 20, nullptr); },
       FTC_INVALID_WRITE_COUNT},
      {"write, pages that do not add up",
       [](FTC_HANDLE h) {
         // Two times two makes four bytes, but the call sends three, so the record does not match
         // the count.
         const ftc_page_write pages{2, 2};
         return I2C_Write(h, wr, 2, 1, 20, 1, 2, buf, 3, 1, 20, &pages);
       },
       FTC_INVALID_WRITE_COUNT},
      {"write, null data",
       [](FTC_HANDLE h) { return I2C_Write(h, wr, 2, 1, 20, 1, 2, nullptr, 1, 1, 20, &kNoPages); },
       FTC_NULL_ARGUMENT},
      {"latency 1", [](FTC_HANDLE h) { return I2C_SetDeviceLatencyTimer(h, 1); },
       FTC_INVALID_LATENCY_TIMER},
      {"latency 255", [](FTC_HANDLE h) { return I2C_SetDeviceLatencyTimer(h, 255); }, FTC_OK},
      {"mode 3", [](FTC_HANDLE h) { return I2C_SetMode(h, 3); }, FTC_INVALID_MODE},
      {"mode 4", [](FTC_HANDLE h) { return I2C_SetMode(h, 4); }, FTC_OK},
      {"init divisor 65536", [](FTC_HANDLE h) { return I2C_InitDevice(h, 65536); },
       FTC_INVALID_CLOCK_DIVISOR},
      {"clock divisor 65536",
       [](FTC_HANDLE h) {
         uint32_t hz = 0;
         return I2C_SetClock(h, 65536, &hz);
       },
       FTC_INVALID_CLOCK_DIVISOR},
      {"clock without output", [](FTC_HANDLE h) { return I2C_SetClock(h, 299, nullptr); },
       FTC_NULL_ARGUMENT},
      {"pins without record",
       [](FTC_HANDLE h) {
         return I2C_SetHiSpeedDeviceGPIOs(h, 1, nullptr, 1, &pins::kHighResetReleased);
       },
       FTC_NULL_ARGUMENT},
      {"name buffer too small",
       [](FTC_HANDLE) {
         // The bridge's name has 15 characters and needs a 16th byte for the terminator, so this
         // buffer is one byte short.
         char name[15];
         char channel[8];
         uint32_t loc = 0;
         uint32_t type = 0;
         return I2C_GetHiSpeedDeviceNameLocIDChannel(0, name, 15, &loc, channel, 8, &type);
       },
       FTC_NAME_BUFFER_TOO_SMALL},
      {"channel buffer too small",
       [](FTC_HANDLE) {
         char name[200];
         // Room for the terminator only; the letter A needs two bytes.
         char channel[1];
         uint32_t loc = 0;
         uint32_t type = 0;
         return I2C_GetHiSpeedDeviceNameLocIDChannel(0, name, 200, &loc, channel, 1, &type);
       },
       FTC_CHANNEL_BUFFER_TOO_SMALL},
      {"count without output", [](FTC_HANDLE) { return I2C_GetNumHiSpeedDevices(nullptr); },
       FTC_NULL_ARGUMENT},
      {"open, unknown name",
       [](FTC_HANDLE) {
         FTC_HANDLE x = 0;
         // This case and the next two each get one of name, location and channel wrong and the
         // other two right, so each mismatch shows its own status.
         return I2C_OpenHiSpeedDevice("Dual RS232-HS B", 0x211, "A", &x);
       },
       FTC_INVALID_DEVICE_NAME},
      {"open, wrong location",
       [](FTC_HANDLE) {
         FTC_HANDLE x = 0;
         return I2C_OpenHiSpeedDevice(kBridge, 0x212, "A", &x);
       },
       FTC_INVALID_LOCATION_ID},
      {"open, wrong channel",
       [](FTC_HANDLE) {
         FTC_HANDLE x = 0;
         return I2C_OpenHiSpeedDevice(kBridge, 0x211, "B", &x);
       },
       FTC_DEVICE_NOT_FOUND},
      {"open, already open",
       [](FTC_HANDLE) {
         // The loop below has already opened this channel, so a second open with the correct name,
         // location and channel is refused.
         FTC_HANDLE x = 0;
         return I2C_OpenHiSpeedDevice(kBridge, 0x211, "A", &x);
       },
       FTC_DEVICE_IN_USE},
      {"close twice",
       [](FTC_HANDLE h) {
         const FTC_STATUS first = I2C_Close(h);
         return first != FTC_OK ? first : I2C_Close(h);
       },
       FTC_INVALID_HANDLE},
      {"read after close",
       [](FTC_HANDLE h) {
         I2C_Close(h);
         return I2C_Read(h, rd, 2, 1, 20, 2, buf, 1);
       },
       FTC_INVALID_HANDLE},
      {"text, tiny buffer",
       [](FTC_HANDLE) {
         char t[4];
         return I2C_GetErrorCodeString("EN", 2, t, sizeof t);
       },
       FTC_MESSAGE_BUFFER_TOO_SMALL},
      {"text, unknown status",
       [](FTC_HANDLE) {
         // Large enough for any of the texts, so the unknown status decides the result and not the
         // buffer size.
         char t[512];
         return I2C_GetErrorCodeString("EN", 12345, t, sizeof t);
       },
       FTC_UNKNOWN_STATUS},
  };
  for (const check_case& c : cases) {
    // Each case starts over, since some of them close the channel. The sensor is powered and out
    // of reset so that the good reads and writes are acknowledged and the others fail on their
    // argument alone.
    start({});
    const FTC_HANDLE h = open();
    ASSERT_EQ(set_pins(h, pins::kLowSupplyOn, pins::kHighResetReleased), FTC_OK);
    EXPECT_EQ(c.call(h), c.want) << c.what;
  }
}

// Who answers the address byte: only the powered sensor, out of reset, at its address,
// in the direction the byte names, on the channel it sits behind.
struct ack_case {
  const char* what;
  ftc_low_pins low;
  ftc_high_pins high;
  // Full address bytes including the direction bit, not 7-bit addresses.
  uint8_t read_address;
  uint8_t write_address;
  uint32_t loopback;
  FTC_STATUS want;
};

TEST_F(WorldTest, OnlyAPoweredSensorOutOfResetAcknowledgesItsAddress) {
  // Each pair is output enable, then level. The last pin is the supply: its level is set high as
  // in kLowSupplyOn, but with the output disabled it does not drive anything, so the sensor stays
  // without power.
  constexpr ftc_low_pins kLowVddAsInput{{{0, 0}, {1, 0}, {1, 0}, {0, 1}}};
  const std::vector<ack_case> cases = {
      {"running", pins::kLowSupplyOn, pins::kHighResetReleased, 0x65, 0x64, 0, FTC_OK},
      {"no supply", pins::kLowSupplyOff, pins::kHighResetReleased, 0x65, 0x64, 0,
       FTC_CONTROL_NOT_ACKNOWLEDGED},
      {"held in reset", pins::kLowSupplyOn, pins::kHighResetHeld, 0x65, 0x64, 0,
       FTC_CONTROL_NOT_ACKNOWLEDGED},
      {"supply pin not an output", kLowVddAsInput, pins::kHighResetReleased, 0x65, 0x64, 0,
       FTC_CONTROL_NOT_ACKNOWLEDGED},
      {"other address", pins::kLowSupplyOn, pins::kHighResetReleased, 0x67, 0x66, 0,
       FTC_CONTROL_NOT_ACKNOWLEDGED},
      {"direction bits swapped", pins::kLowSupplyOn, pins::kHighResetReleased, 0x64, 0x65, 0,
       FTC_CONTROL_NOT_ACKNOWLEDGED},
      {"loopback on", pins::kLowSupplyOn, pins::kHighResetReleased, 0x65, 0x64, 1,
       FTC_CONTROL_NOT_ACKNOWLEDGED},
  };
  for (const ack_case& c : cases) {
    start({});
    const FTC_HANDLE h = open();
    ASSERT_EQ(I2C_SetLoopback(h, c.loopback), FTC_OK);
    ASSERT_EQ(set_pins(h, c.low, c.high), FTC_OK);
    uint8_t id[2] = {};
    // Reading and writing must agree in every case. In the swapped case the 7-bit address is still
    // 0x32, but a read sent with 0x64 or a write sent with 0x65 names the wrong direction and goes
    // unanswered.
    EXPECT_EQ(read_reg(h, 0x00, id, 2, c.read_address), c.want) << c.what;
    EXPECT_EQ(write_reg(h, 0x93, {0x00}, c.write_address), c.want) << c.what;
  }
}

TEST_F(WorldTest, ThePinsDriveTheSensorAndAPowerCycleResetsIt) {
  start({{"KESTO_SIM_TIME", "virtual"},
         {"KESTO_SIM_PRODUCT_ID", "0xbeef"},
         {"KESTO_SIM_BUSY_READS", "1"}});
  const FTC_HANDLE h = open();
  ASSERT_EQ(set_pins(h, pins::kLowSupplyOn, pins::kHighResetHeld), FTC_OK);
  uint8_t b[2] = {};
  EXPECT_EQ(read_reg(h, 0x00, b, 2), FTC_CONTROL_NOT_ACKNOWLEDGED);
  ASSERT_EQ(set_pins(h, pins::kLowSupplyOn, pins::kHighResetReleased), FTC_OK);
  ASSERT_EQ(read_reg(h, 0x00, b, 2), FTC_OK);
  EXPECT_EQ(b[0] << 8 | b[1], 0xBEEF);
  // This is the first read of the status register, so it uses up the one configured busy read. The
  // identity read before it did not count.
  ASSERT_EQ(read_reg(h, 0x94, b, 1), FTC_OK);
  EXPECT_EQ(b[0], 0x80);
  // One write fills two registers, 0x12 into 0x40 and 0x34 into 0x41, giving a value that differs
  // from the power-on zeros checked after the power cycle.
  ASSERT_EQ(write_reg(h, 0x40, {0x12, 0x34}), FTC_OK);
  ASSERT_EQ(read_reg(h, 0x40, b, 2), FTC_OK);
  EXPECT_EQ(b[0] << 8 | b[1], 0x1234);

  ASSERT_EQ(set_pins(h, pins::kLowSupplyOff, pins::kHighResetHeld),
            FTC_OK);  // power off, as at shut-down
  ASSERT_EQ(I2C_Close(h), FTC_OK);
  // The pins belong to the channel and not to the handle: the supply was off at the close, so the
  // reopened channel finds the sensor unpowered until the pins are set again.
  const FTC_HANDLE again = open();
  EXPECT_EQ(read_reg(again, 0x40, b, 2), FTC_CONTROL_NOT_ACKNOWLEDGED) << "closing keeps the pins";
  ASSERT_EQ(set_pins(again, pins::kLowSupplyOn, pins::kHighResetReleased), FTC_OK);
  ASSERT_EQ(read_reg(again, 0x40, b, 2), FTC_OK);
  EXPECT_EQ(b[0] << 8 | b[1], 0);
  ASSERT_EQ(read_reg(again, 0x94, b, 1), FTC_OK);
  EXPECT_EQ(b[0], 0x80) << "identification's busy bit again after power-on";
}

// KESTO_SIM_FAIL=N[:S] against one bring-up's worth of calls: call N returns S and does
// nothing, the calls before it succeed, and the trace shows S on line N.
TEST_F(WorldTest, TheChosenCallFailsWithTheChosenStatus) {
  // A knob without a status fails with 4; a status after the colon is returned as given. Entry i
  // must name call i + 1, since the checks below use the index as the position of the failing
  // call.
  const std::vector<std::pair<std::string, FTC_STATUS>> knobs = {
      {"1", 4},       {"2", 4}, {"3", 4}, {"4:21", 21}, {"5", 4},
      {"6:300", 300}, {"7", 4}, {"8", 4}, {"9", 4},     {"10:1", 1}};
  for (std::size_t i = 0; i < knobs.size(); ++i) {
    start_traced({{"KESTO_SIM_FAIL", knobs[i].first}, {"KESTO_SIM_TIME", "virtual"}});
    std::vector<FTC_STATUS> got;
    uint32_t n = 0;
    // Preset to what the list and open calls would deliver, so the later calls still have usable
    // arguments when one of those two is the call that fails and writes nothing.
    char name[200] = "Dual RS232-HS A";
    char channel[8] = "A";
    uint32_t loc = 0x211;
    uint32_t type = 0;
    FTC_HANDLE h = 4096;
    uint32_t hz = 0;
    uint8_t b[2] = {};
    char text[64];
    got.push_back(I2C_GetNumHiSpeedDevices(&n));
    got.push_back(I2C_GetHiSpeedDeviceNameLocIDChannel(0, name, 200, &loc, channel, 8, &type));
    got.push_back(I2C_OpenHiSpeedDevice(name, loc, channel, &h));
    got.push_back(I2C_InitDevice(h, 74));
    got.push_back(I2C_SetClock(h, 299, &hz));
    got.push_back(set_pins(h, pins::kLowSupplyOn, pins::kHighResetReleased));
    sim_sleep_ms(100);  // not a library call: never counted
    got.push_back(write_reg(h, 0x93, {0x00}));
    got.push_back(read_reg(h, 0x00, b, 2));
    got.push_back(I2C_GetErrorCodeString("EN", 2, text, sizeof text));
    got.push_back(I2C_Close(h));

    const std::size_t failing = i;  // knob N is call N
    EXPECT_EQ(got[failing], knobs[i].second) << knobs[i].first;
    // Only the calls before the failing one are checked. Those after it may fail as a consequence:
    // when the open fails, for example, handle 4096 was never handed out.
    for (std::size_t k = 0; k < failing; ++k)
      EXPECT_EQ(got[k], FTC_OK) << knobs[i].first << " call " << k + 1;
    const std::vector<std::string> lines = trace_lines();
    // Ten library calls and one sleep. The failed call takes a line too, otherwise the count would
    // be one short.
    ASSERT_EQ(lines.size(), got.size() + 1);
    const std::size_t line =
        failing < 6 ? failing : failing + 1;  // the Sleep line sits after call 6
    // A failed call prints nothing after its status, so the status must be the very end of the
    // line, as in "I2C_InitDevice 74 -> 21" for the knob 4:21.
    const std::string tail = " -> " + std::to_string(knobs[i].second);
    EXPECT_EQ(lines[line].substr(lines[line].size() - tail.size()), tail) << lines[line];
  }
}

TEST_F(WorldTest, AFailedOpenOpensNothing) {
  start({{"KESTO_SIM_FAIL", "1"}});
  FTC_HANDLE h = 0;
  EXPECT_EQ(I2C_OpenHiSpeedDevice(kBridge, 0x211, "A", &h), FTC_IO_ERROR);
  EXPECT_EQ(h, 0u);
  // The same arguments succeed now: the failed attempt did not mark the channel as in use, and the
  // injection applies to call 1 alone.
  EXPECT_EQ(I2C_OpenHiSpeedDevice(kBridge, 0x211, "A", &h), FTC_OK);
}

TEST_F(WorldTest, VirtualTimeAdvancesByEachSleepAndNeverSleeps) {
  start({{"KESTO_SIM_TIME", "virtual"}});
  sim_sleep_ms(100);
  sim_sleep_ms(50);
  EXPECT_EQ(sim_now_us(), 150000u);
  EXPECT_TRUE(g_real_sleeps.empty());
}

TEST_F(WorldTest, HeldVirtualClockStandsStillAndSleepsTakeRealTime) {
  start({{"KESTO_SIM_TIME", "virtual"},
         {"KESTO_SIM_HOLD", "1"},
         {"KESTO_SIM_START", "2026-01-01T00:00:00Z"}});
  // The clock may run up to 1 s and then holds. This sleep ends at 900 ms, still below it, so the
  // host is not asked to wait.
  sim_sleep_ms(900);
  EXPECT_TRUE(g_real_sleeps.empty());
  sim_sleep_ms(150);  // 100 ms up to the hold, 50 ms beyond it
  sim_sleep_ms(50);
  // Of 1100 ms slept in total the clock took 1000 ms. UTC is the start time plus the same elapsed
  // second, and the two 50 ms remainders went to the host.
  EXPECT_EQ(sim_now_us(), 1000000u);
  EXPECT_EQ(sim_utc_ms(), 1767225601000);
  EXPECT_EQ(g_real_sleeps, (std::vector<uint32_t>{50, 50}));
}

TEST_F(WorldTest, RealTimeSleepsOnTheHost) {
  start({});
  sim_sleep_ms(7);
  EXPECT_EQ(g_real_sleeps, (std::vector<uint32_t>{7}));
}

TEST_F(WorldTest, ScriptedKeyIsPressedFromTheNthTestOnOrOnceAStopIsRequested) {
  start({{"KESTO_SIM_KEYS", "3"}});
  std::vector<bool> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(sim_key_pressed());
  // Tests are counted from 1: the first two find no key, the third does, and the key stays pressed
  // from then on.
  EXPECT_EQ(keys, (std::vector<bool>{false, false, true, true}));

  start({{"KESTO_SIM_KEYS", "100"}});
  EXPECT_FALSE(sim_key_pressed());
  // The script is still far from its 100th test, so only the stop request can make the key appear
  // pressed.
  g_stop = true;
  EXPECT_TRUE(sim_key_pressed());

  start({});
  EXPECT_FALSE(sim_key_pressed()) << "unscripted: the host's keyboard";
  g_stop = true;
  EXPECT_TRUE(sim_key_pressed());
}

// Nineteen sleeps bring the clock to 950 ms and the twentieth to the limit of 1 s, where the
// process ends inside the sleep. The trace therefore has 19 sleeps, one call and the last sleep,
// 21 lines, and the second library call never appears.
TEST_F(WorldTest, TimeLimitEndsTheProcessWithItsMessageAndACompleteTrace) {
  EXPECT_EXIT(
      {
        start_traced({{"KESTO_SIM_TIME", "virtual"}, {"KESTO_SIM_TIME_LIMIT", "1"}});
        for (int i = 0; i < 19; ++i) sim_sleep_ms(50);
        uint32_t n = 0;
        I2C_GetNumHiSpeedDevices(&n);
        sim_sleep_ms(50);
        I2C_GetNumHiSpeedDevices(&n);
      },
      ::testing::ExitedWithCode(kSimExitTimeLimit), "^kesto-eval-sim: time limit reached\n$");
  const std::vector<std::string> lines = trace_lines();
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[19], "I2C_GetNumHiSpeedDevices -> 0 1");
  EXPECT_EQ(lines[20], "Sleep 50");
}

// SIGKILL cannot be caught, so no buffer is flushed and no destructor runs. Each line must already
// have left the process by the time its call or sleep returns; a trace held in a buffer would lose
// its end here.
TEST_F(WorldTest, TraceIsCompleteWhenTheProcessIsKilled) {
  EXPECT_EXIT(
      {
        start_traced({{"KESTO_SIM_TIME", "virtual"}});
        uint32_t n = 0;
        I2C_GetNumHiSpeedDevices(&n);
        sim_sleep_ms(100);
        std::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(read_file(trace_), "I2C_GetNumHiSpeedDevices -> 0 1\nSleep 100\n");
}

}  // namespace

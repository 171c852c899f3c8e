// The simulated world without a trace formats nothing: it is linked here with a stand-in
// of the trace notation that counts what it is asked for, and every library function, the
// sleep and the key test run as a program calls them, failures included.

#include <gtest/gtest.h>

#include <string>

#include "counting_trace_text.h"
#include "ftc_status.h"
#include "knob_vars.h"
#include "sim_world.h"
#include "support/files.h"
#include "support/pins.h"

namespace {

void host_sleep(uint32_t) {}
bool no() { return false; }
void host_terminate(int status) { std::exit(status); }
constexpr sim_host kHost{host_sleep, no, no, host_terminate, nullptr};
constexpr ftc_page_write kNoPages{0, 0};

// A bring-up, a minute of 50 ms status polls with a result read at every 60th, the
// shut-down, and calls that fail: on a bad handle, on their arguments, by injection.
// Returns the number of library calls and sleeps made.
int exercise() {
  int calls = 0;
  const auto call = [&calls](FTC_STATUS s) {
    ++calls;
    return s;
  };
  uint32_t n = 0;
  EXPECT_EQ(call(sim_I2C_GetNumHiSpeedDevices(&n)), FTC_OK);
  char name[64];
  char channel[8];
  uint32_t loc = 0;
  uint32_t type = 0;
  EXPECT_EQ(call(sim_I2C_GetHiSpeedDeviceNameLocIDChannel(0, name, sizeof name, &loc, channel,
                                                          sizeof channel, &type)),
            FTC_OK);
  FTC_HANDLE h = 0;
  EXPECT_EQ(call(sim_I2C_OpenHiSpeedDevice(name, loc, channel, &h)), FTC_OK);
  uint32_t hz = 0;
  EXPECT_EQ(call(sim_I2C_InitDevice(h, 299)), FTC_OK);
  EXPECT_EQ(call(sim_I2C_SetDeviceLatencyTimer(h, 2)), FTC_OK);
  EXPECT_EQ(call(sim_I2C_TurnOffDivideByFiveClockingHiSpeedDevice(h)), FTC_OK);
  EXPECT_EQ(call(sim_I2C_SetClock(h, 299, &hz)), FTC_OK);
  EXPECT_EQ(call(sim_I2C_SetLoopback(h, 0)), FTC_OK);
  EXPECT_EQ(call(sim_I2C_SetMode(h, 2)), FTC_OK);
  EXPECT_EQ(
      call(sim_I2C_SetHiSpeedDeviceGPIOs(h, 1, &pins::kLowSupplyOn, 1, &pins::kHighResetReleased)),
      FTC_OK);
  sim_sleep_ms(200);
  ++calls;
  const uint8_t start[3] = {0x64, 0x93, 0xC0};
  EXPECT_EQ(call(sim_I2C_Write(h, start, 3, 1, 20, 1, 0, nullptr, 0, 1, 20, &kNoPages)), FTC_OK);
  const uint8_t status_reg[2] = {0x65, 0x94};
  const uint8_t result_reg[2] = {0x65, 0x99};
  for (int poll = 1; poll <= 1200; ++poll) {
    sim_sleep_ms(50);
    ++calls;
    uint8_t status = 0;
    EXPECT_EQ(call(sim_I2C_Read(h, status_reg, 2, 1, 20, 2, &status, 1)), FTC_OK);
    if (poll % 60 == 0) {
      uint8_t result[2] = {};
      EXPECT_EQ(call(sim_I2C_Read(h, result_reg, 2, 1, 20, 2, result, 2)), FTC_OK);
      EXPECT_FALSE(sim_key_pressed());
    }
  }
  char text[512];
  EXPECT_EQ(call(sim_I2C_GetErrorCodeString("EN", FTC_CONTROL_NOT_ACKNOWLEDGED, text, sizeof text)),
            FTC_OK);
  EXPECT_EQ(call(sim_I2C_GetErrorCodeString("DE", 2, text, sizeof text)), FTC_UNSUPPORTED_LANGUAGE);
  uint8_t b = 0;
  EXPECT_EQ(call(sim_I2C_Read(h, status_reg, 2, 1, 20, 2, nullptr, 1)), FTC_NULL_ARGUMENT);
  EXPECT_EQ(call(sim_I2C_Read(h + 1, status_reg, 2, 1, 20, 2, &b, 1)), FTC_INVALID_HANDLE);
  const uint8_t wrong_address[2] = {0x67, 0x94};
  EXPECT_EQ(call(sim_I2C_Read(h, wrong_address, 2, 1, 20, 2, &b, 1)), FTC_CONTROL_NOT_ACKNOWLEDGED);
  EXPECT_EQ(call(sim_I2C_SetHiSpeedDeviceGPIOs(h, 1, &pins::kLowSupplyOff, 0, nullptr)), FTC_OK);
  EXPECT_EQ(call(sim_I2C_Close(h)), FTC_OK);
  EXPECT_EQ(call(sim_I2C_Close(h)), FTC_INVALID_HANDLE);
  // KESTO_SIM_FAIL picks this one.
  EXPECT_EQ(call(sim_I2C_GetNumHiSpeedDevices(&n)), 4u);
  return calls;
}

class TraceOff : public ::testing::Test {
 protected:
  void start(vars env) {
    env_ = std::move(env);
    env_["KESTO_SIM_TIME"] = "virtual";
    env_["KESTO_SIM_KEYS"] = "1000";
    const auto err = sim_init(lookup, &env_, kHost);
    ASSERT_FALSE(err) << err->name << ": " << err->reason;
  }
  vars env_;
};

// exercise() makes 1240 library calls; the injected failure is the last of them.
constexpr const char* kFailLast = "1240:4";

TEST_F(TraceOff, NoTraceTextIsBuilt) {
  start({{"KESTO_SIM_FAIL", kFailLast}});
  exercise();
  EXPECT_EQ(trace_texts_built(), 0u);
}

// The same calls with a trace: the stand-in is the notation the world uses, and every
// call and sleep is a line.
TEST_F(TraceOff, WithATraceTheSameCallsAreFormatted) {
  const std::string trace = temp_path("trace");
  start({{"KESTO_SIM_FAIL", kFailLast}, {"KESTO_SIM_TRACE", trace}});
  const int calls = exercise();
  EXPECT_GT(trace_texts_built(), 0u);
  EXPECT_EQ(read_lines(trace).size(), static_cast<std::size_t>(calls));
}

}  // namespace

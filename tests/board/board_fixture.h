// Shared by the board tests: a clean fake library per test, the pin records as the
// bridge must receive them, and stdout captured byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fake_ftci2c.h"
#include "support/pins.h"

namespace board_test {

using fake_ftci2c::Call;
using fake_ftci2c::Device;
using fake_ftci2c::Fn;

// Direction/level pairs, pin 1 first.
inline const std::vector<uint32_t> kLowIdle = pins::words(pins::kLowSupplyOff);
inline const std::vector<uint32_t> kLowVdd = pins::words(pins::kLowSupplyOn);
inline const std::vector<uint32_t> kHighIdle = pins::words(pins::kHighResetHeld);
inline const std::vector<uint32_t> kHighResN = pins::words(pins::kHighResetReleased);

// Both banks on every update.
inline Call gpios(FTC_HANDLE h, std::vector<uint32_t> low, std::vector<uint32_t> high) {
  return Call{
      .fn = Fn::set_gpios, .args = {h, 1, 1}, .low = std::move(low), .high = std::move(high)};
}
inline Call sleep_ms(uint32_t ms) { return Call{.fn = Fn::sleep, .args = {ms}}; }

template <typename F>
std::string stdout_of(F&& f) {
  testing::internal::CaptureStdout();
  std::forward<F>(f)();
  return testing::internal::GetCapturedStdout();
}

class BoardTest : public testing::Test {
 protected:
  void SetUp() override { fake_ftci2c::reset(); }
};

}  // namespace board_test

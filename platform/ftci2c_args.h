// The checks of a bridge call's arguments that need no device: required buffers and
// records, byte counts, transfer types, modes, divisors, the latency timer and the page
// layout. The simulator and the real bridge both run them, after their own handle check
// and before anything happens, so that the same bad call gets the same status from
// either. Each returns FTC_OK for acceptable arguments, else the status of the first
// problem, in the order the checks are listed in ftci2c_args.cpp.
#pragma once

#include <cstdint>

#include "ftci2c.h"

inline constexpr uint32_t kFtcMaxClockDivisor = 0xFFFF;
inline constexpr uint8_t kFtcMinLatencyMs = 2;
inline constexpr uint32_t kFtcMaxControlBytes = 255;
inline constexpr uint32_t kFtcMaxDataBytes = 65535;

// ftci2c_check_I2C_Read and so on, with the library function's parameters.
#define KESTO_FTCI2C_FN(name, result, ...) \
  result ftci2c_check_##name(KESTO_FTCI2C_PARAMS(__VA_ARGS__));
#include "ftci2c_functions.h"

// The evaluation parameters: constants of the program, shared by kesto-eval and
// kesto-replay so that both run the same chain.
#pragma once

#include "eco2.h"
#include "odor.h"
#include "tvoc.h"

inline constexpr tvoc_params kTvocParams = {680034.0f, 0.7f};
inline constexpr eco2_params kEco2Params = {400, 5000, 800.0f, 0.3f, -0.05f};
inline constexpr odor_params kOdorParams = {0.8f, 24, 1.3f, 720, 15};
// Seconds between two results of the measurement sequence.
inline constexpr float kSamplePeriod = 3.0f;

// The evaluation parameters: the record the chain is run with, and the program's
// defaults, shared by kesto-eval and kesto-replay so that both run the same chain.
#pragma once

#include "eco2.h"
#include "odor.h"
#include "tvoc.h"

// The chain's twelve parameters, handed to every evaluation step.
struct eval_params {
  tvoc_params tvoc;
  eco2_params eco2;
  odor_params odor;
};

inline constexpr tvoc_params kTvocParams = {680034.0f, 0.7f};
inline constexpr eco2_params kEco2Params = {400, 5000, 800.0f, 0.3f, -0.05f};
inline constexpr odor_params kOdorParams = {0.8f, 24, 1.3f, 720, 15};
// What the program evaluates with when no parameter is given.
inline constexpr eval_params kDefaultParams = {kTvocParams, kEco2Params, kOdorParams};
// Seconds between two results of the measurement sequence.
inline constexpr float kSamplePeriod = 3.0f;

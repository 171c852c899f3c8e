// Odor on/off control signal from the raw resistance.
#pragma once

#include <cstdint>

struct odor_params {
  float alpha;
  uint32_t stop_delay;
  float threshold;
  uint32_t tau;
  uint32_t warmup_samples;
};

// Called once per sample; returns the control state (0 off, 1 on). State is private,
// zero at program start, never reset.
int32_t calc_odor(float rmox, const odor_params* params);

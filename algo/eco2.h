// CO2-equivalent estimate from the stream of TVOC values.
#pragma once

#include <cstdint>

struct eco2_params {
  uint16_t eco2_min;
  uint16_t eco2_max;
  float tvoc_gain;
  float rise_limit;  // mg/m^3 per minute
  float fall_limit;  // mg/m^3 per minute
};

// Called once per sample; sample_period in seconds. State is private, zero at program
// start, never reset.
float calc_eco2(float tvoc, float sample_period, const eco2_params* params);

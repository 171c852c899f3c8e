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

// The estimator's whole state, including the estimate answered again for an ignored
// (non-finite) sample. Setting it continues the evaluation exactly.
struct eco2_state {
  uint8_t sample_number;
  float prev_conc_tvoc_filt[4];
  float conc_tvoc_filt;
  float non_corr_con_tvoc;
  float last_estimate;
};
eco2_state eco2_get_state();
void eco2_set_state(const eco2_state& state);

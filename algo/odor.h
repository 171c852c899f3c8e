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

// The signal's whole state. Setting it continues the evaluation exactly.
struct odor_state {
  uint32_t sample_no;
  float conc_mean;
  int32_t cs_state;
  uint32_t control_signal_stop_timer;
};
odor_state odor_get_state();
void odor_set_state(const odor_state& state);

// Odor control signal: the concentration (1/rmox)^(1/alpha) against its own slow
// running mean, switched on at a set ratio and held for a set number of samples.
#include "odor.h"

#include <math.h>

#include <cmath>

#include "ext_precision.h"

namespace {

uint32_t sample_no = 0;
float conc_mean = 0.0f;
int32_t cs_state = 0;
uint32_t control_signal_stop_timer = 0;

ext_t ext(float v) { return static_cast<ext_t>(v); }

}  // namespace

int32_t calc_odor(float rmox, const odor_params* params) {
  const float base = static_cast<float>(1.0L / ext(rmox));
  const float exponent = static_cast<float>(1.0L / ext(params->alpha));
  const float conc = ::powf(base, exponent);

  // A zero resistance gives an infinite concentration, which would stay in the mean for
  // the rest of the run; such a sample is skipped without touching any state, the hold
  // timer included.
  if (!std::isfinite(conc)) return cs_state;

  if (sample_no < params->warmup_samples) {
    conc_mean = conc;
    ++sample_no;
  } else {
    const float tau = static_cast<float>(params->tau);
    const float lpa = static_cast<float>(std::exp(static_cast<double>(-1.0L / ext(tau))));
    conc_mean = static_cast<float>(ext(conc_mean) * ext(lpa) + ext(conc) * (1.0L - ext(lpa)));
  }

  const float ratio = static_cast<float>(ext(conc) / ext(conc_mean));

  if (ratio >= params->threshold) {
    cs_state = 1;
    control_signal_stop_timer = params->stop_delay;
  } else if (control_signal_stop_timer != 0) {
    --control_signal_stop_timer;
  } else {
    cs_state = 0;
  }
  return cs_state;
}

odor_state odor_get_state() { return {sample_no, conc_mean, cs_state, control_signal_stop_timer}; }

void odor_set_state(const odor_state& state) {
  sample_no = state.sample_no;
  conc_mean = state.conc_mean;
  cs_state = state.cs_state;
  control_signal_stop_timer = state.control_signal_stop_timer;
}

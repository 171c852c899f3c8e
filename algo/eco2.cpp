// eCO2 estimate from the TVOC stream: a smoothed TVOC, a four-sample slope test and a
// correction offset that absorbs fast rises and scales down with fast falls. All
// arithmetic runs in extended precision; the values kept between steps (lpa, the
// smoothed value, the slope unit, diff, the offset, the estimate) are rounded to float.
#include "eco2.h"

#include <cmath>

#include "ext_precision.h"

namespace {

uint8_t sample_number = 0;
float prev_conc_tvoc_filt[4] = {0.0f, 0.0f, 0.0f, 0.0f};
float conc_tvoc_filt = 0.0f;
float non_corr_con_tvoc = 0.0f;
// What the last accepted sample returned; answered again for a sample that is ignored.
float last_estimate = 0.0f;

ext_t ext(float v) { return static_cast<ext_t>(v); }

}  // namespace

float calc_eco2(float tvoc, float sample_period, const eco2_params* params) {
  const float eco2_min = static_cast<float>(params->eco2_min);
  const float eco2_max = static_cast<float>(params->eco2_max);

  // An infinite or NaN TVOC (a zero resistance) would stay in the smoothed value for
  // the rest of the run; such a sample is skipped without touching any state.
  if (!std::isfinite(tvoc)) return sample_number == 0 ? eco2_min : last_estimate;

  if (sample_number > 3) sample_number = 4;

  if (sample_number == 0) {
    conc_tvoc_filt = tvoc;
  } else {
    const float lpa =
        static_cast<float>(std::exp(static_cast<double>(-ext(sample_period) / 20.0L)));
    conc_tvoc_filt =
        static_cast<float>((1.0L - ext(lpa)) * ext(tvoc) + ext(lpa) * ext(prev_conc_tvoc_filt[0]));
  }

  const float d = static_cast<float>(ext(sample_period) / 60.0L * 4.0L);
  const float diff = static_cast<float>(ext(conc_tvoc_filt) - ext(prev_conc_tvoc_filt[3]));

  if (sample_number > 3) {
    if (ext(diff) > ext(params->rise_limit) * ext(d)) {
      non_corr_con_tvoc = static_cast<float>(ext(non_corr_con_tvoc) +
                                             (ext(conc_tvoc_filt) - ext(prev_conc_tvoc_filt[0])));
    } else if (ext(diff) < ext(params->fall_limit) * ext(d)) {
      non_corr_con_tvoc = static_cast<float>(ext(non_corr_con_tvoc) * ext(conc_tvoc_filt) /
                                             ext(prev_conc_tvoc_filt[0]));
    }
  }

  float estimate =
      static_cast<float>((ext(conc_tvoc_filt) - ext(non_corr_con_tvoc)) * ext(params->tvoc_gain));

  if (eco2_min > estimate) {
    non_corr_con_tvoc =
        static_cast<float>(ext(conc_tvoc_filt) - ext(eco2_min) / ext(params->tvoc_gain));
    estimate = eco2_min;
  } else if (estimate > eco2_max) {
    non_corr_con_tvoc =
        static_cast<float>(ext(conc_tvoc_filt) - ext(eco2_max) / ext(params->tvoc_gain));
    estimate = eco2_max;
  }

  prev_conc_tvoc_filt[3] = prev_conc_tvoc_filt[2];
  prev_conc_tvoc_filt[2] = prev_conc_tvoc_filt[1];
  prev_conc_tvoc_filt[1] = prev_conc_tvoc_filt[0];
  prev_conc_tvoc_filt[0] = conc_tvoc_filt;
  ++sample_number;

  last_estimate = estimate;
  return estimate;
}

eco2_state eco2_get_state() {
  return {sample_number,
          {prev_conc_tvoc_filt[0], prev_conc_tvoc_filt[1], prev_conc_tvoc_filt[2],
           prev_conc_tvoc_filt[3]},
          conc_tvoc_filt,
          non_corr_con_tvoc,
          last_estimate};
}

void eco2_set_state(const eco2_state& state) {
  sample_number = state.sample_number;
  for (int i = 0; i < 4; ++i) prev_conc_tvoc_filt[i] = state.prev_conc_tvoc_filt[i];
  conc_tvoc_filt = state.conc_tvoc_filt;
  non_corr_con_tvoc = state.non_corr_con_tvoc;
  last_estimate = state.last_estimate;
}

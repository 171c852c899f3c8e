// TVOC from the conductance above the clean-air baseline. The difference of the two
// reciprocals cancels when rmox is just below the baseline, so it is formed in extended
// precision and rounded to float once.
#include "tvoc.h"

#include <math.h>

#include "ext_precision.h"

float calc_tvoc(float rmox, float r_cda, const tvoc_params* params) {
  float x = static_cast<float>(1.0L / static_cast<ext_t>(rmox) - 1.0L / static_cast<ext_t>(r_cda));
  // A NaN fails the test and is passed on.
  if (x < 0.0f) x = 0.0f;
  const float base = static_cast<float>(static_cast<ext_t>(params->scale) * static_cast<ext_t>(x));
  const float exponent = static_cast<float>(1.0L / static_cast<ext_t>(params->alpha));
  return ::powf(base, exponent);
}

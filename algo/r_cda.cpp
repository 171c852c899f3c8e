// Clean-dry-air baseline. The weighted sum is formed in extended precision and stored
// as a double; the caller sees that double rounded to float.
#include "r_cda.h"

#include "ext_precision.h"

namespace {

constexpr double kWeightRising = 1.0;
// A double constant on purpose: widening 1.16e-5 (not 1.16e-5L) is what defines the
// falling step.
constexpr double kWeightFalling = 1.16e-5;

double r_cda_last = 0.0;

double weighted(float rmox, double weight) {
  const ext_t w = weight;
  return static_cast<double>(static_cast<ext_t>(rmox) * w +
                             static_cast<ext_t>(r_cda_last) * (1.0L - w));
}

}  // namespace

float r_cda_tracker(float rmox) {
  if (static_cast<double>(rmox) > kRCdaMax) {
    r_cda_last = kRCdaMax;
  } else if (static_cast<double>(rmox) > r_cda_last) {
    r_cda_last = weighted(rmox, kWeightRising);
  } else {
    r_cda_last = weighted(rmox, kWeightFalling);
  }
  return static_cast<float>(r_cda_last);
}

r_cda_state r_cda_get_state() { return {r_cda_last}; }

void r_cda_set_state(const r_cda_state& state) { r_cda_last = state.r_cda_last; }

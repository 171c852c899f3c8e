#include "eval_step.h"

#include "eco2.h"
#include "iaq.h"
#include "odor.h"
#include "r_cda.h"
#include "tvoc.h"

namespace {

// eCO2 compares the smoothed value with the one four calls back from its fifth call on.
constexpr uint8_t kEco2StartupCalls = 4;

}  // namespace

evaluation evaluate_step(float rmox, const eval_params& params) {
  // Read before the call: a sample the stages skip (non-finite) leaves them where they were.
  const bool warmup = odor_get_state().sample_no < params.odor.warmup_samples ||
                      eco2_get_state().sample_number < kEco2StartupCalls;
  evaluation e{};
  e.rmox = rmox;
  e.r_cda = r_cda_tracker(rmox);
  e.tvoc = calc_tvoc(rmox, e.r_cda, &params.tvoc);
  e.iaq = calc_iaq(rmox, e.r_cda, &params.tvoc);
  e.eco2 = calc_eco2(e.tvoc, kSamplePeriod, &params.eco2);
  e.odor = calc_odor(rmox, &params.odor);
  e.warmup = warmup;
  return e;
}

// One evaluation step: a new resistance through the whole chain in the program's order
// (baseline, TVOC, IAQ, eCO2, odor) with a given parameter record. The program, the
// replay tool, the fuzz harness and the benchmarks all evaluate through it.
#pragma once

#include <cstdint>

#include "params.h"

struct evaluation {
  float rmox;
  float r_cda;
  float tvoc;
  uint8_t iaq;
  float eco2;
  int32_t odor;
  // True while a stateful stage is still in its start-up for this sample: the odor
  // mean's first `warmup_samples` samples, or one of eCO2's first four calls (before
  // its slope test can run).
  bool warmup;
};

evaluation evaluate_step(float rmox, const eval_params& params);
// With the program's default parameters.
inline evaluation evaluate_step(float rmox) { return evaluate_step(rmox, kDefaultParams); }

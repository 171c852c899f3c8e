// IAQ level from the TVOC value; every threshold is a strict test, so a NaN TVOC is
// level 1.
#include "iaq.h"

#include "ext_precision.h"

uint8_t calc_iaq(float rmox, float r_cda, const tvoc_params* params) {
  const float t = calc_tvoc(rmox, r_cda, params);
  if (t > 10.0f) return 5;
  if (t > 3.0f) return 4;
  if (t > 1.0f) return 3;
  // The lowest threshold is the double 0.3, so the float nearest 0.3 (just above it)
  // already counts as level 2.
  if (static_cast<double>(t) > 0.3) return 2;
  return 1;
}

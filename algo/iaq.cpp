// IAQ level from the TVOC value; every threshold is a strict test, so a NaN TVOC is
// level 1.
#include "iaq.h"

#include "ext_precision.h"

namespace {

// The TVOC (mg/m^3) above which each level starts. The lowest threshold is a double,
// so the float nearest 0.3 (just above it) already counts as level 2.
constexpr float kLevel5Above = 10.0f;
constexpr float kLevel4Above = 3.0f;
constexpr float kLevel3Above = 1.0f;
constexpr double kLevel2Above = 0.3;

}  // namespace

uint8_t calc_iaq(float rmox, float r_cda, const tvoc_params* params) {
  const float t = calc_tvoc(rmox, r_cda, params);
  if (t > kLevel5Above) return 5;
  if (t > kLevel4Above) return 4;
  if (t > kLevel3Above) return 3;
  if (static_cast<double>(t) > kLevel2Above) return 2;
  return 1;
}

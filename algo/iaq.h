// Indoor-air-quality level, 1 (best) to 5 (worst), from the TVOC concentration.
#pragma once

#include <cstdint>

#include "tvoc.h"

// Stateless; computes the TVOC value itself with calc_tvoc.
uint8_t calc_iaq(float rmox, float r_cda, const tvoc_params* params);

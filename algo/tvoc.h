// Total-VOC concentration (mg/m^3) from the resistance and the clean-air baseline.
#pragma once

struct tvoc_params {
  float scale;
  float alpha;
};

// Stateless. Returns 0 when rmox is at or above the baseline.
float calc_tvoc(float rmox, float r_cda, const tvoc_params* params);

// The figures of a run on location 529, channel A, once the sensor is identified and
// before its first report: what the exposition and endpoint tests build on.
#pragma once

#include "exposition.h"

inline metrics_figures started_figures() {
  metrics_figures f;
  f.started = true;
  f.location_id = 529;
  f.channel = "A";
  f.product_id = 0x2310;
  f.version = "0.1.0";
  return f;
}

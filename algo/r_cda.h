// Clean-dry-air baseline tracker: follows a rising resistance at once, a falling one
// slowly. State is private to the function, zero at program start, never reset.
#pragma once

// The highest baseline: a resistance above it sets the baseline to it.
inline constexpr double kRCdaMax = 2000000.0;

// Takes the resistance of the current sample (ohms); returns the new baseline (ohms).
float r_cda_tracker(float rmox);

// The tracker's whole state, for saving and restoring an evaluation: setting it and
// feeding the next resistance gives exactly what the uninterrupted run gives.
struct r_cda_state {
  double r_cda_last;
};
r_cda_state r_cda_get_state();
void r_cda_set_state(const r_cda_state& state);

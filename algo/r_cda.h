// Clean-dry-air baseline tracker: follows a rising resistance at once, a falling one
// slowly. State is private to the function, zero at program start, never reset.
#pragma once

// Takes the resistance of the current sample (ohms); returns the new baseline (ohms).
float r_cda_tracker(float rmox);

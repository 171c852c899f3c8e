// The evaluation chain over a fuzzed series of resistances, called exactly as the
// program calls it for each new result, with the program's parameters. The functions
// keep their state for the whole process (as in a long run), so the checks are the
// ones that hold whatever came before: bounds of every figure, the IAQ level agreeing
// with the TVOC value it was derived from, and report lines that always fit.
//
// Input: the first byte picks the form of the series.
//   even: raw single-precision bit patterns, 4 bytes each (negative, NaN, infinite,
//         denormal: what a replayed file may hold).
//   odd:  2 bytes each, the shapes the driver delivers: (a, b) with a == 0xFF is one
//         of 0, 0.001, 1e10 and 2e6 ohms by b; otherwise (a * 256 + b) * 100 ohms.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "eval_step.h"
#include "fuzz_check.h"
#include "params.h"

namespace {

constexpr float kBaselineCap = 2000000.0f;

uint8_t level_of(float tvoc) {
  if (tvoc > 10.0f) return 5;
  if (tvoc > 3.0f) return 4;
  if (tvoc > 1.0f) return 3;
  if (static_cast<double>(tvoc) > 0.3) return 2;
  return 1;
}

void check_fits(const char* what, int n, std::size_t cap) {
  FUZZ_CHECK(n > 0 && static_cast<std::size_t>(n) < cap, "%s line of %d characters", what, n);
}

void evaluate(float rmox) {
  const evaluation e = evaluate_step(rmox);
  const float r_cda = e.r_cda;
  const float tvoc = e.tvoc;
  const uint8_t iaq = e.iaq;
  const float eco2 = e.eco2;
  const int32_t odor = e.odor;

  const double r = static_cast<double>(rmox);
  FUZZ_CHECK(!(r_cda > kBaselineCap), "baseline %g above its cap (rmox %g)",
             static_cast<double>(r_cda), r);
  FUZZ_CHECK(std::isnan(tvoc) || tvoc >= 0.0f, "TVOC %g (rmox %g)", static_cast<double>(tvoc), r);
  FUZZ_CHECK(iaq >= 1 && iaq <= 5, "IAQ %u (rmox %g)", iaq, r);
  FUZZ_CHECK(iaq == level_of(tvoc), "IAQ %u for TVOC %g", iaq, static_cast<double>(tvoc));
  FUZZ_CHECK(std::isnan(eco2) || (eco2 >= kEco2Params.eco2_min && eco2 <= kEco2Params.eco2_max),
             "eCO2 %g outside its bounds (rmox %g)", static_cast<double>(eco2), r);
  FUZZ_CHECK(odor == 0 || odor == 1, "odor state %d", static_cast<int>(odor));

  // The report's formats, as the program prints them: every line fits a small buffer.
  char line[128];
  check_fits("Rmox", std::snprintf(line, sizeof line, "  Rmox  = %5.0f kOhm\n", r / 1000.0),
             sizeof line);
  check_fits("TVOC",
             std::snprintf(line, sizeof line, "  TVOC %f mg/m^3\n", static_cast<double>(tvoc)),
             sizeof line);
  check_fits("eCO2", std::snprintf(line, sizeof line, "  eCO2 %f\n", static_cast<double>(eco2)),
             sizeof line);
}

float driver_shaped(uint8_t a, uint8_t b) {
  if (a == 0xFF) {
    constexpr float special[] = {0.0f, 0.001f, 1e10f, 2000000.0f};
    return special[b & 3];
  }
  return static_cast<float>((a * 256 + b) * 100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool raw = (data[0] & 1) == 0;
  ++data;
  --size;
  if (raw) {
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
      float v = 0;
      std::memcpy(&v, data + i, sizeof v);
      evaluate(v);
    }
  } else {
    for (std::size_t i = 0; i + 2 <= size; i += 2) evaluate(driver_shaped(data[i], data[i + 1]));
  }
  return 0;
}

// The straightforward version of kesto-replay's inner loop: fgets, strtof, the chain and
// printf. The throughput script runs it over the same input as the tool, as the
// baseline, and checks that both print the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "eco2.h"
#include "iaq.h"
#include "odor.h"
#include "params.h"
#include "r_cda.h"
#include "tvoc.h"

int main(int argc, char** argv) {
  std::FILE* in = argc > 1 ? std::fopen(argv[1], "r") : stdin;
  if (in == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::printf("rmox,r_cda,tvoc,iaq,eco2,odor\n");
  char line[256];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    const float rmox = std::strtof(line, nullptr);
    const float r_cda = r_cda_tracker(rmox);
    const float tvoc = calc_tvoc(rmox, r_cda, &kTvocParams);
    const uint8_t iaq = calc_iaq(rmox, r_cda, &kTvocParams);
    const float eco2 = calc_eco2(tvoc, kSamplePeriod, &kEco2Params);
    const int32_t odor = calc_odor(rmox, &kOdorParams);
    std::printf("%.9g,%.9g,%.9g,%d,%.9g,%d\n", static_cast<double>(rmox),
                static_cast<double>(r_cda), static_cast<double>(tvoc), static_cast<int>(iaq),
                static_cast<double>(eco2), static_cast<int>(odor));
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

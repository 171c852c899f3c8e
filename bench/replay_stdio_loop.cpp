// The straightforward version of kesto-replay's inner loop: fgets, strtof, the chain and
// printf. The throughput script runs it over the same input as the tool, as the
// baseline, and checks that both print the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "eval_step.h"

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
    const evaluation e = evaluate_step(rmox);
    std::printf("%.9g,%.9g,%.9g,%d,%.9g,%d\n", static_cast<double>(e.rmox),
                static_cast<double>(e.r_cda), static_cast<double>(e.tvoc), static_cast<int>(e.iaq),
                static_cast<double>(e.eco2), static_cast<int>(e.odor));
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

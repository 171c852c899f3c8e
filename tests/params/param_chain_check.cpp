// The runtime-parameter chain against the compiled-in one as a plain program, for the
// builds without GoogleTest (MinGW under wine): prints each case that differs and exits 1.
#include <cstdio>

#include "reference_chain.h"

int main() {
  int failures = 0;
  for (const reference::param_case& c : reference::kCases) {
    bool changed = false;
    const std::string diff = reference::compare(c, &changed);
    if (!diff.empty()) {
      std::printf("%s: %s\n", c.name, diff.c_str());
      ++failures;
    } else if (changed != (c.assignment[0] != '\0')) {
      std::printf("%s: the series %s the defaults' rows\n", c.name,
                  changed ? "changes" : "does not change");
      ++failures;
    }
  }
  if (failures == 0) std::printf("all %zu parameter sets the same\n", std::size(reference::kCases));
  return failures == 0 ? 0 : 1;
}

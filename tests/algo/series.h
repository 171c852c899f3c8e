// Building input series for the evaluation functions.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

// Builds input vectors for tests: a run of one value, and runs joined in order, empty ones adding
// nothing.
inline std::vector<float> repeat(float v, std::size_t n) { return std::vector<float>(n, v); }

inline std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

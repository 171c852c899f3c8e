// What the state tests of the evaluation and of the programs both build on: the series
// they stop and continue, and the edit that turns a good state file into a damaged one.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

// Clean air through the odor warm-up, an odor event and its hold, a slow fall of the
// resistance (a rising TVOC whose rise eCO2's offset takes up), and the way back.
inline std::vector<float> state_series() {
  std::vector<float> r;
  for (int i = 0; i < 20; ++i) r.push_back(100000.0f);
  r.push_back(75000.0f);
  for (int i = 0; i < 24; ++i) r.push_back(100000.0f);
  for (int i = 0; i < 40; ++i) r.push_back(100000.0f - 1000.0f * static_cast<float>(i));
  for (int i = 0; i < 40; ++i) r.push_back(60000.0f + 1500.0f * static_cast<float>(i));
  return r;
}

// `text` with the first `from` in it replaced by `to`; throws when there is none.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("no " + from + " in " + text);
  return text.replace(at, from.size(), to);
}

// A saved state's text as version 1 wrote it: the same lines without the checksum. The
// edits that damage a file start from it, so that each finds the fault it is made for
// and not the checksum that every edit breaks.
inline std::string as_version_1(std::string text) {
  text = replaced(text, "version = 2\n", "version = 1\n");
  const std::size_t sum = text.rfind("checksum = ");
  if (sum == std::string::npos) throw std::logic_error("no checksum in " + text);
  return text.substr(0, sum);
}

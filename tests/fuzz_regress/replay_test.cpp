// Replays a fuzz harness's inputs without libFuzzer: the seeds and every input the
// fuzzer saved as failing (listed at build time in fuzz_inputs.h). The harness's own
// checks abort on a violation, which fails the test; built by scripts/sanitize the
// same inputs also run under ASan and UBSan.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

struct replay_input {
  std::string label;  // "seed_..." or "found_..."
  std::filesystem::path path;
};

std::vector<replay_input> inputs() {
  std::vector<replay_input> all;
  for (const auto* e = kFuzzInputs; e[0][0] != nullptr; ++e) all.push_back({(*e)[0], (*e)[1]});
  return all;
}

void PrintTo(const replay_input& r, std::ostream* os) { *os << r.path.string(); }

class FuzzReplay : public testing::TestWithParam<replay_input> {};

TEST_P(FuzzReplay, HarnessChecksHold) {
  std::ifstream in(GetParam().path, std::ios::binary);
  ASSERT_TRUE(in) << GetParam().path;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(LLVMFuzzerTestOneInput(data, bytes.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(KESTO_FUZZ_HARNESS_ID, FuzzReplay, testing::ValuesIn(inputs()),
                         [](const testing::TestParamInfo<replay_input>& p) {
                           return p.param.label;
                         });

}  // namespace

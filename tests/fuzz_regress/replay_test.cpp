// Replays a fuzz harness's inputs without libFuzzer: the seeds and every input the
// fuzzer saved as failing. The harness's own checks abort on a violation, which fails
// the test; built with scripts/sanitize the same inputs also run under ASan and UBSan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

struct replay_input {
  std::string label;  // "seed_..." or "found_..."
  std::filesystem::path path;
};

void collect(const char* dir, const char* prefix, std::vector<replay_input>* out) {
  std::error_code ec;
  std::vector<replay_input> here;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    std::string label = prefix + e.path().filename().string();
    for (char& c : label) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
    }
    here.push_back({label, e.path()});
  }
  std::sort(here.begin(), here.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  out->insert(out->end(), here.begin(), here.end());
}

std::vector<replay_input> inputs() {
  std::vector<replay_input> all;
  collect(KESTO_FUZZ_SEEDS, "seed_", &all);
  collect(KESTO_FUZZ_FOUND, "found_", &all);
  return all;
}

void PrintTo(const replay_input& r, std::ostream* os) { *os << r.path.string(); }

class FuzzReplay : public testing::TestWithParam<replay_input> {};

TEST_P(FuzzReplay, HarnessChecksHold) {
  std::ifstream in(GetParam().path, std::ios::binary);
  ASSERT_TRUE(in) << GetParam().path;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(LLVMFuzzerTestOneInput(data, bytes.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(KESTO_FUZZ_HARNESS_ID, FuzzReplay, testing::ValuesIn(inputs()),
                         [](const testing::TestParamInfo<replay_input>& p) { return p.param.label; });

}  // namespace

// The chain with its parameters as data computes exactly what it computed with them as
// constants: for the defaults and for each of the twelve moved away from its default.
#include <gtest/gtest.h>

#include "reference_chain.h"

namespace {

class RuntimeParameters : public testing::TestWithParam<reference::param_case> {};

TEST_P(RuntimeParameters, SameAsTheChainWithThemCompiledIn) {
  const reference::param_case& c = GetParam();
  bool changed = false;
  EXPECT_EQ(reference::compare(c, &changed), "");
  // Away from the defaults the series must show the parameter at work.
  EXPECT_EQ(changed, c.assignment[0] != '\0') << c.assignment;
}

INSTANTIATE_TEST_SUITE_P(EachParameter, RuntimeParameters, testing::ValuesIn(reference::kCases),
                         [](const testing::TestParamInfo<reference::param_case>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace

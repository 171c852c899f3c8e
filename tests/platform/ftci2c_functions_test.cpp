// The build reads the bridge library's function names out of ftci2c_functions.h on its
// own (for the link-time wrappers and the DLL's exports); an entry it misses would leave
// that function unwrapped or unexported without any compiler noticing.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ftci2c.h"

TEST(Ftci2cFunctions, TheBuildReadsEveryEntryOfTheList) {
  const std::vector<std::string> compiled = {
#define KESTO_FTCI2C_FN(name, ...) #name,
#include "ftci2c_functions.h"
  };
  std::vector<std::string> read_by_build;
  std::istringstream in(KESTO_FTCI2C_NAMES_READ_BY_BUILD);
  for (std::string name; in >> name;) read_by_build.push_back(name);
  EXPECT_EQ(read_by_build, compiled);
}

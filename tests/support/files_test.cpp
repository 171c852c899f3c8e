// The file and text helpers: bytes kept exactly, a private directory that a forked child
// leaves alone, and the line and count rules.

#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/pins.h"
#include "support/text.h"

namespace {

TEST(Files, WrittenBytesReadBackExactly) {
  const std::string path = temp_path("bytes");
  const std::string bytes("a\0b\r\n\xff", 6);
  write_file(path, bytes);
  EXPECT_EQ(read_file(path), bytes);
  write_file(path, "x\n\ny");
  EXPECT_EQ(read_file(path), "x\n\ny");
  EXPECT_EQ(read_lines(path), (std::vector<std::string>{"x", "", "y"}));
}

TEST(Files, MissingFileReadsEmptyAndAnUnwritablePathThrows) {
  EXPECT_EQ(read_file(temp_path("never-written")), "");
  EXPECT_TRUE(read_lines(temp_path("never-written")).empty());
  EXPECT_THROW(write_file(temp_path("no-such-dir/file"), "x"), std::runtime_error);
}

TEST(Files, TempPathsShareOnePrivateDirectoryThatAForkedChildLeavesAlone) {
  const std::string a = temp_path("a");
  const std::string b = temp_path("b");
  EXPECT_NE(a, b);
  const auto dir = std::filesystem::path(a).parent_path();
  EXPECT_EQ(dir, std::filesystem::path(b).parent_path());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ((std::filesystem::status(dir).permissions() & std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  write_file(a, "kept");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) std::exit(0);  // runs the exit handlers of the copied process
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(read_file(a), "kept");
}

struct lines_case {
  std::string text;
  std::vector<std::string> lines;
};

TEST(Text, SplitLines) {
  const lines_case cases[] = {
      {"", {}},     {"one", {"one"}}, {"one\n", {"one"}}, {"one\n\ntwo\n", {"one", "", "two"}},
      {"\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << '"' << c.text << '"';
}

TEST(Text, CountOf) {
  EXPECT_EQ(count_of("", "a"), 0u);
  EXPECT_EQ(count_of("\nM\nM\n", "\nM\n"), 1u);  // not overlapping
  EXPECT_EQ(count_of("ab ab ab", "ab"), 3u);
  EXPECT_THROW(count_of("x", ""), std::invalid_argument);
}

TEST(Text, WithoutCr) { EXPECT_EQ(without_cr("a\r\nb\r\r\n"), "a\nb\n"); }

TEST(Pins, TheIdleUpdateAsTheSimulatorTracesIt) {
  EXPECT_EQ(pins::kIdleUpdate,
            "I2C_SetHiSpeedDeviceGPIOs 1 0,0,1,0,1,0,1,0 1 1,0,1,0,1,0,1,0,0,0,0,0,0,0,0,0 -> 0");
}

// The words every record becomes, written out: the recording fake and the tests' expectations
// both go through words(), so it must be right on its own.
TEST(Pins, EveryRecordAsItsWords) {
  using words = std::vector<uint32_t>;
  EXPECT_EQ(pins::words(pins::kLowSupplyOff), (words{0, 0, 1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(pins::words(pins::kLowSupplyOn), (words{0, 0, 1, 0, 1, 0, 1, 1}));
  EXPECT_EQ(pins::words(pins::kHighResetHeld),
            (words{1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(pins::words(pins::kHighResetReleased),
            (words{1, 1, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(pins::text(pins::kLowSupplyOn), "0,0,1,0,1,0,1,1");
  EXPECT_EQ(pins::text(pins::kHighResetReleased), "1,1,1,0,1,0,1,0,0,0,0,0,0,0,0,0");
}

}  // namespace

#include "ftc_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

// Every status has exactly one text, and the lookup hands it out whole and terminated.
TEST(FtcStatus, EveryCodeHasItsOwnTextAndRoundTrips) {
  std::set<std::string> texts;
  for (const auto& e : ftc_status_table()) {
    char buf[512];
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(ftc_error_code_string("EN", e.code, buf, sizeof buf), FTC_OK) << e.code;
    EXPECT_STREQ(buf, e.text);
    EXPECT_GT(std::strlen(buf), 0u);
    EXPECT_TRUE(texts.insert(buf).second) << "duplicate text for " << e.code;
  }
  // The numbers the closed library uses are kept.
  EXPECT_STREQ(ftc_status_text(2), "device not found");
  EXPECT_STREQ(ftc_status_text(42), "no acknowledge after a data byte");
}

TEST(FtcStatus, LookupFailures) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(ftc_error_code_string("DE", 2, buf, sizeof buf), FTC_UNSUPPORTED_LANGUAGE);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(ftc_error_code_string(nullptr, 2, buf, sizeof buf), FTC_UNSUPPORTED_LANGUAGE);
  EXPECT_EQ(ftc_error_code_string("EN", 9999, buf, sizeof buf), FTC_UNKNOWN_STATUS);
  EXPECT_STREQ(buf, "");
  // "device not found" needs 17 bytes.
  EXPECT_EQ(ftc_error_code_string("EN", 2, buf, sizeof buf), FTC_MESSAGE_BUFFER_TOO_SMALL);
  EXPECT_STREQ(buf, "");
  char exact[17];
  EXPECT_EQ(ftc_error_code_string("EN", 2, exact, sizeof exact), FTC_OK);
  EXPECT_STREQ(exact, "device not found");
  EXPECT_EQ(ftc_error_code_string("EN", 2, nullptr, 0), FTC_MESSAGE_BUFFER_TOO_SMALL);
}

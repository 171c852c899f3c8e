// The text of a log's row as both logs write it, byte for byte, for values at the edges:
// times before 1970 and past year 9999, the largest sample number, floats that are not
// finite, negative zero, the smallest and largest floats, the extremes of the integers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "log_sink.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

struct row_case {
  const char* what;
  sample s;
  const char* csv;
  const char* jsonl;
};

const row_case kRows[] = {
    {"a plain row",
     {1767225600000, 1, 150000.0f, 149999.5f, 0.0100296596f, 1, 400.0f, 0, true},
     "2026-01-01T00:00:00.000Z,1,150000,149999.5,0.0100296596,1,400,0,1",
     R"({"type":"sample","time":"2026-01-01T00:00:00.000Z","sample":1,"rmox":150000,)"
     R"("r_cda":149999.5,"tvoc":0.0100296596,"iaq":1,"eco2":400,"odor":0,"warmup":true})"},
    {"not finite, the largest number, the integers' extremes, before 1970",
     {-1, UINT64_MAX, std::nanf(""), kInf, -kInf, 255, -0.0f, INT32_MIN, false},
     "1969-12-31T23:59:59.999Z,18446744073709551615,nan,inf,-inf,255,-0,-2147483648,0",
     R"({"type":"sample","time":"1969-12-31T23:59:59.999Z","sample":18446744073709551615,)"
     R"("rmox":null,"r_cda":null,"tvoc":null,"iaq":255,"eco2":-0,"odor":-2147483648,)"
     R"("warmup":false})"},
    {"the smallest and largest floats, a fraction, past year 9999",
     {253402300800000, 0, 1e-45f, 3.40282347e+38f, 1e-5f, 5, 123456.789f, INT32_MAX, false},
     "10000-01-01T00:00:00.000Z,0,1.40129846e-45,3.40282347e+38,9.99999975e-06,5,123456.789,"
     "2147483647,0",
     R"({"type":"sample","time":"10000-01-01T00:00:00.000Z","sample":0,"rmox":1.40129846e-45,)"
     R"("r_cda":3.40282347e+38,"tvoc":9.99999975e-06,"iaq":5,"eco2":123456.789,)"
     R"("odor":2147483647,"warmup":false})"},
};

TEST(LogText, RowsAsTheLogsWriteThem) {
  for (const row_case& c : kRows) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(csv_row(c.s), c.csv);
    EXPECT_EQ(jsonl_sample_text(c.s), c.jsonl);
    std::string appended = "before ";
    append_jsonl_sample(&appended, c.s);
    EXPECT_EQ(appended, std::string("before ") + c.jsonl);
  }
}

}  // namespace

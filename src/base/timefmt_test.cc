#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "testing/tempdir.h"

namespace kestrov::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, FormatTable) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},         {1ns, "1ns"},       {1500ns, "1.5µs"},   {500ms, "500ms"},
      {1500ms, "1.5s"},    {45s, "45s"},       {90s, "1m30s"},      {30min, "30m0s"},
      {1h, "1h0m0s"},      {90min, "1h30m0s"}, {-2s, "-2s"},        {181min, "3h1m0s"},
      {1h + 1ms, "1h0m0.001s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(DurationTest, ParseTable) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  } good[] = {
      {"0", 0ns},        {"90s", 90s},     {"1h30m", 90min}, {"500ms", 500ms},
      {"1.5h", 90min},   {"2m3s", 123s},   {"-1s", -1s},     {"+5m", 5min},
      {"10us", 10us},    {"1µs", 1us},     {"3ns", 3ns},     {".5s", 500ms},
  };
  for (const auto& c : good) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.ok()) << c.in;
    EXPECT_EQ(*d, c.want) << c.in;
  }
  for (const char* bad : {"", "10", "1x", "h", "1h-2m", ".s", "1.2.3s", "-", " 1s"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
}

class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // UTC+8 without summer time, in the form both C libraries read.
    zone_.emplace("TZ", "CST-8");
    tzset();
  }
  void TearDown() override {
    zone_.reset();
    tzset();
  }
  std::optional<kestrov::testing::ScopedEnv> zone_;
};

TEST_F(LocalTimeTest, StampsInLocalTime) {
  // 2026-12-15T02:04:05.123Z is 10:04:05 in UTC+8.
  auto t = *ParseRFC3339("2026-12-15T02:04:05.123Z");
  EXPECT_EQ(FormatRFC3339(t), "2026-12-15T10:04:05+08:00");
  EXPECT_EQ(FormatRFC3339Millis(t), "2026-12-15T10:04:05.123+08:00");
  EXPECT_EQ(FormatRFC3339UTC(t), "2026-12-15T02:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-15T10:04:05.123+08:00");
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2026-12-15T02:04:05Z")), "2026-12-15T10:04:05+08:00");
  auto fine = *ParseRFC3339("2026-12-15T02:04:05.000001200Z");
  EXPECT_EQ(FormatRFC3339Nano(fine), "2026-12-15T10:04:05.0000012+08:00");
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(fine)), fine);
  EXPECT_EQ(LocalYYYYMMDD(t), "20261215");
  EXPECT_EQ(LocalYYYYMMDD_HHMM(t), "20261215-1004");
  EXPECT_EQ(LocalYYYYMMDD_HHMMSS(t), "20261215-100405");
  // The local date can differ from the UTC date.
  auto late = *ParseRFC3339("2026-12-15T23:30:00+00:00");
  EXPECT_EQ(LocalYYYYMMDD(late), "20261216");
}

TEST(RFC3339Test, ParseOffsetsAndRejects) {
  auto a = ParseRFC3339("2026-12-15T10:04:05+08:00");
  auto b = ParseRFC3339("2026-12-15T02:04:05Z");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  for (const char* bad : {"", "2026-12-15", "2026-12-15T10:04:05", "2026-13-15T10:04:05Z",
                          "2026-12-15T10:04:05+0800", "2026-12-15T10:04:05Zjunk", "2024-02-30T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-12-00T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
  EXPECT_TRUE(ParseRFC3339("2024-02-29T00:00:00Z").ok());
  EXPECT_TRUE(ParseRFC3339("2000-02-29T00:00:00Z").ok());
  EXPECT_FALSE(ParseRFC3339("1900-02-29T00:00:00Z").ok());
}

// Times a 64-bit nanosecond count cannot hold are refused, never wrapped.
TEST(RFC3339Test, OutOfRange) {
  for (const char* far : {"0001-01-01T00:00:00Z", "1677-01-01T00:00:00Z", "2263-01-01T00:00:00Z",
                          "9999-12-31T23:59:59Z"}) {
    auto t = ParseRFC3339(far);
    ASSERT_FALSE(t.ok()) << far;
    EXPECT_EQ(t.error().Text(), std::string("无法表示的时间（只支持 1678 到 2262 年）：") + far);
  }
  for (const char* near : {"1700-01-01T00:00:00Z", "2200-12-31T23:59:59Z"}) {
    auto t = ParseRFC3339(near);
    ASSERT_TRUE(t.ok()) << near;
    EXPECT_EQ(FormatRFC3339UTC(*t), near);
  }
}

}  // namespace
}  // namespace kestrov::base

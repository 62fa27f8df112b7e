/*
 * Checks the conversion between nanosecond UTC times and RFC 3339 text in both directions, and the
 * local calendar date of a time. The formatting tests compare with fixed texts, while the parsing
 * table formats its results again, so a formatting error shows up there too. The local date test
 * changes TZ for the whole process and puts it back at the end.
 */
#include "base/time.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace mv::time {
namespace {

using namespace std::chrono;

// 2025-01-31T09:05:07 UTC plus a number of nanoseconds.
Nanos at(std::int64_t ns) {
  return sys_days{2025y / 1 / 31} + hours{9} + minutes{5} + seconds{7} + nanoseconds{ns};
}

// The fraction grows in groups of three digits until nothing is lost: 42117000 ns needs six
// (.042117), 1 ns needs nine, and zero drops the point as well.
TEST(TimeText, FractionUsesFewestOfThreeSixOrNineDigits) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "2025-01-31T09:05:07+00:00"},
      {500000000, "2025-01-31T09:05:07.500+00:00"},
      {42000000, "2025-01-31T09:05:07.042+00:00"},
      {42117000, "2025-01-31T09:05:07.042117+00:00"},
      {42117300, "2025-01-31T09:05:07.042117300+00:00"},
      {1, "2025-01-31T09:05:07.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(at(c.ns)), c.text) << c.ns;
}

TEST(TimeText, MillisAlwaysThreeDigitsCutNotRounded) {
  EXPECT_EQ(format_rfc3339_millis(at(42900000)), "2025-01-31T09:05:07.042Z");  // 7.0429 s
  EXPECT_EQ(format_rfc3339_millis(at(0)), "2025-01-31T09:05:07.000Z");
  // Rounding would carry this into 09:05:08.000.
  EXPECT_EQ(format_rfc3339_millis(at(999999999)), "2025-01-31T09:05:07.999Z");
}

// The time is 750 ms before the epoch, a negative count. It must split downwards into -1 s plus
// 250 ms; cutting towards zero would land in 1970.
TEST(TimeText, TimesBeforeTheEpochKeepTheirCalendarFields) {
  const Nanos t = sys_days{1969y / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{250};
  EXPECT_EQ(format_rfc3339(t), "1969-12-31T23:59:59.250+00:00");
  EXPECT_EQ(format_rfc3339_millis(t), "1969-12-31T23:59:59.250Z");
}

TEST(TimeText, NowFormsReadBackAsTheCurrentTime) {
  const auto before = time_point_cast<nanoseconds>(system_clock::now());
  const std::string a = now_rfc3339();
  const std::string b = now_rfc3339_millis();
  const auto after = time_point_cast<nanoseconds>(system_clock::now());
  EXPECT_TRUE(std::regex_match(a, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)"))) << a;
  EXPECT_TRUE(std::regex_match(b, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << b;
  for (const auto& text : {a, b}) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t.ok()) << t.error();
    // The millisecond form drops up to 999999 ns, so its time can fall just before the first
    // reading; the bound is cut the same way.
    EXPECT_GE(*t, floor<milliseconds>(before));
    EXPECT_LE(*t, after);
  }
}

// The offset is subtracted to reach UTC, so 03:35:07-05:30 becomes 09:05:07. Digits past the ninth
// are cut, and second 60 rolls over into the next minute.
TEST(TimeParse, AnyOffsetGivesTheUtcTime) {
  struct Case {
    const char* in;
    const char* utc;
  } cases[] = {
      {"2025-01-31T09:05:07Z", "2025-01-31T09:05:07+00:00"},
      {"2025-01-31T09:05:07+00:00", "2025-01-31T09:05:07+00:00"},
      {"2025-01-31T11:05:07+02:00", "2025-01-31T09:05:07+00:00"},
      {"2025-01-31T03:35:07-05:30", "2025-01-31T09:05:07+00:00"},
      {"2025-01-01T01:00:00+02:00", "2024-12-31T23:00:00+00:00"},
      {"2024-02-29T23:30:00-01:00", "2024-03-01T00:30:00+00:00"},
      {"2025-01-31T09:05:07.5Z", "2025-01-31T09:05:07.500+00:00"},
      {"2025-01-31T09:05:07.042117300+00:00", "2025-01-31T09:05:07.042117300+00:00"},
      {"2025-01-31T09:05:07.123456789999Z", "2025-01-31T09:05:07.123456789+00:00"},
      {"2025-01-31t09:05:07z", "2025-01-31T09:05:07+00:00"},
      {"2025-01-31 09:05:07Z", "2025-01-31T09:05:07+00:00"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error();
    EXPECT_EQ(format_rfc3339(*t), c.utc) << c.in;
  }
}

// Shape and range both count: 2025 has no 29 February, and an offset needs two-digit hours and a
// colon.
TEST(TimeParse, RefusesWhatIsNotAnRfc3339Time) {
  for (const char* in : {"", "2025-01-31", "2025-01-31T09:05:07", "2025-01-31T09:05Z",
                         "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2025-01-31T24:00:00Z",
                         "2025-01-31T09:60:00Z", "2025-01-31T09:05:07.Z", "2025-01-31T09:05:07+2:00",
                         "2025-01-31T09:05:07+0200", "2025-01-31T09:05:07+24:00", "2025-01-31T09:05:07Zx",
                         "25-01-31T09:05:07Z", "2025-01-31X09:05:07Z", " 2025-01-31T09:05:07Z"}) {
    auto t = parse_rfc3339(in);
    ASSERT_FALSE(t.ok()) << in;
    EXPECT_EQ(t.error(), "\"" + std::string(in) + "\" is not an RFC 3339 date and time.");
  }
}

TEST(TimeLocalDate, FollowsTheProcessTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  const auto t = sys_days{2025y / 1 / 31} + hours{23} + minutes{30};
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(local_date(t), "2025-01-31");
  setenv("TZ", "XYZ-3", 1);  // three hours east of UTC
  tzset();
  // 23:30 UTC is already 02:30 on the next day in this zone.
  EXPECT_EQ(local_date(t), "2025-02-01");
  // An empty TZ does not mean the same as an unset one, so the two cases are restored differently.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace mv::time

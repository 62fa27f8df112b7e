#pragma once
// Local calendar dates for usage rows and price lists. Local time follows the process's time zone
// (TZ, read again on every call through tzset), daylight saving included.

#include <cstdint>
#include <optional>
#include <string>

namespace mv::usage {

// An instant and the local UTC offset that the time-zone rules give for it.
struct LocalNow {
  std::int64_t unix_seconds = 0;  // UTC
  std::int64_t utc_offset = 0;    // seconds east of UTC
};

// The system clock, now, with its local offset.
LocalNow local_now();
// The given instant with its local offset (offset 0 when the instant cannot be converted).
LocalNow local_at(std::int64_t unix_seconds);

// Days since 1970-01-01 of the instant's local calendar date.
std::int64_t local_day_number(const LocalNow& now);
// "%Y-%m-%d" of a day number (four-digit year, two-digit month and day).
std::string day_text(std::int64_t day_number);
// The local calendar date of an instant, "%Y-%m-%d"; nullopt when the instant lies outside the
// calendar's range.
std::optional<std::string> local_date(std::int64_t unix_seconds);

}  // namespace mv::usage

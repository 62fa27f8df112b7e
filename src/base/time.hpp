#pragma once
// The program's two time texts, both UTC RFC 3339, and a reader for RFC 3339 texts.
//
//   rfc3339:         2025-01-31T09:05:07+00:00, 2025-01-31T09:05:07.042+00:00,
//                    2025-01-31T09:05:07.042117+00:00, 2025-01-31T09:05:07.042117300+00:00
//                    (no fraction, or the fewest of 3, 6 or 9 digits that show it exactly)
//   rfc3339_millis:  2025-01-31T09:05:07.042Z (always three digits, cut, never rounded; texts
//                    of this form sort by time)

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mv::time {

// A UTC instant at nanosecond precision.
using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current UTC time, "2024-05-01T12:00:00Z" and "2024-05-01T12:00:00.123Z"; never fail.
std::string now_rfc3339();
std::string now_rfc3339_millis();

// The same forms for a given time.
std::string format_rfc3339(Nanos t);
std::string format_rfc3339_millis(Nanos t);

// Reads an RFC 3339 date-time with any offset ("Z", "+hh:mm", "-hh:mm") and a fraction of any
// length (digits past the ninth are cut) into the UTC time it names. "T" may also be written
// "t" or a blank, "Z" also "z". A leap second (:60) reads as the first instant of the next
// minute.
Result<Nanos> parse_rfc3339(std::string_view text);

// The local calendar date of a time, "YYYY-MM-DD", in the time zone of the process.
std::string local_date(std::chrono::system_clock::time_point t);

// Whole seconds since the Unix epoch, now.
std::int64_t unix_seconds();

}  // namespace mv::time

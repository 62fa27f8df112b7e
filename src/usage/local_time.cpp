/*
 * Turns Unix seconds into local calendar dates by two routes. local_at pairs an instant with its
 * UTC offset, from which local_day_number makes a day count that day_text prints; local_date
 * formats the converted local time directly.
 */
#include "usage/local_time.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace mv::usage {

namespace {

// Floor division for negative instants too.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division truncates toward zero, so -1 / 86400 gives 0; the step down makes it -1, the day
  // before the epoch.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool local_tm(std::int64_t unix_seconds, std::tm& tm) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  // localtime_r is not required to read TZ itself.
  tzset();
  return localtime_r(&t, &tm) != nullptr;
}

}  // namespace

LocalNow local_at(std::int64_t unix_seconds) {
  LocalNow now{unix_seconds, 0};
  std::tm tm{};
  if (local_tm(unix_seconds, tm)) now.utc_offset = tm.tm_gmtoff;
  return now;
}

LocalNow local_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return local_at(secs.count());
}

// For example, 82800 (23:00 UTC) with offset 7200 gives 90000, which is day 1, 1970-01-02.
std::int64_t local_day_number(const LocalNow& now) { return floor_div(now.unix_seconds + now.utc_offset, 86400); }

std::string day_text(std::int64_t day_number) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{day_number}}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::optional<std::string> local_date(std::int64_t unix_seconds) {
  std::tm tm{};
  if (!local_tm(unix_seconds, tm)) return std::nullopt;
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  // Keeps the year to four digits.
  if (year < 0 || year > 9999) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", year, tm.tm_mon + 1, tm.tm_mday);
  return std::string(buf);
}

}  // namespace mv::usage

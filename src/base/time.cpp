/*
 * Turns instants into text and back, in UTC throughout except for local_date. Both formatters take
 * the date, the time and the leftover nanoseconds from date_time, then add their own fraction and
 * ending. The parser walks the text once from left to right, with one position that digits and
 * expect advance, and checks the calendar date and the time of day only after the whole shape has
 * matched.
 */
#include "base/time.hpp"

#include <cstdio>
#include <ctime>

namespace mv::time {

namespace {

using namespace std::chrono;

// "YYYY-MM-DDTHH:MM:SS" of t appended to out, and the nanoseconds past that second.
void date_time(Nanos t, std::int64_t& nanos, std::string& out) {
  // floor rounds towards the past, so times before 1970 work too: 1 ns before the epoch falls on
  // 1969-12-31 at 23:59:59, with nanos 999999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto in_day = t - day;  // in [0, 1 day)
  const auto secs = floor<seconds>(in_day);
  nanos = (in_day - secs).count();
  const hh_mm_ss<seconds> hms{secs};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", year, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    out += buf;
    return;
  }
  // Written digit by digit: every stored event is stamped, and snprintf was most of its cost.
  char buf[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0', '0', ':', '0', '0', ':', '0', '0'};
  const auto put = [&](int at, int width, unsigned v) {
    // Filled from the right, so short numbers keep their leading zeros and the separators stay
    // untouched: put(5, 2, 7) writes "07".
    for (int i = at + width - 1; i >= at; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
  };
  put(0, 4, static_cast<unsigned>(year));
  put(5, 2, static_cast<unsigned>(ymd.month()));
  put(8, 2, static_cast<unsigned>(ymd.day()));
  put(11, 2, static_cast<unsigned>(hms.hours().count()));
  put(14, 2, static_cast<unsigned>(hms.minutes().count()));
  put(17, 2, static_cast<unsigned>(hms.seconds().count()));
  out.append(buf, sizeof buf);
}

Nanos now_nanos() { return time_point_cast<nanoseconds>(system_clock::now()); }

}  // namespace

std::string format_rfc3339(Nanos t) {
  std::int64_t ns = 0;
  std::string out;
  out.reserve(40);  // 19 + 10 + 6 characters at most: one allocation
  date_time(t, ns, out);
  // The fraction in 3, 6 or 9 digits, the fewest that hold it exactly.
  int width = 9;
  // A whole second also lands here, with ns 0, and gets no fraction below. For 42117000 ns the
  // second test holds: ns becomes 42117, width 6, and the fraction ".042117".
  if (ns % 1000000 == 0) {
    ns /= 1000000;
    width = 3;
  } else if (ns % 1000 == 0) {
    ns /= 1000;
    width = 6;
  }
  if (ns != 0) {
    char frac[10];
    frac[0] = '.';
    for (int i = width; i >= 1; --i, ns /= 10) frac[i] = static_cast<char>('0' + ns % 10);
    out.append(frac, static_cast<std::size_t>(width) + 1);
  }
  out += "+00:00";
  return out;
}

std::string format_rfc3339_millis(Nanos t) {
  std::int64_t ns = 0;
  std::string out;
  date_time(t, ns, out);
  char frac[32];
  // Rounding could give 1000 here, four digits with no carry into the seconds; the division cuts
  // instead.
  std::snprintf(frac, sizeof frac, ".%03lldZ", static_cast<long long>(ns / 1000000));
  out += frac;
  return out;
}

std::string now_rfc3339() { return format_rfc3339(now_nanos()); }
std::string now_rfc3339_millis() { return format_rfc3339_millis(now_nanos()); }

std::int64_t unix_seconds() { return duration_cast<seconds>(system_clock::now().time_since_epoch()).count(); }

std::string local_date(system_clock::time_point t) {
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  // If the local time cannot be worked out, the UTC date stands in.
  if (!localtime_r(&tt, &tm)) return format_rfc3339(time_point_cast<nanoseconds>(t)).substr(0, 10);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

namespace {

// Reads exactly n decimal digits at text[pos], advancing pos.
bool digits(std::string_view text, std::size_t& pos, int n, int& out) {
  // On failure neither pos nor out changes. Signs and blanks are refused, as only 0 to 9 pass.
  if (pos + static_cast<std::size_t>(n) > text.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = text[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += static_cast<std::size_t>(n);
  out = v;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Result<Nanos> parse_rfc3339(std::string_view text) {
  auto bad = [&] { return fail("\"" + std::string(text) + "\" is not an RFC 3339 date and time."); };
  std::size_t p = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!digits(text, p, 4, y) || !expect(text, p, '-') || !digits(text, p, 2, mo) || !expect(text, p, '-') ||
      !digits(text, p, 2, d))
    return bad();
  if (p >= text.size() || (text[p] != 'T' && text[p] != 't' && text[p] != ' ')) return bad();
  ++p;
  if (!digits(text, p, 2, h) || !expect(text, p, ':') || !digits(text, p, 2, mi) || !expect(text, p, ':') ||
      !digits(text, p, 2, s))
    return bad();
  std::int64_t frac_ns = 0;
  if (p < text.size() && text[p] == '.') {
    ++p;
    int count = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
      if (count < 9) frac_ns = frac_ns * 10 + (text[p] - '0');
      ++count;
      ++p;
    }
    if (count == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" reads 5 with count 1 and is multiplied by 10
    // eight times, to 500000000.
    for (int i = count; i < 9; ++i) frac_ns *= 10;
  }
  int offset_min = 0;
  // A text without an offset is refused, since it does not name one instant.
  if (p >= text.size()) return bad();
  if (text[p] == 'Z' || text[p] == 'z') {
    ++p;
  } else if (text[p] == '+' || text[p] == '-') {
    const int sign = text[p] == '-' ? -1 : 1;
    ++p;
    int oh = 0, om = 0;
    if (!digits(text, p, 2, oh) || !expect(text, p, ':') || !digits(text, p, 2, om)) return bad();
    if (oh > 23 || om > 59) return bad();
    // The sign covers hours and minutes together: "-05:30" is -330.
    offset_min = sign * (oh * 60 + om);
  } else {
    return bad();
  }
  if (p != text.size()) return bad();

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() must be asked before the conversion to sys_days, which would quietly turn 2025-02-29 into
  // 1 March.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  Nanos t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{frac_ns};
  // A local time ahead of UTC is moved back: 12:00+02:00 gives 10:00.
  return t - minutes{offset_min};
}

}  // namespace mv::time

/*
 * Turns UTC instants into RFC 3339 text and back, both through std::chrono's calendar types.
 * Formatting splits an instant into a day, whole seconds and a nanosecond remainder. Parsing walks
 * fixed columns up to the seconds, then moves a cursor over the optional fraction and the
 * mandatory offset, and must end exactly at the end of the text.
 */
#include "velmora_common/time.hpp"

#include <cstdio>

namespace velmora::common {

using namespace std::chrono;

SysNanos now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_rfc3339(SysNanos t, UtcSuffix suffix) {
  // floor rounds towards the past, so the time of day is never negative: one nanosecond before the
  // epoch gives 1969-12-31 and 23:59:59.999999999.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto tod = t - day;
  auto secs = duration_cast<seconds>(tod);
  auto frac = (tod - secs).count();  // 0..999'999'999
  hh_mm_ss<seconds> hms{secs};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    char f[16];
    // Tested from coarse to fine, so the shortest exact form wins: 250'000'000 gives ".250",
    // 1'500'000 gives ".001500" and 1'500 gives ".000001500".
    if (frac % 1'000'000 == 0) {
      std::snprintf(f, sizeof f, ".%03lld", static_cast<long long>(frac / 1'000'000));
    } else if (frac % 1'000 == 0) {
      std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac / 1'000));
    } else {
      std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    }
    out += f;
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

std::string format_rfc3339_seconds(std::int64_t unix_seconds, UtcSuffix suffix) {
  return format_rfc3339(SysNanos{seconds{unix_seconds}}, suffix);
}

std::expected<SysNanos, std::string> parse_rfc3339(std::string_view s) {
  // Reads exactly n decimal digits, checking the bounds itself; `out` is written only on success.
  auto digits = [&](std::size_t pos, std::size_t n, int& out) -> bool {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test comes before the first direct index, which keeps every fixed column up to 18
  // in bounds.
  if (!digits(0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D))
    return std::unexpected("invalid date");
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::unexpected("missing time separator");
  if (!digits(11, 2, h) || s[13] != ':' || !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec))
    return std::unexpected("invalid time");
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // ok() knows month lengths and leap years, so 2023-02-29 stops here instead of rolling into
  // March.
  if (!ymd.ok()) return std::unexpected("date out of range");
  // Second 60 is let through for leap seconds; the sum below carries 23:59:60 into 00:00:00 of the
  // next day.
  if (h > 23 || m > 59 || sec > 60) return std::unexpected("time out of range");
  std::size_t pos = 19;
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are passed over without being added, so the value is cut, not
      // rounded, and cannot overflow.
      if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
      ++pos;
    }
    std::size_t nd = pos - start;
    if (nd == 0) return std::unexpected("empty fraction");
    // Scales to nanoseconds: ".5" has one digit, so eight multiplications make it 500'000'000.
    for (std::size_t i = nd; i < 9; ++i) frac *= 10;
  }
  if (pos >= s.size()) return std::unexpected("missing offset");
  long long offset_s = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::unexpected("invalid offset");
    offset_s = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::unexpected("invalid offset");
  }
  if (pos != s.size()) return std::unexpected("trailing characters");
  // The offset is how far local time runs ahead of UTC, hence the subtraction: 12:00:00+02:00 has
  // offset_s 7200 and gives 10:00:00 UTC.
  auto t = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} - seconds{offset_s};
  return time_point_cast<nanoseconds>(t) + nanoseconds{frac};
}

}  // namespace velmora::common

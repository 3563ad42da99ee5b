/*
 * Converts between whole-second UTC time points and RFC 3339 text. Formatting yields one fixed
 * shape; parsing also takes lower-case "t" and "z", a fraction, which is dropped, and a numeric
 * offset, which is folded into UTC.
 */
#include "core/timestamp.h"

#include <cstdio>

namespace qv {

using namespace std::chrono;

std::string FormatTimestamp(SysSeconds t) {
  // Flooring rounds toward the past, so a time before 1970 keeps a non-negative time of day: -1 s
  // becomes 1969-12-31, 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return buf;
}

SysSeconds NowSeconds() { return floor<seconds>(system_clock::now()); }

std::string NowTimestamp() { return FormatTimestamp(NowSeconds()); }

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<SysSeconds> ParseTimestamp(std::string_view s) {
  int y, mo, d, h, mi, se;
  // Nineteen characters of date and time plus at least one of zone make 20; the size test comes
  // before the fixed indexes so that none reads past the end.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const year_month_day ymd{year{y}, month(unsigned(mo)), day(unsigned(d))};
  // Digits checks form only, so February 30 or hour 24 is caught here; second 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  // Local time is ahead of UTC by the offset, hence the subtraction: 03:04:05+02:00 has offset
  // 7200 and gives 01:04:05Z.
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - seconds{offset};
}

}  // namespace qv

/*
 * Converts between time points, calendar fields and text: RFC 3339 times, compact local stamps,
 * durations such as "1m30.5s" and HTTP dates. Formatting goes through BreakDown, which picks local
 * or UTC fields and works out the zone offset. Parsing goes the other way: fields are
 * range-checked and turned into seconds since 1970 by day arithmetic done here, without the C
 * library or the process time zone. UtcTm and UtcSeconds are inverses and both lean on
 * DaysFromCivil, so a change there reaches nearly every function.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <limits>

#include "base/text.h"

namespace kestrov::base {

namespace {

// A time split into calendar fields, with the two things std::tm has no portable place for.
struct Broken {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  int64_t nanos = 0;
};

Broken BreakDown(SysTime t, bool local) {
  auto since = t.time_since_epoch();
  // Rounds down, not toward zero, so nanos is never negative: half a second before 1970 is second
  // -1 plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  Broken b;
  b.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  if (local) {
    b.tm = LocalTm(tt);
    // Reads the local fields as if they were UTC; the difference is the offset. At UTC+8, time 0
    // shows 08:00, which gives 28800.
    b.offset = static_cast<long>(UtcSeconds(b.tm) - static_cast<int64_t>(tt));
  } else {
    b.tm = UtcTm(tt);
  }
  return b;
}

std::string Zone(long offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first so that the divisions work on a positive number: -12600 gives 3
  // and 30, written "-03:30".
  long a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

std::string Format(SysTime t, bool local, bool millis, bool nanos = false) {
  Broken b = BreakDown(t, local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", b.tm.tm_year + 1900,
                                b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min,
                                b.tm.tm_sec);
  // Cuts off rather than rounds, so a time is never shown later than it is.
  if (millis) out += fmt::format(".{:03}", b.nanos / 1000000);
  // A whole second gets no fraction at all. The test also guarantees a non-zero digit, without
  // which the loop below would empty the string. 120000000 ns ends up as ".12".
  if (nanos && b.nanos > 0) {
    std::string frac = fmt::format("{:09}", b.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += Zone(b.offset);
  return out;
}

// Reads exactly n digits at pos. The bounds check lets callers pass a position past the end, and
// out is written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years too.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year. For 1 January the month index is 10, (1530 + 2) / 5 is 306, and
  // the day adds 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::string FormatRFC3339(SysTime t) { return Format(t, true, false); }
std::string FormatRFC3339Millis(SysTime t) { return Format(t, true, true); }
std::string FormatRFC3339UTC(SysTime t) { return Format(t, false, false); }
std::string FormatRFC3339Nano(SysTime t) { return Format(t, true, false, true); }

Result<SysTime> ParseRFC3339(std::string_view s) {
  const Error bad = Error::New(fmt::format("无效的时间：{}", s));
  int y, mo, d, h, mi, se;
  // The order matters: the length is tested before any s[i] is read. The shortest valid form,
  // "1970-01-01T00:00:00Z", has 20 characters.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) ||
      s[7] != '-' || !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, se))
    return bad;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Second 60 is let through for leap seconds; the arithmetic below carries it into the next
  // minute.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 60) return bad;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month was checked above, so the table index is in range.
  if (d < 1 || d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return bad;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // The first digit is worth 100 ms and each later one a tenth of that. After nine digits the
    // scale is 0, so further digits are accepted but add nothing.
    int64_t scale = 100000000;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om))
      return bad;
    // The offset is later subtracted to reach UTC: 08:00 at +08:00 is 28800 - 28800, midnight.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad;
  }
  if (pos != s.size()) return bad;
  int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + se - offset;
  // A time point counts nanoseconds in 64 bits, about 1678 to 2262; a time
  // outside would wrap around to another date.
  using Limits = std::numeric_limits<SysTime::rep>;
  constexpr int64_t kPerSecond = std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(1)).count();
  // The boundary seconds themselves are refused too, which leaves room to add up to 999999999 ns
  // without overflow.
  if (secs <= Limits::min() / kPerSecond || secs >= Limits::max() / kPerSecond)
    return Error::New(fmt::format("无法表示的时间（只支持 1678 到 2262 年）：{}", s));
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos)));
}

std::string LocalYYYYMMDD(SysTime t) {
  Broken b = BreakDown(t, true);
  return fmt::format("{:04}{:02}{:02}", b.tm.tm_year + 1900, b.tm.tm_mon + 1, b.tm.tm_mday);
}

std::string LocalYYYYMMDD_HHMM(SysTime t) {
  Broken b = BreakDown(t, true);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                     b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min);
}

std::string LocalYYYYMMDD_HHMMSS(SysTime t) {
  Broken b = BreakDown(t, true);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                     b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

namespace {

// Writes v/10^prec with trailing zeros (and a lone point) dropped.
std::string Fraction(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come off from the right, and copying starts at the first non-zero one, so inner zeros
    // stay: 1050 with prec 3 drops the 0, collects "05" and gives "1.05".
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // The smallest int64_t has no positive counterpart; adding 1 before the negation and again after
  // it avoids the overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = Fraction(u, 3) + "µs";
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    // Seconds below a minute and the fraction are printed as one number: for 90.5 s this is
    // 30500000000 with nine places, "30.5s", and the minutes then go in front to make "1m30.5s".
    std::string s = Fraction(frac + (secs % 60) * 1000000000ULL, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      // Hours are the largest unit and grow without limit, so 25 hours read "25h0m0s".
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const Error bad = Error::New(fmt::format("time: invalid duration \"{}\"", text));
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that may stand without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad;
  long double total = 0;
  // Each round takes one number and its unit and adds them up: "1h30m" is 3600e9 + 1800e9 ns.
  // Units may come in any order and may repeat.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return bad;
    long double v = 0;
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // Refuses a lone point; ".5s" and "5.s" both have a digit and pass.
    if (!digits) return bad;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mult;
    // Microseconds have three spellings because Unicode has both a micro sign and the Greek letter
    // mu, which look alike.
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return bad;  // missing or unknown unit
    total += v * mult;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return bad;
  }
  // Rounds to the nearest nanosecond before the sign is applied, so 1.7ns and -1.7ns become 2 and
  // -2.
  auto n = static_cast<int64_t>(total + 0.5L);
  return std::chrono::nanoseconds(neg ? -n : n);
}

std::tm LocalTm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  // The Windows C library knows no time before 1970: such times are shown
  // in UTC.
  if (localtime_s(&tm, &t) != 0) return UtcTm(t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

std::tm UtcTm(std::time_t t) {
  // Computed here rather than by the C library, which on Windows refuses
  // times before 1970.
  int64_t secs = static_cast<int64_t>(t);
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates toward zero, so times before 1970 are moved to the previous day: second -1
  // becomes day -1 with 86399 left, 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Howard Hinnant's civil_from_days.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 cannot run into the next year: doe 135080
  // gives 134991 / 365 = 369.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February, which the next line moves to
  // the following calendar year.
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(rem / 3600);
  tm.tm_min = static_cast<int>(rem / 60 % 60);
  tm.tm_sec = static_cast<int>(rem % 60);
  // days % 7 may be as low as -6; adding 11, which is 4 + 7, keeps the sum positive and makes day
  // 0 a 4, Thursday.
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - DaysFromCivil(y, 1, 1));
  return tm;
}

int64_t UtcSeconds(const std::tm& tm) {
  // Months outside 0..11 carry into the year, as timegm does.
  int64_t y = int64_t{tm.tm_year} + 1900 + tm.tm_mon / 12;
  int mon = tm.tm_mon % 12;
  // Month -1 becomes December of the year before.
  if (mon < 0) {
    mon += 12;
    --y;
  }
  // Days, hours, minutes and seconds are simply added, so values out of range carry over: day 0 is
  // the last day of the previous month.
  return DaysFromCivil(y, static_cast<unsigned>(mon + 1), 1) * 86400 + int64_t{tm.tm_mday - 1} * 86400 +
         int64_t{tm.tm_hour} * 3600 + int64_t{tm.tm_min} * 60 + tm.tm_sec;
}

namespace {

// A cursor over the text: what a method matches is removed from the front of s. Lit and Num leave
// s alone when they fail, which lets the caller try another form; Word can return an empty piece.
struct DateScanner {
  std::string_view s;
  void Spaces() {
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  }
  bool Lit(char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  }
  std::string_view Word() {
    size_t n = 0;
    while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
    std::string_view w = s.substr(0, n);
    s.remove_prefix(n);
    return w;
  }
  // 1 to max digits.
  std::optional<int> Num(size_t max) {
    size_t n = 0;
    int v = 0;
    while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n == 0) return std::nullopt;
    s.remove_prefix(n);
    return v;
  }
};

std::optional<int> MonthOf(std::string_view w) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  // Needed because a shorter word would make the substr below compare fewer letters. Only the
  // first three count, so full month names pass as well.
  if (w.size() < 3) return std::nullopt;
  for (int i = 0; i < 12; ++i) {
    if (EqualFoldASCII(w.substr(0, 3), kMonths[i])) return i;
  }
  return std::nullopt;
}

// Accepts the full or three-letter name. The result says only that it is a weekday; it is not
// compared with the date.
bool DayName(std::string_view w) {
  static constexpr std::string_view kDays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                               "thursday", "friday", "saturday"};
  for (std::string_view d : kDays) {
    if (EqualFoldASCII(w, d) || EqualFoldASCII(w, d.substr(0, 3))) return true;
  }
  return false;
}

}  // namespace

// Tells the three HTTP date layouts apart as it reads: a comma after the weekday, then a dash or a
// space after the day, or no comma for the asctime form. Returns seconds since 1970 in UTC.
std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  DateScanner sc{text};
  sc.Spaces();
  if (!DayName(sc.Word())) return std::nullopt;
  std::tm tm{};
  std::optional<int> day, month, year, hh, mm, ss;
  auto clock = [&] {
    hh = sc.Num(2);
    if (!hh || !sc.Lit(':')) return false;
    mm = sc.Num(2);
    if (!mm || !sc.Lit(':')) return false;
    ss = sc.Num(2);
    return ss.has_value();
  };
  if (sc.Lit(',')) {
    sc.Spaces();
    day = sc.Num(2);
    if (!day) return std::nullopt;
    if (sc.Lit('-')) {  // Sunday, 06-Nov-94 08:49:37 GMT
      month = MonthOf(sc.Word());
      if (!month || !sc.Lit('-')) return std::nullopt;
      // Two-digit years below 69 go to the 2000s and the others to the 1900s: 94 is 1994 and 68 is
      // 2068.
      year = sc.Num(2);
      if (!year) return std::nullopt;
      *year += *year < 69 ? 2000 : 1900;
    } else {  // Sun, 06 Nov 1994 08:49:37 GMT
      sc.Spaces();
      month = MonthOf(sc.Word());
      sc.Spaces();
      year = sc.Num(4);
      if (!month || !year) return std::nullopt;
    }
    sc.Spaces();
    if (!clock()) return std::nullopt;
    sc.Spaces();
    // The zone name must be in capitals. The asctime form below carries none and is read as UTC.
    if (sc.Word() != "GMT") return std::nullopt;
  } else {  // Sun Nov  6 08:49:37 1994
    sc.Spaces();
    month = MonthOf(sc.Word());
    sc.Spaces();
    day = sc.Num(2);
    if (!month || !day) return std::nullopt;
    sc.Spaces();
    if (!clock()) return std::nullopt;
    sc.Spaces();
    year = sc.Num(4);
    if (!year) return std::nullopt;
  }
  sc.Spaces();
  if (!sc.s.empty()) return std::nullopt;
  // Each path to this point has set all six values, so they can be dereferenced.
  if (*day < 1 || *day > 31 || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month;
  tm.tm_mday = *day;
  tm.tm_hour = *hh;
  tm.tm_min = *mm;
  tm.tm_sec = *ss;
  return UtcSeconds(tm);
}

}  // namespace kestrov::base

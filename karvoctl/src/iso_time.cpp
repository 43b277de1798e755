// ISO 8601 text for catalog times, with the proleptic Gregorian calendar done in 64-bit days.
#include "iso_time.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace karvoctl {

using karvo::CatalogTime;

namespace {

// Days since 1970-01-01 → proleptic Gregorian date (H. Hinnant's civil_from_days), for any year a
// claim can name (up to +275760), which std::chrono::year cannot hold.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Count from 0000-03-01, so that a leap day is the last day of its year. Day 0 becomes 719468:
  // era 4, year 369 of it, day 306, which is 1970-01-01.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to get the floor; doe then
  // stays within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. The last term keeps day 146096, the leap day
  // that ends an era, in year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year but belong to the next calendar year.
  if (m <= 2) ++y;
}

// Inverse of civilFromDays, on the same March-based years; it does not check the date, so the
// caller must. 2000-02-29 counts as year 1999, day 365, the last day of era 4, and gives 11016.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// 2026-12-15T02:28:34.123Z; years outside 0000..9999 in the expanded form +275760-09-13T….
}  // namespace

std::string isoUtc(CatalogTime t) {
  const int64_t us = t.time_since_epoch().count();
  // Each step down to days rounds toward the past, so the remainders are never negative: -1 us
  // becomes -1 ms, then second -1 with 999 ms, printed as 1969-12-31T23:59:59.999Z. Digits below a
  // millisecond are dropped.
  const int64_t ms = us >= 0 ? us / 1000 : -((-us + 999) / 1000);
  const int64_t secondsTotal = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const int64_t millis = ms - secondsTotal * 1000;
  const int64_t days =
      secondsTotal >= 0 ? secondsTotal / 86400 : -((-secondsTotal + 86399) / 86400);
  const int64_t secondOfDay = secondsTotal - days * 86400;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civilFromDays(days, year, month, day);
  char yearText[24];  // a sign and up to 19 digits
  if (year >= 0 && year <= 9999) {
    std::snprintf(yearText, sizeof yearText, "%04" PRId64, year);
  } else {
    // The sign is written separately so that the padding counts digits alone: year -1 gives
    // -000001.
    std::snprintf(yearText, sizeof yearText, "%c%06" PRId64, year < 0 ? '-' : '+',
                  year < 0 ? -year : year);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%s-%02u-%02uT%02d:%02d:%02d.%03dZ", yearText, month, day,
                static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                static_cast<int>(secondOfDay % 60), static_cast<int>(millis));
  return text;
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM), fraction up to microseconds.
std::optional<CatalogTime> parseIsoUtc(const std::string& s) {
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length test must precede the fixed positions, which reach index 18. The year is exactly
  // four digits without a sign.
  if (!digits(0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) ||
      s[13] != ':' || !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return std::nullopt;
  }
  static constexpr unsigned kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDaysIn. Hour 24 and leap second 60 are refused.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > kDaysIn[month - 1] - (month == 2 && !leap ? 1 : 0) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t at = 19;
  int64_t micros = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    // Worth of the next digit in microseconds: .123 adds 100000, 20000 and 3000. After six digits
    // it is 0, so a seventh is refused, even a zero.
    int64_t scale = 100000;
    const size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (scale == 0) return std::nullopt;  // finer than a microsecond
      micros += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  int64_t offsetSeconds = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Local time is ahead of UTC by a positive offset, hence the subtraction below: 12:00+03:00 is
    // 09:00Z.
    offsetSeconds = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone, even a line break, refuses the whole time.
  if (at != s.size()) return std::nullopt;
  const int64_t seconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offsetSeconds;
  return CatalogTime(std::chrono::microseconds(seconds * 1000000 + micros));
}

}  // namespace karvoctl

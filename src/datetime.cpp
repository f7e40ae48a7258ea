/*
 * Converts text to times and durations and back. For a time, small readers each take their part
 * off the front of a shared string_view and fill a fields struct; parseTime then checks the
 * calendar date and clamps the result to the supported range. Durations are handled as an unsigned
 * count of nanoseconds with the sign kept apart, so that the most negative value works too. Text
 * that does not parse comes back as a failed Result.
 */
#include "datetime.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "i18n.h"
#include "text.h"

namespace truvello {

namespace {

using namespace std::chrono;

// An index past the end counts as no digit, so callers can look ahead without checking the size.
bool isDigit(std::string_view v, size_t i) { return i < v.size() && v[i] >= '0' && v[i] <= '9'; }

// A number of two digits, or of one digit when oneDigitOK; consumed from v.
std::optional<int> number(std::string_view& v, bool oneDigitOK) {
  if (!isDigit(v, 0)) return std::nullopt;
  if (!isDigit(v, 1)) {
    if (!oneDigitOK) return std::nullopt;
    int n = v[0] - '0';
    v.remove_prefix(1);
    return n;
  }
  int n = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return n;
}

// Consumes c only on a match; after a failure v is unchanged and another alternative can be tried
// on it.
bool literal(std::string_view& v, char c) {
  if (v.empty() || v[0] != c) return false;
  v.remove_prefix(1);
  return true;
}

struct fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offset = 0;  // seconds east of UTC
};

// YYYY-MM-DD.
bool readDate(std::string_view& v, fields& f) {
  if (v.size() < 4) return false;
  f.year = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (!isDigit(v, i)) return false;
    f.year = f.year * 10 + (v[i] - '0');
  }
  v.remove_prefix(4);
  if (!literal(v, '-')) return false;
  auto m = number(v, false);
  if (!m || *m < 1 || *m > 12 || !literal(v, '-')) return false;
  // The day is not checked against the month here: 2023-02-31 passes, and parseTime turns it down
  // with ymd.ok().
  auto d = number(v, false);
  if (!d) return false;
  f.month = *m;
  f.day = *d;
  return true;
}

// H:MM:SS or HH:MM:SS, then an optional fraction of a second of which only
// the first nine digits count.
bool readClock(std::string_view& v, fields& f) {
  auto h = number(v, true);
  if (!h || *h > 23 || !literal(v, ':')) return false;
  auto m = number(v, false);
  if (!m || *m > 59 || !literal(v, ':')) return false;
  auto s = number(v, false);
  if (!s || *s > 59) return false;
  f.hour = *h;
  f.minute = *m;
  f.second = *s;
  // A point or comma with no digit after it stays in v, so readAny rejects the text for its unread
  // rest.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && isDigit(v, 1)) {
    size_t n = 1;
    int64_t nanos = 0;
    for (; isDigit(v, n); ++n) {
      // Digits after the ninth add nothing, but n still counts them so that they are consumed.
      if (n <= 9) nanos = nanos * 10 + (v[n] - '0');
    }
    // Scales up to nine digits: ".25" leaves n at 3 and nanos at 25, and seven more factors of ten
    // give 250000000.
    for (size_t k = std::min<size_t>(n - 1, 9); k < 9; ++k) nanos *= 10;
    f.nanos = nanos;
    v.remove_prefix(n);
  }
  return true;
}

// "Z", or a sign, two digits of hours (00-23), ":" and two of minutes (00-59).
bool readZone(std::string_view& v, fields& f) {
  if (literal(v, 'Z')) return true;
  if (v.size() < 6 || (v[0] != '+' && v[0] != '-') || v[3] != ':') return false;
  std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
  auto h = number(hh, false);
  auto m = number(mm, false);
  if (!h || !m || *h > 23 || *m > 59) return false;
  // "+05:30" gives (5 * 60 + 30) * 60 = 19800; a minus sign makes it negative, for west of UTC.
  f.offset = (*h * 60 + *m) * 60 * (v[0] == '-' ? -1 : 1);
  v.remove_prefix(6);
  return true;
}

// Tries the four accepted forms in order.
bool readAny(std::string_view text, fields& f) {
  for (int form = 1; form <= 4; ++form) {
    std::string_view v = text;
    // Each form starts afresh, because a failed one may have consumed text and filled fields
    // before it stopped.
    f = fields{};
    if (!readDate(v, f)) return false;  // every form starts with the same date
    bool ok = false;
    switch (form) {
      case 1:
        ok = literal(v, 'T') && readClock(v, f) && readZone(v, f);
        break;
      case 2:
        ok = literal(v, 'T') && readClock(v, f);
        break;
      case 3:
        // One or more spaces.
        ok = literal(v, ' ');
        while (ok && literal(v, ' ')) {
        }
        ok = ok && readClock(v, f);
        break;
      case 4:
        ok = true;
        break;
    }
    // Text left over means the form does not fit: a bare date matches only the last one. Forms
    // without a zone leave the offset at 0 and so are read as UTC.
    if (ok && v.empty()) return true;
  }
  return false;
}

}  // namespace

Result<timeValue> parseTime(std::string_view text) {
  fields f;
  std::optional<year_month_day> date;
  if (readAny(text, f)) {
    year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
    if (ymd.ok()) date = ymd;
  }
  if (!date) return fail(messageError("date_invalid", {text}));
  // Whole seconds first: years 0000 to 9999 do not fit in nanoseconds.
  seconds secs =
      sys_days{*date}.time_since_epoch() + hours{f.hour} + minutes{f.minute} + seconds{f.second} - seconds{f.offset};
  seconds lo = duration_cast<seconds>(earliestInstant.time_since_epoch());
  seconds hi = duration_cast<seconds>(latestInstant.time_since_epoch());
  timeValue t;
  if (secs < lo) {
    t.at = earliestInstant;
  } else if (secs >= hi) {
    // The limit applies from its own whole second on, since a fraction added to that second could
    // pass it.
    t.at = latestInstant;
  } else {
    t.at = instant{secs + nanoseconds{f.nanos}};
  }
  t.offsetSeconds = f.offset;
  // The date stays as written, while the instant is in UTC: 01:00 at +02:00 is 23:00 of the day
  // before.
  t.date = *date;
  return t;
}

std::string dateText(const timeValue& t) {
  year_month_day ymd = t.date;
  // Without a valid written date, the day comes from the instant moved to its offset; floor also
  // rounds towards the earlier day before 1970.
  if (!ymd.ok()) ymd = year_month_day{floor<days>(t.at + seconds{t.offsetSeconds})};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

namespace {

// Writes the fraction v / 10^prec before pos, without trailing zeros and
// without the point when it is zero; returns v / 10^prec.
uint64_t putFraction(std::string& out, uint64_t v, int prec) {
  // Digits come off the right end, and printing starts at the first one that is not zero, so inner
  // zeros stay. With v = 1500000 and prec = 6, "ms" becomes ".5ms" and 1 is returned.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out = "." + digits + out;
  return v;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = ~u + 1;  // also right for the most negative value
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      out = "ns";
      prec = 0;
    } else if (u < 1'000'000) {
      out = "\u00b5s";
      prec = 3;
    } else {
      out = "ms";
      prec = 6;
    }
    u = putFraction(out, u, prec);
    out = std::to_string(u) + out;
  } else {
    out = "s";
    u = putFraction(out, u, 9);
    out = std::to_string(u % 60) + out;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  // The largest magnitude, 2^63, is one more than a positive int64_t holds; only a negative
  // duration may reach it.
  constexpr uint64_t limit = uint64_t{1} << 63;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return nanoseconds{0};
  if (s.empty()) return fail("parse error");
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s, 0))) return fail("parse error");
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; isDigit(s, i); ++i) {
      // Tested before multiplying, so that v cannot wrap around.
      if (v > limit / 10) return fail("parse error");
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > limit) return fail("parse error");
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond the precision of 63 bits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; isDigit(s, j); ++j) {
        // Once f is full, further digits are still walked over so that the unit is found after
        // them.
        if (overflow) continue;
        if (f > (limit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > limit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone point has no digits on either side and is no number.
    if (!pre && !post) return fail("parse error");
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s, k)) ++k;
    // The unit runs up to the next digit or point, so "1h 30m" fails: "h " with its space is no
    // unit.
    std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") {
      unit = 1'000;
    } else if (unitText == "ms") {
      unit = 1'000'000;
    } else if (unitText == "s") {
      unit = 1'000'000'000;
    } else if (unitText == "m") {
      unit = 60'000'000'000;
    } else if (unitText == "h") {
      unit = 3'600'000'000'000;
    } else {
      return fail("parse error");
    }
    if (v > limit / unit) return fail("parse error");
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, which adds 5 * 360000000000 to the 3600000000000 of
      // the whole hour. The cast drops any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > limit) return fail("parse error");
    }
    total += v;
    if (total > limit) return fail("parse error");
  }
  // Negating while unsigned lets a total of 2^63 become the lowest int64_t without signed
  // overflow.
  if (neg) return nanoseconds{static_cast<int64_t>(~total + 1)};
  if (total > limit - 1) return fail("parse error");
  return nanoseconds{static_cast<int64_t>(total)};
}

}  // namespace truvello

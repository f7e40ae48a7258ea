/*
 * Checks parseTime, dateText, durationText and parseDuration against tables of literal inputs and
 * expected results. Accepted dates are compared by their instant in nanoseconds, their offset and
 * their date text, so a slip in one shows apart from the others. Rejected inputs must give the
 * exact error text. Two further tests cover dates held at earliestInstant and latestInstant, and a
 * timeValue built by hand rather than parsed.
 */
#include "datetime.h"

#include <gtest/gtest.h>

#include "text.h"

namespace truvello {
namespace {

using namespace std::chrono;

// The count is in nanoseconds because instant is a sys_time of nanoseconds; a coarser instant
// would change what every number in the table below means.
int64_t unixNanos(const timeValue& t) { return t.at.time_since_epoch().count(); }

// The instant is the written clock time minus the offset: 09:00:00 at +05:45 is 1794906000 s less
// 20700 s, which gives 1794885300 s.
TEST(ParseTime, AcceptedForms) {
  struct {
    std::string text;
    int64_t nanos;  // since 1970 in UTC
    int offset;
    std::string date;  // in the written offset
  } cases[] = {
      {"2026-11-17", 1794873600000000000, 0, "2026-11-17"},
      {"2026-11-17T09:00:00Z", 1794906000000000000, 0, "2026-11-17"},
      {"2026-11-17T09:00:00", 1794906000000000000, 0, "2026-11-17"},
      {"2026-11-17 09:00:00", 1794906000000000000, 0, "2026-11-17"},
      {"2026-11-17   09:00:00", 1794906000000000000, 0, "2026-11-17"},  // a run of spaces
      {"2026-11-17T9:00:00Z", 1794906000000000000, 0, "2026-11-17"},    // one-digit hour
      {"2026-11-17 9:00:00", 1794906000000000000, 0, "2026-11-17"},
      {"2026-11-17T09:00:00+01:00", 1794902400000000000, 3600, "2026-11-17"},
      {"2026-11-17T09:00:00-00:00", 1794906000000000000, 0, "2026-11-17"},
      {"2026-11-17T09:00:00+05:45", 1794885300000000000, 20700, "2026-11-17"},
      // The date in the written offset, not in UTC.
      {"2026-12-31T23:30:00-05:00", 1798777800000000000, -18000, "2026-12-31"},
      {"2026-01-01T00:30:00+01:00", 1767223800000000000, 3600, "2026-01-01"},
      // Fractions: a point or a comma, cut (not rounded) after nine digits.
      {"2026-11-17T09:00:00.5Z", 1794906000500000000, 0, "2026-11-17"},
      {"2026-11-17T09:00:00.000000001Z", 1794906000000000001, 0, "2026-11-17"},
      {"2026-11-17T09:00:00.9999999999Z", 1794906000999999999, 0, "2026-11-17"},
      {"2026-11-17 09:00:00,25", 1794906000250000000, 0, "2026-11-17"},
      {"2026-11-17T09:00:00.5+01:00", 1794902400500000000, 3600, "2026-11-17"},
      {"2024-02-29", 1709164800000000000, 0, "2024-02-29"},
      {"1970-01-01", 0, 0, "1970-01-01"},
  };
  for (const auto& c : cases) {
    auto t = parseTime(c.text);
    // ASSERT leaves the test at the first failure, so *t below is not read without a value; the
    // cases after it then do not run.
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    EXPECT_EQ(unixNanos(*t), c.nanos) << c.text;
    EXPECT_EQ(t->offsetSeconds, c.offset) << c.text;
    EXPECT_EQ(dateText(*t), c.date) << c.text;
  }
}

// Most entries are one step from an accepted form, such as a missing digit, a lower-case letter or
// a zone after the space form. 1900-02-29 is refused because 1900, divisible by 100 but not by
// 400, has no leap day.
TEST(ParseTime, RejectsEverythingElseWithTheQuotedInput) {
  const std::string rejected[] = {
      "",
      "now",
      "2026-1-17",
      "26-11-17",
      "02026-11-17",
      "+2026-11-17",
      "2026-011-17",
      "2026-13-01",
      "2026-11-00",
      "2026-11-31",
      "2026-02-30",
      "1900-02-29",
      "2026-W47",
      "2026-321",
      "2026-11-17T24:00:00Z",
      "2026-11-17T23:59:60Z",
      "2026-11-17T09:0:00Z",
      "2026-11-17T09:00:0Z",
      "2026-11-17T009:00:00Z",
      "2026-11-17T09:00",
      "2026-11-17t09:00:00",
      "2026-11-17T09:00:00z",
      "2026-11-17T09:00:00UTC",
      "2026-11-17T09:00:00+0100",
      "2026-11-17T09:00:00+01",
      "2026-11-17T09:00:00ZZ",
      "2026-11-17T09:00:00+01:00Z",
      "2026-11-17 09:00:00+01:00",
      "2026-11-17T09:00:00..5Z",
      "2026-11-17 09:00:00.",
      "2026-11-17\t09:00:00",
      // Not trimmed: blanks around a date are the caller's to remove.
      "2026-11-17 ",
      " 2026-11-17",
      "2026-11-17T09:00:00Z\r",
      "2026-11-17\xC2\xA0",
      // Offsets must be two digits each, hours 00-23 and minutes 00-59.
      "2026-11-17T09:00:00+-1:00",
      "2026-11-17T09:00:00+00:-1",
      "2026-11-17T09:00:00+01:60",
      "2026-11-17T09:00:00+24:00",
      "\xff",
  };
  for (const auto& text : rejected) {
    auto t = parseTime(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().text(), quote(text) + " is not a date (use 2026-11-17 or 2026-11-17T09:00:00Z)");
  }
  // The loop builds its expectation with quote, so a change in quote would pass unseen there; this
  // literal pins the whole message.
  EXPECT_EQ(parseTime("2026-321").error().text(),
            "\"2026-321\" is not a date (use 2026-11-17 or 2026-11-17T09:00:00Z)");
}

// Only the instant is held at a bound. The date must come from the stored field: derived from
// latestInstant at -01:00 it would read 2189-12-31, not 9999-12-31.
TEST(ParseTime, FarDatesKeepTheirWrittenDateAndStayComparable) {
  auto early = parseTime("0000-01-01T00:00:00+01:00");
  auto late = parseTime("9999-12-31T23:59:59-01:00");
  auto now = parseTime("2026-11-17");
  ASSERT_TRUE(early && late && now);
  EXPECT_EQ(dateText(*early), "0000-01-01");
  EXPECT_EQ(dateText(*late), "9999-12-31");
  EXPECT_EQ(early->at, earliestInstant);
  EXPECT_EQ(late->at, latestInstant);
  EXPECT_LT(early->at, now->at);
  EXPECT_GT(late->at, now->at);
  // The difference of any two parsed instants is representable.
  EXPECT_GT((late->at - early->at).count(), 0);
}

TEST(DateText, WithoutAParsedDateUsesTheOffset) {
  // The date is left at its default, so dateText has to derive it: 04:30 UTC on 1 January less
  // five hours is 23:30 on 31 December.
  timeValue t{sys_days{year{2027} / 1 / 1} + hours{4} + minutes{30}, -5 * 3600};
  EXPECT_EQ(dateText(t), "2026-12-31");
}

// Below one second the text has a single unit with a fraction; from one second on it uses h, m and
// s, keeping zero units after a larger one, so 60 s is 1m0s. Hours do not roll over into days.
// INT64_MIN has no positive counterpart in int64_t, so its sign cannot simply be flipped.
TEST(Duration, Text) {
  struct {
    int64_t nanos;
    std::string text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1000000, "1ms"},
      {999999999, "999.999999ms"},
      {1001000, "1.001ms"},
      {1500000000, "1.5s"},
      {15000000000, "15s"},
      {60000000000, "1m0s"},
      {90000000000, "1m30s"},
      {1800000000000, "30m0s"},
      {3600000000000, "1h0m0s"},
      {3600000000001, "1h0m0.000000001s"},
      {90000000000000, "25h0m0s"},
      {-5000000000, "-5s"},
      {-1, "-1ns"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(nanoseconds{c.nanos}), c.text) << c.nanos;
}

// Parts add up, in whatever size and even with a unit repeated: 1h0.5m is 3600 s plus 30 s. Digits
// finer than a nanosecond are cut. Both spellings of the micro sign are read, though durationText
// writes only U+00B5.
TEST(Duration, Parse) {
  struct {
    std::string text;
    int64_t nanos;
  } ok[] = {
      {"1h30m", 5400000000000},
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"-5s", -5000000000},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"1\u00b5s", 1000},
      {"1\u03bcs", 1000},
      {"1us", 1000},
      {"1h1h", 7200000000000},
      {"1m60s", 120000000000},
      {"+5m", 300000000000},
      {"-0s", 0},
      {"0.0000000001s", 0},
      {"1.0000000009s", 1000000000},
      {"9223372036854775807ns", INT64_MAX},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-2562047h47m16.854775808s", INT64_MIN},
      {"1h0.5m", 3630000000000},
  };
  for (const auto& c : ok) {
    auto d = parseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->count(), c.nanos) << c.text;
  }
  // A number needs a unit unless it is 0, and a sign may stand only at the front. The last three
  // are just out of range: 16.854775808s fits with a minus sign, as INT64_MIN, but not without
  // one.
  const std::string bad[] = {"5",
                             "5x",
                             "1d",
                             "1S",
                             "1H",
                             ".s",
                             "1h 30m",
                             "",
                             " 5s",
                             "5s ",
                             "1m1",
                             "0x10s",
                             "\xef\xbc\x91s",
                             "1_000s",
                             "1.5.5s",
                             "-",
                             "+",
                             "-1h-1m",
                             "1e3s",
                             "2562048h",
                             "9223372036854775808ns",
                             "2562047h47m16.854775808s"};
  for (const auto& text : bad) {
    auto d = parseDuration(text);
    ASSERT_FALSE(d) << text;
    // Unlike parseTime, the message does not repeat the input, so one fixed text serves all cases.
    EXPECT_EQ(d.error().text(), "parse error");
  }
}

}  // namespace
}  // namespace truvello

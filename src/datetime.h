#pragma once
// Points in time as the program reads them: the four accepted date forms,
// and durations in their written form.

#include <chrono>
#include <string>
#include <string_view>

#include "error.h"

namespace truvello {

using instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// A point in time with the UTC offset it was written with.
struct timeValue {
  instant at;
  int offsetSeconds = 0;  // east of UTC
  // The calendar date as written (in offsetSeconds). Set by parseTime; when
  // not set, dateText derives the date from at and offsetSeconds.
  std::chrono::year_month_day date{};
};

// The earliest and latest instants that parseTime returns. Dates outside
// are held at these bounds, so that the difference of any two parsed
// instants, and an instant plus or minus a few years, fits in an instant.
inline constexpr instant earliestInstant{std::chrono::sys_days{std::chrono::year{1900} / 1 / 1}};
inline constexpr instant latestInstant{std::chrono::sys_days{std::chrono::year{2190} / 1 / 1}};

// Reads "2026-11-17T09:00:00Z" / "+01:00", the same without a zone (UTC),
// with one or more spaces instead of the "T" (UTC), or the date alone
// (midnight UTC); a fraction of a second (after "." or ",") may follow the
// seconds. The whole text must match: it is not trimmed.
// Fails with "%q is not a date (use 2026-11-17 or 2026-11-17T09:00:00Z)".
Result<timeValue> parseTime(std::string_view text);

// The calendar date of t in its own offset, as YYYY-MM-DD.
std::string dateText(const timeValue& t);

// A duration in Go's text form: 30m0s, 15s, 1.5s, 500µs, 0s.
std::string durationText(std::chrono::nanoseconds d);

// Reads a Go duration ("1h30m", "1.5s", ".5s", "0", "-2m", units ns, us,
// µs, ms, s, m, h). Fails with "parse error" on anything else, including a
// value beyond the range of nanoseconds.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace truvello

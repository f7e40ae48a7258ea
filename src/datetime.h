#pragma once
// Points in time as the program reads them: the four accepted date forms.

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
};

// Reads "2026-11-17T09:00:00Z" / "+01:00", the same without a zone (UTC),
// with a space instead of the "T" (UTC), or the date alone (midnight UTC).
// Fails with "%q is not a date (use 2026-11-17 or 2026-11-17T09:00:00Z)".
Result<timeValue> parseTime(std::string_view text);

// The calendar date of t in its own offset, as YYYY-MM-DD.
std::string dateText(const timeValue& t);

// A duration in Go's text form: 30m0s, 15s, 1.5s, 500µs, 0s.
std::string durationText(std::chrono::nanoseconds d);

// Reads a Go duration ("1h30m", "1.5s", "0", "-2m"). Fails on anything else.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace truvello

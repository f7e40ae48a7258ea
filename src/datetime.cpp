#include "datetime.h"

namespace truvello {
// Not built yet.
Result<timeValue> parseTime(std::string_view) { return fail("parseTime is not built yet"); }
std::string dateText(const timeValue&) { return ""; }
std::string durationText(std::chrono::nanoseconds) { return ""; }
Result<std::chrono::nanoseconds> parseDuration(std::string_view) { return fail("parse error"); }
}  // namespace truvello

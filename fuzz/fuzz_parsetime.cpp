// parseTime and parseDuration. A date that parses prints as a date that
// parses to the same day; a duration that parses prints as one that parses
// back to the same length.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "datetime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace truvello;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = parseTime(text)) {
    std::string day = dateText(*t);
    auto back = parseTime(day);
    if (!back || dateText(*back) != day) __builtin_trap();
  }
  if (auto d = parseDuration(text)) {
    auto back = parseDuration(durationText(*d));
    if (!back || *back != *d) __builtin_trap();
  }
  return 0;
}

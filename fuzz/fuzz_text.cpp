// The text helpers under every message and comparison: trimming,
// lower-casing, the quoted form and the message formatter. The input's first
// byte chooses how the rest is split into a format and its arguments.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace truvello;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::string_view t = trimSpace(s);
  if (t.size() > s.size() || trimSpace(t) != t) __builtin_trap();
  std::string lower = toLower(s);
  if (toLower(lower) != lower) __builtin_trap();
  std::string q = quote(s);
  // A long text is cut: its quoted form then ends in an ellipsis.
  std::string_view inQuotes = q;
  if (inQuotes.ends_with("\xE2\x80\xA6")) inQuotes.remove_suffix(3);
  if (inQuotes.size() < 2 || inQuotes.front() != '"' || inQuotes.back() != '"') __builtin_trap();
  for (unsigned char c : q)
    if (c < 32 || c == 127) __builtin_trap();  // the quoted form never holds a control byte
  size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  std::string_view fmt = s.substr(0, cut), arg = s.substr(cut);
  (void)format(fmt, {});
  (void)format(fmt, {arg});
  (void)format(fmt, {arg, int64_t(size), fmt});
  return 0;
}

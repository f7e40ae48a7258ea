#include "text.h"

#include <utf8proc.h>

namespace truvello {

bool isSpace(char32_t c) {
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}

namespace {

// Decodes the character at s[i]; returns its length, or 0 for an invalid byte.
size_t decodeAt(std::string_view s, size_t i, char32_t& c) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return 0;
  c = static_cast<char32_t>(cp);
  return static_cast<size_t>(n);
}

// The start of the character that ends just before position end.
size_t previousStart(std::string_view s, size_t end) {
  size_t i = end - 1;
  size_t back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  return i;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    unsigned char u = static_cast<unsigned char>(s[b]);
    if (u < 0x80) {
      if (u == ' ' || (u >= 0x09 && u <= 0x0D)) { ++b; continue; }
      break;
    }
    char32_t c;
    size_t n = decodeAt(s, b, c);
    if (n == 0 || !isSpace(c)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    unsigned char u = static_cast<unsigned char>(s[e - 1]);
    if (u < 0x80) {
      if (u == ' ' || (u >= 0x09 && u <= 0x0D)) { --e; continue; }
      break;
    }
    size_t start = previousStart(s, e);
    if (start < b) break;
    char32_t c;
    size_t n = decodeAt(s, start, c);
    if (n == 0 || start + n != e || !isSpace(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char u = static_cast<unsigned char>(s[i]);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u >= 'A' && u <= 'Z' ? u + 32 : u));
      ++i;
      continue;
    }
    char32_t c;
    size_t n = decodeAt(s, i, c);
    if (n == 0) {
      out.push_back(static_cast<char>(u));
      ++i;
      continue;
    }
    utf8proc_int32_t lc = utf8proc_tolower(static_cast<utf8proc_int32_t>(c));
    utf8proc_uint8_t buf[4];
    auto m = utf8proc_encode_char(lc, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    i += n;
  }
  return out;
}

std::string lowerTrim(std::string_view s) { return toLower(trimSpace(s)); }

}  // namespace truvello

namespace truvello {
// Not built yet.
std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }
std::string format(std::string_view fmt, std::initializer_list<fmtArg>) { return std::string(fmt); }
}  // namespace truvello

/*
 * Turns UTF-8 text into forms fit to compare, to show in messages and to keep. Trimming,
 * lower-casing and escaping read characters through decodeAt, whose 0 for an invalid byte lets
 * each treat that byte in its own way: trimming stops at it, lower-casing keeps it and escaping
 * shows it as hex. The message formatter passes %q arguments to quote, which shares its escapes
 * with escapeControls and its cut with shorten. Only textArena keeps state between calls.
 */
#include "text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace truvello {

bool isSpace(char32_t c) {
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The second range ends just before U+200B, the zero-width space, which is therefore not
      // trimmed.
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}

namespace {

// Decodes the character at s[i]; returns its length, or 0 for an invalid byte.
size_t decodeAt(std::string_view s, size_t i, char32_t& c) {
  utf8proc_int32_t cp = 0;
  // The remaining length bounds the read, so a sequence broken off at the end of s counts as
  // invalid.
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return 0;
  c = static_cast<char32_t>(cp);
  return static_cast<size_t>(n);
}

// The start of the character that ends just before position end.
size_t previousStart(std::string_view s, size_t end) {
  // end must be above 0. At most three steps back are taken, as a UTF-8 character has no more than
  // three continuation bytes.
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
      if (u == ' ' || (u >= 0x09 && u <= 0x0D)) {
        ++b;
        continue;
      }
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
      if (u == ' ' || (u >= 0x09 && u <= 0x0D)) {
        --e;
        continue;
      }
      break;
    }
    size_t start = previousStart(s, e);
    // Stray continuation bytes can lead back into what the front loop removed. In C2 A0 A0 the
    // first two bytes are trimmed, and the last one leads back to position 0, before b = 2.
    if (start < b) break;
    char32_t c;
    size_t n = decodeAt(s, start, c);
    // The character found must end exactly at e. In x C2 A0 A0 the space at 1 ends at 3, not 4, so
    // the last byte is a stray one and stays.
    if (n == 0 || start + n != e || !isSpace(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

void toLowerInto(std::string_view s, std::string& out) {
  // s must not view out itself, since its text is dropped here before it is read.
  out.clear();
  // ASCII, the usual case, a byte at a time in place.
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  out.resize(i);
  for (size_t j = 0; j < i; ++j) {
    const char c = s[j];
    out[j] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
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
    // The mapping can change the length: the Kelvin sign takes 3 bytes and becomes a one-byte k.
    // So m bytes are appended while i moves on by n.
    utf8proc_int32_t lc = utf8proc_tolower(static_cast<utf8proc_int32_t>(c));
    utf8proc_uint8_t buf[4];
    auto m = utf8proc_encode_char(lc, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    i += n;
  }
}

std::string toLower(std::string_view s) {
  std::string out;
  toLowerInto(s, out);
  return out;
}

std::string lowerTrim(std::string_view s) { return toLower(trimSpace(s)); }

namespace {

// Go's notion of a printable character: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool isPrint(char32_t c) {
  // Tested apart because its category, space separator, is not in the list below; other spaces,
  // such as U+00A0, are to be escaped.
  if (c == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out += prefix;
  // Highest digit first: 0x7F with 2 digits gives 7 at shift 4, then f at shift 0.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 0xF]);
}

// The escapes of quote, with or without those of the quote marks and the
// backslash.
void appendEscaped(std::string& out, std::string_view s, bool marks) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    size_t n = decodeAt(s, i, c);
    if (n == 0) {
      // Just one byte is consumed, so a valid character right after it is still recognised: C3
      // followed by ( gives \xc3(.
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    // Advanced before the switch, whose cases continue the loop; the printable branch steps back
    // by n to copy the original bytes.
    i += n;
    switch (c) {
      case '"':
        out += marks ? "\\\"" : "\"";
        continue;
      case '\\':
        out += marks ? "\\\\" : "\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrint(c)) {
      out.append(s.substr(i - n, n));
    } else if (c < 0x20 || c == 0x7F) {
      appendHex(out, "\\x", c, 2);
    } else if (c < 0x10000) {
      appendHex(out, "\\u", c, 4);
    } else {
      appendHex(out, "\\U", c, 8);
    }
  }
}

// Where s is cut to at most max bytes: before max, back to the start of a
// character, so that none is cut in two.
size_t cutAt(std::string_view s, size_t max) {
  // max must be below s.size(), as s[max] is read to see whether a character spans the cut; both
  // callers check this. For "ab" C3 B1 and max 3, s[3] continues a character and s[2] starts it,
  // so the cut is at 2.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80 && max - end < 3) --end;
  return end;
}

}  // namespace

std::string shorten(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // The ellipsis comes on top of max.
  return std::string(s.substr(0, cutAt(s, max))) + ellipsis;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  const bool cut = s.size() > quoteLimit;
  // Cut before escaping, so no escape is split, though the escaped text can be longer than
  // quoteLimit.
  appendEscaped(out, cut ? s.substr(0, cutAt(s, quoteLimit)) : s, true);
  out.push_back('"');
  if (cut) out += ellipsis;
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  appendEscaped(out, s, false);
  return out;
}

std::string format(std::string_view fmt, std::initializer_list<fmtArg> args) {
  return formatArgs(fmt, std::span<const fmtArg>(args.begin(), args.size()));
}

std::string formatArgs(std::string_view fmt, std::span<const fmtArg> args) {
  std::string out;
  auto next = args.begin();
  std::optional<int64_t> count;  // the last integer printed
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out.push_back(fmt[i]);
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (verb == '{') {
      const size_t bar = fmt.find('|', i), close = fmt.find('}', i);
      if (bar == std::string_view::npos || close == std::string_view::npos || bar > close) {
        // Only the "%{" is replaced; the text after it is then copied as ordinary text.
        out += "%!{(BADPLURAL)";
        continue;
      }
      // With no count yet, the second form is taken.
      const bool one = count && *count == 1;
      out += one ? fmt.substr(i + 1, bar - i - 1) : fmt.substr(bar + 1, close - bar - 1);
      // The loop's own step then passes the closing brace. The chosen form is copied as it stands,
      // so a verb inside it is not filled.
      i = close;
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    // Taken before the verb is known, so an unknown verb uses up an argument too.
    const fmtArg& a = *next++;
    std::string text = a.isInt ? std::to_string(a.num) : std::string(a.text);
    switch (verb) {
      case 's':
      case 'v':
      case 'w':
        out += text;
        break;
      case 'q':
        out += quote(text);
        break;
      case 'd':
        if (a.isInt) {
          // Only %d sets the count for plurals; a number printed by %s or %q leaves it alone.
          count = a.num;
          out += text;
        } else {
          out += "%!d(string=" + text + ")";
        }
        break;
      default:
        out += "%!";
        out.push_back(verb);
        out += "(" + text + ")";
        break;
    }
  }
  return out;
}

size_t editDistance(std::string_view a, std::string_view b) {
  // Three rows of the optimal-string-alignment table.
  std::vector<size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  // From an empty text, the first j bytes of b take j insertions.
  for (size_t j = 0; j <= b.size(); ++j) last[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
      // Two crossed neighbours cost one edit on top of the row two back: "lsit" to "list" is 1
      // instead of 2 substitutions.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) row[j] = std::min(row[j], before[j - 2] + 1);
    }
    std::swap(before, last);
    // The finished row is now in last, and the oldest becomes scratch space for the next round.
    std::swap(last, row);
  }
  return last[b.size()];
}

std::string_view closestName(std::string_view typed, const std::vector<std::string_view>& candidates) {
  auto folded = [](std::string_view s) {
    std::string f(s);
    for (char& c : f) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
    return f;
  };
  const std::string t = folded(typed);
  std::string_view best;
  // An exclusive bound: a typed "x" allows less than 1 edit, so only an exact match counts, while
  // "ot" allows 1 and finds "out". The strict comparison below also keeps the first of equals.
  size_t bestDistance = std::min<size_t>(3, t.size());
  for (std::string_view c : candidates) {
    const size_t d = editDistance(t, folded(c));
    if (d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

std::string_view closestName(std::string_view typed, std::initializer_list<std::string_view> candidates) {
  // The temporary vector holds only views, so the result still points at the caller's characters.
  return closestName(typed, std::vector<std::string_view>(candidates));
}

std::string_view textArena::put(std::string_view s) {
  if (s.empty()) return {};
  if (s.size() > left_) {
    // Blocks grow from 4 KiB to 1 MiB; a text larger than a quarter of the
    // next block gets a block of its own and the current block stays in use.
    size_t size = std::min<size_t>(size_t{4096} << std::min<size_t>(blocks_.size(), 8), 1 << 20);
    if (s.size() > size / 4) {
      // next_ and left_ stay untouched, so the space left in the shared block remains usable.
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(s.size()));
      std::memcpy(blocks_.back().get(), s.data(), s.size());
      return {blocks_.back().get(), s.size()};
    }
    // The rest of the previous block is given up. Earlier views stay valid, because growing
    // blocks_ moves the pointers and not the characters.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    next_ = blocks_.back().get();
    left_ = size;
  }
  std::memcpy(next_, s.data(), s.size());
  std::string_view out(next_, s.size());
  next_ += s.size();
  left_ -= s.size();
  return out;
}

}  // namespace truvello

#include "text.h"

#include <gtest/gtest.h>

namespace truvello {
namespace {

TEST(Text, TrimAndLower) {
  struct {
    std::string in, trimmed, lowered;
  } cases[] = {
      {"  A@B.TEST\t", "A@B.TEST", "a@b.test"},
      {"\xC2\xA0x\xE3\x80\x80", "x", "x"},                                             // no-break space, U+3000
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                             // U+200B is not white space
      {"\xC2\x85y\xE2\x80\xA8", "y", "y"},                                             // U+0085, U+2028
      {"\x1Fz", "\x1Fz", "\x1Fz"},                                                     // 0x1C..0x1F are not trimmed
      {"\xC3\x84\xE2\x84\xAA\xC4\xB0", "\xC3\x84\xE2\x84\xAA\xC4\xB0", "\xC3\xA4ki"},  // Ä, Kelvin, İ
      {"\xFF"
       "A",
       "\xFF"
       "A",
       "\xFF"
       "a"},  // invalid bytes kept
      {"", "", ""},
      {" \t\n", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(lowerTrim(c.in), c.lowered) << c.in;
  }
}

TEST(Text, Quote) {
  struct {
    std::string in, want;
  } cases[] = {
      {"Clean", "\"Clean\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"'", "\"'\""},
      {"tab\there\nx\r", "\"tab\\there\\nx\\r\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {std::string("\0\x01", 2), "\"\\x00\\x01\""},
      {"a\x7f"
       "b",
       "\"a\\x7fb\""},
      {"  lead", "\"  lead\""},
      // C1 controls, format characters and spaces other than U+0020.
      {"\xC2\x80\xC2\x85\xC2\xA0\xC2\xAD", "\"\\u0080\\u0085\\u00a0\\u00ad\""},
      {"\xE2\x80\x8B\xE2\x80\x8D\xE2\x81\xA0\xD8\x9C", "\"\\u200b\\u200d\\u2060\\u061c\""},
      {"\xE3\x80\x80\xE1\x9A\x80\xE1\xA0\x8E\xE2\x80\xA8", "\"\\u3000\\u1680\\u180e\\u2028\""},
      // Printable characters stay as they are, U+FFFD included.
      {"\xC3\xB1"
       "and\xC3\xBA \xE6\x97\xA5 \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "\"\xC3\xB1"
       "and\xC3\xBA \xE6\x97\xA5 \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      // Unassigned, private use and non-characters.
      {"\xEF\xBF\xBF\xEE\x80\x80\xCD\xB8", "\"\\uffff\\ue000\\u0378\""},
      {"\xF4\x8F\xBF\xBF", "\"\\U0010ffff\""},
      // Invalid UTF-8, byte by byte.
      {"\xff", "\"\\xff\""},
      {"\xC3(", "\"\\xc3(\""},
      {"\xE2\x82", "\"\\xe2\\x82\""},
      {"\xC0\x80", "\"\\xc0\\x80\""},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate
      {"a\xFE\xFE\xFF\xFF"
       "b",
       "\"a\\xfe\\xfe\\xff\\xffb\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

// Texts from files and from the API reach a terminal: cut to a readable
// length, never inside a character, with an ellipsis for what was left out.
TEST(Text, ShortenAndEscape) {
  const std::string e = "\xE2\x80\xA6";  // the ellipsis
  EXPECT_EQ(shorten("abc", 3), "abc");
  EXPECT_EQ(shorten("abcd", 3), "abc" + e);
  EXPECT_EQ(shorten("ab\xC3\xB1", 3), "ab" + e);  // ñ is not cut in two
  EXPECT_EQ(shorten("a\xF0\x9F\x98\x80", 4), "a" + e);
  EXPECT_EQ(shorten("", 0), "");

  const std::string longText(quoteLimit + 10, 'x');
  EXPECT_EQ(quote(longText), "\"" + std::string(quoteLimit, 'x') + "\"" + e);
  EXPECT_EQ(quote(std::string(quoteLimit, 'x')), "\"" + std::string(quoteLimit, 'x') + "\"");
  EXPECT_EQ(quote(std::string(quoteLimit - 1, 'x') + "\xC3\xB1"), "\"" + std::string(quoteLimit - 1, 'x') + "\"" + e);

  // The escapes of quote without its marks: a terminal's title and bell.
  EXPECT_EQ(escapeControls("na\x1b]0;pwned\x07me"), "na\\x1b]0;pwned\\ame");
  EXPECT_EQ(escapeControls("a\"b\\c\r\n\xff"), "a\"b\\c\\r\\n\\xff");
  EXPECT_EQ(escapeControls("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Text, Format) {
  EXPECT_EQ(format("truvello-local clean: %d rows, %d unique addresses", {3, 2}),
            "truvello-local clean: 3 rows, 2 unique addresses");
  EXPECT_EQ(format("%s row %d: %w", {"h.csv", 7, "bad"}), "h.csv row 7: bad");
  EXPECT_EQ(format("unknown kind %q (use %v)", {"x\"y", int64_t{-5}}), "unknown kind \"x\\\"y\" (use -5)");
  EXPECT_EQ(format("100%% of %s", {"it"}), "100% of it");
  EXPECT_EQ(format("%s and %d", {"a"}), "a and %!d(MISSING)");
  EXPECT_EQ(format("%d", {"a"}), "%!d(string=a)");
  EXPECT_EQ(format("no placeholder", {"extra"}), "no placeholder");
  EXPECT_EQ(format("trailing %", {}), "trailing %");
}

// A plural agrees with the last integer printed before it: 1 takes the
// first form, every other count (0 included) the second.
TEST(Text, FormatPlurals) {
  struct {
    std::string fmt;
    int64_t a, b;
    std::string want;
  } cases[] = {
      {"%d %{row|rows}, %d unique %{address|addresses}", 1, 1, "1 row, 1 unique address"},
      {"%d %{row|rows}, %d unique %{address|addresses}", 2, 1, "2 rows, 1 unique address"},
      {"%d %{row|rows}, %d unique %{address|addresses}", 1, 0, "1 row, 0 unique addresses"},
      {"%d %{dirección solo se puede|direcciones solo se pueden} resolver", 1, 0, "1 dirección solo se puede resolver"},
      {"%d de %d %{dirección|direcciones}", 3, 1, "3 de 1 dirección"},
      {"%{before|any count} %d", 1, 0, "any count 1"},
      {"%d %{broken", 1, 0, "1 %!{(BADPLURAL)broken"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.fmt, {c.a, c.b}), c.want) << c.fmt;
}

TEST(Text, ClosestName) {
  EXPECT_EQ(editDistance("clena", "clean"), 1u);  // a swap of neighbours is one edit
  EXPECT_EQ(editDistance("", "out"), 3u);
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
  const std::vector<std::string_view> flags{"budget", "dry-run", "list", "lang", "out", "now"};
  struct {
    std::string typed, want;
  } cases[] = {
      {"lst", "list"},
      {"LIST", "list"},
      {"bugdet", "budget"},
      {"dryrun", "dry-run"},
      {"lsit", "list"},
      {"lan", "lang"},
      {"x", ""},
      {"ot", "out"},
      {"verbose", ""},
      {"nowx", "now"},
      {"l", ""},
      {"budgets", "budget"},
  };
  for (const auto& c : cases) EXPECT_EQ(closestName(c.typed, flags), c.want) << c.typed;
}

}  // namespace
}  // namespace truvello

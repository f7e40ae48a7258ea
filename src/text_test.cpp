#include "text.h"

#include <gtest/gtest.h>

namespace truvello {
namespace {

TEST(Text, TrimAndLower) {
  struct {
    std::string in, trimmed, lowered;
  } cases[] = {
      {"  A@B.TEST\t", "A@B.TEST", "a@b.test"},
      {"\xC2\xA0x\xE3\x80\x80", "x", "x"},                // no-break space, U+3000
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {"\xC2\x85y\xE2\x80\xA8", "y", "y"},                // U+0085, U+2028
      {"\x1Fz", "\x1Fz", "\x1Fz"},                        // 0x1C..0x1F are not trimmed
      {"\xC3\x84\xE2\x84\xAA\xC4\xB0", "\xC3\x84\xE2\x84\xAA\xC4\xB0", "\xC3\xA4ki"},  // Ä, Kelvin, İ
      {"\xFF" "A", "\xFF" "A", "\xFF" "a"},               // invalid bytes kept
      {"", "", ""},
      {" \t\n", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(lowerTrim(c.in), c.lowered) << c.in;
  }
}

}  // namespace
}  // namespace truvello

#pragma once
// Column alignment of TAB-terminated cells (padding counted in characters).

#include <string>
#include <string_view>
#include <vector>

namespace truvello {

// Lays out lines (without their line feeds) whose cells are terminated by
// TAB: each column as wide as its widest cell in characters plus padding,
// over each run of consecutive lines that have that column; cells are
// left-aligned and padded with spaces; the text after the last TAB of a line
// is not aligned. Every line comes back followed by a line feed.
std::string alignColumns(const std::vector<std::string>& lines, int padding = 2);

// The same for a screen of width characters (0: no limit): a trailing text
// that would run past it is wrapped at spaces onto further lines that start
// under it; where that would leave it less than minTrailing characters, it
// goes below its line instead, indented by belowIndent and wrapped the same
// way. No line ends in spaces.
std::string alignColumns(const std::vector<std::string>& lines, int padding, size_t width);
inline constexpr size_t minTrailing = 20;
inline constexpr size_t belowIndent = 4;

}  // namespace truvello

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

}  // namespace truvello

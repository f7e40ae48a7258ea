#pragma once
// Column alignment of TAB-terminated cells (padding counted in characters).

#include <string>
#include <string_view>
#include <vector>

namespace truvello {

// Lays out lines whose cells are terminated by TAB: each column as wide as
// its widest cell in characters plus padding; the text after the last TAB of
// a line is not aligned.
std::string alignColumns(const std::vector<std::string>& lines, int padding = 2);

}  // namespace truvello

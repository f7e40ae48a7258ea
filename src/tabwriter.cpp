#include "tabwriter.h"

namespace truvello {
// Not built yet.
std::string alignColumns(const std::vector<std::string>& lines, int) {
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}
}  // namespace truvello

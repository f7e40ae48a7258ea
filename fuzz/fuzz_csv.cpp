// readRecords on a CSV file, then every cell of every column.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "input.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace truvello;
  std::string path = fuzzing::scratchFile("in.csv", std::string_view(reinterpret_cast<const char*>(data), size));
  auto recs = readRecords(path);
  if (!recs) return 0;
  size_t touched = 0;
  for (const std::string& name : recs->columns()) {
    auto col = pickColumn(path, recs->columns(), name);
    if (!col) __builtin_trap();  // every listed column must be found by its own name
    for (size_t row = 0; row < recs->size(); ++row) touched += recs->cell(row, *col).size();
  }
  return touched == SIZE_MAX ? 1 : 0;
}

// readJSONL over the bytes as they are, then every cell of every column.

#include <cstddef>
#include <cstdint>
#include <string>

#include "input.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace truvello;
  const std::string path = "fuzz.jsonl";
  auto recs = readJSONL(path, std::string(reinterpret_cast<const char*>(data), size));
  if (!recs) return 0;
  size_t touched = 0;
  for (const std::string& name : recs->columns()) {
    // JSONL keys are lower-cased but not trimmed; pickColumn trims what it looks for.
    if (lowerTrim(name) != name) continue;
    auto col = pickColumn(path, recs->columns(), name);
    if (!col) __builtin_trap();  // every listed column must be found by its own name
    for (size_t row = 0; row < recs->size(); ++row) touched += recs->cell(row, *col).size();
  }
  return touched == SIZE_MAX ? 1 : 0;
}

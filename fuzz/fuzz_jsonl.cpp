// readJSONL over the bytes as they are, then every cell of every column; and
// the same bytes read in two parts at once must give the same error, or the
// same columns and cells.

#include <cstddef>
#include <cstdint>
#include <string>

#include "input.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace truvello;
  const std::string path = "fuzz.jsonl";
  const std::string content(reinterpret_cast<const char*>(data), size);
  auto recs = readJSONL(path, content, {}, SIZE_MAX);
  auto parts = readJSONL(path, content, {}, 0);
  if (static_cast<bool>(recs) != static_cast<bool>(parts)) __builtin_trap();
  if (!recs) {
    if (recs.error().text() != parts.error().text()) __builtin_trap();
    return 0;
  }
  if (recs->columns() != parts->columns() || recs->size() != parts->size()) __builtin_trap();
  size_t touched = 0;
  for (const std::string& name : recs->columns()) {
    // JSONL keys are lower-cased but not trimmed; pickColumn trims what it looks for.
    if (lowerTrim(name) != name) continue;
    auto col = pickColumn(path, recs->columns(), name);
    if (!col) __builtin_trap();  // every listed column must be found by its own name
    for (size_t row = 0; row < recs->size(); ++row) {
      if (recs->cell(row, *col) != parts->cell(row, *col)) __builtin_trap();
      touched += recs->cell(row, *col).size();
    }
  }
  return touched == SIZE_MAX ? 1 : 0;
}

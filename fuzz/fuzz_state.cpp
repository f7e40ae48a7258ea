// loadState on a file; a state that loads encodes to a file that loads back
// to the same encoding.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "state.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace truvello;
  std::string path = fuzzing::scratchFile("state.json", std::string_view(reinterpret_cast<const char*>(data), size));
  auto s = loadState(path);
  if (!s) return 0;
  std::string encoded = encodeState(*s);
  fuzzing::writeWhole(path, encoded);
  auto again = loadState(path);
  if (!again || encodeState(*again) != encoded) __builtin_trap();
  return 0;
}

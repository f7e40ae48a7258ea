// normalize, validDomain and listed, with the properties every caller
// relies on: the address is the trimmed, lower-cased cell; an accepted
// address is short printable ASCII whose domain passes validDomain; and
// normalising an address again changes nothing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "local.h"
#include "text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  truvello::loadDomainSets();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace truvello;
  std::string_view cell(reinterpret_cast<const char*>(data), size);
  normalized n = normalize(cell);
  if (n.address != lowerTrim(cell)) __builtin_trap();
  normalized again = normalize(n.address);
  if (again.address != n.address || again.ok != n.ok || again.domain != n.domain) __builtin_trap();
  if (!n.ok) {
    if (!n.domain.empty()) __builtin_trap();
  } else {
    if (n.address.size() > 254) __builtin_trap();
    for (unsigned char c : n.address)
      if (c < 32 || c > 126) __builtin_trap();
    size_t at = n.address.rfind('@');
    if (at == std::string::npos || at < 1 || at > 64) __builtin_trap();
    if (n.domain != std::string_view(n.address).substr(at + 1)) __builtin_trap();
    if (!validDomain(n.domain)) __builtin_trap();
  }
  (void)validDomain(cell);
  (void)listed(cell, disposableDomains());
  (void)listed(n.domain, legacyDomains());
  return 0;
}

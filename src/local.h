#pragma once
// Local address checks: normalisation and syntax, the three domain sets and
// the first local decision.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "i18n.h"
#include "types.h"

namespace truvello {

// The result of normalize.
struct normalized {
  std::string address;  // trimmed and lower-cased, whatever the verdict
  std::string domain;   // the text after the last "@" when ok, else empty
  bool ok = false;      // one plain addr-spec in printable ASCII that can be checked
};

// Normalises one cell. Never fails.
normalized normalize(std::string_view cell);

// Whether domain is at most 253 bytes of dot-separated labels of 1 to 63
// lower-case letters, digits and inner hyphens, with at least one dot.
bool validDomain(std::string_view domain);

struct stringHash {
  using is_transparent = void;
  // Not noexcept on purpose: libstdc++ then keeps each node's hash code, so
  // lookups compare codes before texts and rehashing does not hash again.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// A set of lower-case domains.
using domains = std::unordered_set<std::string, stringHash, std::equal_to<>>;

// The set of the comma-separated items of text, trimmed and lower-cased;
// empty items are skipped.
domains domainSet(std::string_view text);

// Whether domain or one of its parent domains is in the set.
bool listed(std::string_view domain, const domains& set);

// The text of disposable_domains.txt, compiled into the program: one domain
// per line, each line ended by a line feed.
extern const std::string_view disposableDomainsText;

// The fixed sets, built once (on first use if loadDomainSets has not run).
const domains& disposableDomains();
const domains& legacyDomains();
const domains& freeDomains();

// Builds the fixed sets; called at start-up before the command line is read.
void loadDomainSets();

// The local decision on an address: syntax_invalid / address_unsupported when
// !ok; disposable_domain / legacy_domain for a listed domain; else nothing.
std::optional<decision> localDecision(std::string_view address, std::string_view domain, bool ok,
                                      const translator& tr);

}  // namespace truvello

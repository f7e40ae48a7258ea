#pragma once
// Local address checks: normalisation and syntax, the three domain sets and
// the first local decision.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n.h"
#include "slots.h"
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

// normalize without copies: the address is a view of cell when trimming and
// lower-casing leave it a part of cell, else a view of scratch; the domain
// is a view of the address.
struct normalizedView {
  std::string_view address;
  std::string_view domain;
  bool ok = false;
};
normalizedView normalizeView(std::string_view cell, std::string& scratch);

// Whether domain is at most 253 bytes of dot-separated labels of 1 to 63
// lower-case letters, digits and inner hyphens, with at least one dot.
bool validDomain(std::string_view domain);

// The hash of a domain in a set: 64-bit FNV-1a, folded so that the low bits,
// which pick a slot, depend on every byte. The build uses it too, for the
// table of the compiled-in list.
constexpr uint64_t domainHash(std::string_view s) {
  uint64_t h = 14695981039346656037u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211u;
  }
  return h ^ (h >> 29);
}

// A table of domains made at build time (slots.h), over a text that holds
// them; read-only data that costs nothing at start-up.
struct staticDomains {
  static constexpr size_t maxLength = 255;
  // Where domain k is in text.
  struct entry {
    uint32_t offset, length;
  };
  const uint64_t* slots;
  size_t size;  // number of slots, a power of two
  const entry* entries;
  size_t count;  // number of domains
  const char* text;
};

// A set of lower-case domains, built once and then only read: a table made
// at build time, if any, and the items added at run time, which are views of
// texts that outlive the set or of the set's own copies.
class domains {
 public:
  domains() = default;
  explicit domains(const staticDomains& base) : base_(&base) {}
  domains(std::initializer_list<std::string_view> items);
  domains(domains&&) noexcept = default;
  domains& operator=(domains&&) noexcept = default;
  domains(const domains&) = delete;
  domains& operator=(const domains&) = delete;

  // Adds a copy of item; false when it was there.
  bool insert(std::string_view item);
  // Adds item itself, which must outlive the set.
  bool insertView(std::string_view item);
  void reserve(size_t n);

  bool contains(std::string_view item) const { return contains(item, domainHash(item)); }
  bool contains(std::string_view item, uint64_t hash) const;
  size_t size() const { return (base_ ? base_->count : 0) + items_.size(); }
  bool empty() const { return size() == 0; }
  // The items added at run time.
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  // Same items, in any order (sets made from the same build-time table).
  bool operator==(const domains& o) const;

 private:
  bool add(std::string_view item, bool copy);
  void rehash(size_t size);

  const staticDomains* base_ = nullptr;
  std::vector<std::string_view> items_;
  std::vector<uint64_t> slots_;    // slots.h, over items_
  std::deque<std::string> owned_;  // copies; a deque never moves its elements
};

// The set of the comma-separated items of text, trimmed and lower-cased;
// empty items are skipped.
domains domainSet(std::string_view text);

// Whether domain or one of its parent domains is in the set.
bool listed(std::string_view domain, const domains& set);

// The text of disposable_domains.txt, compiled into the program: one domain
// per line, each line ended by a line feed; and the table over it.
extern const std::string_view disposableDomainsText;
extern const staticDomains disposableTable;

// The fixed sets, built once (on first use if loadDomainSets has not run).
const domains& disposableDomains();
const domains& legacyDomains();
const domains& freeDomains();

// Builds the fixed sets; called at start-up before the command line is read.
void loadDomainSets();

// The local rules' decisions; clean asks them in this order, and a typo wins
// over the lists, which hold some typo domains. The decision on an address
// that normalize did not accept: address_unsupported when it holds a byte above
// 126, else syntax_invalid.
decision syntaxDecision(std::string_view address, const translator& tr);
// The domain lists' decision on the domain of an accepted address:
// disposable_domain / legacy_domain when it or a parent domain is listed;
// else nothing.
std::optional<decision> domainListDecision(std::string_view domain, const translator& tr);
// The decision on an accepted address whose domain is likely a typo of
// provider's domain (likelyTypoOf): review, with the address suggested.
decision typoDecision(std::string_view address, std::string_view provider, const translator& tr);

}  // namespace truvello

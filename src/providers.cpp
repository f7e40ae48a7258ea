#include "providers.h"

#include <algorithm>
#include <array>

namespace truvello {

namespace {

// Taken from the free-webmail set of the domain lists, keeping only the
// domains that their providers have used for mail, with MX records, for well
// over a decade. A domain that merely might lack MX would stop honest runs,
// so anything uncertain stays out.
constexpr std::array<std::string_view, 9> knownMail = {
    "gmail.com", "googlemail.com", "hotmail.com", "hotmail.es", "outlook.com",
    "live.com",  "yahoo.com",      "icloud.com",  "aol.com",
};

// The providers whose typos are caught: the free-webmail set of the domain
// lists without its short names (live, msn, aol), one edit from which lie
// too many real domains. single: the provider has no other domain under
// its name, so its name under any other top-level domain is a slip.
struct provider {
  std::string_view name;
  std::array<std::string_view, 2> suffixes;  // of "com" and "es", those that are its real top-level domains
  std::array<std::string_view, 2> domains;   // name.suffix, for each; the first is suggested for a slip in it
  bool single;
};
constexpr std::array<provider, 6> typoProviders = {{
    {"gmail", {"com", ""}, {"gmail.com", ""}, true},
    {"googlemail", {"com", ""}, {"googlemail.com", ""}, true},
    {"icloud", {"com", ""}, {"icloud.com", ""}, true},
    {"hotmail", {"com", "es"}, {"hotmail.com", "hotmail.es"}, false},
    {"outlook", {"com", "es"}, {"outlook.com", "outlook.es"}, false},
    {"yahoo", {"com", "es"}, {"yahoo.com", "yahoo.es"}, false},
}};

// Real domains one edit from a provider's, or its name under another
// top-level domain: mail services of their own (ymail.com is Yahoo's,
// mail.com and email.com one provider's, gmx a German provider's, gmail.de
// an older German service's) and well-known companies (cloud.com,
// wahoo.com). A false alarm costs more than a typo missed.
constexpr std::array<std::string_view, 9> realLookalikes = {
    "ymail.com", "mail.com", "email.com", "gmx.com", "gmx.es", "live.com", "cloud.com", "wahoo.com", "gmail.de",
};

// Whether a from i on equals b from j on, which holds as many characters.
// Short texts that mostly differ early: a loop, not a call of memcmp.
bool sameFrom(std::string_view a, size_t i, std::string_view b, size_t j) {
  for (; i < a.size(); ++i, ++j) {
    if (a[i] != b[j]) return false;
  }
  return true;
}

// Whether a is exactly one edit from b: a character inserted, dropped or
// replaced, or two neighbours swapped. Most texts fail at their first
// differing character, so a domain that is no typo costs a few comparisons.
bool oneEdit(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  if (a.size() < b.size()) return sameFrom(a, i, b, i + 1);
  if (i == a.size()) return false;  // the same text
  if (sameFrom(a, i + 1, b, i + 1)) return true;
  return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] && sameFrom(a, i + 2, b, i + 2);
}

// A top-level domain, or a country's second level under one ("com.ar",
// "co.uk"): what a single provider's name may wrongly be put under.
bool looksLikeTopLevel(std::string_view suffix) {
  const size_t dot = suffix.find('.');
  if (dot == std::string_view::npos) return !suffix.empty();
  const std::string_view second = suffix.substr(0, dot), country = suffix.substr(dot + 1);
  return (second == "com" || second == "co") && country.size() == 2;
}

// The provider's domain that name.suffix is a slip of, or empty; real is
// the index of suffix among the providers' real top-level domains ("com",
// "es"), or -1.
std::string_view slipOf(const provider& p, std::string_view name, std::string_view suffix, int real) {
  if (real >= 0 && !p.suffixes[real].empty()) {
    // The provider's own domain is no slip; a slip in the name keeps the
    // top-level domain as typed.
    return name != p.name && oneEdit(name, p.name) ? p.domains[real] : std::string_view();
  }
  if (name != p.name) return {};
  if (oneEdit(suffix, "com")) return p.domains[0];
  if (p.single && looksLikeTopLevel(suffix)) return p.domains[0];
  return {};
}

}  // namespace

bool knownMailDomain(std::string_view domain) {
  return std::find(knownMail.begin(), knownMail.end(), domain) != knownMail.end();
}

std::string_view likelyTypoOf(std::string_view domain) {
  const size_t dot = domain.find('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view name = domain.substr(0, dot), suffix = domain.substr(dot + 1);
  const int real = suffix == "com" ? 0 : suffix == "es" ? 1 : -1;
  for (const provider& p : typoProviders) {
    if (std::string_view right = slipOf(p, name, suffix, real); !right.empty()) {
      if (std::find(realLookalikes.begin(), realLookalikes.end(), domain) != realLookalikes.end()) return {};
      return right;
    }
  }
  return {};
}

}  // namespace truvello

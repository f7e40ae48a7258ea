#include "providers.h"

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <unordered_map>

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
  std::string_view domain;                   // suggested for a slip in the top-level domain
  std::array<std::string_view, 2> suffixes;  // its real top-level domains
  bool single;
};
constexpr std::array<provider, 6> typoProviders = {{
    {"gmail", "gmail.com", {"com", ""}, true},
    {"googlemail", "googlemail.com", {"com", ""}, true},
    {"icloud", "icloud.com", {"com", ""}, true},
    {"hotmail", "hotmail.com", {"com", "es"}, false},
    {"outlook", "outlook.com", {"com", "es"}, false},
    {"yahoo", "yahoo.com", {"com", "es"}, false},
}};

// Real domains one edit from a provider's, or its name under another
// top-level domain: mail services of their own (ymail.com is Yahoo's,
// mail.com and email.com one provider's, gmx a German provider's, gmail.de
// an older German service's) and well-known companies (cloud.com,
// wahoo.com). A false alarm costs more than a typo missed.
constexpr std::array<std::string_view, 9> realLookalikes = {
    "ymail.com", "mail.com", "email.com", "gmx.com", "gmx.es", "live.com", "cloud.com", "wahoo.com", "gmail.de",
};

constexpr std::string_view labelChars = "abcdefghijklmnopqrstuvwxyz0123456789-";

// Every text one edit from word: a character of alphabet inserted or put in
// place of another, a character dropped, two neighbours swapped.
template <class F>
void oneEditFrom(std::string_view word, std::string_view alphabet, F&& each) {
  std::string v;
  for (size_t i = 0; i <= word.size(); ++i) {
    for (char c : alphabet) {
      v.assign(word).insert(i, 1, c);
      each(v);
    }
  }
  for (size_t i = 0; i < word.size(); ++i) {
    v.assign(word).erase(i, 1);
    each(v);
    for (char c : alphabet) {
      if (c == word[i]) continue;
      v.assign(word)[i] = c;
      each(v);
    }
    if (i + 1 < word.size() && word[i] != word[i + 1]) {
      v.assign(word);
      std::swap(v[i], v[i + 1]);
      each(v);
    }
  }
}

struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Typo domain to the provider's domain, for every slip that can be listed.
class typoTable {
 public:
  typoTable() {
    for (const provider& p : typoProviders) {
      for (std::string_view suffix : p.suffixes) {
        if (suffix.empty()) continue;
        const std::string_view right = own(std::string(p.name) + "." + std::string(suffix));
        oneEditFrom(p.name, labelChars, [&](const std::string& name) { add(name + "." + std::string(suffix), right); });
      }
      oneEditFrom("com", "abcdefghijklmnopqrstuvwxyz.", [&](const std::string& tld) {
        if (std::find(p.suffixes.begin(), p.suffixes.end(), tld) == p.suffixes.end()) {
          add(std::string(p.name) + "." + tld, p.domain);
        }
      });
    }
  }

  std::string_view find(std::string_view domain) const {
    auto t = typos_.find(domain);
    return t == typos_.end() ? std::string_view() : t->second;
  }

 private:
  std::string_view own(std::string text) { return texts_.emplace_back(std::move(text)); }

  void add(const std::string& typo, std::string_view right) {
    if (typo.empty() || typo.front() == '.' || isReal(typo)) return;
    typos_.try_emplace(typo, right);  // the first provider in table order wins
  }

  static bool isReal(std::string_view domain) {
    if (std::find(realLookalikes.begin(), realLookalikes.end(), domain) != realLookalikes.end()) return true;
    if (knownMailDomain(domain)) return true;
    return std::any_of(typoProviders.begin(), typoProviders.end(), [&](const provider& p) {
      return domain.starts_with(p.name) && domain.size() > p.name.size() && domain[p.name.size()] == '.' &&
             std::find(p.suffixes.begin(), p.suffixes.end(), domain.substr(p.name.size() + 1)) != p.suffixes.end();
    });
  }

  std::deque<std::string> texts_;
  std::unordered_map<std::string, std::string_view, textHash, std::equal_to<>> typos_;
};

const typoTable& typos() {
  static const typoTable table;
  return table;
}

// A top-level domain, or a country's second level under one ("com.ar",
// "co.uk"): what a single provider's name may wrongly be put under.
bool looksLikeTopLevel(std::string_view suffix) {
  const size_t dot = suffix.find('.');
  if (dot == std::string_view::npos) return !suffix.empty();
  const std::string_view second = suffix.substr(0, dot), country = suffix.substr(dot + 1);
  return (second == "com" || second == "co") && country.size() == 2;
}

}  // namespace

bool knownMailDomain(std::string_view domain) {
  return std::find(knownMail.begin(), knownMail.end(), domain) != knownMail.end();
}

std::string_view likelyTypoOf(std::string_view domain) {
  if (std::string_view right = typos().find(domain); !right.empty()) return right;
  const size_t dot = domain.find('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view name = domain.substr(0, dot), suffix = domain.substr(dot + 1);
  for (const provider& p : typoProviders) {
    if (!p.single || name != p.name || suffix == p.suffixes[0] || !looksLikeTopLevel(suffix)) continue;
    if (std::find(realLookalikes.begin(), realLookalikes.end(), domain) != realLookalikes.end()) return {};
    return p.domain;
  }
  return {};
}

}  // namespace truvello

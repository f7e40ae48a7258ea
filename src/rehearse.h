#pragma once
// The rehearse command: sign-up outcomes, address facts, the rule table.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command.h"
#include "env.h"
#include "history.h"
#include "types.h"

namespace truvello {

// What the rules may know of one distinct address.
struct facts {
  bool noDomain = false;         // normalize did not accept the address
  bool badSyntax = false;        // noDomain, and every character at most code 126
  bool disposable = false;       // the domain or a parent is a disposable domain
  bool legacy = false;           // ... a domain of a discontinued provider
  bool free = false;             // ... a free webmail domain
  std::string_view typo;         // the big provider's domain that the domain is likely a typo of, or empty
  std::string_view dead;         // "domain_null_mx", "domain_no_mail_host" or empty
  const outcome* api = nullptr;  // the mailbox stage's outcome; none when not handed to it

  bool invalid() const { return badSyntax || !dead.empty(); }
  std::string_view verdict() const { return api ? std::string_view(api->Verdict) : std::string_view(); }
};

// Outcome word (trimmed, lower-cased) to class: "good", "junk" or "" (no outcome).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 20> outcomeLabels = {{
    {"paid", "good"},
    {"payment", "good"},
    {"activated", "good"},
    {"activation", "good"},
    {"good", "good"},
    {"true", "good"},
    {"1", "good"},
    {"yes", "good"},
    {"fraud", "junk"},
    {"spam", "junk"},
    {"junk", "junk"},
    {"fake", "junk"},
    {"chargeback", "junk"},
    {"hard_bounce", "junk"},
    {"", ""},
    {"none", ""},
    {"false", ""},
    {"0", ""},
    {"no", ""},
    {"unknown", ""},
}};

// The class of an outcome cell (trimmed and lower-cased here), or nothing
// when the word is not in outcomeLabels.
std::optional<std::string_view> outcomeLabel(std::string_view cell);

// A sign-up's class from its label and its address's history events of any
// date: fraud makes it junk; else the label; else payment or activation
// make it good, a hard bounce junk; else no outcome.
std::string_view signupClass(std::string_view label, std::span<const Event> events);

// One sign-up policy rule; its description is the message "rule_" + name.
struct rule {
  std::string_view name;
  bool mailbox;  // needs mailbox answers of the API
  bool (*match)(const facts&);
};

extern const std::array<rule, 9> rules;

// Replays the sign-ups against the rules: report on standard output, the
// detail file with --out, the summary on standard error.
exitStatus rehearse(const env& e, const options& o);

}  // namespace truvello

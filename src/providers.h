#pragma once
// The biggest free mail providers: domains that certainly receive mail, by
// which a resolver's answers are checked, and the slips of the keyboard
// that turn them into other domains.

#include <string_view>

namespace truvello {

// Whether domain is one of the providers' own domains that publish MX
// records on every honest resolver.
bool knownMailDomain(std::string_view domain);

// The domain asked when a list holds none of the known ones.
inline constexpr std::string_view wellKnownMailDomain = "gmail.com";

// The big provider's domain that domain (lower case) is likely a typo of,
// or empty: one letter inserted, dropped, replaced or two neighbours swapped
// in the provider's name or in "com", or the name of a provider that has a
// single domain under another top-level domain ("gmail.es"). Real domains
// that look like a typo (ymail.com, mail.com) are not. A domain that is no
// typo costs a few comparisons of its first label with each provider's name.
std::string_view likelyTypoOf(std::string_view domain);

}  // namespace truvello

#include "providers.h"

#include <gtest/gtest.h>

#include <string>

#include "local.h"

namespace truvello {
namespace {

TEST(LikelyTypoOf, SlipsAndRealLookalikes) {
  struct {
    std::string domain, want;  // want: the provider's domain, empty for no typo
  } cases[] = {
      // One edit in the name: a letter dropped, inserted, replaced, two swapped.
      {"gmai.com", "gmail.com"},
      {"gmaill.com", "gmail.com"},
      {"gnail.com", "gmail.com"},
      {"gamil.com", "gmail.com"},
      {"gmial.com", "gmail.com"},  // also on the disposable list
      {"hotmal.com", "hotmail.com"},
      {"hotmial.es", "hotmail.es"},  // the provider's own country domain kept
      {"yaho.com", "yahoo.com"},
      {"yahooo.es", "yahoo.es"},
      {"outlok.com", "outlook.com"},
      {"iclod.com", "icloud.com"},
      {"googlmail.com", "googlemail.com"},
      // One edit in "com".
      {"gmail.con", "gmail.com"},
      {"gmail.cm", "gmail.com"},
      {"gmail.ocm", "gmail.com"},
      {"hotmail.co", "hotmail.com"},
      {"yahoo.comm", "yahoo.com"},
      {"outlook.cpm", "outlook.com"},
      // A provider with one domain, under another top-level domain.
      {"gmail.es", "gmail.com"},
      {"gmail.net", "gmail.com"},
      {"gmail.com.ar", "gmail.com"},
      {"icloud.es", "icloud.com"},
      // Real domains: the providers' own, look-alikes that are real, the
      // country domains of providers that have many.
      {"gmail.com", ""},
      {"hotmail.es", ""},
      {"yahoo.es", ""},
      {"outlook.es", ""},
      {"ymail.com", ""},
      {"mail.com", ""},
      {"email.com", ""},
      {"gmx.com", ""},
      {"live.com", ""},
      {"cloud.com", ""},
      {"wahoo.com", ""},
      {"gmail.de", ""},
      {"hotmail.fr", ""},
      {"hotmail.co.uk", ""},
      {"yahoo.com.mx", ""},
      {"hotmail.com.ar", ""},
      {"yahoo.se", ""},
      // Two edits, or a subdomain: not a typo that can be told.
      {"gmal.con", ""},
      {"mail.gmail.com", ""},
      {"gmail.company.com", ""},
      {"shop.test", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(likelyTypoOf(c.domain), c.want) << c.domain;
}

TEST(LikelyTypoOf, DecisionSuggestsTheAddress) {
  struct {
    std::string lang, cell, reason;
  } cases[] = {
      {"en", "Ana@Gmial.com", "Likely a typo of gmail.com: did you mean ana@gmail.com?"},
      {"es", "ana@hotmail.con", "Probablemente una errata de hotmail.com: ¿querías decir ana@hotmail.com?"},
      {"en", "\"a@b\"@yaho.com", "Likely a typo of yahoo.com: did you mean \"a@b\"@yahoo.com?"},
  };
  for (const auto& c : cases) {
    const translator tr(c.lang);
    const normalized n = normalize(c.cell);
    EXPECT_EQ(typoDecision(n.address, likelyTypoOf(n.domain), tr),
              (decision{"review", "local_rules", "no", "domain_typo", c.reason}))
        << c.cell;
  }
}

}  // namespace
}  // namespace truvello

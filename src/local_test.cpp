#include "local.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace truvello {
namespace {

std::string rep(char c, size_t n) { return std::string(n, c); }

// A domain of exactly n bytes (n >= 3) made of labels of at most 63 bytes.
std::string domainOf(size_t n) {
  // Each round adds a label of 63 bytes and its dot while more than 64 bytes remain. For n = 253
  // three rounds make 192 bytes and leave 61: 59 times d, then ".t", which gives even a short
  // domain its dot.
  std::string d;
  while (n - d.size() > 64) d += rep('c', 63) + ".";
  size_t left = n - d.size();
  return d + rep('d', left - 2) + ".t";
}

struct normCase {
  std::string in;
  // Expected even when ok is false, since normalize trims and lower-cases whatever the verdict;
  // the expected domain is not stored but taken from this field.
  std::string address;
  bool ok;
};

TEST(Normalize, Cases) {
  // 64 + 1 + 189 = 254 bytes, the longest address accepted, with its local part at the limit too.
  // One x more only lengthens the last label, so that row fails for its total length alone.
  const std::string max254 = rep('a', 64) + "@" + domainOf(189);
  // Where a hex escape is followed by b, the literal is split, or b would be read as one more hex
  // digit; the row with a zero byte gives its length, 10, or the string would end there. The rows
  // around 64 bytes matter because a short plain address may be settled in one pass: 59 a's and
  // "@x.te" make 64 and can take it, 60 make 65 and go to the full rules, and both must be
  // accepted.
  const std::vector<normCase> cases = {
      {"a@b.test", "a@b.test", true},
      {"Alice.Smith@Example.TEST", "alice.smith@example.test", true},
      {"  bob@x.test\t ", "bob@x.test", true},
      {"\u00a0bob@x.test\u00a0", "bob@x.test", true},
      {"\u0085bob@x.test\u2028", "bob@x.test", true},
      {"\u200bbob@x.test", "\u200bbob@x.test", false},  // zero-width space is not white space
      {"bob@x.test\ufeff", "bob@x.test\ufeff", false},
      {"", "", false},
      {"   ", "", false},
      {"first.last+tag@sub.domain.test", "first.last+tag@sub.domain.test", true},
      {"a", "a", false},
      {"@", "@", false},
      {"a@", "a@", false},
      {"@x.test", "@x.test", false},
      {"a@b", "a@b", false},
      {"a@@b.test", "a@@b.test", false},
      {"a@b@c.test", "a@b@c.test", false},
      {"@a@x.test", "@a@x.test", false},
      {"\x1c"
       "bob@x.test",
       "\x1c"
       "bob@x.test",
       false},
      // local part: dot-atom
      {rep('A', 64) + "@x.test", rep('a', 64) + "@x.test", true},
      {rep('a', 65) + "@x.test", rep('a', 65) + "@x.test", false},
      {".a@x.test", ".a@x.test", false},
      {"a.@x.test", "a.@x.test", false},
      {"a..b@x.test", "a..b@x.test", false},
      {".@x.test", ".@x.test", false},
      {"a.b.c@x.test", "a.b.c@x.test", true},
      {"-@x.test", "-@x.test", true},
      {"!#$%&'*+-/=?^_`{|}~@x.test", "!#$%&'*+-/=?^_`{|}~@x.test", true},
      {"a(b@x.test", "a(b@x.test", false},
      {"a;b@x.test", "a;b@x.test", false},
      {"a\\b@x.test", "a\\b@x.test", false},
      {"a\"b@x.test", "a\"b@x.test", false},
      {"a b@x.test", "a b@x.test", false},
      {"a\tb@x.test", "a\tb@x.test", false},
      {"a\rb@x.test", "a\rb@x.test", false},
      {std::string("a\0b@x.test", 10), std::string("a\0b@x.test", 10), false},
      {"a\x7f"
       "b@x.test",
       "a\x7f"
       "b@x.test",
       false},
      // local part: quoted string, returned with its quotes and escapes
      {"\"A\"@x.test", "\"a\"@x.test", true},
      {"\" \"@x.test", "\" \"@x.test", true},
      {"\"\"@x.test", "\"\"@x.test", false},
      {"\"a\\\"b\"@x.test", "\"a\\\"b\"@x.test", true},
      {"\"\\\\\"@x.test", "\"\\\\\"@x.test", true},
      {"\"a\\b\"@x.test", "\"a\\b\"@x.test", false},
      {"\"a\\1\"@x.test", "\"a\\1\"@x.test", false},
      {"\"a\\ b\"@x.test", "\"a\\ b\"@x.test", false},
      {"\"\\\"@x.test", "\"\\\"@x.test", false},
      {"\"a\\\"@x.test", "\"a\\\"@x.test", false},
      {"\"a\"b\"@x.test", "\"a\"b\"@x.test", false},
      {"\"a\"\"@x.test", "\"a\"\"@x.test", false},
      {"\"a@b\"@x.test", "\"a@b\"@x.test", true},
      {"\"a\"@b@x.test", "\"a\"@b@x.test", false},
      {"a.\"b\"@x.test", "a.\"b\"@x.test", false},
      {"\"a\".b@x.test", "\"a\".b@x.test", false},
      {"\"(a)\"@x.test", "\"(a)\"@x.test", true},
      {"\"a\tb\"@x.test", "\"a\tb\"@x.test", false},
      {"\"" + rep('a', 62) + "\"@x.test", "\"" + rep('a', 62) + "\"@x.test", true},
      {"\"" + rep('a', 63) + "\"@x.test", "\"" + rep('a', 63) + "\"@x.test", false},
      // whole length and domain
      {max254, max254, true},
      {max254 + "x", max254 + "x", false},
      {"a@" + rep('a', 63) + ".test", "a@" + rep('a', 63) + ".test", true},
      {"a@" + rep('a', 64) + ".test", "a@" + rep('a', 64) + ".test", false},
      {"a@b..test", "a@b..test", false},
      {"a@b.test.", "a@b.test.", false},
      {"a@b-.test", "a@b-.test", false},
      {"a@b.-test", "a@b.-test", false},
      {"a@b--c.test", "a@b--c.test", true},
      {"a@b_c.test", "a@b_c.test", false},
      {"a@[127.0.0.1]", "a@[127.0.0.1]", false},
      {"a@127.0.0.1", "a@127.0.0.1", true},
      {"a@b .test", "a@b .test", false},
      // around 64 bytes, the longest address that is taken in one pass
      {"a@b.c", "a@b.c", true},
      {"a@b.", "a@b.", false},
      {"a@.b.test", "a@.b.test", false},
      {"a@b.test-", "a@b.test-", false},
      {"a_b+c-d@x.test", "a_b+c-d@x.test", true},
      {rep('a', 59) + "@x.te", rep('a', 59) + "@x.te", true},
      {rep('a', 60) + "@x.te", rep('a', 60) + "@x.te", true},
      {rep('a', 58) + "@x.te.", rep('a', 58) + "@x.te.", false},
      {rep('a', 58) + ".@x.te", rep('a', 58) + ".@x.te", false},
      {"a@" + rep('b', 58) + ".-c", "a@" + rep('b', 58) + ".-c", false},
      {"a@" + rep('b', 58) + ".C", "a@" + rep('b', 58) + ".c", true},
      {"a.b@" + rep('b', 55) + ".c_x", "a.b@" + rep('b', 55) + ".c_x", false},
      // display names, angle brackets, comments, lists, white space at "@"
      {"<a@x.test>", "<a@x.test>", false},
      {"Bob <a@x.test>", "bob <a@x.test>", false},
      {"\"Bob\" <a@x.test>", "\"bob\" <a@x.test>", false},
      {"a@x.test (Bob)", "a@x.test (bob)", false},
      {"(Bob) a@x.test", "(bob) a@x.test", false},
      {"a(Bob)@x.test", "a(bob)@x.test", false},
      {"a@x.test, b@x.test", "a@x.test, b@x.test", false},
      {"g: a@x.test;", "g: a@x.test;", false},
      {"a @x.test", "a @x.test", false},
      {"a@ x.test", "a@ x.test", false},
      // beyond ASCII: lower-cased, and never ok unless lower-casing makes it ASCII
      {"\u00c9@X.TEST", "\u00e9@x.test", false},
      {"a@b\u00fccher.test", "a@b\u00fccher.test", false},
      {"a@b\uff0etest", "a@b\uff0etest", false},
      {"\U0001F600@x.test", "\U0001F600@x.test", false},
      {"A\u0130\u212aZ@X.TEST", "aikz@x.test", true},  // dotted capital I and Kelvin sign
      {"\xff@x.test", "\xff@x.test", false},
      {"a\xc3@x.test", "a\xc3@x.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    normalized n = normalize(c.in);
    EXPECT_EQ(n.address, c.address);
    EXPECT_EQ(n.ok, c.ok);
    // The last "@" separates the domain: in "a@b"@x.test the one inside the quotes belongs to the
    // local part, and x.test is expected. A refused address must give an empty domain.
    EXPECT_EQ(n.domain, c.ok ? c.address.substr(c.address.rfind('@') + 1) : "");
  }
}

TEST(Normalize, BlanksAndCapitalsAroundAnAddressChangeNothingElse) {
  // Addresses that the quick check of plain addresses takes and ones it
  // leaves to the full rules (accepted or not), each in cells with blanks
  // around it or in capitals: the cell gives what the address alone gives,
  // the domain being the end of the address.
  const std::vector<std::string> addresses = {
      "a@b.test",
      "first.last+tag@sub.example.test",
      rep('a', 52) + "@x.test",
      rep('a', 60) + "@x.test",
      "a..b@x.test",
      ".a@x.test",
      "a.@x.test",
      "a@-x.test",
      "a@x-.test",
      "a@x..test",
      "a@xtest",
      "a@@x.test",
      "\"a b\"@x.test",
      "a!#$%&'*/=?^`{|}~@x.test",
      "a@x.test.",
      "a@" + domainOf(189),
  };
  // Every size up to past 64 bytes, where the quick checks copy the text
  // in pieces of 16, 8 and 4 bytes: "Ab.cd...@x.test", lower-case and not.
  std::vector<std::string> sized = addresses;
  for (size_t n = 1; n <= 66; ++n) {
    std::string local = "a";
    for (size_t i = 1; i < n; ++i) local += static_cast<char>(i % 3 == 0 ? '.' : 'b' + i % 20);
    if (local.back() == '.') local.back() = 'z';
    sized.push_back(local + "@x.test");
    sized.push_back("q@" + local + ".test");
    EXPECT_EQ(normalize(sized.back()).ok, true) << sized.back();
    EXPECT_EQ(normalize(sized[sized.size() - 2]).ok, n <= 64) << sized[sized.size() - 2];
  }
  std::string scratch;
  for (const std::string& a : sized) {
    const normalized want = normalize(a);
    std::string upper = a;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    for (const std::string& cell : {" " + a + "\t", "\r\n" + a, upper, " " + upper + " ", "\u00a0" + a + "\u2003"}) {
      SCOPED_TRACE(cell);
      const normalizedView v = normalizeView(cell, scratch);
      EXPECT_EQ(v.address, want.address);
      EXPECT_EQ(v.ok, want.ok);
      EXPECT_EQ(v.domain, want.domain);
      if (v.ok) {
        EXPECT_EQ(v.domain.data(), v.address.data() + v.address.size() - v.domain.size());
      }
    }
  }
}

TEST(ValidDomain, Cases) {
  const std::string d253 = domainOf(253);
  ASSERT_EQ(d253.size(), 253u);
  // validDomain lower-cases nothing, so "A.b" fails here although normalize takes the same domain
  // in an address. The 254-byte domain has only valid labels and fails for its length.
  const std::vector<std::pair<std::string, bool>> cases = {
      {d253, true},
      {domainOf(254), false},
      {"a.b", true},
      {"1.2", true},
      {"xn--p1ai.test", true},
      {"a--b.c", true},
      {"", false},
      {".", false},
      {"test", false},
      {"a..b", false},
      {".a.b", false},
      {"a.b.", false},
      {"a-.b", false},
      {"-a.b", false},
      {"a.b-", false},
      {"a_b.c", false},
      {"A.b", false},
      {"a b.test", false},
      {"\u00e9.test", false},
      {rep('a', 63) + ".b", true},
      {rep('a', 64) + ".b", false},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(validDomain(d), want) << d;
}

TEST(DomainSet, TrimsLowerCasesAndSkipsEmptyItems) {
  domains set = domainSet(" Foo.TEST ,,\tbar.test\r,\u00a0,foo.test,");
  // The capitalised and the repeated foo.test are one item, and equality ignores order. The extra
  // parentheses keep the macro from splitting its arguments at the comma in the braces.
  EXPECT_EQ(set, (domains{"foo.test", "bar.test"}));
  EXPECT_TRUE(domainSet("").empty());
  EXPECT_TRUE(domainSet(",, ,").empty());
}

TEST(Listed, MatchesWholeLabelsAtAnyDepth) {
  const domains set = domainSet("bad.test,co.uk.test");
  // listed drops one label at a time from the front: a.b.c.bad.test becomes b.c.bad.test,
  // c.bad.test and then bad.test, which is found, while notbad.test leaves only test.
  const std::vector<std::pair<std::string_view, bool>> cases =
      {
          {"bad.test", true},
          {"x.bad.test", true},
          {"a.b.c.bad.test", true},
          {"notbad.test", false},  // same letters, no dot boundary
          {"bad.test.org", false},
          {"x.co.uk.test", true},
          {"uk.test", false},
          {"test", false},
          {"", false},
      };
  for (const auto& [d, want] : cases) EXPECT_EQ(listed(d, set), want) << d;
  EXPECT_TRUE(listed("x.test", domainSet("test")));  // the last label alone is looked up too
  EXPECT_FALSE(listed("", domains{""}));
  EXPECT_FALSE(listed("a.", domains{""}));
}

TEST(DomainSets, ResourceIsSortedValidDomainsOnePerLine) {
  std::string_view text = disposableDomainsText;
  ASSERT_FALSE(text.empty());
  // The loop below relies on this: without a last line feed, find would give npos, end + 1 would
  // wrap round to 0 and the loop would start over without end.
  ASSERT_EQ(text.back(), '\n');
  std::string_view previous;
  size_t lines = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end - start);
    EXPECT_TRUE(validDomain(line)) << "line " << lines + 1 << ": " << line;
    // Strictly less, so a repeated line fails as well as one out of order.
    EXPECT_LT(previous, line) << "line " << lines + 1;
    EXPECT_TRUE(disposableDomains().contains(line)) << line;
    previous = line;
    start = end + 1;
    ++lines;
  }
  EXPECT_LE(disposableDomains().size(), lines + 6);  // the lines and the six fixed domains
}

TEST(DomainSets, FixedSets) {
  for (auto d :
       {"mailinator.com", "guerrillamail.com", "10minutemail.com", "temp-mail.org", "yopmail.com", "trashmail.com"}) {
    EXPECT_TRUE(disposableDomains().contains(d)) << d;
  }
  // Repeats are dropped when a set is built, so a domain written twice in its list would lower the
  // count.
  EXPECT_EQ(legacyDomains().size(), 8u);
  EXPECT_EQ(freeDomains().size(), 11u);
  // A free webmail or a closed provider listed as disposable would send real
  // people's addresses to review for the wrong reason.
  for (const auto* set : {&legacyDomains(), &freeDomains()}) {
    // Iteration covers the items added at run time only, which for these two sets is all of them,
    // as neither has a build-time table.
    for (const auto& d : *set) {
      EXPECT_TRUE(validDomain(d)) << d;
      // listed also tries parent domains, so a disposable entry above d would fail too.
      EXPECT_FALSE(listed(d, disposableDomains())) << d;
    }
  }
}

}  // namespace
}  // namespace truvello

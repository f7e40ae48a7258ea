/*
 * Runs checkAPIURL over a table of URLs with the exact message each should give, then asks
 * isLoopback about single URLs. Both read the text through the real libcurl, so these tests need
 * it to load: without it the accepted URLs fail and isLoopback answers false throughout.
 */
#include "url.h"

#include <gtest/gtest.h>

namespace truvello {
namespace {

TEST(APIURL, Check) {
  // Given for whatever scheme parses but is not https, so ftp and foo get it too, unless it is
  // http on a loopback host.
  const std::string https = "--api-url must use https (plain http is only accepted for localhost)";
  struct {
    std::string url, error;  // empty error: accepted
  } cases[] = {
      {"https://api.truvello.com/v1", ""},
      {"HTTPS://API.X/v1", ""},  // the scheme is compared in lower case
      {"https://user:pw@h:8443/v1", ""},
      {"http://localhost:1/v1", ""},
      {"HtTp://localhost", ""},
      {"http://127.0.0.1:8080/v1", ""},
      {"http://127.9.8.7/", ""},
      {"http://[::1]:8080/v1", ""},
      {"http://[::ffff:127.0.0.1]/", ""},
      {"http://127.1/", ""},  // libcurl's reading of the address is kept
      {"https://api.example.test/a%2Fb?c=%7e", ""},
      {"http://example.test/v1", https},
      {"http://LocalHost/", https},  // "localhost" byte for byte
      {"http://localhost./", https},
      {"http://[::2]/", https},
      {"http://128.0.0.1/", https},
      {"ftp://x", https},
      {"foo://x", https},
      {"", "--api-url \"\" is not a URL"},
      {"api.truvello.com/v1", "--api-url \"api.truvello.com/v1\" is not a URL"},
      {"https://", "--api-url \"https://\" is not a URL"},
      {"mailto:x@y", "--api-url \"mailto:x@y\" is not a URL"},
      {"http://x:abc/", "--api-url \"http://x:abc/\" is not a URL"},
      {" https://x/", "--api-url \" https://x/\" is not a URL"},
      {std::string("https://x/\0y", 12), "--api-url \"https://x/\\x00y\" is not a URL"},
      // No host, though libcurl would take the path for one.
      {"https:///v1", "--api-url \"https:///v1\" is not a URL"},
      {"https://user@/v1", "--api-url \"https://user@/v1\" is not a URL"},
      {"https://:8443/v1", "--api-url \"https://:8443/v1\" is not a URL"},
      // Percent signs that escape nothing.
      {"https://api.example.test/%zz", "--api-url \"https://api.example.test/%zz\" is not a URL"},
      {"https://api.example.test/v1%", "--api-url \"https://api.example.test/v1%\" is not a URL"},
      {"https://api.example.test/v1?k=%4", "--api-url \"https://api.example.test/v1?k=%4\" is not a URL"},
  };
  for (const auto& c : cases) {
    auto st = checkAPIURL(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().text();
    } else {
      // Ends the whole test at a URL wrongly accepted, since there is then no error text to
      // compare.
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(APIURL, Loopback) {
  EXPECT_TRUE(isLoopback("https://localhost/v1"));
  EXPECT_TRUE(isLoopback("https://127.0.0.1:9/v1"));
  // The brackets must come off before the address is parsed.
  EXPECT_TRUE(isLoopback("http://[::1]/"));
  EXPECT_FALSE(isLoopback("https://api.truvello.com/v1"));
  // The whole host is compared, so a name that merely begins with localhost is not local.
  EXPECT_FALSE(isLoopback("https://localhost.example/"));
  // Text that does not parse gives false, not an error.
  EXPECT_FALSE(isLoopback("not a url"));
  EXPECT_FALSE(isLoopback(""));
}

}  // namespace
}  // namespace truvello

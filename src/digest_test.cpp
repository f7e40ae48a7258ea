#include "digest.h"

#include <gtest/gtest.h>

namespace truvello {
namespace {

std::string hex(const sha256Digest& d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// The same digests from libcrypto and from BCrypt: the batch keys of a run
// resumed on the other system must match.
TEST(Digest, SHA256OfLinesJoinedByLineFeeds) {
  struct {
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"a", "b"}, "7e18f737311b2dc3b2f269dd78396b0351f14fb66efa879f768cb23181883c78"},
      {{"", ""}, "01ba4719c80b6fe911b091a7c05124b64eeece964e09c058ef8f9805daca546b"},
  };
  for (const auto& c : cases) {
    auto d = sha256Lines(c.lines);
    ASSERT_TRUE(d);
    EXPECT_EQ(hex(*d), c.want) << ::testing::PrintToString(c.lines);
  }
}

}  // namespace
}  // namespace truvello

#include "filling.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

namespace truvello {
namespace {

// A producer of content in pieces of at most step bytes, that fails (or
// throws) once failAt bytes are made.
struct source {
  std::string content;
  size_t step = 3;
  size_t failAt = SIZE_MAX;
  bool throws = false;
  size_t at = 0;
  Result<size_t> operator()(std::span<char> room) {
    if (at >= failAt) {
      if (throws) throw std::bad_alloc();
      return fail(Error("broken at " + std::to_string(at)));
    }
    const size_t n = std::min({room.size(), step, content.size() - at, failAt - at});
    content.copy(room.data(), n, at);
    at += n;
    return n;
  }
};

std::string content(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

struct filled {
  std::vector<std::string> seen;  // what each wait gave, until no more came
  filling::part::kind last = filling::part::growing;
  std::string whole;       // finish's content, or its error
  bool samePlace = false;  // the bytes seen are where finish's content has them
};

filled follow(source src, size_t capacity, threadStart start, size_t piece) {
  filled out;
  const std::string want = src.content;
  filling f(std::ref(src), capacity, start, piece);
  filling::part p;
  const char* seenAt = nullptr;
  for (size_t n = 1;; n = p.bytes.size() + 1) {
    p = f.wait(n);
    seenAt = p.bytes.data();
    out.seen.emplace_back(p.bytes);
    if (p.is != filling::part::growing) break;
  }
  out.last = p.is;
  try {
    auto r = f.finish();
    out.whole = r ? std::string(*r) : "error: " + r.error().text();
    out.samePlace = r && r->data() == seenAt;
  } catch (const std::bad_alloc&) {
    out.whole = "thrown";
  }
  return out;
}

// The follower meets the bytes in order, each wait at least what the one
// before gave, and the content that finish gives holds them in their place;
// without a thread, in the producer's own pieces.
TEST(Filling, FollowerMeetsTheBytesInOrderWithAndWithoutAThread) {
  const std::string text = content(100);
  for (const threadStart start : {systemThread, noThread}) {
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{100}, size_t{1000}}) {
      SCOPED_TRACE(piece);
      const filled f = follow({.content = text}, text.size(), start, piece);
      EXPECT_EQ(f.last, filling::part::whole);
      EXPECT_EQ(f.seen.back(), text);
      // More each time, but for the last, which may only learn of the end.
      for (size_t i = 1; i < f.seen.size(); ++i) {
        EXPECT_TRUE(f.seen[i].starts_with(f.seen[i - 1]));
        EXPECT_TRUE(f.seen[i].size() > f.seen[i - 1].size() || i + 1 == f.seen.size());
      }
      EXPECT_EQ(f.whole, text);
      EXPECT_TRUE(f.samePlace);
      if (start == noThread) {
        // Pieces of min(piece, 3) bytes, one wait each, and the end.
        EXPECT_EQ(f.seen.size(), (text.size() + std::min<size_t>(piece, 3) - 1) / std::min<size_t>(piece, 3) + 1);
      }
    }
  }
}

// A content longer than the room reserved stops the follower at the room's
// end; finish joins what came after. Shorter, or without room at all, the
// follower has it whole.
TEST(Filling, ContentPastTheCapacityStopsTheFollowerAndIsJoined) {
  const std::string text = content(1000);
  for (const threadStart start : {systemThread, noThread}) {
    const filled over = follow({.content = text, .step = 64}, 100, start, 16);
    EXPECT_EQ(over.last, filling::part::stopped);
    EXPECT_EQ(over.seen.back(), text.substr(0, 100));
    EXPECT_EQ(over.whole, text);

    const filled under = follow({.content = text, .step = 64}, 5000, start, 16);
    EXPECT_EQ(under.last, filling::part::whole);
    EXPECT_EQ(under.whole, text);
    EXPECT_TRUE(under.samePlace);

    const filled none = follow({.content = text, .step = 64}, 0, start, 16);
    EXPECT_EQ(none.last, filling::part::stopped);
    EXPECT_EQ(none.whole, text);

    const filled empty = follow({.content = ""}, 0, start, 16);
    EXPECT_EQ(empty.last, filling::part::whole);
    EXPECT_EQ(empty.whole, "");
  }
}

// A producer's error, or its exception, stops the follower where it came,
// and is what finish gives, in the room or past it.
TEST(Filling, ProducerErrorStopsTheFollowerAndIsTheResult) {
  const std::string text = content(200);
  for (const threadStart start : {systemThread, noThread}) {
    const filled early = follow({.content = text, .failAt = 50}, 200, start, 16);
    EXPECT_EQ(early.last, filling::part::stopped);
    EXPECT_EQ(early.seen.back(), text.substr(0, 50));
    EXPECT_EQ(early.whole, "error: broken at 50");

    const filled past = follow({.content = text, .failAt = 150}, 100, start, 16);
    EXPECT_EQ(past.last, filling::part::stopped);
    EXPECT_EQ(past.whole, "error: broken at 150");

    const filled atEnd = follow({.content = text, .failAt = 200}, 200, start, 16);
    EXPECT_EQ(atEnd.last, filling::part::stopped);
    EXPECT_EQ(atEnd.whole, "error: broken at 200");

    const filled thrown = follow({.content = text, .failAt = 30, .throws = true}, 200, start, 16);
    EXPECT_EQ(thrown.last, filling::part::stopped);
    EXPECT_EQ(thrown.whole, "thrown");
  }
}

// A filling that goes before its producer ends stops it.
TEST(Filling, GoingStopsTheProducer) {
  size_t made = 0;
  {
    filling f(
        [&made](std::span<char> room) -> Result<size_t> {
          room[0] = 'x';
          ++made;
          return size_t{1};
        },
        size_t{1} << 30, systemThread, 1);
    EXPECT_EQ(f.wait(10).bytes.substr(0, 10), "xxxxxxxxxx");
  }
  EXPECT_LT(made, size_t{1} << 30);
}

}  // namespace
}  // namespace truvello

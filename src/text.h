#pragma once
// UTF-8 text helpers: Unicode white-space trimming, simple lower-casing,
// the quoted form of "%q", the formatter for message formats, and an index
// of distinct texts.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os.h"

namespace truvello {

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t c);

// The text without Unicode white space at either end. Invalid UTF-8 is never
// white space.
std::string_view trimSpace(std::string_view s);

// Every character mapped by the Unicode simple lower-case mapping; bytes that
// are not valid UTF-8 are kept unchanged.
std::string toLower(std::string_view s);
// The same into out, whose memory is reused.
void toLowerInto(std::string_view s, std::string& out);

// trimSpace, then toLower: how names, kinds, words and addresses are compared.
std::string lowerTrim(std::string_view s);

// The text in double quotes with backslash escapes for quotes, backslashes,
// control and non-printable characters and invalid bytes ("%q").
std::string quote(std::string_view s);

// One argument of format(): a text or an integer.
struct fmtArg {
  fmtArg(std::string_view s) : text(s), isInt(false) {}
  fmtArg(const std::string& s) : text(s), isInt(false) {}
  fmtArg(const char* s) : text(s), isInt(false) {}
  template <class I>
    requires std::is_integral_v<I>
  fmtArg(I i) : num(static_cast<int64_t>(i)), isInt(true) {}
  std::string_view text;
  int64_t num = 0;
  bool isInt;
};

// Fills a message format: "%s", "%v" and "%w" print a text or a number,
// "%d" a decimal integer, "%q" the quoted form of a text (or of a number's
// digits), "%%" a percent sign. A missing argument prints as
// "%!s(MISSING)", a text given to "%d" as "%!d(string=TEXT)"; arguments
// beyond the format are ignored.
std::string format(std::string_view fmt, std::initializer_list<fmtArg> args);

// Storage for copies of texts, packed into large blocks, so that storing a
// short text allocates nothing most times and a view handed out stays valid
// for the arena's lifetime.
class textArena {
 public:
  std::string_view put(std::string_view s);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

// Numbers distinct texts in the order they are first added and finds a
// text's number: one open-addressing table of 8-byte slots (the hash's upper
// half and the number) over the list of texts. A text is kept as a view when
// the caller says it stays valid as long as the index, else copied into
// blocks that the index owns.
class textIndex {
 public:
  static constexpr uint32_t npos = UINT32_MAX;

  explicit textIndex(size_t expected = 0);

  static uint64_t hashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }
  // Asks for the memory that add and find of a text whose hash is h will
  // read, in three steps: the first slot; once that has arrived, the entry
  // it names when its tag matches; then that entry's text. Callers run each
  // step over a batch of texts before the next, so that the reads of the
  // batch overlap.
  void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[static_cast<size_t>(h) & (slots_.size() - 1)]); }
  void prefetchEntry(uint64_t h) const {
    if (const uint32_t k = firstMatch(h); k != npos) __builtin_prefetch(&texts_[k]);
  }
  void prefetchText(uint64_t h) const {
    if (const uint32_t k = firstMatch(h); k != npos) __builtin_prefetch(texts_[k].data());
  }

  // The number of s, whose hash is h, and whether s is new.
  std::pair<uint32_t, bool> add(std::string_view s, uint64_t h, bool stable);
  std::pair<uint32_t, bool> add(std::string_view s, bool stable) { return add(s, hashOf(s), stable); }
  // The number of s, or npos.
  uint32_t find(std::string_view s, uint64_t h) const;
  uint32_t find(std::string_view s) const { return find(s, hashOf(s)); }

  std::string_view operator[](uint32_t k) const { return texts_[k]; }
  size_t size() const { return texts_.size(); }
  const largeVector<std::string_view>& texts() const { return texts_; }

 private:
  void grow();
  uint32_t firstMatch(uint64_t h) const {
    const uint64_t slot = slots_[static_cast<size_t>(h) & (slots_.size() - 1)];
    return slot != 0 && slot >> 32 == h >> 32 ? static_cast<uint32_t>((slot & 0xffffffffu) - 1) : npos;
  }

  largeVector<std::string_view> texts_;
  largeVector<uint64_t> slots_;  // hash's upper half << 32 | (number + 1); 0 is free
  textArena copies_;
};

}  // namespace truvello

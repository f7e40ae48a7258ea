#pragma once
// UTF-8 text helpers: Unicode white-space trimming, simple lower-casing,
// the quoted form of "%q", the formatter for message formats, and an arena
// for copies of texts.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What a message shows of a text that it did not write itself: a line that
// a terminal can take. Longer texts are cut, and an ellipsis says so.
inline constexpr char ellipsis[] = "\u2026";
inline constexpr size_t quoteLimit = 256;

// The text in double quotes with backslash escapes for quotes, backslashes,
// control and non-printable characters and invalid bytes ("%q"). Only the
// first quoteLimit bytes are shown; an ellipsis after the closing quote
// stands for the rest.
std::string quote(std::string_view s);

// The escapes of quote without the quote marks, for texts shown bare in a
// message (names in a list): quote marks and backslashes stay as they are.
std::string escapeControls(std::string_view s);

// At most max bytes of s, never half a character, followed by an ellipsis
// when anything was cut.
std::string shorten(std::string_view s, size_t max);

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
// digits), "%%" a percent sign, "%{one|other}" the first form when the
// last integer printed before it is 1 and the second otherwise (a plural
// that agrees with its count). A missing argument prints as
// "%!s(MISSING)", a text given to "%d" as "%!d(string=TEXT)"; arguments
// beyond the format are ignored.
std::string format(std::string_view fmt, std::initializer_list<fmtArg> args);
// The same with arguments gathered at run time.
std::string formatArgs(std::string_view fmt, std::span<const fmtArg> args);

// The number of single-character insertions, deletions, substitutions and
// swaps of two neighbours that turn a into b (bytes compared).
size_t editDistance(std::string_view a, std::string_view b);

// The candidate nearest to typed, compared without regard to ASCII case,
// when it is at most two edits away and nearer than typed is long; the
// first of equally near ones. Empty when none is.
std::string_view closestName(std::string_view typed, std::initializer_list<std::string_view> candidates);
std::string_view closestName(std::string_view typed, const std::vector<std::string_view>& candidates);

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

}  // namespace truvello

#pragma once
// The JSON decoder of JSONL lines.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "error.h"

namespace truvello {

enum class jsonlineType { string, number, boolean, null, array, object };

struct jsonlineValue {
  jsonlineType type = jsonlineType::null;
  // string: the unescaped text. array, object: the value as minified JSON,
  // strings and numbers as the decoder writes them (1e2 as 100.0); but one
  // that holds an integer past 64 bits is its text as written, without the
  // spaces between tokens.
  std::string_view text;
  // The correctly rounded value of the number as written: -0 is negative
  // zero, and an integer past 64 bits is read like any other number.
  double number = 0;
  bool boolean = false;
};

struct jsonlineMember {
  std::string_view key;  // unescaped
  jsonlineValue value;
};

// One decoded line: its value, and when that is an object its members in the
// order written.
struct jsonlineResult {
  jsonlineValue value;
  std::span<const jsonlineMember> members;
};

// Decodes one JSON value at a time; every text and member of a result stays
// valid until the next call on the same decoder.
class jsonlineDecoder {
 public:
  jsonlineDecoder();
  ~jsonlineDecoder();
  jsonlineDecoder(const jsonlineDecoder&) = delete;
  jsonlineDecoder& operator=(const jsonlineDecoder&) = delete;

  // How many bytes past the end of a text decode may read.
  static size_t padding();

  // Decodes text, which must be one JSON value, whitespace around it
  // allowed. padded: the padding() bytes after the text may be read (their
  // contents do not matter); else the decoder works on a copy. Errors: the
  // decoder's words on what is wrong; "not enough memory".
  Result<jsonlineResult> decode(std::string_view text, bool padded);

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace truvello

#pragma once
// The JSON decoder of JSONL lines, behind a plain C interface. It is built as
// a module of its own (truvello-local-jsonl.so, next to the program) that is
// opened on the first JSONL file: the JSON library brings the shared C++
// runtime with it, while the program itself starts without it. Builds that
// cannot load modules (the fuzzers) link it in; see dynlib.h.
//
// Nothing but plain data crosses this interface, and nothing allocated on
// one side is freed on the other.

#include <stddef.h>

extern "C" {

enum jsonlineType {
  jsonlineString,
  jsonlineInt64,
  jsonlineUint64,
  jsonlineDouble,
  jsonlineBool,
  jsonlineNull,
  jsonlineArray,
  jsonlineObject,
};

// A decoded value. Strings: the unescaped text. Arrays and objects: the
// value as minified JSON text. Numbers: number (for integers too, converted).
// Booleans: number is 1 or 0.
struct jsonlineValue {
  int type;
  const char* text;
  size_t size;
  double number;
};

struct jsonlineMember {
  const char* key;  // unescaped
  size_t keySize;
  jsonlineValue value;
};

enum jsonlineError {
  jsonlineOK,
  jsonlineNumberError,  // a number the decoder cannot hold (such as an integer past 64 bits)
  jsonlineOtherError,
};

// One decoded line: the value, and when it is an object its members in the
// order written. Every text stays valid until the next call on the decoder.
struct jsonlineResult {
  int error;            // jsonlineError
  const char* message;  // the decoder's words when error is set; static text
  jsonlineValue value;
  const jsonlineMember* members;
  size_t count;
};

// How many bytes past the end of a text the decoder may read.
size_t jsonline_padding(void);
// A decoder, or null when out of memory; freed with jsonline_free.
void* jsonline_new(void);
void jsonline_free(void* decoder);
// Decodes size bytes at text, one JSON value. padded: the jsonline_padding()
// bytes after the text may be read (their contents do not matter); else the
// decoder works on a copy. Returns out->error.
int jsonline_decode(void* decoder, const char* text, size_t size, int padded, jsonlineResult* out);

}  // extern "C"

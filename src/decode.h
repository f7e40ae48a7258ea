#pragma once
// The bytes of a file a user gives, as the reader needs them: what kind of
// file they are, gzip undone, and text in another encoding as UTF-8.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "large.h"

namespace truvello {

// What a file's first bytes say it is.
enum class fileKind {
  text,          // anything not below: read as text
  gzip,          // 1F 8B
  workbook,      // a zip holding an Excel workbook (.xlsx)
  zip,           // any other zip archive
  spreadsheet,   // a zip holding an OpenDocument spreadsheet (.ods)
  legacyOffice,  // an OLE2 compound file: an Excel 97-2003 workbook (.xls) or another old Office file
  pdf,
  binary,  // control bytes no text file has
};

// The kind of content, from its first bytes; a zip's kind from the names of
// the entries it holds.
fileKind sniffKind(std::string_view content);

// The catalogue key of "an Excel 97-2003 workbook (.xls)" and the like, for
// a kind that is not read; empty for the kinds that are.
std::string_view kindName(fileKind kind);

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool validUTF8(std::string_view s);

// Text in the Windows-1252 code page as UTF-8. The five bytes that the code
// page leaves unassigned become the control characters of the same value,
// as Windows converts them.
largeString windows1252ToUTF8(std::string_view s);

// The content of a gzip file (one or more members one after the other).
// Errors: "%s: not a valid gzip file (%s)" with zlib's words.
Result<largeString> gunzip(const std::string& path, std::string_view content);

// gunzip a piece at a time: for a reader that follows the inflating. The
// gzip file's bytes must stay while it lives. Throws std::bad_alloc when
// memory runs out.
class gzipInflater {
 public:
  gzipInflater(std::string path, std::string_view content);
  ~gzipInflater();
  gzipInflater(const gzipInflater&) = delete;
  gzipInflater& operator=(const gzipInflater&) = delete;

  // The size the content likely has: the last member's trailer gives it
  // modulo 2^32, which a file of several members, a large one or a damaged
  // one belies; 0 when it cannot be so.
  size_t sizeGuess() const;
  // Up to room.size() next bytes of the content into room, at least one
  // while it goes on; 0 at its end. Errors: gunzip's.
  Result<size_t> inflate(std::span<char> room);

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace truvello

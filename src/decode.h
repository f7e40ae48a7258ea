#pragma once
// The bytes of a file a user gives, as the reader needs them: what kind of
// file they are, gzip undone, and text in another encoding as UTF-8.

#include <optional>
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

}  // namespace truvello

#pragma once
// The reader of every file that the user gives: CSV with a header row, or
// JSONL. Every cell is text; callers trim and interpret it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace truvello {

// A column as pickColumn found it: its name and the positions where the
// name occurs, right-most first (a later duplicate overwrites an earlier one
// in every row long enough to reach it).
struct column {
  std::string name;
  std::vector<uint32_t> positions;
};

// A quoted CSV field that opened on line (of the file, from 1) and, its
// closing quote missing, took in the lines after it to the end of the file.
struct runawayQuote {
  size_t line = 0;
  size_t lines = 0;  // lines after line, at least one
};

// The columns and data rows of one file. Cells are views into memory that
// the records own.
class records {
 public:
  records();
  ~records();
  records(records&&) noexcept;
  records& operator=(records&&) noexcept;

  const std::vector<std::string>& columns() const;
  size_t size() const;  // number of data rows
  // The row's cell of the column; the empty text when the row lacks it.
  std::string_view cell(size_t row, const column& c) const;
  // The quoted field that swallowed the end of a CSV file, when one did.
  std::optional<runawayQuote> runaway() const;

  // The storage of the rows, known only to input.cpp.
  struct impl;

 private:
  // Only the readers give records rows.
  friend Result<records> readRecords(const std::string& path, const std::vector<std::string>& keep);
  friend Result<records> readJSONL(const std::string& path, std::string_view content,
                                   const std::vector<std::string>& keep, size_t splitFrom);

  std::unique_ptr<impl> p_;
};

// "%s: not enough memory to read the file": how every reader of a file ends
// when memory runs out while it reads or numbers the file's rows.
Error noMemory(const std::string& path);

// Reads path as JSONL (name ending in .jsonl or .ndjson, any case) or CSV;
// a CSV file may name its separator on a first line "sep=X"
// (readSeparatorLine), after a byte-order mark if it has one. A file that
// begins with a UTF-16 byte-order mark is read as UTF-16, converted to
// UTF-8; any other is taken as UTF-8.
// Errors: the system's error; "%s: %w"; "%s: empty file"; "%s: the first row
// must be a header (for example: email), not data"; "%s line %d: %w";
// "%s line %d: expected an object or a string"; the too-long line error.
//
// keep names the columns whose cells the caller will read (compared as
// pickColumn compares them): other cells are not stored and read as empty.
// Empty: every column.
Result<records> readRecords(const std::string& path, const std::vector<std::string>& keep = {});

// The JSONL half of readRecords, over content without a byte-order mark.
// Content of splitFrom bytes or more is read in two parts at once.
inline constexpr size_t jsonlSplitFrom = 1 << 20;
Result<records> readJSONL(const std::string& path, std::string_view content, const std::vector<std::string>& keep = {},
                          size_t splitFrom = jsonlSplitFrom);

// The column named wanted (trimmed, lower-cased); else
// "%s: no %q column (found: %s)".
Result<column> pickColumn(const std::string& path, const std::vector<std::string>& columns, std::string_view wanted);

// Guards a cell against being read as a formula: an apostrophe before a text
// that begins with =, +, -, @, TAB or CR.
std::string csvCell(std::string_view cell);

// appendCSVField (not first) of csvCell(cell), without a copy when the cell
// needs no guard.
void appendCSVCell(std::string& out, std::string_view cell);

}  // namespace truvello

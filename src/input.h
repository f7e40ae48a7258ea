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
#include "threads.h"

namespace truvello {

// A column as pickColumn found it: its name and the positions where the
// name occurs, right-most first (a later duplicate overwrites an earlier one
// in every row long enough to reach it).
struct column {
  std::string name;
  std::vector<uint32_t> positions;
  // Found by one of the usual names of an address column, not by the name
  // that was asked for (pickAddressColumn).
  bool byUsualName = false;
};

// A quoted CSV field that opened on line (of the file, from 1) and, its
// closing quote missing, took in the lines after it to the end of the file.
struct runawayQuote {
  size_t line = 0;
  size_t lines = 0;  // lines after line, at least one
};

class textArena;

// What readRecords keeps of each row besides the cells of the columns asked
// for: for a caller that writes every cell of every row again, the row's text
// too, which a CSV file holds in less memory than its cells.
enum class rowText { drop, keep };

// How readRecords reads a list file of followFrom bytes or more: its reading
// and its inflating run on a thread of start's, in pieces of piece bytes,
// while the reader follows them (filling.h).
struct reading {
  threadStart start = systemThread;
  size_t followFrom = size_t{1} << 20;
  size_t piece = size_t{1} << 18;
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
  // The names of the columns as the file wrote them: for CSV the header's
  // cells as read, neither trimmed nor lower-cased; for JSONL columns().
  const std::vector<std::string>& header() const;
  size_t size() const;  // number of data rows
  // The row's cell of the column; the empty text when the row lacks it.
  std::string_view cell(size_t row, const column& c) const;
  // Every cell of the row, one per column in the order of columns(); the
  // empty text where the row lacks one, or where the reader kept neither the
  // column's cells nor the row's text (rowText). A CSV row's cells are split
  // again from its text, the same cells the reader gave; a quoted cell that
  // lost characters in unescaping goes to owned.
  void rowCells(size_t row, std::vector<std::string_view>& cells, textArena& owned) const;
  // The row's text without its line break, when that text is the row's
  // cells as appendCSVCell writes each, joined by separator (the first
  // without one before it): a CSV row whose text the reader kept
  // (rowText::keep), of as many cells as columns(), with separator between
  // them, none quoted, none that the formula guard or the writer would
  // change. Empty otherwise.
  std::string_view plainText(size_t row, char separator) const;
  // The quoted field that swallowed the end of a CSV file, when one did.
  std::optional<runawayQuote> runaway() const;
  // The encoding the file was converted from ("Windows-1252"); empty when
  // its bytes were read as they are.
  std::string_view convertedFrom() const;
  // Whether the file had no header row: a bare list of addresses, one a line,
  // read as the one column "email".
  bool headerless() const;

  // The storage of the rows, known only to input.cpp.
  struct impl;

 private:
  // Only the readers give records rows.
  friend struct recordsReader;
  friend Result<records> readRecords(const std::string& path, const std::vector<std::string>& keep,
                                     std::string_view sheet, rowText text, const reading& how);
  friend Result<records> readJSONL(const std::string& path, std::string_view content,
                                   const std::vector<std::string>& keep, size_t splitFrom);
  friend std::optional<Result<records>> readJSONLPieces(const std::string& path, const std::vector<std::string>& keep,
                                                        size_t splitFrom, size_t piece, threadStart start);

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
// Empty: every column. With rowText::keep, rowCells gives every cell of every
// row whatever keep says: a CSV row's from its text, a JSONL file's from
// every column kept.
//
// An Excel workbook (.xlsx, known by its content) is read as the CSV UTF-8
// that Excel saves of its sheet named sheet, or of its first sheet when sheet
// is empty (workbookToCSV). A gzip file is read as the file it holds. Text
// that is not UTF-8 (nor UTF-16) is read as Windows-1252 (convertedFrom). A
// first line that is one address and nothing else starts a bare list
// (headerless). "-" is standard input. Further errors: gunzip's and
// workbookToCSV's; "%s: KIND, not a list; save it as CSV UTF-8 (in Excel:
// File, Save As)" for a file of another kind (kindName).
Result<records> readRecords(const std::string& path, const std::vector<std::string>& keep = {},
                            std::string_view sheet = {}, rowText text = rowText::drop, const reading& how = {});

// The JSONL half of readRecords, over content without a byte-order mark.
// Content of splitFrom bytes or more is read in two parts at once.
inline constexpr size_t jsonlSplitFrom = 1 << 20;
Result<records> readJSONL(const std::string& path, std::string_view content, const std::vector<std::string>& keep = {},
                          size_t splitFrom = jsonlSplitFrom);

// readJSONL of the JSONL file at path, which is read a piece of piece bytes
// at a time into memory of its own rather than whole, its errors worded as
// readRecords words them: nullopt for a file to be read whole (no regular
// file, content smaller than splitFrom, a file of another kind or UTF-16),
// else what readRecords gives. The second part is read on a thread from
// start; without one the file is read in one part.
inline constexpr size_t jsonlPiece = 1 << 20;
std::optional<Result<records>> readJSONLPieces(const std::string& path, const std::vector<std::string>& keep = {},
                                               size_t splitFrom = jsonlSplitFrom, size_t piece = jsonlPiece,
                                               threadStart start = systemThread);

// The column named wanted (trimmed, lower-cased); else
// "%s: no %q column (found: %s)".
Result<column> pickColumn(const std::string& path, const std::vector<std::string>& columns, std::string_view wanted);

// The usual names of a column of addresses, as export files and people name
// it, in English and Spanish and a few other languages.
extern const std::vector<std::string_view> usualAddressNames;

// A column name for comparing with the usual names: lower-cased, without
// accents, white space, invisible format characters, '-', '_' and '.'
// ("E-Mail Address" and "email_address" both give "emailaddress").
std::string addressNameKey(std::string_view name);

// Whether a reader that keeps the columns wanted (each trimmed and
// lower-cased) keeps the column name (lower-cased): when "email" is wanted,
// the columns with a usual address name are kept too.
bool keepsColumn(const std::vector<std::string>& wanted, std::string_view name);

// The column of addresses. As pickColumn; when wanted is "email" and no
// column has that name, the one column with a usual address name
// (byUsualName set). Errors: "%s: several columns may hold the addresses
// (%s); choose one: %s" when several have a usual name; pickColumn's error,
// followed by "; the column %q may hold them: %s" when a column's name holds
// "mail" or "correo". chooseWith is how the user names the column: an option
// ("--email-column") that the messages show, ready to paste; empty when the
// column's name is fixed (the messages then say to rename it email).
Result<column> pickAddressColumn(const std::string& path, const std::vector<std::string>& columns,
                                 std::string_view wanted, std::string_view chooseWith);

// Guards a cell against being read as a formula: an apostrophe before a text
// that begins with =, +, -, @, TAB or CR.
std::string csvCell(std::string_view cell);

// appendCSVField (not first) of csvCell(cell), without a copy when the cell
// needs no guard.
void appendCSVCell(std::string& out, std::string_view cell, char separator = ',');

}  // namespace truvello

#pragma once
// The CSV dialect of the program: a lazy-quotes reader with a chosen
// separator and a writer that quotes only where needed.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "text.h"

namespace truvello {

// The separator for content: ';' or '\t' when the first line holds it and no
// comma, else ','.
char chooseSeparator(std::string_view content);

// A first line "sep=X" (as spreadsheet programs write it, "sep" in any
// letter case), X one character other than a quote or a line break: it
// names the separator, and is no record. Returns X and the length of the
// line with its line break; nothing when content does not begin so.
struct separatorLine {
  char separator;
  size_t length;
};
std::optional<separatorLine> readSeparatorLine(std::string_view content);

// Splits content into records: a record ends at LF (a CR right before it, or
// as the very last byte, is dropped); blank lines are skipped; a field that
// begins with '"' is quoted and may hold separators, line breaks and doubled
// quotes; a quote that does not close the field stays in it (lazy quotes); a
// quoted field open at the end of the content ends there. Every content
// parses.
class csvReader {
 public:
  csvReader(std::string_view content, char separator) : src_(content), sep_(separator) {}

  // The fields of the next record, or false at the end. Fields are views into
  // the content, or into owned for a quoted field that lost characters in
  // unescaping. A caller that reads only the first atMost fields may say so:
  // when the rest of the record's line holds no quote, the record ends with
  // that line and its further fields are not split out.
  bool next(std::vector<std::string_view>& fields, textArena& owned, size_t atMost = SIZE_MAX);

  // Where, in the content, the quoted field opened that ran over a line
  // break to the end of the content; npos when none did (yet).
  size_t runawayQuote() const { return runaway_; }

  // The text of the record that next() gave last: from where it begins in
  // the content to the end of its last line, line break included. Read alone
  // by a csvReader of the same separator, it gives the same fields.
  std::string_view recordText() const { return src_.substr(record_, pos_ - record_); }

  // Where the next record is looked for in the content.
  size_t position() const { return pos_; }
  // Goes on over content, which begins with the content read so far, from
  // position at (a position() before the records to read again): for a
  // reader that follows a content still growing, whose last record may go
  // on in bytes that were not there yet.
  void resume(std::string_view content, size_t at) {
    src_ = content;
    pos_ = at;
    runaway_ = std::string_view::npos;
  }

 private:
  struct line {
    size_t begin, end;  // the text before the line's terminator
    size_t next;        // where the next line begins
    bool lf;            // ended by a line feed (at next - 1)
  };
  bool readLine(line& l);

  std::string_view src_;
  char sep_;
  size_t pos_ = 0;
  size_t record_ = 0;
  size_t runaway_ = std::string_view::npos;
  std::string scratch_;
};

// How a written CSV file looks. The program's own form is a comma and a
// line feed; a spreadsheet on a system whose list separator is another
// character wants that one, a CRLF and a byte-order mark (see excelStyle).
struct csvStyle {
  char separator = ',';
  std::string_view lineEnd = "\n";
  std::string_view start;  // written before the header
};

// Appends one record to out: fields joined by the separator, the line end
// after them. A field is quoted when it holds the separator, a double quote,
// CR or LF, begins with Unicode white space, or is exactly "\." ; inside
// quotes '"' is doubled.
void appendCSVRecord(std::string& out, std::initializer_list<std::string_view> fields, const csvStyle& style = {});
void appendCSVField(std::string& out, std::string_view field, bool first, char separator = ',');
// Whether appendCSVField writes field as it is, after the separator when not
// first: it needs no quotes and holds no NUL byte.
bool csvFieldAsIs(std::string_view field, char separator = ',');

}  // namespace truvello

#include "csv.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "input.h"

namespace truvello {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using recordList = std::vector<std::vector<std::string>>;

recordList readAll(std::string_view content, char sep) {
  csvReader reader(content, sep);
  textArena owned;
  std::vector<std::string_view> fields;
  recordList out;
  while (reader.next(fields, owned)) out.emplace_back(fields.begin(), fields.end());
  return out;
}

// Cases checked against the reference reader of the dialect: lazy quotes, any
// number of fields, no comment character, leading space kept.
// A reader told to read only the first fields gives the same records, each
// with the same first fields, as one that splits every field.
TEST(CSVRead, FirstFieldsOnly) {
  std::mt19937 rng(5);
  const std::string alphabet = "ab,,;\"\"\r\n\n\t "s;
  for (int i = 0; i < 2000; ++i) {
    std::string content(rng() % 40, ' ');
    for (char& c : content) c = alphabet[rng() % alphabet.size()];
    const recordList all = readAll(content, ',');
    for (size_t atMost : {0, 1, 2, 3}) {
      csvReader reader(content, ',');
      textArena owned;
      std::vector<std::string_view> fields;
      size_t k = 0;
      while (reader.next(fields, owned, atMost)) {
        ASSERT_LT(k, all.size()) << content;
        const size_t n = std::min(atMost, all[k].size());
        ASSERT_GE(fields.size(), n) << content;
        EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(n)),
                  std::vector<std::string>(all[k].begin(), all[k].begin() + static_cast<std::ptrdiff_t>(n)))
            << content;
        ++k;
      }
      EXPECT_EQ(k, all.size()) << content << " at most " << atMost;
    }
  }
}

TEST(CSVRead, Dialect) {
  struct {
    std::string_view in;
    char sep;
    recordList want;
  } cases[] = {
      {"email\r\nA@B.TEST\r\nc@d.test\r\n", ',', {{"email"}, {"A@B.TEST"}, {"c@d.test"}}},  // CRLF line ends
      {"email\ra@b.test\r", ',', {{"email\ra@b.test"}}},      // lone CR only: one physical line, header holds an @
      {"email\rx\r", ',', {{"email\rx"}}},                    // lone CR only, no @
      {"email\na@b.test\r", ',', {{"email"}, {"a@b.test"}}},  // CR at end of file is dropped
      {"email\r\r\na@b.test\r\r\n", ',', {{"email\r"}, {"a@b.test\r"}}},  // CR CR LF: only the CR right before LF goes
      {"email\r\n\r\na@b.test\r\n\r\n", ',', {{"email"}, {"a@b.test"}}},  // CRLF blank lines skipped
      {"email\n   \na@b.test\n", ',', {{"email"}, {"   "}, {"a@b.test"}}},  // line of spaces is a row
      {"email\n\t\na@b.test\n", ',', {{"email"}, {"\t"}, {"a@b.test"}}},    // line of a tab is a row
      {"\nemail\na@b.test\n", ',', {{"email"}, {"a@b.test"}}},              // blank first line: comma
      {"\nemail;x\na;b\n", ',', {{"email;x"}, {"a;b"}}},  // blank first line then semicolons: still comma
      {"\357\273\277email\na@b.test\n", ',', {{"\357\273\277email"}, {"a@b.test"}}},  // a BOM after the first is text
      {"email\tname;x\na@b.test\tB;ob\n", '\t', {{"email", "name;x"}, {"a@b.test", "B;ob"}}},  // tab and semicolon: tab
      {"name\temail\nBob\ta@b.test\n", '\t', {{"name", "email"}, {"Bob", "a@b.test"}}},        // tab separator
      {"email;\"x,y\"\na@b.test;1\n",
       ',',
       {{"email;\"x", "y\""}, {"a@b.test;1"}}},  // comma inside quotes counts (email column survives)
      {"email\na\"b@c.test\n", ',', {{"email"}, {"a\"b@c.test"}}},      // quote inside unquoted field
      {"email\n\"a@b.test\"x\n", ',', {{"email"}, {"a@b.test\"x\n"}}},  // text after closing quote (lazy)
      {"email\n\"a@b.test\n", ',', {{"email"}, {"a@b.test\n"}}},        // unterminated quote at EOF
      {"email\n\"a@b.test\" \nc@d.test\n",
       ',',
       {{"email"}, {"a@b.test\" \nc@d.test\n"}}},  // closing quote then space swallows the next line
      {"email\n\"a@b.test\" \nc@d.test\"\ne@f.test\n",
       ',',
       {{"email"}, {"a@b.test\" \nc@d.test"}, {"e@f.test"}}},  // closing quote then space, later quote closes
      {"email\n\"a\r\nb@c.test\"\n", ',', {{"email"}, {"a\nb@c.test"}}},      // CRLF inside quoted field becomes LF
      {"email\na\rb@c.test\n", ',', {{"email"}, {"a\rb@c.test"}}},            // lone CR inside unquoted field
      {"email\n\"a\"\"b@c.test\"\n", ',', {{"email"}, {"a\"b@c.test"}}},      // doubled quote
      {"email\n\"a@b.test\"\"\"\n", ',', {{"email"}, {"a@b.test\""}}},        // doubled quote at end
      {"email\n\"\"\"a@b.test\"\n", ',', {{"email"}, {"\"a@b.test"}}},        // doubled quote at start
      {"email\n\"a\"b\"c@d.test\"\n", ',', {{"email"}, {"a\"b\"c@d.test"}}},  // odd quotes
      {"email\n\"\"\n", ',', {{"email"}, {""}}},                              // empty quoted field
      {"email\n\"\na@b.test\n", ',', {{"email"}, {"\na@b.test\n"}}},          // lone quote line then data
      {"email,n\n\"a@b.test\",\n", ',', {{"email", "n"}, {"a@b.test", ""}}},  // quoted field then separator
      {"email,n\n \"a,b@c.test\"\n",
       ',',
       {{"email", "n"}, {" \"a", "b@c.test\""}}},                // leading space before quote: unquoted
      {"name,email\nBob\n", ',', {{"name", "email"}, {"Bob"}}},  // short row missing the email cell
      {"email\na@b.test,extra,more\n", ',', {{"email"}, {"a@b.test", "extra", "more"}}},  // long row
      {"name,email,EMAIL\nx,a@b.test,c@d.test\ny,e@f.test\n",
       ',',
       {{"name", "email", "EMAIL"}, {"x", "a@b.test", "c@d.test"}, {"y", "e@f.test"}}},  // duplicate email columns
      {"Name , Email \nx, A@B.test \n",
       ',',
       {{"Name ", " Email "}, {"x", " A@B.test "}}},                      // trimmed lower-cased header
      {"\" Email \"\na@b.test\n", ',', {{" Email "}, {"a@b.test"}}},      // quoted header with spaces
      {"email\n", ',', {{"email"}}},                                      // header only
      {"email", ',', {{"email"}}},                                        // header only without newline
      {"\r\n\r\n", ',', {}},                                              // CRLF blank lines only
      {"\r", ',', {}},                                                    // single CR
      {"   \n", ',', {{"   "}}},                                          // spaces only
      {"email@x.test\nfoo\n", ',', {{"email@x.test"}, {"foo"}}},          // header with @
      {"email,\"@\"\nx,y\n", ',', {{"email", "@"}, {"x", "y"}}},          // header with @ only inside quotes
      {"name\nBob\n", ',', {{"name"}, {"Bob"}}},                          // no email column
      {"\"\"\na@b.test\n", ',', {{""}, {"a@b.test"}}},                    // empty header cell
      {"email,\na@b.test,\n", ',', {{"email", ""}, {"a@b.test", ""}}},    // trailing comma header
      {",email\nx,a@b.test\n", ',', {{"", "email"}, {"x", "a@b.test"}}},  // leading comma header
      {"email\n\302\240A@B.test\302\240\n\302\205c@d.test\n",
       ',',
       {{"email"}, {"\302\240A@B.test\302\240"}, {"\302\205c@d.test"}}},              // NBSP and NEL trimmed in cell
      {"email\n\342\200\213a@b.test\n", ',', {{"email"}, {"\342\200\213a@b.test"}}},  // zero-width space not trimmed
      {"email\n=cmd@x.test\n+1@x.test\n-a@x.test\n@a@x.test\n",
       ',',
       {{"email"}, {"=cmd@x.test"}, {"+1@x.test"}, {"-a@x.test"}, {"@a@x.test"}}},  // formula cells get an apostrophe
      {"email\na@b.test\nc@d.test", ',', {{"email"}, {"a@b.test"}, {"c@d.test"}}},  // no final newline
      {"email;x\n\"a;b@c.test\";1\n",
       ';',
       {{"email", "x"}, {"a;b@c.test", "1"}}},  // quoted field with separator, semicolon file
      {"email\tx\n\"a\tb@c.test\"\t1\n",
       '\t',
       {{"email", "x"}, {"a\tb@c.test", "1"}}},                     // quoted field with tab, tab file
      {"email\n\"a@b.test\r\n", ',', {{"email"}, {"a@b.test\n"}}},  // unterminated quote with CRLF at EOF
      {"\"email\n", ',', {{"email\n"}}},                            // unterminated quote in header
      {"\"email\na@b.test\n", ',', {{"email\na@b.test\n"}}},        // unterminated quote in header, then data
      {"email\na@b.test\n\r\nc@d.test\n", ',', {{"email"}, {"a@b.test"}, {"c@d.test"}}},  // CR only line between rows
      {"email\n\ra@b.test\n", ',', {{"email"}, {"\ra@b.test"}}},                          // CR then text line
      {"email\r\r\na@b.test\n", ',', {{"email\r"}, {"a@b.test"}}},                        // header cell with CR
      {"a,b,c,d,e,f,g,email\n1,2,3,4,5,6,7,A@B.TEST\n1,2\n",
       ',',
       {{"a", "b", "c", "d", "e", "f", "g", "email"},
        {"1", "2", "3", "4", "5", "6", "7", "A@B.TEST"},
        {"1", "2"}}},                                                                  // many columns, email last
      {"em\"ail\nx\n", ',', {{"em\"ail"}, {"x"}}},                                     // quote in header middle
      {"email;n\na,b@c.test;x\n", ';', {{"email", "n"}, {"a,b@c.test", "x"}}},         // semicolon file, comma in data
      {"\"email\"\t\"n\"\na@b.test\tx\n", '\t', {{"email", "n"}, {"a@b.test", "x"}}},  // tab file, quoted header
      // Beyond the reference cases: quoted cells that keep being views, and
      // cells that must be copied.
      {"a,\"b\"\"c\"\"\",\"d\r\ne\"\n", ',', {{"a", "b\"c\"", "d\ne"}}},
      {"\"a\"\"\"\"b\"", ',', {{"a\"\"b"}}},
      {"\"x\"\r", ',', {{"x"}}},
      {"\"", ',', {{""}}},
      {"\"\"\"", ',', {{"\""}}},
      {"a\0b,\377\376\n"sv, ',', {{"a\0b"s, "\377\376"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseSeparator(c.in), c.sep) << c.in;
    EXPECT_EQ(readAll(c.in, c.sep), c.want) << c.in;
  }
}

TEST(CSVRead, FieldLongerThanAReadBuffer) {
  std::string field(70000, 'a');
  field += "@b.test";
  EXPECT_EQ(readAll("email\n" + field + "\n", ','), (recordList{{"email"}, {field}}));
  EXPECT_EQ(readAll("\"" + field + "\"\"x\"", ','), (recordList{{field + "\"x"}}));
}

// Bytes of every kind give records, never a crash or a read outside the
// content.
TEST(CSVRead, ArbitraryBytes) {
  std::mt19937 rng(11);
  const std::string alphabet = "\"\"\",,;\t\r\r\n\n\0ab "s;
  for (int i = 0; i < 3000; ++i) {
    std::string content(rng() % 64, '\0');
    for (char& ch : content) ch = (i % 3) ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
    size_t total = 0;
    for (const auto& record : readAll(content, chooseSeparator(content))) {
      for (const auto& f : record) total += f.size();
    }
    EXPECT_LE(total, content.size()) << content;
  }
}

TEST(CSVRead, Separator) {
  struct {
    std::string_view in;
    char want;
  } cases[] = {
      {"", ','}, {"email", ','}, {"a;b\tc", '\t'}, {"a;b,c", ','}, {"a;b\nc,d", ';'}, {"a\tb", '\t'},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseSeparator(c.in), c.want) << c.in;
}

// Spreadsheet programs name the separator on a first line of its own.
TEST(CSVRead, SeparatorLine) {
  struct {
    std::string_view in;
    char want;      // 0: no such line
    size_t length;  // of the line with its break
  } cases[] = {
      {"sep=;\nemail;name\n", ';', 6},
      {"sep=,\r\nemail\n", ',', 7},
      {"SEP=\t\nemail\n", '\t', 6},
      {"Sep=|", '|', 5},
      {"sep=;\r", ';', 6},
      {"sep=;;\nemail\n", 0, 0},  // more than one character
      {"sep=\nemail\n", 0, 0},
      {"sep=\"\nemail\n", 0, 0},
      {" sep=;\nemail\n", 0, 0},
      {"sep:;\nemail\n", 0, 0},
      {"email\n", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    auto got = readSeparatorLine(c.in);
    if (c.want == 0) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->separator, c.want) << c.in;
    EXPECT_EQ(got->length, c.length) << c.in;
  }
}

// The writer's quoting and the formula guard, checked against the reference
// writer: {cell, field as written, csvCell of the cell}.
TEST(CSVWrite, QuotingAndFormulaGuard) {
  struct {
    std::string_view cell, field, guarded;
  } cases[] = {
      {"", "", ""},
      {" a", "\" a\"", " a"},
      {"\ta", "\"\ta\"", "'\ta"},
      {"\302\240a", "\"\302\240a\"", "\302\240a"},
      {"\342\200\250a", "\"\342\200\250a\"", "\342\200\250a"},
      {"\343\200\200a", "\"\343\200\200a\"", "\343\200\200a"},
      {"\341\232\200a", "\"\341\232\200a\"", "\341\232\200a"},
      {"\342\200\213a", "\342\200\213a", "\342\200\213a"},
      {"\357\273\277a", "\357\273\277a", "\357\273\277a"},
      {"\341\240\216a", "\341\240\216a", "\341\240\216a"},
      {"a ", "a ", "a "},
      {"a\302\240", "a\302\240", "a\302\240"},
      {"\\.", "\"\\.\"", "\\."},
      {"\\.\\.", "\\.\\.", "\\.\\."},
      {".", ".", "."},
      {"\\.x", "\\.x", "\\.x"},
      {"x\\.", "x\\.", "x\\."},
      {"\"", "\"\"\"\"", "\""},
      {"\"a\"", "\"\"\"a\"\"\"", "\"a\""},
      {"a\r\nb", "\"a\r\nb\"", "a\r\nb"},
      {"a\nb", "\"a\nb\"", "a\nb"},
      {"\n", "\"\n\"", "\n"},
      {"\r", "\"\r\"", "'\r"},
      {"a\r", "\"a\r\"", "a\r"},
      {"a,b", "\"a,b\"", "a,b"},
      {",", "\",\"", ","},
      {"a;b", "a;b", "a;b"},
      {"a\tb", "a\tb", "a\tb"},
      {"=1+1", "=1+1", "'=1+1"},
      {"+1", "+1", "'+1"},
      {"-1", "-1", "'-1"},
      {"@a", "@a", "'@a"},
      {"'=x", "'=x", "'=x"},
      {"=\"x\"", "\"=\"\"x\"\"\"", "'=\"x\""},
      {"-a,b", "\"-a,b\"", "'-a,b"},
      {"@\"x\"", "\"@\"\"x\"\"\"", "'@\"x\""},
      {"\r=x", "\"\r=x\"", "'\r=x"},
      {"a\177b", "a\177b", "a\177b"},
      // A NUL byte is written as U+FFFD: the results stay text.
      {"a\000b"sv,
       "a\xEF\xBF\xBD"
       "b"sv,
       "a\000b"sv},
      {"x@y.test", "x@y.test", "x@y.test"},
      {"\"q r\"@x.test", "\"\"\"q r\"\"@x.test\"", "\"q r\"@x.test"},
      {"#", "#", "#"},
      {"a b", "a b", "a b"},
      {"a  b", "a  b", "a  b"},
      {"\013", "\"\013\"", "\013"},
      {"\014a", "\"\014a\"", "\014a"},
      {"\377a", "\377a", "\377a"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendCSVField(out, c.cell, true);
    EXPECT_EQ(out, c.field) << c.cell;
    EXPECT_EQ(csvCell(c.cell), c.guarded) << c.cell;
  }
}

TEST(CSVWrite, Records) {
  std::string out;
  appendCSVRecord(out, {"row", "email", "reason"});
  appendCSVRecord(out, {"1", "", "a, \"b\""});
  appendCSVRecord(out, {});
  EXPECT_EQ(out, "row,email,reason\n1,,\"a, \"\"b\"\"\"\n\n");
  EXPECT_EQ(readAll(out, chooseSeparator(out)), (recordList{{"row", "email", "reason"}, {"1", "", "a, \"b\""}}));
}

}  // namespace
}  // namespace truvello

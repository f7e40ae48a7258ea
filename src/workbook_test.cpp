/*
 * Checks that a workbook turns into the CSV text Excel would save for it, that faulty or oversized
 * workbooks end in one exact error, and that threads change neither. The file tests build small
 * zip archives from XML parts in the scratch directory and read them back by one of two routes.
 * Through readRecords the workbook goes the whole way to parsed records, which are compared with
 * those of a real CSV file. Through readLargeFile and workbookToCSV the raw text or the error is
 * compared byte for byte. Number formatting is checked on its own, without a workbook.
 */
#include "workbook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "input.h"
#include "os.h"
#include "support/scratch.h"
#include "support/workbook.h"
#include "threads.h"

namespace truvello {
namespace {

TEST(Workbook, NumbersAsTheGeneralFormatShowsThem) {
  // The cap of 11 characters counts the decimal point: 3.14159265358979 becomes 3.141592654, ten
  // digits and the point. The last two decimal cases pin that the form follows the rounded value:
  // 99999999999.4 rounds to 99999999999 and still fits, while 99999999999.6 rounds up to
  // 100000000000, twelve digits, and so reads 1E+11.
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {1, "1"},
      {-42, "-42"},
      {45000.5, "45000.5"},
      {0.1 + 0.2, "0.3"},
      {3.14159265358979, "3.141592654"},
      {1234.56789012, "1234.56789"},
      {0.123456789012, "0.123456789"},
      {0.0001234567, "0.000123457"},
      {0.0001, "0.0001"},
      {0.00001, "1E-05"},
      {0.0000123456789, "1.23457E-05"},
      {34600123456, "34600123456"},
      {99999999999.4, "99999999999"},
      {99999999999.6, "1E+11"},
      {123456789012, "1.23457E+11"},
      {-1234567890123456, "-1.23457E+15"},
      {1e100, "1E+100"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(generalNumber(v), want) << v;
}

// Gives the tests that write files their scratch directory under a suite name of their own; the
// number test needs no files and stays a plain TEST.
class WorkbookFile : public scratchTest {};

// The sheet refers to these entries by position, counted from 0, so a new one belongs at the end.
// Entry 2 must join its two formatted runs into one text and leave out the phonetic one (rPh),
// entry 3 must keep its leading space, and entry 4 must turn _x000D_ and the line feed after it
// into CR LF. A hex escape in C++ swallows every hex digit that follows it, so a letter from a to
// f right after one needs the literal split.
const std::string strings =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/"
    "main\" count=\"5\" uniqueCount=\"5\">"
    "<si><t>Nombre</t></si>"
    "<si><t>Correo electr\xC3\xB3nico</t></si>"
    "<si><r><t>Jos</t></r><r><rPr><b/></rPr><t>\xC3\xA9</t></r><rPh><t>JOSE</t></rPh></si>"
    "<si><t xml:space=\"preserve\"> jos\xC3\xA9@x.test</t></si>"
    "<si><t>L\xC3\xADnea_x000D_\nnueva, &quot;con&quot; coma</t></si>"
    "</sst>";

// Shared and inline strings, a missing cell, a missing row, numbers, a
// boolean and an error value.
const std::string sheet =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<worksheet "
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><dimension ref=\"A1:D5\"/><sheetData>"
    "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
    "<c r=\"C1\" t=\"inlineStr\"><is><t>Alta</t></is></c><c r=\"D1\" t=\"inlineStr\"><is><t>Nota</t></is></c></row>"
    "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>2</v></c><c r=\"B2\" t=\"s\"><v>3</v></c><c r=\"C2\"><v>45000.5</v></c>"
    "<c r=\"D2\" t=\"s\"><v>4</v></c></row>"
    "<row r=\"4\"><c r=\"B4\" t=\"inlineStr\"><is><t>=bob@y.test</t></is></c><c r=\"C4\" s=\"3\">"
    "<v>0.30000000000000004</v></c></row>"
    "<row r=\"5\"><c r=\"A5\" t=\"b\"><v>1</v></c><c r=\"B5\" t=\"str\"><f>A1</f><v>ana@z.test</v></c>"
    "<c r=\"C5\" t=\"e\"><v>#N/A</v></c><c r=\"D5\" s=\"1\"/></row>"
    "</sheetData></worksheet>";

// The same data as Excel saves it as CSV UTF-8.
const std::string sheetAsCSV =
    "\xEF\xBB\xBFNombre,Correo electr\xC3\xB3nico,Alta,Nota\r\n"
    "Jos\xC3\xA9, jos\xC3\xA9@x.test,45000.5,\"L\xC3\xADnea\r\nnueva, \"\"con\"\" coma\"\r\n"
    ",,,\r\n"
    ",=bob@y.test,0.3,\r\n"
    "TRUE,ana@z.test,#N/A,\r\n";

// Copies every cell by its position, row by row, so that two record sets compare with one == and a
// value that slipped into a neighbouring column shows up.
std::vector<std::vector<std::string>> cellsOf(const records& r) {
  std::vector<std::vector<std::string>> out;
  for (size_t i = 0; i < r.size(); ++i) {
    out.emplace_back();
    for (uint32_t p = 0; p < r.columns().size(); ++p) out.back().emplace_back(r.cell(i, column{"", {p}}));
  }
  return out;
}

// The wanted sheet stands second in the workbook, so a reader that ignored the sheet name would
// return the single cell of Resumen and fail.
TEST_F(WorkbookFile, ReadAsTheCSVExcelSavesOfIt) {
  const std::string book = scratch.path("lista.xlsx");
  ASSERT_EQ(writeZip(book, workbookParts({{"Resumen",
                                           "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>x</t></is></c>"
                                           "</row></sheetData></worksheet>"},
                                          {"Clientes", sheet}},
                                         strings)),
            "");
  // The expected records come from the CSV text through the same readRecords, so both sides get
  // the same treatment of the byte order mark, the quotes and the empty third row.
  const std::string csv = scratch.write("lista.csv", sheetAsCSV);
  auto want = readRecords(csv);
  ASSERT_TRUE(want) << want.error().text();
  // By content, whatever the name.
  const std::string renamed = scratch.path("lista.csv.txt");
  std::filesystem::copy_file(book, renamed);
  for (const std::string& path : {book, renamed}) {
    // The name is given with a leading space and a small c, and must still find the sheet
    // Clientes.
    auto got = readRecords(path, {}, " clientes");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->columns(), want->columns());
    EXPECT_EQ(cellsOf(*got), cellsOf(*want));
  }
  // With no sheet named, the first one is read, and its only cell becomes the column name.
  auto first = readRecords(book);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->columns(), std::vector<std::string>{"x"});
  EXPECT_EQ(readRecords(book, {}, "Hoja1").error().text(),
            book + ": the workbook has no sheet \"Hoja1\" (its sheets: \"Resumen\", \"Clientes\")");
}

// Texts write the characters XML cannot hold as _xHHHH_; _x005F_ keeps such a
// form as it reads.
TEST_F(WorkbookFile, EscapedCharacters) {
  // A decoded form is not decoded again: in _x005F_x0041_ the first seven characters give an
  // underscore, and the result _x0041_ stays as it is. Hex digits may be small letters. Forms with
  // too few digits, with other letters or without the closing underscore are plain text.
  const std::pair<std::string, std::string> cases[] = {
      {"a_x000D_b", "\"a\rb\""},
      {"_x005F_x0041_", "_x0041_"},
      {"_x00e9_ and _x0041__x0042_", "\xC3\xA9 and AB"},
      {"snake_case_x", "snake_case_x"},
      {"_x12_ _xZZZZ_ _x0041", "_x12_ _xZZZZ_ _x0041"},
  };
  std::string rows, want;
  for (const auto& [text, csv] : cases) {
    rows += "<row><c t=\"inlineStr\"><is><t>" + text + "</t></is></c></row>";
    want += csv + "\n";
  }
  const std::string path = scratch.path("w.xlsx");
  ASSERT_EQ(writeZip(path, workbookParts({{"S", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"}}, "")),
            "");
  auto bytes = readLargeFile(path);
  ASSERT_TRUE(bytes);
  // The path serves only to begin error texts, so P need not exist; the bytes come from the view,
  // whose owner must outlive the call. The raw text is compared here because parsing it would take
  // off the quotes around the CR.
  auto got = workbookToCSV("P", bytes->view(), "");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::string(got->data(), got->size()), want);
}

// A workbook that would take more than its limits ends in one error.
TEST_F(WorkbookFile, LimitsAndDamage) {
  // Every row points to shared string 0, so a small sheet yields much text: 200 rows of 1000
  // letters and a line end make 200200 bytes, over the 100000 allowed below.
  std::string rows;
  for (int i = 1; i <= 200; ++i) {
    rows += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) + "\" t=\"s\"><v>0</v></c></row>";
  }
  const std::string big = "<worksheet><sheetData>" + rows + "</sheetData></worksheet>";
  const std::string many = "<sst><si><t>" + std::string(1000, 'a') + "</t></si><si><t>b</t></si></sst>";
  const std::string save = "; save it as CSV UTF-8 (in Excel: File, Save As)";
  struct testCase {
    std::vector<std::pair<std::string, std::string>> parts;
    workbookLimits limits;
    std::string want;  // after "P: "
    std::map<std::string, uint32_t> declaredSizes = {};
  };
  // The sheet part is 9630 bytes long, over the limit of 4000. When the zip declares only 1000 for
  // it, the declared size passes the limit, and the inflated data running past it must be reported
  // as damage instead.
  const testCase cases[] = {
      {workbookParts({{"S", big}}, many),
       {.partBytes = 4000},
       "the workbook is too large to read (xl/worksheets/sheet1.xml holds 9630 bytes)" + save},
      {workbookParts({{"S", big}}, many),
       {.partBytes = 4000},
       "not a readable Excel workbook (the entry xl/worksheets/sheet1.xml is damaged)",
       {{"xl/worksheets/sheet1.xml", 1000}}},
      {workbookParts({{"S", big}}, many),
       {.textBytes = 100000},
       "the workbook is too large to read (the sheet makes more than 100000 bytes of text)" + save},
      {workbookParts({{"S", big}}, many),
       {.sharedStrings = 1},
       "the workbook is too large to read (more than 1 shared strings)" + save},
      {workbookParts({{"S", "<worksheet><sheetData><row><c t=\"s\"><v>7</v></c></row></sheetData></worksheet>"}}, many),
       {},
       "not a readable Excel workbook (a shared string that the table lacks: 7)"},
      {workbookParts({{"S", "<worksheet><sheetData><row>"}}, ""),
       {},
       "not a readable Excel workbook (xl/worksheets/sheet1.xml line 1: no element found)"},
      {{{"xl/workbook.xml", "<workbook/>"}}, {}, "not a readable Excel workbook (no xl/_rels/workbook.xml.rels)"},
  };
  for (const auto& c : cases) {
    const std::string path = scratch.path("w.xlsx");
    // Each case starts without a file, so nothing of the archive before it can be left at the
    // path.
    std::filesystem::remove(path);
    ASSERT_EQ(writeZip(path, c.parts, c.declaredSizes), "");
    auto bytes = readLargeFile(path);
    ASSERT_TRUE(bytes);
    for (const threadStart start : {systemThread, noThread}) {
      auto got = workbookToCSV("P", bytes->view(), "", c.limits, start);
      // A success becomes a text that no case expects, so it fails with a readable message and
      // error() is called only when there is an error.
      EXPECT_EQ(got ? "<no error>" : got.error().text(), "P: " + c.want);
    }
  }
}

// The shared strings are read on a thread of their own, published in chunks
// while the sheet is read (and inflated on a third): a table of several
// chunks and a sheet of many blocks give the text and the faults of reading
// them one after the other.
TEST_F(WorkbookFile, ThreadsChangeOnlyTheSpeed) {
  const int count = 5000;  // more than one chunk of strings
  std::string table = "<sst>", rows, want;
  // Each string carries its own index, so a wrong lookup shows in the text.
  for (int i = 0; i < count; ++i) table += "<si><t>s" + std::to_string(i) + "</t></si>";
  // The first row needs the last string, which comes only once the whole
  // table is read; the others need them in order, as Excel writes them. A
  // long inline text in each row makes the sheet many blocks long.
  const std::string filler(400, 'x');
  auto row = [&](int string) {
    return "<row><c t=\"s\"><v>" + std::to_string(string) + "</v></c><c t=\"inlineStr\"><is><t>" + filler +
           "</t></is></c></row>";
  };
  rows = row(count - 1);
  want = "s" + std::to_string(count - 1) + "," + filler + "\n";
  // Rows and expected text grow together and must stay in step. The sheet ends up with 5001 rows,
  // about 2.36 million bytes, and uses string 4999 both first and last.
  for (int i = 0; i < count; ++i) {
    rows += row(i);
    want += "s" + std::to_string(i) + "," + filler + "\n";
  }
  // Adds the closing tags even to broken data: after a trailing <row>, </sheetData> meets an open
  // row, which gives the mismatched tag.
  auto sheetOf = [](const std::string& data) { return "<worksheet><sheetData>" + data + "</sheetData></worksheet>"; };
  struct testCase {
    std::string name, sheetXML, table, want;  // the text, or the error
    std::map<std::string, uint32_t> declaredSizes = {};
  };
  // Where reading could stop in more than one place, the error must be the one that reading in
  // sequence meets first. A broken table fails the workbook even if the sheet needs only string 0.
  // The missing string 5000, one past the last index, comes before the unclosed row and wins over
  // it. The last case declares 1048576 bytes, less than half of what the sheet holds, so many good
  // rows precede the fault.
  const testCase cases[] = {
      {"in order", sheetOf(rows), table + "</sst>", want},
      {"a table broken after the strings the sheet needs", sheetOf(row(0)), table + "<si><t>x</si></sst>",
       "P: not a readable Excel workbook (xl/sharedStrings.xml line 1: mismatched tag)"},
      {"a string the table lacks, many blocks in, before a broken end", sheetOf(rows + row(count) + "<row>"),
       table + "</sst>", "P: not a readable Excel workbook (a shared string that the table lacks: 5000)"},
      {"a sheet broken many blocks in", sheetOf(rows + "<row>"), table + "</sst>",
       "P: not a readable Excel workbook (xl/worksheets/sheet1.xml line 1: mismatched tag)"},
      {"a fault in the sheet's first row", sheetOf("<row r=\"1\"><c r=\"B1\"/><c r=\"A1\"/></row>"), table + "</sst>",
       "P: not a readable Excel workbook (a cell out of order: A1)"},
      {"a sheet that holds more than it declares",
       sheetOf(rows),
       table + "</sst>",
       "P: not a readable Excel workbook (the entry xl/worksheets/sheet1.xml is damaged)",
       {{"xl/worksheets/sheet1.xml", 1 << 20}}},
  };
  for (const auto& c : cases) {
    const std::string path = scratch.path("w.xlsx");
    std::filesystem::remove(path);
    ASSERT_EQ(writeZip(path, workbookParts({{"S", c.sheetXML}}, c.table), c.declaredSizes), "");
    auto bytes = readLargeFile(path);
    ASSERT_TRUE(bytes);
    for (const threadStart start : {systemThread, noThread}) {
      auto got = workbookToCSV("P", bytes->view(), "", {}, start);
      // Text and error go into one string, so a case states a single expected value, and a success
      // where a fault was due shows up as a difference.
      const std::string text = got ? std::string(got->data(), got->size()) : got.error().text();
      EXPECT_EQ(text, c.want) << c.name << (start == noThread ? ", without threads" : ", with threads");
    }
  }
}

}  // namespace
}  // namespace truvello

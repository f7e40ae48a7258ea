#include "input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch.h"
#include "support/workbook.h"
#include "text.h"
#include "threads.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace truvello {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using rowList = std::vector<std::vector<std::string>>;

// Tests that read real files from a scratch directory.
class Input : public scratchTest {
 protected:
  std::string file(const std::string& name, const std::string& content) { return scratch.write(name, content); }
};

// Every row's cells under the given column names, as the callers read them.
rowList table(const records& r, const std::vector<std::string>& names) {
  rowList out;
  for (size_t i = 0; i < r.size(); ++i) {
    out.emplace_back();
    for (const auto& n : names) {
      auto c = pickColumn("p", r.columns(), n);
      out.back().emplace_back(c ? r.cell(i, *c) : "<no column>");
    }
  }
  return out;
}

// Every row's cells under every column, by position.
rowList allCells(const records& r) {
  rowList out;
  for (size_t i = 0; i < r.size(); ++i) {
    out.emplace_back();
    for (uint32_t p = 0; p < r.columns().size(); ++p) {
      out.back().emplace_back(r.cell(i, column{r.columns()[p], {p}}));
    }
  }
  return out;
}

std::string errorOf(const Result<records>& r) { return r ? "<no error>" : r.error().text(); }

TEST_F(Input, FormatByName) {
  const std::string content = "{\"Email\": \"x\"}\n";
  for (std::string name : {"a.jsonl", "a.JSONL", "b.ndjson", "b.NdJson"}) {
    auto r = readRecords(file(name, content));
    ASSERT_TRUE(r) << name << ": " << errorOf(r);
    EXPECT_EQ(r->columns(), std::vector<std::string>{"email"}) << name;
  }
  for (std::string name : {"a.json", "a.txt", "a", "a.jsonl.csv"}) {
    auto r = readRecords(file(name, content));
    ASSERT_TRUE(r) << name << ": " << errorOf(r);
    EXPECT_EQ(r->columns(), std::vector<std::string>{"{\"email\": \"x\"}"}) << name;
  }
}

TEST_F(Input, CSVColumnsAndRows) {
  struct {
    std::string content;
    std::vector<std::string> columns;
    std::vector<std::string> read;  // column names to read from every row
    rowList rows;
  } cases[] = {
      {"email;name\na@b.test;Bob\n", {"email", "name"}, {"email", "name"}, {{"a@b.test", "Bob"}}},
      {"email;name,x\na;b,c\n", {"email;name", "x"}, {"x"}, {{"c"}}},
      {"email\tname;x\na\tb;c\n", {"email", "name;x"}, {"name;x"}, {{"b;c"}}},
      {"\xEF\xBB\xBF"
       "Email\n"
       "a@b.test\n",
       {"email"},
       {"email"},
       {{"a@b.test"}}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "email\n",
       {"\xEF\xBB\xBF"
        "email"},
       {},
       {}},
      {" Name ,\t E-Mail\xC2\xA0\n x , A@B.test \n", {"name", "e-mail"}, {" E-MAIL "}, {{" A@B.test "}}},
      {"a,b,c\n1,2\n1,2,3,4\n\n", {"a", "b", "c"}, {"a", "c"}, {{"1", ""}, {"1", "3"}}},
      {"name,email,EMAIL\nx,a@b.test,c@d.test\ny,e@f.test\n",
       {"name", "email", "email"},
       {"email"},
       {{"c@d.test"}, {"e@f.test"}}},
      // Many columns of one name, among others: each row holds the right-most
      // one it reaches.
      {"email,x,email,email,y,email,email,email\n1,2,3,4,5,6,7,8\n1,2,3,4,5\n1\n1,2\n1,2,3,4,5,6\n",
       {"email", "x", "email", "email", "y", "email", "email", "email"},
       {"email", "y"},
       {{"8", "5"}, {"4", "5"}, {"1", ""}, {"1", ""}, {"6", "5"}}},
      {"email\n", {"email"}, {"email"}, {}},
      {"\"", {""}, {""}, {}},
      {",\n\"a\"\"b\",x\n", {"", ""}, {""}, {{"x"}}},
  };
  for (const auto& c : cases) {
    auto r = readRecords(file("list.csv", c.content));
    ASSERT_TRUE(r) << c.content << ": " << errorOf(r);
    EXPECT_EQ(r->columns(), c.columns) << c.content;
    EXPECT_EQ(table(*r, c.read), c.rows) << c.content;
    // Keeping only the columns read gives the same cells and columns.
    auto kept = readRecords(file("list.csv", c.content), c.read);
    ASSERT_TRUE(kept) << c.content << ": " << errorOf(kept);
    EXPECT_EQ(kept->columns(), c.columns) << c.content;
    EXPECT_EQ(table(*kept, c.read), c.rows) << "kept: " << c.content;
  }
  // Cells of columns not kept read as empty.
  auto r = readRecords(file("list.csv", "a,b,c\n1,2,3\n"), {"B"});
  ASSERT_TRUE(r);
  EXPECT_EQ(allCells(*r), (rowList{{"", "2", ""}}));
}

// Rows are stored in blocks; every row of a long file reads back, a row
// with a copied (unescaped) cell among them.
TEST_F(Input, ManyRows) {
  std::string csv = "n,email\n", jsonl;
  for (int i = 0; i < 10000; ++i) {
    std::string email = "u" + std::to_string(i) + "@x.test";
    csv += std::to_string(i) + (i == 5000 ? ",\"q\"\"" + email + "\"\n" : "," + email + "\n");
    jsonl += "{\"n\": " + std::to_string(i) + ", \"email\": \"" + email + "\"}\n";
  }
  for (auto [name, content] : {std::pair{"list.csv", csv}, std::pair{"list.jsonl", jsonl}}) {
    auto r = readRecords(file(name, content));
    ASSERT_TRUE(r) << errorOf(r);
    ASSERT_EQ(r->size(), 10000u) << name;
    auto n = *pickColumn(name, r->columns(), "n");
    auto email = *pickColumn(name, r->columns(), "email");
    for (size_t i = 0; i < r->size(); ++i) {
      std::string want = "u" + std::to_string(i) + "@x.test";
      if (i == 5000 && name == "list.csv"s) want = "q\"" + want;
      ASSERT_EQ(r->cell(i, n), std::to_string(i)) << name;
      ASSERT_EQ(r->cell(i, email), want) << name;
    }
  }
}

TEST_F(Input, CSVErrors) {
  struct {
    std::string content, error;  // "P" stands for the path
  } cases[] = {
      {"", "P: empty file"},
      {"\n\r\n\n", "P: empty file"},
      {"\xEF\xBB\xBF", "P: empty file"},
      {"\r", "P: empty file"},
      {"name,a@b.test\nx,y\n", "P: the first row must be a header (for example: email), not data"},
      {"email\ra@b.test\r", "P: the first row must be a header (for example: email), not data"},
      {"\"email\na@b.test\n", "P: the first row must be a header (for example: email), not data"},
  };
  for (const auto& c : cases) {
    std::string path = file("List.CSV", c.content);
    std::string want = c.error;
    want.replace(0, 1, path);
    EXPECT_EQ(errorOf(readRecords(path)), want) << c.content;
  }
}

TEST_F(Input, SystemErrorsUnchanged) {
  std::string missing = scratch.path("missing.csv");
  EXPECT_EQ(errorOf(readRecords(missing)), "open " + missing + ": no such file or directory");
  std::string d = scratch.path("d.jsonl");
  fs::create_directory(d);
  EXPECT_EQ(errorOf(readRecords(d)), "read " + d + ": is a directory");
}

TEST_F(Input, JSONLRows) {
  struct {
    std::string content;
    std::vector<std::string> columns;
    rowList rows;  // under the columns, in their order
  } cases[] = {
      {"", {}, {}},
      {"\n  \n\r\n", {}, {}},
      {"\xEF\xBB\xBF\"A@B.TEST\"", {"email"}, {{"A@B.TEST"}}},
      {"{\"Email\": \"x@y.test\", \"Outcome\": true, \"n\": 1}\n\n  \t{\"OUTCOME\": 1}\r\n",
       {"email", "outcome", "n"},
       {{"x@y.test", "true", "1"}, {"", "1", ""}}},
      {"{\"email\": null, \"kind\": \"x\"}\n{}\n{\"kind\": null}", {"kind"}, {{"x"}, {""}, {""}}},
      {"{\" Email \": \"a\", \"b\": [1, {\"c\": null}], \"c\": {}}",
       {" email ", "b", "c"},
       {{"a", "[1,{\"c\":null}]", "{}"}}},
      {"{\"a\": \"1\", \"A\": \"2\", \"b\": \"3\", \"b\": null}", {"a"}, {{"2"}}},
      {"{\"b\": \"1\"}\n\"e\"\n{\"a\": \"2\", \"email\": false}",
       {"b", "email", "a"},
       {{"1", "", ""}, {"", "e", ""}, {"", "false", "2"}}},
      {"{\"n\": [5, 6], \"s\": \"-0\", \"a\": 0, \"b\": -0, \"c\": -0.0}",
       {"n", "s", "a", "b", "c"},
       {{"[5,6]", "-0", "0", "-0", "-0"}}},
      {"{\"a\": 12345678901234567890123, \"b\": -0, \"c\": [1e2]}",
       {"a", "b", "c"},
       {{"1.2345678901234568e+22", "-0", "[100.0]"}}},
      {"{\"k\": \"caf\\u00e9 \\\"q\\\"\\n\"}", {"k"}, {{"caf\xC3\xA9 \"q\"\n"}}},
  };
  for (const auto& c : cases) {
    auto r = readRecords(file("list.jsonl", c.content));
    ASSERT_TRUE(r) << c.content << ": " << errorOf(r);
    EXPECT_EQ(r->columns(), c.columns) << c.content;
    EXPECT_EQ(allCells(*r), c.rows) << c.content;
    // Keeping one column gives the same columns and the same cells in it.
    if (c.columns.empty()) continue;
    const std::vector<std::string> keep{c.columns.back()};
    auto kept = readRecords(file("list.jsonl", c.content), keep);
    ASSERT_TRUE(kept) << c.content << ": " << errorOf(kept);
    EXPECT_EQ(kept->columns(), c.columns) << c.content;
    EXPECT_EQ(table(*kept, keep), table(*r, keep)) << "kept: " << c.content;
  }
}

TEST(JSONL, NumberText) {
  struct {
    std::string json, text;
  } cases[] = {
      {"0", "0"},
      {"-0", "-0"},
      {"0.0", "0"},
      {"-0.0", "-0"},
      {"1.0", "1"},
      {"1.5", "1.5"},
      {"1e2", "100"},
      {"999999", "999999"},
      {"1e6", "1e+06"},
      {"1E6", "1e+06"},
      {"1.0e+06", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"999999.5", "999999.5"},
      {"9999995", "9.999995e+06"},
      {"0.0001", "0.0001"},
      {"0.00012345", "0.00012345"},
      {"1e-7", "1e-07"},
      {"-1.5e-7", "-1.5e-07"},
      {"1E-0", "1"},
      {"0.1", "0.1"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"4.35", "4.35"},
      {"1e21", "1e+21"},
      {"1e100", "1e+100"},
      {"1.7976931348623158e308", "1.7976931348623157e+308"},
      {"4e-324", "5e-324"},
      {"2.4703282292062327e-324", "0"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"12345678901234567890", "1.2345678901234567e+19"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"-9223372036854775808", "-9.223372036854776e+18"},
      {"9007199254740993", "9.007199254740992e+15"},
      {"100e-2", "1"},
      {"1.5e-4", "0.00015"},
  };
  for (const auto& c : cases) {
    auto r = readJSONL("p", "{\"n\": " + c.json + "}");
    ASSERT_TRUE(r) << c.json << ": " << errorOf(r);
    EXPECT_EQ(r->cell(0, *pickColumn("p", r->columns(), "n")), c.text) << c.json;
  }
}

TEST(JSONL, LineErrors) {
  struct {
    std::string content, error;  // a decoder's error keeps only its prefix
    bool exact;
  } cases[] = {
      {"{}\n\n[1]\n", "p line 3: expected an object or a string", true},
      {"5", "p line 1: expected an object or a string", true},
      {"\"a\"\nnull", "p line 2: expected an object or a string", true},
      {"true", "p line 1: expected an object or a string", true},
      {"{\"email\": 1} x", "p line 1: ", false},
      {"{\"email\": 1}{\"email\": 2}", "p line 1: ", false},
      {"{}\r\n{\"a\": 1.7976931348623159e308}", "p line 2: ", false},
      {"{\"a\": -1e400}", "p line 1: ", false},
      {"{\"a\": 01}", "p line 1: ", false},
      {"{\"a\": NaN}", "p line 1: ", false},
      {"{\"a\": 1.}", "p line 1: ", false},
      {"{\"a\": \"\xFF\"}", "p line 1: ", false},
      {"{\"a\": \"x\0y\"}"s, "p line 1: ", false},
      {"\xEF\xBB\xBF{}", "p line 1: ", false},
      {"{\"a\"", "p line 1: ", false},
  };
  for (const auto& c : cases) {
    auto r = readJSONL("p", c.content);
    ASSERT_FALSE(r) << c.content;
    if (c.exact) {
      EXPECT_EQ(r.error().text(), c.error) << c.content;
    } else {
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.content << ": " << r.error().text();
      EXPECT_GT(r.error().text().size(), c.error.size()) << c.content;
      ASSERT_NE(r.error().cause(), nullptr) << c.content;
    }
  }
}

TEST(JSONL, LineLengthLimit) {
  const size_t limit = 4 * 1024 * 1024;  // a line with its line feed
  auto line = [](size_t length) { return "\"" + std::string(length - 2, 'a') + "\""; };
  auto fits = readJSONL("p", "{}\n" + line(limit - 1) + "\n");
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->size(), 2u);
  for (const std::string& content : {"{}\n" + line(limit) + "\n", line(limit), line(5 * 1024 * 1024)}) {
    auto r = readJSONL("p", content);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "JSONL line too long: the limit is 4 MiB");
  }
}

// A JSONL text of a few random lines, among them now and then a fault,
// each line ended by LF or CRLF but maybe the last.
std::string randomJSONL(std::mt19937& rng) {
  static const std::vector<std::string> lines = {
      R"({"email": "a@example.com", "name": "A"})",
      R"({"Email": "B@Example.com"})",
      R"({"email": null, "note": "no address"})",
      R"({"email": "c@example.com", "EMAIL": "d@example.com"})",
      R"("e@example.com")",
      R"({"tags": ["a", 1, {"b": null}], "n": -0, "m": {"x": 2}})",
      R"({"big": 12345678901234567890, "neg": -0})",
      R"({"x": 1.5e300, "y": true, "z": false, "w": null})",
      R"({"late": "a column met late"})",
      R"({})",
      "",
      "  \t",
      "\r",
      "\xC2\xA0{\"email\": \"nbsp@example.com\"}",
  };
  static const std::vector<std::string> faults = {"[1]", R"({"a": )", R"({"a": 1} {"b": 2})"};
  std::string content;
  const size_t n = 1 + rng() % 24;
  for (size_t j = 0; j < n; ++j) {
    content += rng() % 40 == 0 ? faults[rng() % faults.size()] : lines[rng() % lines.size()];
    if (j + 1 < n || rng() % 2) content += rng() % 3 ? "\n" : "\r\n";
  }
  return content;
}

// A file read in two parts at once gives what reading it line by line
// gives: the same columns in the same order, rows, cells and first error,
// wherever the second part starts.
TEST(JSONL, TwoPartsReadAsOne) {
  std::mt19937 rng(11);
  for (int i = 0; i < 400; ++i) {
    const std::string content = randomJSONL(rng);
    for (const std::vector<std::string>& keep : {std::vector<std::string>{}, std::vector<std::string>{" EMAIL"}}) {
      auto one = readJSONL("p", content, keep, SIZE_MAX);
      auto two = readJSONL("p", content, keep, 0);
      ASSERT_EQ(errorOf(one), errorOf(two)) << content;
      if (!one) continue;
      EXPECT_EQ(one->columns(), two->columns()) << content;
      EXPECT_EQ(allCells(*one), allCells(*two)) << content;
    }
  }
}

// A JSONL file read a piece at a time, in two parts or (without a second
// thread) one, gives what reading its content whole gives, wherever the
// pieces end and the second part starts (whose lines may bring columns of
// their own), after a byte-order mark too; the limit of a line holds
// across pieces.
TEST_F(Input, JSONLReadInPiecesAsWhole) {
  std::mt19937 rng(12);
  auto same = [&](const std::string& content, size_t piece) {
    const bool mark = rng() % 4 == 0;
    const std::string path = file("p.jsonl", (mark ? "\xEF\xBB\xBF" : "") + content);
    for (const std::vector<std::string>& keep : {std::vector<std::string>{}, std::vector<std::string>{" EMAIL"}}) {
      for (threadStart start : {systemThread, noThread}) {
        auto pieces = readJSONLPieces(path, keep, 0, piece, start);
        if (content.size() < 2) {
          EXPECT_FALSE(pieces) << "read whole";
          continue;
        }
        ASSERT_TRUE(pieces) << content;
        auto whole = readJSONL(path, content, keep, start == noThread ? SIZE_MAX : 0);
        ASSERT_EQ(errorOf(whole), errorOf(*pieces)) << content;
        if (!whole) continue;
        EXPECT_EQ(whole->columns(), (*pieces)->columns()) << content;
        EXPECT_EQ(allCells(*whole), allCells(**pieces)) << content;
      }
    }
  };
  for (int i = 0; i < 300; ++i) same(randomJSONL(rng), 1 + rng() % 48);
  const size_t limit = 4 * 1024 * 1024;  // a line with its line feed
  auto line = [](size_t length) { return "\"" + std::string(length - 2, 'a') + "\""; };
  for (const std::string& content : {"{}\n" + line(limit - 1) + "\n{}\n", "{}\n{}\n" + line(limit) + "\n{}\n",
                                     "{}\n" + line(limit + 100) + "\n[1]\n", "[1]\n" + line(limit) + "\n"}) {
    same(content, 1 << 20);
  }
}

// What readRecords reads whole: another kind of file, UTF-16.
TEST_F(Input, JSONLReadWholeWhenNotPlainText) {
  for (const std::string& content : {"\x1F\x8B\x08\x00 and more"s, "\xFF\xFE{\0}\0\n\0"s, "PK\x03\x04 zip"s}) {
    EXPECT_FALSE(readJSONLPieces(file("k.jsonl", content), {}, 0, 4)) << content;
  }
}

// Keys that the caller does not read keep no cells, and past a few
// kilobytes not even their names: a file of lines that each bring thousands
// of new keys costs little more than its wanted column. The missing-column
// message reads the same as when every key is kept.
TEST(JSONL, KeysNotReadAreNotKept) {
  std::string content;
  for (int line = 0; line < 40; ++line) {
    content += "{";
    for (int k = 0; k < 3000; ++k)
      content += "\"k" + std::to_string(line * 3000 + k) + "\": " + std::to_string(k) + ", ";
    content += "\"Email\": \"u" + std::to_string(line) + "@example.test\"}\n";
  }
  const auto all = readJSONL("p", content, {}, SIZE_MAX);
  ASSERT_TRUE(all);
  for (size_t split : {SIZE_MAX, size_t{0}}) {
    auto kept = readJSONL("p", content, {"email"}, split);
    ASSERT_TRUE(kept) << errorOf(kept);
    ASSERT_EQ(kept->size(), 40u);
    auto email = pickColumn("p", kept->columns(), "email");
    ASSERT_TRUE(email);
    EXPECT_EQ(kept->cell(39, *email), "u39@example.test");
    EXPECT_LT(kept->columns().size(), 2000u) << "names of keys not read are not all kept";
    auto missing = pickColumn("p", kept->columns(), "address");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), pickColumn("p", all->columns(), "address").error().text());
  }
}

TEST(PickColumn, FindsAndReports) {
  std::vector<std::string> cols{"name", "", "email", "name"};
  auto c = pickColumn("p", cols, "  EMAIL\t");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "email");
  EXPECT_EQ(c->positions, std::vector<uint32_t>{2});
  EXPECT_EQ(pickColumn("p", cols, "Name")->positions, (std::vector<uint32_t>{3, 0}));
  EXPECT_EQ(pickColumn("a.csv", cols, " Kind ").error().text(),
            "a.csv: no \"kind\" column (found: name, , email, name)");
  EXPECT_EQ(pickColumn("a.jsonl", {}, "email").error().text(), "a.jsonl: no \"email\" column (found: )");
}

// The address column found by the names that export files give it.
TEST(AddressColumn, FoundByUsualNames) {
  struct testCase {
    std::vector<std::string> columns;  // as the reader gives them: trimmed, lower-cased
    std::string wanted, chooseWith;
    std::string name;  // the column found, or the whole error
    bool byUsualName = false;
  };
  const testCase cases[] = {
      {.columns = {"name", "email", "e-mail"}, .wanted = "email", .chooseWith = "--email-column", .name = "email"},
      {.columns = {"first name", "email address"},
       .wanted = "email",
       .chooseWith = "--email-column",
       .name = "email address",
       .byUsualName = true},
      {.columns = {"nombre", "correo electrónico"},
       .wanted = " Email ",
       .chooseWith = "--email-column",
       .name = "correo electrónico",
       .byUsualName = true},
      {.columns = {"nombre", "direccion_de_correo"},
       .wanted = "email",
       .chooseWith = "",
       .name = "direccion_de_correo",
       .byUsualName = true},
      {.columns = {"e.mail"}, .wanted = "email", .chooseWith = "--email-column", .name = "e.mail", .byUsualName = true},
      // The same name twice is one column, read as pickColumn reads it.
      {.columns = {"correo", "x", "correo"},
       .wanted = "email",
       .chooseWith = "--email-column",
       .name = "correo",
       .byUsualName = true},
      {.columns = {"e-mail", "correo"},
       .wanted = "email",
       .chooseWith = "--email-column",
       .name = "l.csv: several columns may hold the addresses (\"e-mail\", \"correo\"); choose one: "
               "--email-column \"e-mail\" or --email-column \"correo\""},
      {.columns = {"e-mail", "mail"},
       .wanted = "email",
       .chooseWith = "",
       .name = "l.csv: several columns may hold the addresses (\"e-mail\", \"mail\"); choose one: rename the "
               "column \"e-mail\" to email or rename the column \"mail\" to email"},
      // A name the user gave is never replaced by a guess.
      {.columns = {"e-mail"},
       .wanted = "contacto",
       .chooseWith = "--email-column",
       .name = "l.csv: no \"contacto\" column (found: e-mail); the column \"e-mail\" may hold them: --email-column "
               "\"e-mail\""},
      {.columns = {"nombre", "correo del cliente"},
       .wanted = "email",
       .chooseWith = "--email-column",
       .name = "l.csv: no \"email\" column (found: nombre, correo del cliente); the column \"correo del cliente\" "
               "may hold them: --email-column \"correo del cliente\""},
      {.columns = {"name", "phone"},
       .wanted = "email",
       .chooseWith = "--email-column",
       .name = "l.csv: no \"email\" column (found: name, phone)"},
  };
  for (const auto& c : cases) {
    auto got = pickAddressColumn("l.csv", c.columns, c.wanted, c.chooseWith);
    std::string name = got ? got->name : got.error().text();
    EXPECT_EQ(name, c.name) << c.columns.front();
    if (got) {
      EXPECT_EQ(got->byUsualName, c.byUsualName) << c.name;
    }
  }
  EXPECT_EQ(addressNameKey("  Dirección de Correo-Electrónico "), "direcciondecorreoelectronico");
}

// A file in another form than CSV UTF-8 gives the rows of the same data saved
// as CSV UTF-8, and says what the reader did.
TEST_F(Input, OtherFormsReadAsTheirCSV) {
  const std::string csv = "Nombre;Correo electrónico\nJosé;josé@x.test\nAna;ana@y.test\n";
  struct testCase {
    std::string name, bytes, sameAs;
    std::string_view convertedFrom;
    bool headerless = false;
  };
  const testCase cases[] = {
      {"latin.csv", "Nombre;Correo electr\xF3nico\nJos\xE9;jos\xE9@x.test\nAna;ana@y.test\n", csv, "Windows-1252"},
      // The byte-order mark of UTF-8 before Windows-1252 text is still a mark.
      {"marked.csv", "\xEF\xBB\xBFNombre;Correo electr\xF3nico\nJos\xE9;jos\xE9@x.test\nAna;ana@y.test\n", csv,
       "Windows-1252"},
      {"euro.csv", "email,note\na@x.test,\x80 \x93ok\x94 \x81\n", "email,note\na@x.test,€ “ok” \xC2\x81\n",
       "Windows-1252"},
      {"list.csv.gz", gzipped(csv), csv, ""},
      // Two gzip members one after the other, as joined files are.
      {"joined.gz", gzipped(csv.substr(0, 20)) + gzipped(csv.substr(20)), csv, ""},
      {"latin.csv.gz", gzipped("Nombre;Correo electr\xF3nico\nJos\xE9;jos\xE9@x.test\nAna;ana@y.test\n"), csv,
       "Windows-1252"},
      {"list.jsonl.gz", gzipped("{\"email\":\"a@x.test\"}\n\"b@y.test\"\n"), "email\na@x.test\nb@y.test\n", ""},
      {"bare.txt", " ana@x.test\r\nBad Row\r\n\r\nbob@y.test,Bob\r\n", "email\n ana@x.test\nBad Row\nbob@y.test\n", "",
       true},
      {"bare.csv", "\xEF\xBB\xBF\"ana@x.test\"\n", "email\nana@x.test\n", "", true},
  };
  for (const auto& c : cases) {
    auto got = readRecords(file(c.name, c.bytes), {"email"});
    auto want = readRecords(file("want.csv", c.sameAs), {"email"});
    ASSERT_TRUE(got) << c.name << ": " << errorOf(got);
    ASSERT_TRUE(want) << c.name;
    EXPECT_EQ(got->columns(), want->columns()) << c.name;
    EXPECT_EQ(allCells(*got), allCells(*want)) << c.name;
    EXPECT_EQ(got->convertedFrom(), c.convertedFrom) << c.name;
    EXPECT_EQ(got->headerless(), c.headerless) << c.name;
  }
  // Only the columns asked for are kept, and the address column under its
  // usual names too.
  auto kept = readRecords(file("k.csv.gz", gzipped("Name,E-Mail Address,Phone\nAna,a@x.test,1\n")), {"email"});
  ASSERT_TRUE(kept) << errorOf(kept);
  EXPECT_EQ(allCells(*kept), (rowList{{"", "a@x.test", ""}}));
}

// A file that is no list says what it is, without showing its bytes.
TEST_F(Input, FilesThatAreNoListSayWhatTheyAre) {
  const std::string save = ", not a list; save it as CSV UTF-8 (in Excel: File, Save As)";
  const std::string zipHeader =
      "PK\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x08\x00\x00\x00"s;
  const std::pair<std::string, std::string> cases[] = {
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00\x00\x00\x00\x00\x00\x00\x00"s,
       ": an Excel 97-2003 workbook (.xls) or another old Office file" + save},
      {"%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n", ": a PDF document" + save},
      {zipHeader + "mimetypeapplication/vnd.oasis.opendocument.spreadsheet",
       ": an OpenDocument spreadsheet (.ods)" + save},
      {zipHeader + "word/document.xml", ": a zip archive without an Excel workbook in it" + save},
      // Only an end record, shorter than an entry's header: found by fuzzing.
      {"PK\x05\x06\x63\xBA\x63\x40\x0E\xF8"s, ": a zip archive without an Excel workbook in it" + save},
      {"\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, ": a binary file, not text" + save},
      {gzipped("%PDF-1.7\n"), ": a PDF document" + save},
      {gzipped(gzipped("email\n")), ": a gzip file inside a gzip file; save it as CSV UTF-8 (in Excel: File, Save As)"},
      {gzipped("email\na@x.test\n").substr(0, 15), ": not a valid gzip file (the file ends too soon)"},
      {"\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03\xFF\xFF\xFF\xFF"s, ": not a valid gzip file (invalid block type)"},
  };
  for (const auto& [bytes, want] : cases) {
    const std::string path = file("f", bytes);
    EXPECT_EQ(errorOf(readRecords(path)), path + want);
  }
}

// Checks of one CSV text read with rowText::keep against the same text read
// with every column kept: the same columns and rows; each row's cells split
// again from its text are the cells that reading gave; its plain text, when
// there is one, is those cells as the results write them (appendCSVCell,
// the first without the separator before it). Returns by row whether
// plainText gave the row's text.
std::vector<bool> checkRowTexts(const std::string& path, char separator) {
  auto every = readRecords(path);
  auto texts = readRecords(path, {"email"}, {}, rowText::keep);
  std::vector<bool> plain;
  EXPECT_EQ(errorOf(texts), errorOf(every));
  if (!every || !texts) return plain;
  EXPECT_EQ(texts->columns(), every->columns());
  EXPECT_EQ(texts->size(), every->size());
  for (size_t row = 0; row < std::min(texts->size(), every->size()); ++row) {
    std::vector<std::string_view> want, got;
    textArena wantOwned, gotOwned;
    every->rowCells(row, want, wantOwned);
    texts->rowCells(row, got, gotOwned);
    EXPECT_EQ(got, want) << "row " << row;
    std::string written;
    for (std::string_view cell : want) appendCSVCell(written, cell, separator);
    written.erase(0, 1);
    const std::string_view text = texts->plainText(row, separator);
    if (!text.empty()) {
      EXPECT_EQ(text, written) << "row " << row;
    }
    plain.push_back(!text.empty());
  }
  return plain;
}

TEST_F(Input, RowTextsGiveTheCellsAgainAndWriteAPlainRowAsItIs) {
  struct {
    std::string content;
    char separator;           // the results'
    std::vector<bool> plain;  // by row
  } cases[] = {
      {"email,name,n\na@x,Ana,1\r\nb@x,,2\n,,\nc@x,Bo,3", ',', {true, true, true, true}},
      // Each cell that the guard or the writer changes, among plain ones.
      {"email,name\na,=1\na,+3\na,-5\na,@b\na, sp\na,\tt\na,\\.\na,\xC2\xA0nb\na,\xC3\x81lvaro\na,x\\.\n",
       ',',
       {false, false, false, false, false, false, false, false, true, true}},
      {"email,name\n=a,x\n@a,x\n a,x\n\xE2\x80\x83"
       "a,x\n",
       ',',
       {false, false, false, false}},
      // Quotes: a quoted cell, a doubled quote, a stray quote, a cell over two
      // lines (and the row after it), one open to the end of the file.
      {"email,name\na,\"b\"\na,\"b,c\"\na,\"x\"\"y\"\na,x\"y\na,\"two\nlines\"\nb,c\na,\"open\nto the end\n",
       ',',
       {false, false, false, false, false, true, false}},
      // Fewer and more cells than the header; a CR inside a line, or two
      // before its line feed; a CR ending the file; blank lines.
      {"email,name,n\na,b\na,b,c,d\na,b\rc,d\na,b,c\r\r\n\n\r\n\na,b,c\r", ',', {false, false, false, false, true}},
      {"email;name\na;b,c\na;\"b;c\"\n", ';', {true, false}},
      {"email;name\na;b\n", ',', {false}},
      {"sep=|\r\nemail|name\r\na|b\r\n", '|', {true}},
      {"\xEF\xBB\xBF"
       "email\ta\nx\ty\n\tz\n",
       '\t',
       {true, true}},
      {"a@x\nb@x\nc@x,d\n", ',', {true, true, false}},
      {"email,name\na,caf\xE9\n", ',', {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(checkRowTexts(file("list.csv", c.content), c.separator), c.plain);
  }
  // And on texts of every kind.
  std::mt19937 rng(26);
  const std::vector<std::string> pieces = {"a",  "b@x", ",", ",", ";", "\t",  "\"",       "\"\"",    "\n",
                                           "\n", "\r",  "=", "-", " ", "\\.", "\xC2\xA0", "\xC3\x81"};
  for (int i = 0; i < 300; ++i) {
    std::string content = i % 2 ? "email,name,n\n" : "email;name\n";
    for (auto n = static_cast<int>(rng() % 40); n > 0; --n) content += pieces[rng() % pieces.size()];
    SCOPED_TRACE(content);
    checkRowTexts(file("list.csv", content), i % 3 ? ',' : ';');
  }
}

// Bytes of every kind must give rows or an error, never a crash.
TEST_F(Input, ArbitraryBytes) {
  std::mt19937 rng(7);
  const std::string alphabet = "\"\",;\t\r\n\n\0{}[]:@ ab\\\xEF\xBB\xBF\xFF\xC3"s;
  auto check = [](const Result<records>& r) {
    if (!r) return;
    for (size_t row = 0; row < r->size(); ++row) {
      for (const auto& col : r->columns()) {
        auto c = pickColumn("p", r->columns(), col);
        if (c) (void)r->cell(row, *c);
      }
    }
  };
  for (int i = 0; i < 600; ++i) {
    std::string content(rng() % 200, '\0');
    for (char& ch : content) {
      ch = (i % 2) ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    }
    check(readJSONL("p", content));
    if (i % 6 == 0) check(readRecords(file("f.csv", content)));
  }
}

// Everything a caller can read of records, or the error.
std::string describe(const Result<records>& r) {
  if (!r) return "error: " + r.error().text();
  std::string out;
  for (const auto& c : r->columns()) out += c + "|";
  out += "\nheader:";
  for (const auto& c : r->header()) out += c + "|";
  out += "\nfrom:" + std::string(r->convertedFrom()) + (r->headerless() ? " headerless" : "");
  if (const auto q = r->runaway()) out += " runaway " + std::to_string(q->line) + "+" + std::to_string(q->lines);
  for (const auto& row : allCells(*r)) {
    out += "\n";
    for (const auto& c : row) out += "[" + c + "]";
  }
  std::vector<std::string_view> cells;
  textArena owned;
  for (size_t i = 0; i < r->size(); ++i) {
    r->rowCells(i, cells, owned);
    out += "\n";
    for (const auto c : cells) out += "<" + std::string(c) + ">";
    out += "plain:" + std::string(r->plainText(i, ','));
  }
  return out;
}

// How a test reads a file: whole, as before any thread followed its
// reading, or followed in pieces of piece bytes.
const reading whole{.followFrom = SIZE_MAX};
std::vector<reading> followings() {
  std::vector<reading> out;
  for (const threadStart start : {systemThread, noThread}) {
    for (const size_t piece : {1, 2, 3, 5, 8, 64, 4096})
      out.push_back({.start = start, .followFrom = 0, .piece = piece});
  }
  return out;
}

// A reader that follows the file's reading gives the records of the whole
// file, wherever the pieces cut it: in a character, a quoted cell over
// several lines, a CRLF pair or the header; and the errors of the whole.
TEST_F(Input, FollowingTheReadingGivesTheRecordsOfTheWholeFile) {
  // The first 4 KiB are there before the reader follows (the kind of file
  // is known by them): what pieces cut comes after them.
  std::string rows;
  for (int i = 0; i < 250; ++i)
    rows += "user" + std::to_string(i) + "@x.test,Jos\xC3\xA9 \xE2\x82\xAC" + std::to_string(i) + "\r\n";
  const std::string longName = "\"" + std::string(3000, 'n') + "\r\n\xC3\xA9" + std::string(2000, 'm') + "\"\"x\"";
  const std::vector<std::string> contents = {
      "Email,Name\r\n" + rows,
      "email,name\n" + rows + "a@x.test,\"one\r\ntwo\"\"three\n\nfour\"\nb@x.test,\xF0\x9F\x98\x80\n\n",
      // A header longer than those 4 KiB, over two lines.
      "email," + longName + "\r\n" + rows,
      "\xEF\xBB\xBFsep=;\r\nemail;name\r\n" + rows + "a@x.test;b\r\n\r\n\nc@x.test;\"d\"\r",
      "a@x.test\n" + rows + "b@x.test,c\n\"d@x.test\n",
      "email,note\n" + rows + "a@x.test,\"open to the end\nof the file\n",
      // Not UTF-8 only after the first lines: read again as Windows-1252.
      "email,name\n" + rows + "z@x.test,Jos\xE9\r\n" + rows,
      "email\tname\n" + rows + "a@x.test\tb",
      "",
      "\n\r\n",
      "\"email\na@b.test\n",
      "name,a@b.test\nx,y\n" + rows,
      // An error in the header, and bytes after it that are not UTF-8.
      "name,a@b.test\nx,\xE9\n" + rows + "\xE9\n",
  };
  for (const auto& content : contents) {
    const std::string path = file("list.csv", content);
    for (const rowText text : {rowText::drop, rowText::keep}) {
      for (const std::vector<std::string>& keep : {std::vector<std::string>{}, std::vector<std::string>{"email"}}) {
        const std::string want = describe(readRecords(path, keep, {}, text, whole));
        for (const reading& how : followings()) {
          SCOPED_TRACE(content.substr(0, 40) + " piece " + std::to_string(how.piece) +
                       (how.start == noThread ? " noThread" : ""));
          EXPECT_EQ(describe(readRecords(path, keep, {}, text, how)), want);
        }
      }
    }
  }
}

// A gzip file is inflated as it is read: a trailer that lies about the size
// (smaller or larger), several members, an empty one give the whole
// content's records; a damaged member after good data gives gzip's error,
// before any the data before it would give.
TEST_F(Input, FollowingTheInflatingGivesTheRecordsOrTheGzipError) {
  std::string csv = "email,name\n";
  for (int i = 0; i < 300; ++i) csv += "a" + std::to_string(i) + "@x.test,\"N\xC3\xBA\n" + std::to_string(i) + "\"\n";
  auto withSize = [](std::string gz, uint32_t size) {
    gz.replace(gz.size() - 4, 4, reinterpret_cast<const char*>(&size), 4);
    return gz;
  };
  std::string badCRC = gzipped("b@x.test,1\n");
  badCRC[badCRC.size() - 8] = static_cast<char>(badCRC[badCRC.size() - 8] ^ 1);
  const std::string headerError = "name,a@b.test\nx,y\n";
  struct testCase {
    std::string name, bytes, error;  // no error: the records of csv
  };
  const testCase cases[] = {
      {"one", gzipped(csv), ""},
      // The trailer's size is the last member's.
      {"smaller", gzipped(csv.substr(0, 3000)) + gzipped(csv.substr(3000)), ""},
      {"members", gzipped(csv.substr(0, 1000)) + gzipped(csv.substr(1000, 7)) + gzipped(csv.substr(1007)), ""},
      // One that lies is damaged.
      {"lies smaller", withSize(gzipped(csv), 100), ": not a valid gzip file (incorrect length check)"},
      {"lies larger", withSize(gzipped(csv), static_cast<uint32_t>(csv.size() * 3)),
       ": not a valid gzip file (incorrect length check)"},
      {"empty member", gzipped("") + gzipped(csv) + gzipped(""), ""},
      {"damaged", gzipped(csv) + badCRC, ": not a valid gzip file (incorrect data check)"},
      {"short", gzipped(csv) + gzipped("b@x.test\n").substr(0, 15), ": not a valid gzip file (the file ends too soon)"},
      {"header then damage", gzipped(headerError + csv) + badCRC, ": not a valid gzip file (incorrect data check)"},
      {"header", gzipped(headerError), ": the first row must be a header (for example: email), not data"},
      {"gzip in gzip", gzipped(gzipped(csv)), ": a gzip file inside a gzip file"},
  };
  const std::string want = describe(readRecords(file("list.csv", csv), {"email"}));
  for (const auto& c : cases) {
    const std::string path = file(c.name + ".csv.gz", c.bytes);
    const std::string wholeRead = describe(readRecords(path, {"email"}, {}, rowText::drop, whole));
    if (c.error.empty()) {
      EXPECT_EQ(wholeRead, want) << c.name;
    } else if (c.name != "gzip in gzip") {
      EXPECT_EQ(wholeRead, "error: " + path + c.error) << c.name;
    }
    for (const reading& how : followings()) {
      SCOPED_TRACE(c.name + " piece " + std::to_string(how.piece) + (how.start == noThread ? " noThread" : ""));
      EXPECT_EQ(describe(readRecords(path, {"email"}, {}, rowText::drop, how)), wholeRead);
    }
  }
}

// A file that grows while it is read, as it is followed, is reported, not
// read in part.
TEST_F(Input, FileChangedWhileFollowedIsAnError) {
  std::string content = "email\n";
  while (content.size() < (size_t{4} << 20)) content += "someone@example.test\n";
  const std::string path = file("list.csv", content);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    while (f != nullptr && !stop.load()) {
      std::fputs("y@x.test\n", f);
      std::fflush(f);
    }
    if (f != nullptr) std::fclose(f);
  });
  std::string seen;
  for (int i = 0; i < 200 && seen.empty(); ++i) {
    auto r = readRecords(path, {}, {}, rowText::drop, {.followFrom = 0, .piece = 1 << 16});
    if (!r) seen = r.error().text();
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(seen, path + " changed while it was being read");
}

#ifndef _WIN32
// A pipe's writer goes when its reader does: a list given as a named pipe is
// opened once, whatever its name says of its kind.
TEST_F(Input, NamedPipeIsReadFromItsOneWriter) {
  std::string content;
  size_t lines = 0;
  // More than a pipe holds: the writer waits for the reader.
  for (; content.size() < (size_t{2} << 20); ++lines) content += "{\"email\":\"someone@example.test\"}\n";
  const auto ignored = std::signal(SIGPIPE, SIG_IGN);
  for (const char* name : {"list.jsonl", "list.ndjson"}) {
    SCOPED_TRACE(name);
    const std::string path = scratch.path(name);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::thread writer([&] {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr) return;
      const bool all = std::fwrite(content.data(), 1, content.size(), f) == content.size();
      std::fclose(f);
      // A reader that went: the one it opens next is let through, to an
      // empty content.
      if (all) return;
      if (std::FILE* again = std::fopen(path.c_str(), "wb")) std::fclose(again);
    });
    auto r = readRecords(path);
    writer.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), lines);
  }
  std::signal(SIGPIPE, ignored);
}
#endif

}  // namespace
}  // namespace truvello

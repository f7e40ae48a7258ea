// The options that shape the results file and add a summary for scripts,
// run as a user runs them: the built program on a small export of an
// e-mail tool.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "csv.h"
#include "support/run_binary.h"
#include "support/scratch.h"

namespace truvello {
namespace {

// Checks how the options --only, --keep-columns, --excel and --summary-json change what the
// program writes. SetUp puts the same export and history in the scratch directory before each
// test, and clean runs the program on them with a fixed date and no DNS, so the decisions are the
// same on any day and machine. Most tests build the expected file from tables of records kept by
// language and row number, or compare with a plain run of the same command. A change to exportCSV
// therefore has to be carried into those tables and the summary counts.
class ResultsOptionsE2E : public scratchTest {
 protected:
  void SetUp() override {
    scratch.write("export.csv", exportCSV);
    scratch.write("history.csv", "email,kind,at\nfan@x.test,reply,2026-11-01\n");
  }

  // clean of the export with the history, without DNS, and more arguments.
  runResult clean(const std::vector<std::string>& more) {
    // The file names are relative and work because the run starts in the scratch directory. The
    // extra arguments come last, and without --out among them the results arrive in the returned
    // standard output.
    std::vector<std::string> args = {"clean",       "--list", "export.csv", "--history",
                                     "history.csv", "--now",  "2026-11-17", "--no-dns"};
    args.insert(args.end(), more.begin(), more.end());
    runOptions opt;
    opt.dir = scratch.dir().string();
    return runBinary(args, opt);
  }

  // A repeated address in other case and with blanks, a quoted cell over two
  // lines, a formula-like cell, a column whose name the results use too, and
  // two rows without an address (an empty cell, a short row).
  static constexpr const char* exportCSV =
      "First Name,Email,Tags,Source,Notes\n"
      "Ana,Ana@X.test,vip,shop,\n"
      "Luis,luis@mailinator.com,,import,\"line one\n"
      "line two\"\n"
      "Eva,bad@,,shop,=1+1\n"
      "Ana B, ana@x.test ,\"a,b\",shop,\n"
      "Fan,fan@x.test,,web,\n"
      "Nobody,,,shop,\n"
      "Nobody again\n";
};

const std::string header = "row,email,action,source,api,reason_code,reason\n";

// The default results record of each row of the export, by language.
const std::map<std::string, std::map<int, std::string>> rowsByLang = {
    {"en",
     {{1,
       "1,ana@x.test,not_checked,none,no,domain_not_checked,Neither the domain nor the mailbox was checked "
       "(--no-dns; run with --budget to check them)\n"},
      {2, "2,luis@mailinator.com,review,local_rules,no,disposable_domain,Disposable email domain\n"},
      {3, "3,bad@,do_not_send,local_rules,no,syntax_invalid,Not a valid email address\n"},
      {4,
       "4,ana@x.test,not_checked,none,no,domain_not_checked,Neither the domain nor the mailbox was checked "
       "(--no-dns; run with --budget to check them)\n"},
      {5, "5,fan@x.test,send,own_history,no,own_reply,Replied to you on 2026-11-01\n"},
      {6, "6,,do_not_send,local_rules,no,syntax_invalid,Not a valid email address\n"},
      {7, "7,,do_not_send,local_rules,no,syntax_invalid,Not a valid email address\n"}}},
    {"es",
     {{1,
       "1,ana@x.test,not_checked,none,no,domain_not_checked,No se han comprobado ni el dominio ni el buzón "
       "(--no-dns; ejecuta con --budget para comprobarlos)\n"},
      {2, "2,luis@mailinator.com,review,local_rules,no,disposable_domain,Dominio de correo desechable\n"},
      {3, "3,bad@,do_not_send,local_rules,no,syntax_invalid,No es una dirección de email válida\n"},
      {4,
       "4,ana@x.test,not_checked,none,no,domain_not_checked,No se han comprobado ni el dominio ni el buzón "
       "(--no-dns; ejecuta con --budget para comprobarlos)\n"},
      {5, "5,fan@x.test,send,own_history,no,own_reply,Te escribió el 2026-11-01\n"},
      {6, "6,,do_not_send,local_rules,no,syntax_invalid,No es una dirección de email válida\n"},
      {7, "7,,do_not_send,local_rules,no,syntax_invalid,No es una dirección de email válida\n"}}},
};

TEST_F(ResultsOptionsE2E, OnlyWritesTheRowsOfTheNamedActionsWithTheirInputNumbers) {
  // Each case pairs a value of --only with the rows it should let through. Rows come out in list
  // order whatever the order of the words: "review,do_not_send" starts with row 2, the review, but
  // row 6 follows row 3. Blanks around a word are ignored.
  struct {
    std::string only;
    std::vector<int> rows;
  } cases[] = {
      {"send", {5}},
      {"review,do_not_send", {2, 3, 6, 7}},
      {"not_checked", {1, 4}},
      {" send , review", {2, 5}},
      {"send,do_not_send,review,not_checked", {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& [lang, rows] : rowsByLang) {
    // The unfiltered run in the same language supplies the summary that each filtered run must
    // repeat.
    const runResult all = clean({"--lang", lang});
    ASSERT_EQ(all.code, 0) << all.err;
    for (const auto& c : cases) {
      runResult r = clean({"--lang", lang, "--only", c.only});
      EXPECT_EQ(r.code, 0) << c.only << r.err;
      std::string want = header;
      // The records keep their input numbers, so --only send gives a single record that starts
      // with 5, not 1.
      for (int row : c.rows) want += rows.at(row);
      EXPECT_EQ(r.out, want) << lang << " --only " << c.only;
      // The summary counts every row, whatever is written.
      EXPECT_EQ(r.err, all.err) << lang << " --only " << c.only;
    }
  }
}

TEST_F(ResultsOptionsE2E, OnlyWithAWordThatIsNoActionIsACommandLineError) {
  // A misspelling, an empty word after the last comma, the wrong case, the wrong separator, and
  // blanks in place of underscores. None may be taken as a near match, or a script would get other
  // rows than it asked for.
  for (const std::string word : {"sned", "send,", "SEND", "send;review", "do not send"}) {
    runResult r = clean({"--only", word, "--out", "results.csv"});
    // Code 2 marks a mistake in the command line, unlike the 1 that other tests here expect when a
    // run is refused or fails.
    EXPECT_EQ(r.code, 2) << word;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("; use a comma list of send, do_not_send, review, not_checked\n"), std::string::npos) << r.err;
    // Searching backwards from position 0 can only match at the start, so the error must be the
    // first thing written.
    EXPECT_EQ(r.err.rfind("error: --only: unknown action \"", 0), 0u) << r.err;
  }
}

// The reasons of the export's rows, by language and row.
const std::map<std::string, std::vector<std::string>> reasonsByLang = {
    {"en",
     {"", "Neither the domain nor the mailbox was checked (--no-dns; run with --budget to check them)",
      "Disposable email domain", "Not a valid email address",
      "Neither the domain nor the mailbox was checked (--no-dns; run with --budget to check them)",
      "Replied to you on 2026-11-01", "Not a valid email address", "Not a valid email address"}},
    {"es",
     {"", "No se han comprobado ni el dominio ni el buzón (--no-dns; ejecuta con --budget para comprobarlos)",
      "Dominio de correo desechable", "No es una dirección de email válida",
      "No se han comprobado ni el dominio ni el buzón (--no-dns; ejecuta con --budget para comprobarlos)",
      "Te escribió el 2026-11-01", "No es una dirección de email válida", "No es una dirección de email válida"}},
};

TEST_F(ResultsOptionsE2E, KeepColumnsWritesEveryCellAsReadThenTheDecisionAndTheFirstRowOfTheAddress) {
  // The list's Source column keeps its name; the program's takes result_.
  const std::string keptHeader =
      "First Name,Email,Tags,Source,Notes,action,result_source,api,reason_code,reason,duplicate_of\n";
  // The cells as read and what follows the decision, by row: the formula
  // guard on a cell of the list, the address as exported, a cell over two
  // lines quoted again, duplicate_of on the second Ana, never on a row
  // without an address.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {},
      {"Ana,Ana@X.test,vip,shop,,not_checked,none,no,domain_not_checked,", ",\n"},
      {"Luis,luis@mailinator.com,,import,\"line one\nline two\",review,local_rules,no,disposable_domain,", ",\n"},
      {"Eva,bad@,,shop,'=1+1,do_not_send,local_rules,no,syntax_invalid,", ",\n"},
      {"Ana B,\" ana@x.test \",\"a,b\",shop,,not_checked,none,no,domain_not_checked,", ",1\n"},
      {"Fan,fan@x.test,,web,,send,own_history,no,own_reply,", ",\n"},
      {"Nobody,,,shop,,do_not_send,local_rules,no,syntax_invalid,", ",\n"},
      {"Nobody again,,,,,do_not_send,local_rules,no,syntax_invalid,", ",\n"},
  };
  // The row numbers index kept and the reasons directly; slot 0 of both is an empty filler for
  // that purpose.
  struct {
    std::vector<std::string> more;
    std::vector<int> rows;
  } cases[] = {
      {{}, {1, 2, 3, 4, 5, 6, 7}},
      {{"--only", "not_checked"}, {1, 4}},
      {{"--only", "review,send"}, {2, 5}},
  };
  for (const auto& [lang, reasons] : reasonsByLang) {
    // This run writes the default layout to standard output. Only its summary is used, which must
    // not depend on the columns or the filter.
    const runResult plain = clean({"--lang", lang});
    for (const auto& c : cases) {
      std::vector<std::string> args = {"--lang", lang, "--keep-columns", "--out", "kept.csv"};
      args.insert(args.end(), c.more.begin(), c.more.end());
      runResult r = clean(args);
      ASSERT_EQ(r.code, 0) << r.err;
      std::string want = keptHeader;
      // The reason depends on the language and sits between two fixed parts. For row 4 the first
      // part ends in domain_not_checked, then comes the reason, then ",1" for the first row with
      // that address. The short row 7 is filled up to the five columns of the list, so that its
      // action falls under the right title.
      for (int row : c.rows) want += kept[row].first + reasons[row] + kept[row].second;
      EXPECT_EQ(scratch.read("kept.csv"), want) << lang;
      EXPECT_EQ(r.err, plain.err) << lang;
    }
  }
}

TEST_F(ResultsOptionsE2E, KeepColumnsOfAJSONLListWritesTheKeysAndEachValueAsItsText) {
  // The three lines differ in shape: keys with values of several types, another spelling of the
  // email key with new keys, and a bare string that is the address itself. The third has no keys
  // at all, so its other cells stay empty.
  scratch.write("list.jsonl",
                "{\"Email\":\"Ana@X.test\",\"tags\":[\"vip\", \"new\"],\"n\":3,\"ok\":true}\n"
                "{\"email\":\"ana@x.test\",\"extra\":{\"a\":null},\"action\":\"=x\"}\n"
                "\"plain@x.test\"\n");
  runOptions opt;
  opt.dir = scratch.dir().string();
  runResult r = runBinary({"clean", "--list", "list.jsonl", "--no-dns", "--keep-columns"}, opt);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string notChecked =
      "not_checked,none,no,domain_not_checked,Neither the domain nor the mailbox was checked (--no-dns; run with "
      "--budget to check them),";
  // Columns follow the first appearance of each key, and Email and email share one. The array is
  // written as compact JSON, without the blank after its comma, and then quoted for CSV. The
  // list's own action column keeps its name and moves the program's to result_action, while source
  // stays as it is because no key clashes with it. The second record repeats the first address in
  // other case and so ends in 1.
  EXPECT_EQ(r.out,
            "email,tags,n,ok,extra,action,result_action,source,api,reason_code,reason,duplicate_of\n"
            "Ana@X.test,\"[\"\"vip\"\",\"\"new\"\"]\",3,true,,," +
                notChecked +
                "\n"
                "ana@x.test,,,,\"{\"\"a\"\":null}\",'=x," +
                notChecked +
                "1\n"
                "plain@x.test,,,,,," +
                notChecked + "\n");
}

// A NUL byte that a JSONL list spells (\u0000) is written as U+FFFD: the
// results stay text, which many programs would otherwise end there.
TEST_F(ResultsOptionsE2E, NulByteOfACellIsWrittenAsAReplacementCharacter) {
  scratch.write("list.jsonl", "{\"email\":\"a\\u0000b@x.test\",\"name\":\"N\\u0000m\"}\n");
  runOptions opt;
  opt.dir = scratch.dir().string();
  // Both layouts are tried because they write the address in different places: after the row
  // number by default, and as a cell of the list with --keep-columns.
  for (bool every : {false, true}) {
    SCOPED_TRACE(every ? "--keep-columns" : "default");
    std::vector<std::string> args = {"clean", "--list", "list.jsonl", "--no-dns"};
    if (every) args.push_back("--keep-columns");
    runResult r = runBinary(args, opt);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find('\0'), std::string::npos);
    // Each literal is split before the b, which is a hexadecimal digit and would otherwise be read
    // as part of the escape \xBD. The m of the name is not one and needs no split.
    EXPECT_NE(r.out.find(every ? "\na\xEF\xBF\xBD"
                                 "b@x.test,N\xEF\xBF\xBDm,do_not_send,"
                               : "\n1,a\xEF\xBF\xBD"
                                 "b@x.test,do_not_send,"),
              std::string::npos)
        << r.out;
  }
}

// The records of a CSV text, each a list of its fields.
std::vector<std::vector<std::string>> readBack(std::string_view content, char separator) {
  csvReader reader(content, separator);
  textArena owned;
  std::vector<std::string_view> fields;
  // The reader hands out views, so each record is copied into strings of its own. The result stays
  // valid after the arena and the text are gone.
  std::vector<std::vector<std::string>> records;
  while (reader.next(fields, owned)) records.emplace_back(fields.begin(), fields.end());
  return records;
}

TEST_F(ResultsOptionsE2E, ExcelWritesAByteOrderMarkCRLFAndTheListSeparatorAndReadsBackAsTheDefault) {
  scratch.write("signups.csv", "email,outcome\na@x.test,paid\npedro@mailinator.com,fraud\nbad@,\n");
  // The three kinds of file that --excel affects here: default results, results with the list's
  // columns, and the detail file of rehearse. The second keeps the review row, so that a cell over
  // two lines is covered.
  const std::vector<std::vector<std::string>> commands = {
      {"clean", "--list", "export.csv"},
      {"clean", "--list", "export.csv", "--keep-columns", "--only", "not_checked,review"},
      {"rehearse", "--signups", "signups.csv"},
  };
  for (const std::string lang : {"en", "es"}) {
    for (const auto& command : commands) {
      std::vector<std::string> args = command;
      // --lang has to be last in this list, because its value is the next argument added.
      for (const std::string more : {"--history", "history.csv", "--now", "2026-11-17", "--no-dns", "--lang"}) {
        args.push_back(more);
      }
      args.push_back(lang);
      runOptions opt;
      opt.dir = scratch.dir().string();
      // The output name is kept as the last argument so that the second run can replace it through
      // args.back() and differ only in that name and --excel.
      args.insert(args.end(), {"--out", "plain.csv"});
      const runResult plain = runBinary(args, opt);
      ASSERT_EQ(plain.code, 0) << plain.err;
      args.back() = "excel.csv";
      args.push_back("--excel");
      const runResult excel = runBinary(args, opt);
      ASSERT_EQ(excel.code, 0) << excel.err;
      EXPECT_EQ(excel.err, plain.err);

      const std::string content = scratch.read("excel.csv");
      ASSERT_TRUE(content.starts_with("\xEF\xBB\xBF")) << command[0];
      // The byte order mark takes three bytes in UTF-8. The reader and the header check below
      // start after it.
      const std::string_view body = std::string_view(content).substr(3);
      // The list separator of the system: on Windows that of the user's
      // regional settings, which the header shows.
      const std::string first = command.size() > 3 ? "First Name" : "row";
      // Under Windows the separator is taken from the byte that follows the first title, so the
      // next check proves little there; reading the file back with it is the real test. Elsewhere
      // Spanish uses a semicolon and English a comma.
      const char sep = testingWindowsProgram() ? body[first.size()] : lang == "es" ? ';' : ',';
      EXPECT_EQ(body.substr(0, first.size() + 1), first + sep) << command[0] << " " << lang;
      // Compared field by field, so separators, quoting and line ends may differ but no value may.
      EXPECT_EQ(readBack(body, sep), readBack(scratch.read("plain.csv"), ',')) << command[0] << " " << lang;
      // Every record ends with CRLF; a line feed stays bare only inside the
      // quoted cell over two lines.
      std::string lineEnds(body);
      // The cell text is 8 + 1 + 8 = 17 bytes. Taking it out leaves only line feeds that end a
      // record, which the loop can then check without exceptions.
      if (const size_t inCell = lineEnds.find("line one\nline two"); inCell != std::string::npos) {
        lineEnds.erase(inCell, 17);
      }
      for (size_t at = lineEnds.find('\n'); at != std::string::npos; at = lineEnds.find('\n', at + 1)) {
        EXPECT_EQ(lineEnds[at - 1], '\r') << command[0] << " " << lang << " at " << at;
      }
      EXPECT_TRUE(body.ends_with("\r\n"));
    }
  }
}

TEST_F(ResultsOptionsE2E, SummaryJSONHoldsTheCountsOfTheSummaryAndTheExitCode) {
  // The 7 rows hold 5 distinct addresses: ana, luis, bad@, fan and the empty one, which rows 6 and
  // 7 share. Decisions and stages count addresses, not rows, so each group adds up to 5;
  // do_not_send is 2 for bad@ and the empty address.
  const nlohmann::json counts = {
      {"command", "clean"},
      {"rows", 7},
      {"unique", 5},
      {"decisions", {{"send", 1}, {"do_not_send", 2}, {"review", 1}, {"not_checked", 1}}},
      {"stages",
       {{"own_history", 1}, {"local_rules", 3}, {"local_dns", 0}, {"api", 0}, {"api_domain", 0}, {"none", 1}}},
      {"sent", 0},
      {"credits_charged", 0},
      {"dns_lookups_failed", {{"domains", 0}, {"addresses", 0}}},
      {"test_mode", false},
      {"pending", false},
  };
  // Each case gives the extra arguments, the exit code and whether the run is a dry one; the rest
  // of the summary must be the same for all.
  struct {
    std::vector<std::string> more;
    int code;
    bool dryRun;
  } cases[] = {
      {{}, 0, false},
      {{"--only", "send"}, 0, false},  // counts every row all the same
      {{"--dry-run", "--budget", "5"}, 0, true},
      {{"--budget", "5"}, 1, false},  // no API key: the results and both summaries, then the error
  };
  for (const std::string lang : {"en", "es"}) {
    for (const auto& c : cases) {
      std::vector<std::string> args = {"--lang", lang, "--out", "results.csv", "--summary-json", "summary.json"};
      args.insert(args.end(), c.more.begin(), c.more.end());
      runResult r = clean(args);
      EXPECT_EQ(r.code, c.code) << r.err;
      // A fresh copy for each case, since the fields that vary are added to it.
      nlohmann::json want = counts;
      want["dry_run"] = c.dryRun;
      want["would_send"] = c.dryRun ? 1 : 0;  // ana@x.test
      want["exit_code"] = c.code;
      const std::string text = scratch.read("summary.json");
      // Parsing without exceptions turns broken JSON into a discarded value, which fails the
      // comparison and prints the text. The order of the keys does not matter.
      EXPECT_EQ(nlohmann::json::parse(text, nullptr, false), want) << lang << " " << text;
      EXPECT_TRUE(text.ends_with("}\n"));
      EXPECT_TRUE(writtenPrivate(scratch.path("summary.json")));
      // Without this, a case in which the program wrote no summary could pass on the file of the
      // case before.
      std::filesystem::remove(scratch.path("summary.json"));
    }
  }
}

TEST_F(ResultsOptionsE2E, RehearseSummaryJSONHoldsEachRuleOfTheReport) {
  // bad@ comes twice, once with no outcome and once as fraud, so there are 4 rows but 3 addresses,
  // and the classes count rows: 1 + 2 + 1 = 4.
  scratch.write("signups.csv", "email,outcome\na@x.test,paid\npedro@mailinator.com,fraud\nbad@,\nbad@,fraud\n");
  runOptions opt;
  opt.dir = scratch.dir().string();
  runResult r = runBinary({"rehearse", "--signups", "signups.csv", "--no-dns", "--summary-json", "rules.json"}, opt);
  ASSERT_EQ(r.code, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(scratch.read("rules.json"), nullptr, false);
  EXPECT_EQ(j["command"], "rehearse");
  EXPECT_EQ(j["rows"], 4);
  EXPECT_EQ(j["unique"], 3);
  EXPECT_EQ(j["classes"], nlohmann::json({{"good", 1}, {"junk", 2}, {"no_outcome", 1}}));
  EXPECT_EQ(j["exit_code"], 0);
  // Each rule line of the report: name, blocked, good, junk, no outcome.
  ASSERT_EQ(j["rules"].size(), 7u) << j.dump();
  // The JSON is held against the table printed by the same run, so the two cannot disagree on a
  // rule.
  for (const auto& rule : j["rules"]) {
    const std::string name = rule["name"];
    // The blank after the name keeps reject_invalid from matching the line of
    // reject_invalid_block_disposable, and the line feed before it ties the match to the start of
    // a line.
    const size_t at = r.out.find("\n" + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    std::istringstream line(r.out.substr(at + 1));
    std::string word;
    // No count is -1, so a column that the line does not reach cannot match by chance.
    int64_t blocked = -1, good = -1, junk = -1, none = -1;
    line >> word >> blocked >> good >> junk >> none;
    EXPECT_EQ(rule, nlohmann::json(
                        {{"name", name}, {"blocked", blocked}, {"good", good}, {"junk", junk}, {"no_outcome", none}}));
  }
  // Fixed numbers for one rule, because the loop would also pass if table and JSON were wrong
  // together. Both bad@ rows are blocked: 0 good + 1 junk + 1 without outcome = 2.
  EXPECT_EQ(j["rules"][0],
            nlohmann::json({{"name", "reject_syntax"}, {"blocked", 2}, {"good", 0}, {"junk", 1}, {"no_outcome", 1}}));
}

TEST_F(ResultsOptionsE2E, SummaryJSONNamingAnInputOrAnotherOutputIsRefusedBeforeAnythingIsWritten) {
  // A hard link is the same file under an unrelated name, so comparing paths alone would miss it
  // and the summary would overwrite the export.
  ASSERT_EQ(::link(scratch.path("export.csv").c_str(), scratch.path("linked.csv").c_str()), 0);
  // The directory has to exist for the paths that go through sub/.. to resolve.
  std::filesystem::create_directory(scratch.dir() / "sub");
  const std::string input = " is one of the input files; choose another name\n";
  // The output results.csv does not exist yet when it is compared, so sub/../results.csv has to be
  // recognised by its path, not by the file it leads to. The lock file belongs to the default
  // state, as no --state is given.
  struct {
    std::string path, message;
  } cases[] = {
      {"export.csv", input},
      {"./sub/../history.csv", input},
      {"linked.csv", input},
      {"results.csv", " is the --out file; choose another name\n"},
      {"sub/../results.csv", " is the --out file; choose another name\n"},
      {".truvello-local-state.json.lock",
       " is a working file of the resume state .truvello-local-state.json; choose another name\n"},
  };
  for (const auto& c : cases) {
    runResult r = clean({"--out", "results.csv", "--summary-json", c.path});
    EXPECT_EQ(r.code, 1) << c.path;
    // The whole of standard error is compared: the path is repeated as typed, and no summary may
    // come before or after the error.
    EXPECT_EQ(r.err, "error: --summary-json " + c.path + c.message);
    // Checked after each case, so the refusal must come before the results are written, and no
    // case leaves a file that would help the next.
    EXPECT_FALSE(std::filesystem::exists(scratch.path("results.csv"))) << c.path;
  }
  // Covers linked.csv as well, which shares its content with the export.
  EXPECT_EQ(scratch.read("export.csv"), exportCSV);
}

}  // namespace
}  // namespace truvello

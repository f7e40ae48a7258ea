// The options that shape the results file and add a summary for scripts,
// run as a user runs them: the built program on a small export of an
// e-mail tool.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "support/scratch.h"

namespace truvello {
namespace {

class ResultsOptions : public scratchTest {
 protected:
  void SetUp() override {
    scratch.write("export.csv", exportCSV);
    scratch.write("history.csv", "email,kind,at\nfan@x.test,reply,2026-11-01\n");
  }

  // clean of the export with the history, without DNS, and more arguments.
  runResult clean(const std::vector<std::string>& more) {
    std::vector<std::string> args = {"clean",       "--list", "export.csv", "--history",
                                     "history.csv", "--now",  "2026-11-17", "--no-dns"};
    args.insert(args.end(), more.begin(), more.end());
    runOptions opt;
    opt.dir = scratch.dir().string();
    return runBinary(args, opt);
  }

  // A repeated address in other case and with blanks, a quoted cell over two
  // lines, a formula-like cell, and a column whose name the results use too.
  static constexpr const char* exportCSV =
      "First Name,Email,Tags,Source,Notes\n"
      "Ana,Ana@X.test,vip,shop,\n"
      "Luis,luis@mailinator.com,,import,\"line one\n"
      "line two\"\n"
      "Eva,bad@,,shop,=1+1\n"
      "Ana B, ana@x.test ,\"a,b\",shop,\n"
      "Fan,fan@x.test,,web,\n";
};

const std::string header = "row,email,action,source,api,reason_code,reason\n";

// The default results record of each row of the export, by language.
const std::map<std::string, std::map<int, std::string>> rowsByLang = {
    {"en",
     {{1,
       "1,ana@x.test,not_checked,none,no,mailbox_not_checked,The domain can receive mail; the mailbox was not "
       "checked (run with --budget to check it)\n"},
      {2, "2,luis@mailinator.com,review,local_rules,no,disposable_domain,Disposable email domain\n"},
      {3, "3,bad@,do_not_send,local_rules,no,syntax_invalid,Not a valid email address\n"},
      {4,
       "4,ana@x.test,not_checked,none,no,mailbox_not_checked,The domain can receive mail; the mailbox was not "
       "checked (run with --budget to check it)\n"},
      {5, "5,fan@x.test,send,own_history,no,own_reply,Replied to you on 2026-11-01\n"}}},
    {"es",
     {{1,
       "1,ana@x.test,not_checked,none,no,mailbox_not_checked,El dominio puede recibir correo; el buzón no se ha "
       "comprobado (ejecuta con --budget para comprobarlo)\n"},
      {2, "2,luis@mailinator.com,review,local_rules,no,disposable_domain,Dominio de correo desechable\n"},
      {3, "3,bad@,do_not_send,local_rules,no,syntax_invalid,No es una dirección de email válida\n"},
      {4,
       "4,ana@x.test,not_checked,none,no,mailbox_not_checked,El dominio puede recibir correo; el buzón no se ha "
       "comprobado (ejecuta con --budget para comprobarlo)\n"},
      {5, "5,fan@x.test,send,own_history,no,own_reply,Te escribió el 2026-11-01\n"}}},
};

TEST_F(ResultsOptions, OnlyWritesTheRowsOfTheNamedActionsWithTheirInputNumbers) {
  struct {
    std::string only;
    std::vector<int> rows;
  } cases[] = {
      {"send", {5}},
      {"review,do_not_send", {2, 3}},
      {"not_checked", {1, 4}},
      {" send , review", {2, 5}},
      {"send,do_not_send,review,not_checked", {1, 2, 3, 4, 5}},
  };
  for (const auto& [lang, rows] : rowsByLang) {
    const runResult all = clean({"--lang", lang});
    ASSERT_EQ(all.code, 0) << all.err;
    for (const auto& c : cases) {
      runResult r = clean({"--lang", lang, "--only", c.only});
      EXPECT_EQ(r.code, 0) << c.only << r.err;
      std::string want = header;
      for (int row : c.rows) want += rows.at(row);
      EXPECT_EQ(r.out, want) << lang << " --only " << c.only;
      // The summary counts every row, whatever is written.
      EXPECT_EQ(r.err, all.err) << lang << " --only " << c.only;
    }
  }
}

TEST_F(ResultsOptions, OnlyWithAWordThatIsNoActionIsACommandLineError) {
  for (const std::string word : {"sned", "send,", "SEND", "send;review", "do not send"}) {
    runResult r = clean({"--only", word, "--out", "results.csv"});
    EXPECT_EQ(r.code, 2) << word;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("; use a comma list of send, do_not_send, review, not_checked\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("error: --only: unknown action \"", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace truvello

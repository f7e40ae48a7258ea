// The command line as a user runs it: the built program, its streams and
// its exit code.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/cli_texts.h"
#include "support/run_binary.h"
#include "support/scratch.h"

namespace truvello {
namespace {

// These tests start the built program with a list of arguments and compare its exit code, standard
// output and standard error. Help and refused options are checked against a table, and further
// tests cover failing commands, options that must reach the command, a broken libcurl and a copied
// program. The run() helper sets only the working directory; tests that need other variables or
// another program file call runBinary with their own options.
class CommandLine : public scratchTest {
 protected:
  runResult run(const std::vector<std::string>& args) { return runBinary(args, {.dir = scratch.dir().string()}); }
};

// The stream depends on how help is reached: "help" and "--help" print the general usage on
// standard output, while the help of a command goes to standard error, with code 0 if it was asked
// for and 2 if the arguments were wrong.
TEST_F(CommandLine, Outcomes) {
  // The list exists, so a row that names it fails because of its options and not for want of a
  // file.
  scratch.write("list.csv", "email\nnot-an-address\n");
  // Exit code 2 means that the command line could not be parsed, and 1 that it was parsed but a
  // value was refused. For --budget, "08" gives 2, because a leading 0 means octal and 8 is no
  // octal digit; "-1" is a good number and gives 1, because it is negative.
  struct {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usageText},
      {{"help"}, 0, usageText, ""},
      {{"--help", "extra"}, 0, usageText, ""},
      {{"version", "--list", "x"}, 0, "0.2.1\n", ""},
      {{"-help"}, 2, "", "unknown command \"-help\"\n\n" + usageText},
      {{"Clean"}, 2, "", "unknown command \"Clean\"\n\n" + usageText},
      {{"clean\t\xff"}, 2, "", "unknown command \"clean\\t\\xff\"\n\n" + usageText},
      {{"clean", "-h"}, 0, "", cleanHelp},
      {{"rehearse", "--signups", "list.csv", "-help"}, 0, "", rehearseHelp},
      {{"clean"}, 2, "", cleanHelp},
      {{"clean", "--list", "list.csv", "extra"}, 2, "", cleanHelp},
      {{"clean", "--list", "list.csv", "--dry-run", "false"}, 2, "", cleanHelp},
      {{"rehearse", "--list", "list.csv"}, 2, "", "flag provided but not defined: -list\n" + rehearseHelp},
      {{"clean", "--list", "list.csv", "--budget", "08"},
       2,
       "",
       "invalid value \"08\" for flag -budget: parse error\n" + cleanHelp},
      {{"clean", "--list", "list.csv", "--lang", "ES", "--budget", "-1"}, 1, "", "error: --lang must be en or es\n"},
      {{"clean", "--list", "list.csv", "--budget", "-1"}, 1, "", "error: --budget cannot be negative\n"},
      {{"clean", "--list", "list.csv", "--api-url", "http://example.test/v1"},
       1,
       "",
       "error: --api-url must use https (plain http is only accepted for localhost)\n"},
      {{"clean", "--list", "list.csv", "--api-url", "example.test"},
       1,
       "",
       "error: --api-url \"example.test\" is not a URL\n"},
      {{"clean", "--list", "list.csv", "--api-url", "https:///v1"},
       1,
       "",
       "error: --api-url \"https:///v1\" is not a URL\n"},
      {{"clean", "--list", "list.csv", "--api-url", "https://api.example.test/%zz"},
       1,
       "",
       "error: --api-url \"https://api.example.test/%zz\" is not a URL\n"},
      {{"clean", "--list", "list.csv", "--poll-interval", "0"},
       1,
       "",
       "error: --poll-interval must be positive and --wait cannot be negative\n"},
      {{"clean", "--list", "list.csv", "--now", "17/11/2026"},
       1,
       "",
       "error: --now: \"17/11/2026\" is not a date (use 2026-11-17 or 2026-11-17T09:00:00Z)\n"},
  };
  // Some rows pin finer points. --dry-run takes no separate value, so the "false" after it counts
  // as an extra argument. With both a wrong language and a negative budget, only the language is
  // reported, so the order of the checks matters.
  for (const auto& c : cases) {
    runResult r = run(c.args);
    // The arguments label each failure, since the rows have no names; the printer also makes the
    // tab and the non-ASCII byte of one row readable.
    std::string where = testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << where;
    EXPECT_EQ(r.out, c.out) << where;
    EXPECT_EQ(r.err, c.err) << where;
  }
}

TEST_F(CommandLine, ACommandErrorIsOneLineAndExitOne) {
  runResult r = run({"clean", "--list", "missing.csv", "--no-dns"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.err.starts_with("error: ")) << r.err;
  // The first newline must be the last character, which proves that there is exactly one line and
  // that it is ended.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// The parsed options reach the command: the octal budget in the dry-run
// plan, the language in the reasons and the summary.
TEST_F(CommandLine, OptionsReachTheCommand) {
  scratch.write("list.csv", "email\nnot-an-address\n");
  const std::string header = "row,email,action,source,api,reason_code,reason\n";
  // In the second row "010" is read as octal, 1 x 8 + 0, so the plan must say 8 credits and not
  // 10.
  struct {
    std::vector<std::string> args;
    // errLine is one line to look for anywhere in standard error; the results on standard output
    // are compared whole.
    std::string out, errLine;
  } cases[] = {
      {{"clean", "--list", "list.csv", "--no-dns"},
       header + "1,not-an-address,do_not_send,local_rules,no,syntax_invalid,Not a valid email address\n",
       "truvello-local clean: 1 rows, 1 unique addresses\n"},
      {{"clean", "--list", "list.csv", "--no-dns", "--dry-run", "--budget", "010"},
       header + "1,not-an-address,do_not_send,local_rules,no,syntax_invalid,Not a valid email address\n",
       "  Budget: at most 8 mailbox credits; addresses beyond it are not sent.\n"},
      {{"clean", "--list", "list.csv", "--no-dns", "--dry-run", "--budget", "2", "--lang", "es"},
       header + "1,not-an-address,do_not_send,local_rules,no,syntax_invalid,"
                "No es una direcci\u00f3n de email v\u00e1lida\n",
       "truvello-local clean: 1 filas, 1 direcciones \u00fanicas\n"},
  };
  for (const auto& c : cases) {
    runResult r = run(c.args);
    std::string where = testing::PrintToString(c.args);
    EXPECT_EQ(r.code, 0) << where << r.err;
    EXPECT_EQ(r.out, c.out) << where;
    EXPECT_NE(r.err.find(c.errLine), std::string::npos) << where << r.err;
  }
}

// libcurl is opened only by a command that needs it: without a usable one
// the program still starts, and the command says why it cannot go on.
TEST_F(CommandLine, UnloadableLibcurl) {
  scratch.write("list.csv", "email\na@example.com\n");
  // The file has the name the loader looks for, but its 14 bytes are too few for a library header,
  // hence "file too short" below. The path returned here is part of the expected message.
  std::string lib = scratch.write("lib/libcurl.so.4", "not a library\n");
  // The loader searches LD_LIBRARY_PATH before the system directories, so the broken file is found
  // even where a working libcurl is installed.
  runOptions opt{.vars = {{"LD_LIBRARY_PATH", scratch.path("lib")}}, .dir = scratch.dir().string()};
  runResult v = runBinary({"version"}, opt);
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "0.2.1\n");
  EXPECT_EQ(v.err, "");
  // A run that stays on this machine does not need it.
  runResult local = runBinary({"clean", "--no-dns", "--list", "list.csv", "--out", "results.csv"}, opt);
  EXPECT_EQ(local.code, 0) << local.err;
  // Without --no-dns the same list does need the library. Standard output must stay empty, so the
  // run has to fail before it prints any row.
  runResult c = runBinary({"clean", "--list", "list.csv", "--api-url", "http://localhost:9/v1"}, opt);
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "error: cannot load libcurl.so.4: " + lib + ": file too short\n");
}

// The program is one file: a copy of it alone, elsewhere, reads both kinds
// of list.
TEST_F(CommandLine, ProgramCopiedAloneReadsEveryList) {
  scratch.write("list.csv", "email\na@example.com\n");
  scratch.write("list.jsonl", "{\"email\": \"a@example.com\"}\n");
  const std::string copy = scratch.path("bin/truvello-local");
  // copy_file does not create missing directories, so this must come first.
  std::filesystem::create_directories(scratch.path("bin"));
  std::filesystem::copy_file(TRUVELLO_BINARY, copy);
  // The program option makes runBinary start the copy in place of the built file.
  runOptions opt{.dir = scratch.dir().string(), .program = copy};
  runResult csv = runBinary({"clean", "--no-dns", "--list", "list.csv", "--out", "from-csv.csv"}, opt);
  EXPECT_EQ(csv.code, 0) << csv.err;
  runResult jsonl = runBinary({"clean", "--no-dns", "--list", "list.jsonl", "--out", "from-jsonl.csv"}, opt);
  EXPECT_EQ(jsonl.code, 0) << jsonl.err;
  // Finding the address first keeps the comparison below from passing on two files that are equal
  // but hold no results.
  EXPECT_NE(scratch.read("from-jsonl.csv").find("a@example.com"), std::string::npos);
  EXPECT_EQ(scratch.read("from-jsonl.csv"), scratch.read("from-csv.csv"));
}

}  // namespace
}  // namespace truvello

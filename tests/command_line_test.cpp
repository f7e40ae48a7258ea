// The command line as a user runs it: the built program, its streams and
// its exit code.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/cli_texts.h"
#include "support/run_binary.h"
#include "support/scratch.h"

namespace truvello {
namespace {

// Starts the built program as a child process for each case and judges it only by its exit code,
// its two streams and the files it leaves. A test first fills the scratch directory, then runs the
// program from there, so relative names such as list.csv resolve to what the test wrote. The
// larger tests loop over a table of rows and name the failing row by its arguments. Cases that
// need environment variables or another program path call runBinary directly instead of going
// through run.
class CommandLineE2E : public scratchTest {
 protected:
  // Sets only the working directory; the other run options keep their defaults. The arguments
  // leave out the program's own name.
  runResult run(const std::vector<std::string>& args) { return runBinary(args, {.dir = scratch.dir().string()}); }
};

// Compares both streams in full. A row that gets the form of the command line wrong ends with 2,
// while a value that parses but is refused ends with 1: --budget 08 is a parse error because 8 is
// no octal digit, whereas --budget -1 parses and is then rejected. With both --lang ES and
// --budget -1 wrong, only the language is reported, which pins the order of the checks.
TEST_F(CommandLineE2E, Outcomes) {
  // The list exists, so a missing file cannot be what makes the rows naming list.csv fail.
  scratch.write("list.csv", "email\nnot-an-address\n");
  struct {
    std::vector<std::string> args;
    // In this table 2 comes with a usage or help text on standard error, and 1 with a single error
    // line and no help.
    int code;
    // The stream matters as well as the text: help prints to standard output, but clean -h prints
    // its help to standard error and still exits 0. Control and non-UTF-8 bytes of a bad command
    // are expected back as visible escapes.
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usageText},
      {{"help"}, 0, usageText, ""},
      {{"--help", "extra"}, 0, usageText, ""},
      {{"version", "--list", "x"}, 0, "0.2.1\n", ""},
      {{"-help"}, 2, "", "unknown command \"-help\"; did you mean help?\n\n" + usageText},
      {{"Clean"}, 2, "", "unknown command \"Clean\"; did you mean clean?\n\n" + usageText},
      {{"clean\t\xff"}, 2, "", "unknown command \"clean\\t\\xff\"; did you mean clean?\n\n" + usageText},
      {{"clean", "-h"}, 0, "", cleanHelp},
      {{"rehearse", "--signups", "list.csv", "-help"}, 0, "", rehearseHelp},
      {{"clean"},
       2,
       "",
       "error: --list is required (for example: truvello-local clean --list contacts.csv)\n" + cleanHelp},
      {{"clean", "--list", "list.csv", "extra"}, 2, "", "error: unexpected argument \"extra\"\n" + cleanHelp},
      {{"clean", "--list", "list.csv", "--dry-run", "false"},
       2,
       "",
       "error: unexpected argument \"false\"\n" + cleanHelp},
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
  // The skip below tests the size before it looks at args[0], because the first row has no
  // arguments at all.
  for (const auto& c : cases) {
    // Windows hands a program its arguments as UTF-16: bytes that are not
    // UTF-8 cannot reach it as they are.
    if (testingWindowsProgram() && c.args.size() == 1 && c.args[0] == "clean\t\xff") continue;
    runResult r = run(c.args);
    // Rows have no names, so the printed arguments are what identifies one in a failure message.
    std::string where = testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << where;
    EXPECT_EQ(r.out, c.out) << where;
    EXPECT_EQ(r.err, c.err) << where;
  }
}

// What a user reads first when a command line goes wrong, in English and in
// Spanish, whether the language comes from --lang or from the locale.
TEST_F(CommandLineE2E, FirstLines) {
  // Other rows name files such as x.csv that are never created. They still expect the option
  // error, so options must be judged before the list is opened.
  scratch.write("list.csv", "email\nnot-an-address\n");
  // english sets no variables; it does not force a language, so rows that pair it with --lang es
  // expect Spanish.
  const std::vector<std::pair<std::string, std::string>> english{}, spanishLocale{{"LANG", "es_ES.UTF-8"}};
  struct {
    std::vector<std::string> args;
    // LC_ALL outranks LANG: es_MX over en_US.UTF-8 gives Spanish, and C over es_ES.UTF-8 gives
    // English.
    std::vector<std::pair<std::string, std::string>> vars;
    int code;
    // Held without its newline. Help text that follows an error is not compared here.
    std::string firstLine;
  } cases[] = {
      {{"--version"}, english, 0, "0.2.1"},
      {{"-V"}, english, 0, "0.2.1"},
      {{"clean"}, english, 2, "error: --list is required (for example: truvello-local clean --list contacts.csv)"},
      {{"rehearse", "--no-dns"},
       english,
       2,
       "error: --signups is required (for example: truvello-local rehearse --signups signups.csv)"},
      {{"clean", "nofile.csv"},
       english,
       2,
       "error: unexpected argument \"nofile.csv\": give the list with --list nofile.csv"},
      {{"clean", "--list", "a.csv", "extra"}, english, 2, "error: unexpected argument \"extra\""},
      {{"clean", "--lst", "x.csv"}, english, 2, "flag provided but not defined: -lst; did you mean --list?"},
      {{"clean", "--list", "x.csv", "--bugdet", "5"},
       english,
       2,
       "flag provided but not defined: -bugdet; did you mean --budget?"},
      {{"clean", "--list", "x.csv", "--verbose"}, english, 2, "flag provided but not defined: -verbose"},
      {{"clena", "--list", "x.csv"}, english, 2, "unknown command \"clena\"; did you mean clean?"},
      {{"rehaerse"}, english, 2, "unknown command \"rehaerse\"; did you mean rehearse?"},
      {{"check"}, english, 2, "unknown command \"check\""},
      {{"clean", "--list", "x.csv", "--wait", "5"},
       english,
       2,
       "invalid value \"5\" for flag -wait: parse error; use a number and a unit, for example 90s, 30m or 1h30m"},
      {{"clean", "--list", "x.csv", "--budget", "lots"},
       english,
       2,
       "invalid value \"lots\" for flag -budget: parse error"},
      // Spanish, from the flag and from the locale; the flag wins.
      {{"-V", "--lang", "es"}, english, 0, "0.2.1"},
      {{"clean", "--lang", "es"},
       english,
       2,
       "error: falta --list (por ejemplo: truvello-local clean --list contactos.csv)"},
      {{"clean"}, spanishLocale, 2, "error: falta --list (por ejemplo: truvello-local clean --list contactos.csv)"},
      {{"clean"},
       {{"LC_ALL", "es_MX"}, {"LANG", "en_US.UTF-8"}},
       2,
       "error: falta --list (por ejemplo: truvello-local clean --list contactos.csv)"},
      {{"clean"},
       {{"LC_ALL", "C"}, {"LANG", "es_ES.UTF-8"}},
       2,
       "error: --list is required (for example: truvello-local clean --list contacts.csv)"},
      {{"clean", "--lang=en"},
       spanishLocale,
       2,
       "error: --list is required (for example: truvello-local clean --list contacts.csv)"},
      {{"clean", "nada.csv", "--lang", "es"},
       english,
       2,
       "error: argumento inesperado \"nada.csv\": indica la lista con --list nada.csv"},
      {{"clean", "--lst", "x.csv"}, spanishLocale, 2, "opción no definida: -lst; ¿quisiste decir --list?"},
      {{"clena"}, spanishLocale, 2, "orden desconocida \"clena\"; ¿quisiste decir clean?"},
      {{"clean", "--list", "x.csv", "--wait", "5", "--lang", "es"},
       english,
       2,
       "valor \"5\" no válido para la opción -wait: no se entiende; usa un número y una unidad, por ejemplo 90s, 30m o "
       "1h30m"},
      {{"clean", "--list", "x.csv", "--lang", "ES"}, spanishLocale, 1, "error: --lang debe ser en o es"},
      {{"clean", "--list", "x.csv", "--budget", "-1"}, spanishLocale, 1, "error: --budget no puede ser negativo"},
      {{"help"}, spanishLocale, 0, "truvello-local 0.2.1: verifica una lista de emails primero en tu propia máquina."},
      {{"clean", "-h", "--lang", "es"}, english, 0, "Uso de truvello-local clean:"},
      // Errors made deeper down, in both languages.
      {{"clean", "--list", "nada.csv", "--no-dns"}, english, 1, "error: open nada.csv: no such file or directory"},
      {{"clean", "--list", "nada.csv", "--no-dns"},
       spanishLocale,
       1,
       "error: no se pudo abrir nada.csv: no existe el archivo o la carpeta"},
      {{"clean", "--list", "list.csv", "--now", "ayer"},
       english,
       1,
       "error: --now: \"ayer\" is not a date (use 2026-11-17 or 2026-11-17T09:00:00Z)"},
      {{"clean", "--list", "list.csv", "--now", "ayer", "--lang", "es"},
       english,
       1,
       "error: --now: \"ayer\" no es una fecha (usa 2026-11-17 o 2026-11-17T09:00:00Z)"},
      {{"clean", "--list", "list.csv", "--api-url", "example.test"},
       spanishLocale,
       1,
       "error: --api-url \"example.test\" no es una URL"},
      {{"clean", "--list", "list.csv", "--api-url", "http://example.test/v1", "--lang", "es"},
       english,
       1,
       "error: --api-url debe usar https (http sin cifrar solo se acepta para localhost)"},
      {{"clean", "--list", "list.csv", "--email-column", "correo", "--no-dns"},
       english,
       1,
       "error: list.csv: no \"correo\" column (found: email); the column \"email\" may hold them: --email-column "
       "\"email\""},
      {{"clean", "--list", "list.csv", "--email-column", "correo", "--no-dns"},
       spanishLocale,
       1,
       "error: list.csv: no hay una columna \"correo\" (hay: email); la columna \"email\" puede tenerlas: "
       "--email-column \"email\""},
      {{"clean", "--list", "list.csv", "--only", "keep", "--lang", "es"},
       english,
       2,
       "error: --only: acción desconocida \"keep\"; usa una lista separada por comas de send, do_not_send, review, "
       "not_checked"},
  };
  // Rows without variables still run on Windows, so Spanish chosen by --lang stays covered there.
  for (const auto& c : cases) {
    // The Windows program takes its language from the user's interface
    // language, not from these variables.
    if (testingWindowsProgram() && !c.vars.empty()) continue;
    // Calls runBinary itself because run has no way to pass the row's variables.
    runResult r = runBinary(c.args, {.vars = c.vars, .dir = scratch.dir().string()});
    // The variables belong in the label: the arguments {"clean"} alone appear in four rows that
    // differ only in their locale.
    const std::string where = testing::PrintToString(c.args) + " " + testing::PrintToString(c.vars);
    EXPECT_EQ(r.code, c.code) << where;
    // Picks the stream the user would read. The empty-output test is for clean -h, which succeeds
    // but writes its help to standard error. Both choices are strings inside r, so the reference
    // stays valid as long as r does.
    const std::string& shown = c.code == 0 && !r.out.empty() ? r.out : r.err;
    // If there is no newline, find gives npos and substr keeps the whole text, so an unterminated
    // line is still compared.
    EXPECT_EQ(shown.substr(0, shown.find('\n')), c.firstLine) << where;
  }
}

// Checks the shape of the error rather than its wording, using a list that was never written.
TEST_F(CommandLineE2E, ACommandErrorIsOneLineAndExitOne) {
  runResult r = run({"clean", "--list", "missing.csv", "--no-dns"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // Must stop the test on failure: for an empty string size() - 1 wraps round to npos, which is
  // also what find returns, so the next check would pass with no error line at all.
  ASSERT_TRUE(r.err.starts_with("error: ")) << r.err;
  // The first newline is also the last character, which means exactly one complete line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// The parsed options reach the command: the octal budget in the dry-run
// plan, the language in the reasons and the summary.
TEST_F(CommandLineE2E, OptionsReachTheCommand) {
  // The syntax rule alone settles this address, so the expected row is the same with or without a
  // dry run and needs no network.
  scratch.write("list.csv", "email\nnot-an-address\n");
  // Column names and codes stay in English under --lang es; only the reason text is translated.
  const std::string header = "row,email,action,source,api,reason_code,reason\n";
  struct {
    std::vector<std::string> args;
    // out is the whole of standard output, errLine just a piece of standard error. The budget 010
    // must show as 8 (1 * 8 + 0); a decimal reading would print 10 and fail.
    std::string out, errLine;
  } cases[] = {
      {{"clean", "--list", "list.csv", "--no-dns"},
       header + "1,not-an-address,do_not_send,local_rules,no,syntax_invalid,Not a valid email address\n",
       "truvello-local clean: 1 row, 1 unique address\n"},
      {{"clean", "--list", "list.csv", "--no-dns", "--dry-run", "--budget", "010"},
       header + "1,not-an-address,do_not_send,local_rules,no,syntax_invalid,Not a valid email address\n",
       "  Budget: at most 8 mailbox credits; addresses beyond it are not sent.\n"},
      {{"clean", "--list", "list.csv", "--no-dns", "--dry-run", "--budget", "2", "--lang", "es"},
       header + "1,not-an-address,do_not_send,local_rules,no,syntax_invalid,"
                "No es una direcci\u00f3n de email v\u00e1lida\n",
       "truvello-local clean: 1 fila, 1 direcci\u00f3n \u00fanica\n"},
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
TEST_F(CommandLineE2E, UnloadableLibcurl) {
  // The skip returns from the test, so nothing below runs for the Windows program.
  if (testingWindowsProgram())
    GTEST_SKIP() << "LD_LIBRARY_PATH and libcurl.so.4 are how the Linux program finds libcurl";
  scratch.write("list.csv", "email\na@example.com\n");
  // The file has the name the loader looks for but only 14 bytes, less than an ELF header, which
  // is why the last check expects "file too short".
  std::string lib = scratch.write("lib/libcurl.so.4", "not a library\n");
  // The loader searches LD_LIBRARY_PATH before the system directories, so this file hides a
  // working libcurl installed on the machine.
  runOptions opt{.vars = {{"LD_LIBRARY_PATH", scratch.path("lib")}}, .dir = scratch.dir().string()};
  runResult v = runBinary({"version"}, opt);
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "0.2.1\n");
  EXPECT_EQ(v.err, "");
  // A run that stays on this machine does not need it.
  runResult local = runBinary({"clean", "--no-dns", "--list", "list.csv", "--out", "results.csv"}, opt);
  EXPECT_EQ(local.code, 0) << local.err;
  // Plain http is accepted for localhost, so the URL check passes and the failure comes from
  // loading the library.
  runResult c = runBinary({"clean", "--list", "list.csv", "--api-url", "http://localhost:9/v1"}, opt);
  EXPECT_EQ(c.code, 1);
  // Not even the header row may be written before the command gives up.
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "error: cannot load libcurl.so.4: " + lib + ": file too short\n");
}

// The program is one file: a copy of it alone, elsewhere, reads both kinds
// of list.
TEST_F(CommandLineE2E, ProgramCopiedAloneReadsEveryList) {
  // Both lists hold the same single address, which lets the two results be compared as whole
  // files.
  scratch.write("list.csv", "email\na@example.com\n");
  scratch.write("list.jsonl", "{\"email\": \"a@example.com\"}\n");
  const std::string copy = scratch.path("bin/truvello-local");
  // copy_file does not create missing parent directories and would throw without this.
  std::filesystem::create_directories(scratch.path("bin"));
  std::filesystem::copy_file(TRUVELLO_BINARY, copy);
  // Runs the copy in place of the built binary; the working directory is still the scratch
  // directory, not the copy's own.
  runOptions opt{.dir = scratch.dir().string(), .program = copy};
  runResult csv = runBinary({"clean", "--no-dns", "--list", "list.csv", "--out", "from-csv.csv"}, opt);
  EXPECT_EQ(csv.code, 0) << csv.err;
  runResult jsonl = runBinary({"clean", "--no-dns", "--list", "list.jsonl", "--out", "from-jsonl.csv"}, opt);
  EXPECT_EQ(jsonl.code, 0) << jsonl.err;
  // Without this, two results that both lost the address would still be equal and pass the
  // comparison below.
  EXPECT_NE(scratch.read("from-jsonl.csv").find("a@example.com"), std::string::npos);
  EXPECT_EQ(scratch.read("from-jsonl.csv"), scratch.read("from-csv.csv"));
}

}  // namespace
}  // namespace truvello

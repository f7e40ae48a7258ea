// The clean command run as a user runs it: the built program, real files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "support/scratch.h"
#include "support/workbook.h"

namespace truvello {
namespace {

namespace fs = std::filesystem;

// Each test writes its input files into a scratch directory, runs the built program there through
// run(), and compares the exit code, standard output, standard error and sometimes the files left
// behind. Relative names in the arguments work because run() starts the program in the directory
// that write(), read() and path() use. Texts are mostly compared whole, byte by byte, so a changed
// word in a reason or summary line fails a test here. Several tests take one run as the reference
// and require other forms of the same input to give the same output.
class CleanE2E : public scratchTest {
 protected:
  std::string path(const std::string& name) const { return scratch.path(name); }
  std::string write(const std::string& name, const std::string& content) const { return scratch.write(name, content); }
  std::string read(const std::string& name) const { return scratch.read(name); }

  // Runs the program in the scratch directory; TRUVELLO_API_KEY only when
  // key is given.
  runResult run(const std::vector<std::string>& args, const std::string& key = "") {
    runOptions opt;
    // The arguments name files relatively, as in "list.csv", so the program must start where
    // write() put them.
    opt.dir = scratch.dir().string();
    if (!key.empty()) opt.vars.emplace_back("TRUVELLO_API_KEY", key);
    return runBinary(args, opt);
  }
};

// Expected output is built by joining this header, a "row,email," prefix and one of the row
// endings below. Each piece ends with its own newline, so none is added when they are joined.
const std::string header = "row,email,action,source,api,reason_code,reason\n";
// Every run here is made with --no-dns.
const std::string notChecked =
    "not_checked,none,no,domain_not_checked,Neither the domain nor the mailbox was checked (--no-dns; run with "
    "--budget to check them)\n";
// The ending after "row,email," for an address that fails the syntax rules; "local_rules" is the
// source and "no" says the API was not used.
const std::string invalid = "do_not_send,local_rules,no,syntax_invalid,Not a valid email address\n";

// Duplicates in other case and with blanks, an empty and a missing cell,
// formula-like cells, a disposable and a discontinued-provider domain, and a
// non-ASCII address.
const std::string smallList =
    "name,email\n"
    "Ana, a@x.test \n"
    "Ana again,A@X.TEST\n"
    "Empty,\n"
    "Short\n"
    "Bad,bad@\n"
    "Formula,=sum@x.test\n"
    "Plus,+1@y.test\n"
    "At,@z.test\n"
    "Throwaway,pedro@mailinator.com\n"
    "Old,Jordi@Terra.es\n"
    "Accent,jos\xC3\xA9@x.test\n"
    "Tab,\ta@x.test\n";

TEST_F(CleanE2E, ResultsAndSummaryForASmallList) {
  write("list.csv", smallList);
  runResult r = run({"clean", "--list", "list.csv", "--no-dns"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Each input row keeps its own output row, duplicates included, and numbering starts at 1 after
  // the header. An address that begins with =, + or @ is written with a leading apostrophe, so a
  // spreadsheet shows it as text and does not evaluate it. Row 5 needs none, since its @ is not
  // first, and the leading tab of row 12 is trimmed away before that point.
  EXPECT_EQ(r.out, header + "1,a@x.test," + notChecked + "2,a@x.test," + notChecked + "3,," + invalid + "4,," +
                       invalid + "5,bad@," + invalid + "6,'=sum@x.test," + notChecked + "7,'+1@y.test," + notChecked +
                       "8,'@z.test," + invalid +
                       "9,pedro@mailinator.com,review,local_rules,no,disposable_domain,Disposable email domain\n"
                       "10,jordi@terra.es,review,local_rules,no,legacy_domain,Domain of a discontinued email "
                       "provider\n"
                       "11,jos\xC3\xA9@x.test,review,local_rules,no,address_unsupported,Internationalised "
                       "(non-ASCII) address: it cannot be checked\n"
                       "12,a@x.test," +
                       notChecked);
  // The decisions add up to the unique addresses, not the rows: 0 + 3 + 3 + 3 = 9.
  EXPECT_EQ(r.err,
            "truvello-local clean: 12 rows, 9 unique addresses\n"
            "Resolved on this machine: 6\n"
            "  with your own history: 0\n"
            "  with syntax and domain lists: 6\n"
            "  with DNS: 0\n"
            "Sent to the Truvello API: 0 (mailbox credits charged: 0)\n"
            "Resolved without being sent, from the answer for another address of the domain: 0\n"
            "Never left this machine: 9 of 9 addresses, and every row of your history.\n"
            "Not checked: 3\n"
            "Decisions: send 0, do_not_send 3, review 3, not_checked 3\n"
            "3 addresses can only be resolved by a mailbox check. Preview it with --dry-run, then run with "
            "--budget N.\n");
}

// Only the reason texts and the summary follow --lang. The header, actions, sources and reason
// codes stay in English, so a script that reads the results works with either language.
TEST_F(CleanE2E, SpanishReasonsAndSummaryKeepCodesAndActions) {
  write("list.csv", "email\nx@y.test\n\nbad\nX@Y.TEST\n");
  runResult r = run({"clean", "--list", "list.csv", "--no-dns", "--lang", "es"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string notCheckedES =
      "not_checked,none,no,domain_not_checked,No se han comprobado ni el dominio ni el buzón (--no-dns; ejecuta "
      "con --budget para comprobarlos)\n";
  // The blank line in the list is skipped without using up a number: "bad" is on the fourth line
  // of the file but is row 2. An empty cell in a line that has other cells does count as a row, as
  // in the small list.
  EXPECT_EQ(r.out, header + "1,x@y.test," + notCheckedES +
                       "2,bad,do_not_send,local_rules,no,syntax_invalid,No es una dirección de email válida\n"
                       "3,x@y.test," +
                       notCheckedES);
  // One address is left for a mailbox check, so the closing hint is in the singular here; the
  // small list, with three left, covers the plural in English.
  EXPECT_EQ(r.err,
            "truvello-local clean: 3 filas, 2 direcciones únicas\n"
            "Resueltas en esta máquina: 1\n"
            "  con tu propio historial: 0\n"
            "  con sintaxis y listas de dominios: 1\n"
            "  con DNS: 0\n"
            "Enviadas a la API de Truvello: 0 (créditos de buzón cobrados: 0)\n"
            "Resueltas sin enviarlas, con la respuesta a otra dirección del dominio: 0\n"
            "Nunca salieron de esta máquina: 2 de 2 direcciones, y todas las filas de tu historial.\n"
            "Sin comprobar: 1\n"
            "Decisiones: send 0, do_not_send 1, review 0, not_checked 1\n"
            "1 dirección solo se puede resolver comprobando el buzón. Míralo antes con --dry-run y luego "
            "ejecuta con --budget N.\n");
}

TEST_F(CleanE2E, HistoryDecidesAfterSyntaxAndBeforeDomainLists) {
  write("list.csv", "email\nkept@mailinator.com\nfan@x.test\nnot an address\n");
  write("history.csv",
        "email,kind,at\n"
        "KEPT@mailinator.com,hard_bounce,2026-10-01\n"
        "fan@x.test,reply,2026-11-01T10:00:00+01:00\n"
        "not an address,reply,2026-11-01\n");
  // A fixed --now keeps the age of the history entries the same on whatever day the tests run.
  runResult r = run({"clean", "--list", "list.csv", "--history", "history.csv", "--now", "2026-11-17", "--no-dns"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The history lookup ignores case, as KEPT in the history matches kept in the list. The reason
  // shows just the date of the entry, even when the history gives a time and an offset.
  EXPECT_EQ(r.out, header +
                       "1,kept@mailinator.com,do_not_send,own_history,no,own_hard_bounce,Your own email "
                       "hard-bounced on 2026-10-01\n"
                       "2,fan@x.test,send,own_history,no,own_reply,Replied to you on 2026-11-01\n"
                       "3,not an address," +
                       invalid);
  // Only these adjoining lines are compared: 2 addresses from the history and 1 from syntax make
  // the 3 resolved.
  EXPECT_NE(r.err.find("Resolved on this machine: 3\n  with your own history: 2\n  with syntax and domain lists: 1\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("--budget N"), std::string::npos) << "nothing is left for a mailbox check";
}

// With --out the rows move to the file and standard output stays empty, while the summary on
// standard error does not change.
TEST_F(CleanE2E, OutputFileIsPrivateAndHoldsWhatStdoutWould) {
  write("list.csv", smallList);
  // This run supplies both expected texts, so the test needs no copy of the rows or the summary.
  runResult toStdout = run({"clean", "--list", "list.csv", "--no-dns"});
  runResult toFile = run({"clean", "--list", "list.csv", "--no-dns", "--out", "sub-results.csv"});
  EXPECT_EQ(toFile.code, 0);
  EXPECT_EQ(toFile.out, "");
  EXPECT_EQ(toFile.err, toStdout.err);
  EXPECT_EQ(read("sub-results.csv"), toStdout.out);
  EXPECT_TRUE(writtenPrivate(path("sub-results.csv")));
}

// The output may not be an input under another spelling either: the list is named plainly, through
// a subdirectory and by its full path, and the history through a hard link. Comparing the names as
// text would miss all but the first.
TEST_F(CleanE2E, OutputNamingAnInputFileIsRefusedBeforeAnythingIsWritten) {
  const std::string list = "email\na@x.test\n", history = "email,kind,at\na@x.test,reply,2026-11-01\n";
  write("list.csv", list);
  write("history.csv", history);
  // The path ./sub/../list.csv resolves only if sub exists, because the system walks through each
  // part of it.
  fs::create_directory(scratch.dir() / "sub");
  // A hard link is a second name for the same file, with no path in common to compare. Without the
  // link, linked.csv would be an ordinary new output name, so the test stops if it cannot be made.
  ASSERT_EQ(::link(path("history.csv").c_str(), path("linked.csv").c_str()), 0);
  for (const std::string& out :
       std::vector<std::string>{"list.csv", "./sub/../list.csv", path("list.csv"), "linked.csv"}) {
    // The run has a key and a budget and no --no-dns, so it could go on to the network. The lone
    // error line, with no summary after it, shows that it ended at the check of the name.
    runResult r = run({"clean", "--list", "list.csv", "--history", "history.csv", "--out", out, "--budget", "5"},
                      "tk_live_secret");
    EXPECT_EQ(r.code, 1) << out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: --out " + out + " is one of the input files; choose another name\n");
  }
  // Both inputs must still hold their exact bytes after all four runs, since opening one for
  // output could already have emptied it.
  EXPECT_EQ(read("list.csv"), list);
  EXPECT_EQ(read("history.csv"), history);
}

// Lists as users export them give the results of the same list saved as CSV
// UTF-8 with an "email" column, and one line on standard error each says
// what the reader did.
TEST_F(CleanE2E, ListsAsUsersHaveThem) {
  // The reference list is separated by semicolons, is UTF-8 and has a column named exactly
  // "email", so the reader has nothing to say about it.
  const std::string plain = "nombre;email\nJos\xC3\xA9;jos\xC3\xA9@x.test\nAna;Ana@Mailinator.com\n;bad@\n";
  // The single bytes F3 and E9 are accented letters in Windows-1252 but are not valid UTF-8 where
  // they stand, which lets the reader tell the encodings apart.
  const std::string latin = "Nombre;Correo electr\xF3nico\nJos\xE9;jos\xE9@x.test\nAna;Ana@Mailinator.com\n;bad@\n";
  write("plain.csv", plain);
  // The history column is "E-Mail" on purpose: it adds a note to every run, which shows where the
  // history note falls among the notes about the list. The reply also makes the history decide the
  // disposable address.
  write("history.csv", "E-Mail,kind,at\nana@mailinator.com,reply,2026-11-01\n");
  runResult want = run(
      {"clean", "--list", "plain.csv", "--no-dns", "--history", "history.csv", "--now", "2026-12-01", "--lang", "es"});
  // Every expectation below is cut from this run, so going on after a failure would only repeat it
  // for each file.
  ASSERT_EQ(want.code, 0) << want.err;
  const std::string historyNote = "nota: history.csv: las direcciones se leen de la columna \"e-mail\"\n";
  ASSERT_TRUE(want.err.starts_with(historyNote)) << want.err;
  // The reference output is the history note followed by the summary. Cutting the note off lets
  // each case put its own list notes in front; the check above guarantees that the cut falls at
  // the right place.
  const std::string summary = want.err.substr(historyNote.size());
  const std::string columnNote =
      "nota: %s: las direcciones se leen de la columna \"correo electr\xC3\xB3nico\"; para leer otra, usa "
      "--email-column \"NOMBRE\"\n";
  auto noteFor = [&](const std::string& file) {
    // The template is copied so that it can be filled again for the next file; only the two
    // characters of %s are replaced.
    std::string n = columnNote;
    return n.replace(n.find("%s"), 2, file);
  };
  // A workbook with shared strings, an inline string and an empty cell.
  ASSERT_EQ(
      writeZip(path("made.xlsx"),
               workbookParts(
                   {{"Hoja1",
                     "<worksheet><dimension ref=\"A1:B4\"/><sheetData>"
                     "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
                     "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>2</v></c><c r=\"B2\" t=\"s\"><v>3</v></c></row>"
                     "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>Ana</t></is></c>"
                     "<c r=\"B3\" t=\"inlineStr\"><is><t>Ana@Mailinator.com</t></is></c></row>"
                     "<row r=\"4\"><c r=\"B4\" t=\"s\"><v>4</v></c></row></sheetData></worksheet>"}},
                   "<sst><si><t>Nombre</t></si><si><t>Correo electr\xC3\xB3nico</t></si><si><t>Jos\xC3\xA9</t></si>"
                   "<si><t>jos\xC3\xA9@x.test</t></si><si><t>bad@</t></si></sst>")),
      "");
  // The workbook is taken back as bytes so that the loop can write it under its case name like the
  // other files, and the notes then name lista.xlsx.
  const std::string workbook = read("made.xlsx");
  // The notes field holds just what the reader says about the list, in the order printed: for
  // latin.csv the encoding warning comes before the column note.
  struct testCase {
    std::string file, bytes, notes;
  };
  const testCase cases[] = {
      {"lista.xlsx", workbook, noteFor("lista.xlsx")},
      {"latin.csv", latin,
       "aviso: latin.csv no est\xC3\xA1 en UTF-8: se ha le\xC3\xAD"
       "do como Windows-1252; gu\xC3\xA1rdalo como CSV UTF-8 "
       "para asegurar sus acentos\n" +
           noteFor("latin.csv")},
      {"lista.csv.gz",
       gzipped("Nombre;Correo Electr\xC3\xB3nico\nJos\xC3\xA9;jos\xC3\xA9@x.test\nAna;Ana@Mailinator.com\n;bad@\n"),
       noteFor("lista.csv.gz")},
      {"bare.txt", "jos\xC3\xA9@x.test\r\nAna@Mailinator.com\r\nbad@\r\n",
       "nota: bare.txt no tiene fila de encabezado: cada l\xC3\xAD"
       "nea se lee como una direcci\xC3\xB3n, con las filas "
       "numeradas desde 1\n"},
  };
  for (const auto& c : cases) {
    write(c.file, c.bytes);
    runResult r =
        run({"clean", "--list", c.file, "--no-dns", "--history", "history.csv", "--now", "2026-12-01", "--lang", "es"});
    EXPECT_EQ(r.code, 0) << c.file << ": " << r.err;
    // The row numbers must match too. bare.txt has no header line, so its first line is already
    // row 1, just as the first line after the header is in the others.
    EXPECT_EQ(r.out, want.out) << c.file;
    // Standard error must come in this order: notes on the list, the note on the history, then the
    // summary.
    EXPECT_EQ(r.err, c.notes + historyNote + summary) << c.file;
  }
  // Both headers could name the address column, so the program stops and does not pick one. The
  // message repeats them in lower case, in a form that can be pasted as the option.
  write("two.csv", "E-mail,Correo\na@x.test,b@x.test\n");
  runResult two = run({"clean", "--list", "two.csv", "--no-dns"});
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.err,
            "error: two.csv: several columns may hold the addresses (\"e-mail\", \"correo\"); choose one: "
            "--email-column \"e-mail\" or --email-column \"correo\"\n");
}

// "-" is standard input for --list, through a pipe or from a file, and
// standard output for --out; a file named "-" is neither read nor written.
TEST_F(CleanE2E, StandardInputAndOutput) {
  const std::string list = "email\na@x.test\nbad@\n";
  // The same two addresses as in the CSV list; the second object has no "n", so the objects need
  // not share the same keys.
  const std::string jsonl = "{\"email\":\"a@x.test\",\"n\":1}\n{\"email\":\"bad@\"}\n";
  // This decoy has other content than the lists, so results would differ if "-" were opened as a
  // file name.
  write("-", "not the list\n");
  // Standard input is read as the file of that name and content is.
  const std::pair<std::string, std::string> lists[] = {
      {"list.csv", list},
      {"list.jsonl", jsonl},
      {"blank.jsonl", "\xEF\xBB\xBF\r\n \t\n" + jsonl},
      {"list.jsonl.gz", gzipped(jsonl)},
      {"brace.csv", "email,{n}\na@x.test,{1}\n"},
  };
  // Standard input has no file name, so the format must come from the content: gzip data, or JSON
  // lines after a byte order mark and blank lines. brace.csv has braces in its header and row and
  // must still be read as CSV. Each content is read once by name and then four times from standard
  // input.
  for (const auto& [name, content] : lists) {
    write(name, content);
    runResult want = run({"clean", "--list", name, "--no-dns"});
    ASSERT_EQ(want.code, 0) << name << want.err;
    runOptions piped;
    piped.dir = scratch.dir().string();
    piped.input = content;
    // Here standard input is the file itself, whereas the piped run gets the bytes through a pipe,
    // which cannot be rewound. Recognising the format must work for both.
    runOptions redirected;
    redirected.dir = scratch.dir().string();
    redirected.inputFile = path(name);
    for (const auto& opt : {piped, redirected}) {
      // Leaving out --out and giving it as "-" must come to the same thing.
      for (const auto& args : {std::vector<std::string>{"clean", "--list", "-", "--no-dns"},
                               std::vector<std::string>{"clean", "--list", "-", "--no-dns", "--out", "-"}}) {
        runResult r = runBinary(args, opt);
        EXPECT_EQ(r.code, 0) << name << r.err;
        EXPECT_EQ(r.out, want.out) << name;
        // Comparing standard error as well means that no note or summary line may depend on how
        // the list arrived.
        EXPECT_EQ(r.err, want.err) << name;
      }
    }
  }
  runOptions piped;
  piped.dir = scratch.dir().string();
  piped.input = list;
  // list.csv still holds the plain list that the loop wrote, so this is the reference for the
  // compressed run below.
  const runResult want = run({"clean", "--list", "list.csv", "--no-dns"});
  runOptions gz = piped;
  gz.input = gzipped(list);
  // Standard input also works together with a named output file.
  runResult r = runBinary({"clean", "--list", "-", "--no-dns", "--out", "results.csv"}, gz);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read("results.csv"), want.out);
  // Checked after all the runs with --out "-", which would have overwritten this file if "-" were
  // taken as a name.
  EXPECT_EQ(read("-"), "not the list\n");
  // Standard input can be read through only once, so the list and the history cannot both come
  // from it.
  r = runBinary({"clean", "--list", "-", "--history", "-", "--no-dns"}, piped);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: only one file can be read from standard input (-)\n");
}

// The list has one column, "name", and nothing that looks like an address, so reading it fails. No
// results file may remain that could pass for a finished run.
TEST_F(CleanE2E, ReadingErrorLeavesNoOutputFile) {
  write("list.csv", "name\nAna\n");
  runResult r = run({"clean", "--list", "list.csv", "--out", "results.csv"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // Searching backwards from position 0 can match only at the very start, so this tests the prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(path("results.csv")));
}

// Writes to /dev/full fail as if the disk were full. The error must be the whole of standard
// error, since a summary would suggest that the results had been saved.
TEST_F(CleanE2E, FailedWriteEndsWithTheErrorAndNoSummary) {
  if (testingWindowsProgram()) GTEST_SKIP() << "Windows has no /dev/full";
  write("list.csv", smallList);
  runResult r = run({"clean", "--list", "list.csv", "--no-dns", "--out", "/dev/full"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: write /dev/full: no space left on device\n");
}

// A list with no rows is a valid input: the header is still written, every count is zero and the
// exit code is 0. With no address left undecided, the hint about a mailbox check is absent.
TEST_F(CleanE2E, HeaderOnlyListGivesHeaderAndZeros) {
  write("list.csv", "email\n");
  runResult r = run({"clean", "--list", "list.csv"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, header);
  EXPECT_EQ(r.err,
            "truvello-local clean: 0 rows, 0 unique addresses\n"
            "Resolved on this machine: 0\n"
            "  with your own history: 0\n"
            "  with syntax and domain lists: 0\n"
            "  with DNS: 0\n"
            "Sent to the Truvello API: 0 (mailbox credits charged: 0)\n"
            "Resolved without being sent, from the answer for another address of the domain: 0\n"
            "Never left this machine: 0 of 0 addresses, and every row of your history.\n"
            "Not checked: 0\n"
            "Decisions: send 0, do_not_send 0, review 0, not_checked 0\n");
}

// Wave 1 takes the first address of each domain in list order. a1 and b1 use up the budget of 2,
// so c1 is budget_exhausted although it is the first of its domain. a2 and a3 depend on what a1
// shows about a.test. No key is given, and the plan still ends with exit code 0.
TEST_F(CleanE2E, DryRunPrintsThePlanInsteadOfWhatWasSent) {
  write("list.csv", "email\na1@a.test\na2@a.test\nb1@b.test\nc1@c.test\na3@a.test\nnope\n");
  // The URL ends in a slash, and the plan must still show a single one before "batches".
  runResult r = run({"clean", "--list", "list.csv", "--no-dns", "--dry-run", "--budget", "2", "--api-url",
                     "https://api.example.test/v1/"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string would =
      "not_checked,none,would_send,would_send,Dry run: would be sent to the API for a mailbox check\n";
  const std::string cond =
      "not_checked,none,would_send_conditional,would_send_conditional,Dry run: would be sent only if the first "
      "address of its domain shows that the server tells mailboxes apart\n";
  EXPECT_EQ(r.out, header + "1,a1@a.test," + would + "2,a2@a.test," + cond + "3,b1@b.test," + would +
                       "4,c1@c.test,not_checked,none,no,budget_exhausted,Not sent: the credit budget was used up\n"
                       "5,a3@a.test," +
                       cond + "6,nope," + invalid);
  // The 5 not checked are 2 for wave 1, 2 conditional and 1 beyond the budget. They are also the 5
  // credits quoted for checking every undecided address, one for each.
  EXPECT_EQ(r.err,
            "truvello-local clean: 6 rows, 6 unique addresses\n"
            "Resolved on this machine: 1\n"
            "  with your own history: 0\n"
            "  with syntax and domain lists: 1\n"
            "  with DNS: 0\n"
            "Dry run: a real run would send 2 addresses to the API now (wave 1).\n"
            "  A second wave could add up to 2 more.\n"
            "  Checking every undecided address could take at most 5 mailbox credits.\n"
            "DRY RUN: nothing was sent. A real run would send these addresses, and only these, to POST "
            "https://api.example.test/v1/batches in mailbox mode:\n"
            "  Wave 1, one address per domain (2):\n"
            "    a1@a.test\n"
            "    b1@b.test\n"
            "  Wave 2, each one only if wave 1 shows that its server tells mailboxes apart (up to 2):\n"
            "    a2@a.test\n"
            "    a3@a.test\n"
            "  Budget: at most 2 mailbox credits; addresses beyond it are not sent.\n"
            "  Your history and every other address stay on this machine.\n"
            "Not checked: 5\n"
            "Decisions: send 0, do_not_send 1, review 0, not_checked 5\n");
}

// A missing key does not throw away the local work: the results file and the summary are complete,
// and the error comes last with exit code 1.
TEST_F(CleanE2E, BudgetWithoutKeyWritesResultsAndSummaryThenFails) {
  write("list.csv", "email\na@x.test\nbad\n");
  runResult r = run({"clean", "--list", "list.csv", "--no-dns", "--budget", "3", "--out", "results.csv"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(read("results.csv"), header + "1,a@x.test," + notChecked + "2,bad," + invalid);
  EXPECT_EQ(r.err,
            "truvello-local clean: 2 rows, 2 unique addresses\n"
            "Resolved on this machine: 1\n"
            "  with your own history: 0\n"
            "  with syntax and domain lists: 1\n"
            "  with DNS: 0\n"
            "Sent to the Truvello API: 0 (mailbox credits charged: 0)\n"
            "Resolved without being sent, from the answer for another address of the domain: 0\n"
            "Never left this machine: 2 of 2 addresses, and every row of your history.\n"
            "Not checked: 1\n"
            "Decisions: send 0, do_not_send 1, review 0, not_checked 1\n"
            "error: set the TRUVELLO_API_KEY environment variable to use --budget (or drop --budget to stay "
            "local)\n");
}

// The key is asked for only when some address is left to send. Here one is invalid and the other
// is on a discontinued domain, so the budget goes unused and no state file is created.
TEST_F(CleanE2E, BudgetWithNothingLeftNeedsNoKey) {
  write("list.csv", "email\nbad\nold@terra.es\n");
  runResult r = run({"clean", "--list", "list.csv", "--no-dns", "--budget", "3", "--state", "state.json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(path("state.json")));
}

// This keeps the published example in step with the program: a change to a rule or a reason text
// must also be made in expected-results.csv.
TEST_F(CleanE2E, ExampleListGivesTheExpectedResults) {
  const std::string src = TRUVELLO_SOURCE_DIR;
  runResult r = run({"clean", "--list", src + "/examples/list.csv", "--no-dns", "--out", "results.csv"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Binary mode keeps line endings as they are, so the comparison is byte for byte.
  std::ifstream in(src + "/examples/expected-results.csv", std::ios::binary);
  EXPECT_EQ(read("results.csv"), std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace
}  // namespace truvello

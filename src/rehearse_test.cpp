/*
 * Pins what the rehearse command promises, from single words up to whole runs. The first three
 * tests call outcomeLabel, signupClass and the rule table directly with small tables of cases. The
 * others go through the Rehearse fixture: a test writes a sign-up list and perhaps a history into
 * a scratch folder, adjusts the options, calls run(), and compares the report, the summary and the
 * detail file with literal text. DNS answers and the date are fixed there, so the expected counts
 * do not depend on the network or the day. Changed wording, column widths or rule order therefore
 * shows up here as a failed comparison.
 */
#include "rehearse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "dns.h"
#include "engine.h"
#include "support/fakes.h"
#include "support/private_file.h"
#include "support/scratch.h"

namespace truvello {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Every word of outcomeLabels appears here at least once. Blanks are trimmed at the ends only:
// "Hard_Bounce " is known, while "hard bounce" with an inner space is not.
TEST(OutcomeLabel, Words) {
  struct {
    std::string cell;
    // An empty view and nullopt are different answers: "" is a known word meaning no outcome,
    // nullopt a word that rehearse must refuse.
    std::optional<std::string_view> want;
  } cases[] = {
      {" paid", "good"},
      {"ACTIVATED", "good"},
      {"Yes", "good"},
      {"payment", "good"},
      {"activation", "good"},
      {"good", "good"},
      {"true", "good"},
      {"1", "good"},
      {"Chargeback", "junk"},
      {"fraud", "junk"},
      {"spam", "junk"},
      {"junk", "junk"},
      {"fake", "junk"},
      {"Hard_Bounce ", "junk"},
      {"No", ""},
      {"0", ""},
      {"", ""},
      {" \t", ""},
      {"none", ""},
      {"false", ""},
      {"unknown", ""},
      {"refund", std::nullopt},
      {"paid!", std::nullopt},
      {"hard bounce", std::nullopt},
  };
  // The quotes make leading and trailing blanks of a failing cell visible.
  for (const auto& c : cases) EXPECT_EQ(outcomeLabel(c.cell), c.want) << '"' << c.cell << '"';
}

// The cases pair signals that disagree, so each shows which one wins. Fraud in the history beats a
// good label, a label beats a payment or a hard bounce, and without a label an activation beats a
// hard bounce.
TEST(SignupClass, HistoryOfAnyDate) {
  auto evs = [](std::initializer_list<const char*> kinds) {
    std::vector<Event> v;
    // Dates play no part: one far in the future, one long ago.
    int i = 0;
    for (auto k : kinds) {
      // The first kind gets 1990, the second 2090. In {"payment", "fraud"} the fraud thus lies in
      // the future and still makes the sign-up junk; in {"hard_bounce", "activation"} it is the
      // activation that does and still counts.
      v.push_back(Event{"a@x.test", k, timeValue{sys_days{i++ % 2 ? 2090y / 1 / 1 : 1990y / 1 / 1}, 0}});
    }
    return v;
  };
  struct {
    std::string label;
    std::vector<Event> events;
    std::string_view want;
  } cases[] = {
      {"good", evs({"fraud"}), "junk"},
      {"junk", evs({"payment"}), "junk"},
      {"good", evs({"hard_bounce"}), "good"},
      {"", evs({"activation"}), "good"},
      {"", evs({"hard_bounce"}), "junk"},
      {"", evs({"hard_bounce", "activation"}), "good"},
      {"", evs({"payment", "fraud"}), "junk"},
      {"", evs({"reply", "signup"}), ""},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signupClass(c.label, c.events), c.want) << c.label << " " << c.events.size();
  }
}

// Each case sets one fact, or the pair that bad syntax implies, and lists every rule that must
// match. The combined rules overlap the single ones: disposable and legacy domains also match
// mailbox_reject_invalid_risky, with no API answer at all.
TEST(Rules, WhatEachBlocks) {
  // Starts from default facts, which no rule blocks, so a match can come only from what the case
  // sets.
  auto with = [](auto set) {
    facts f;
    set(f);
    return f;
  };
  // Static, because facts keeps only a pointer to the outcome, and because the lambdas below can
  // then name these objects without capturing them.
  static const outcome invalid{"sent", "invalid", "mailbox_not_found", "", false};
  static const outcome risky{"sent", "risky", "", "", false};
  // Verdicts are compared exactly: "Risky" with a capital is not "risky", and no rule matches it.
  static const outcome riskyUpper{"sent", "Risky", "", "", false};
  static const outcome valid{"sent", "valid", "", "", false};
  struct {
    std::string name;
    facts f;
    // In the order of the rule table, each name followed by one space, the last one too.
    std::string want;  // the names of the matching rules
  } cases[] = {
      {"clean", facts{}, ""},
      {"bad syntax", with([](facts& f) { f.noDomain = f.badSyntax = true; }),
       "reject_syntax reject_invalid reject_invalid_block_disposable mailbox_reject_invalid "
       "mailbox_reject_invalid_risky "},
      {"non-ASCII", with([](facts& f) { f.noDomain = true; }), ""},
      {"dead", with([](facts& f) { f.dead = "domain_null_mx"; }),
       "require_mx reject_invalid reject_invalid_block_disposable mailbox_reject_invalid "
       "mailbox_reject_invalid_risky "},
      {"disposable", with([](facts& f) { f.disposable = true; }),
       "block_disposable reject_invalid_block_disposable mailbox_reject_invalid_risky "},
      {"legacy", with([](facts& f) { f.legacy = true; }), "block_legacy mailbox_reject_invalid_risky "},
      {"free", with([](facts& f) { f.free = true; }), "block_free "},
      {"api invalid", with([](facts& f) { f.api = &invalid; }), "mailbox_reject_invalid mailbox_reject_invalid_risky "},
      {"api risky", with([](facts& f) { f.api = &risky; }), "mailbox_reject_invalid_risky "},
      {"api Risky", with([](facts& f) { f.api = &riskyUpper; }), ""},
      {"api valid", with([](facts& f) { f.api = &valid; }), ""},
  };
  for (const auto& c : cases) {
    std::string got;
    // Walks all nine rules, also the two mailbox rules that a report without API answers leaves
    // out.
    for (const auto& r : rules) {
      if (r.match(c.f)) got += std::string(r.name) + " ";
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Runs the whole command against scratch files, scripted DNS and captured output streams. Tests
// change o_ or e_ before run(); what they leave alone keeps the values of SetUp.
class Rehearse : public scratchTest {
 protected:
  void SetUp() override {
    // Domains left out of this map, such as dead.test and mailinator.com, come out as
    // domain_no_mail_host. The "." host with preference 0 is the null MX form, by which a domain
    // declares that it takes no mail.
    e_.dns = std::make_shared<scriptedResolver>(std::map<std::string, scriptedResolver::answer>{
        {"x.test", scriptedResolver::mxOnly({{"mx.x.test", 10}})},
        {"nullmx.test", scriptedResolver::mxOnly({{".", 0}})},
        {"gmail.com", scriptedResolver::mxOnly({{"mx.gmail.com", 5}})},
        {"terra.es", scriptedResolver::mxOnly({{"mx.terra.es", 5}})},
    });
    o_.emailCol = "email";
    // The default column name, which is the one name that a list may lack; see
    // MissingOutcomeColumn.
    o_.outcomeCol = "outcome";
    o_.lang = "en";
    o_.apiURL = "https://api.truvello.com/v1";
    o_.statePath = path("state.json");
    // Fixed, so that the 2030 event in smallFiles stays later than now whenever the tests run.
    o_.now = sys_days{2026y / 11 / 17};
  }
  std::string path(const std::string& name) { return scratch.path(name); }
  std::string write(const std::string& name, const std::string& content) { return scratch.write(name, content); }
  // Reads in binary, so that line ends are compared byte for byte. A file that cannot be opened
  // gives "", which fails a comparison with expected content.
  static std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Output is appended to out_ and err_, so a test that runs twice and compares the streams must
  // empty them in between.
  exitStatus run() { return rehearse(e_, o_); }

  // Every kind of row: label, history, bad syntax, the empty address, two
  // dead domains, a duplicate in other letter case, a cell needing csvCell,
  // a disposable domain without mail host, free and legacy domains, and a
  // non-ASCII address that no rule blocks.
  void smallFiles() {
    // Rows 1, 5, 6 and 9 are good, 2, 3, 8 and 11 junk, 4, 7 and 10 without outcome. Rows 1 and 2
    // are one address with opposite labels: classes belong to rows, facts to addresses. That
    // leaves 10 distinct addresses, the empty one included. A row added here changes the counts in
    // several tests.
    o_.list = write("signups.csv",
                    "email,outcome,plan\n"
                    "Ann@X.test, paid ,pro\n"
                    "ann@x.test,fraud\n"
                    "not an address,Chargeback,\n"
                    ",,\n"
                    "bob@dead.test,,\n"
                    "=carl@x.test,YES,\n"
                    "dan@nullmx.test,no,\n"
                    "eve@mailinator.com,spam,\n"
                    "fran@gmail.com,paid,\n"
                    "gil@terra.es,,\n"
                    "jos\xC3\xA9@x.test,junk,\n");
    // Capitals and the trailing blank must not keep this event from bob's row, which has no label
    // and becomes good only through it.
    o_.history = write("history.csv",
                       "email,kind,at\n"
                       "BOB@dead.test ,activation,2030-01-01\n");  // after --now: still counts
  }

  // Must stay declared before the references below, which are bound to its members in declaration
  // order.
  testEnv t_;
  env& e_ = t_.e;
  std::ostringstream &out_ = t_.out, &err_ = t_.err;
  options o_;
};

// The last text of an English report; finding it shows that the report was written to its end.
const std::string caveatsEn =
    "Read with care: addresses are checked as they are today, not as they were on the sign-up date; "
    "sign-ups that an earlier rule already rejected are not in your data; and small counts prove little.\n";

// require_mx blocks bob (good), dan (no outcome) and eve (junk), so 3 = 1 + 1 + 1. reject_invalid
// adds the two rows with bad syntax and reaches 5. Adding the disposable rule keeps it at 5, since
// eve's domain is already blocked for having no mail host.
TEST_F(Rehearse, ReportInEnglish) {
  smallFiles();
  auto st = run();
  ASSERT_FALSE(st.err) << st.err->text();
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(
      out_.str(),
      "Sign-up policy rehearsal: 11 sign-ups (4 good: paid or activated; 4 junk: flagged or "
      "hard-bounced; 3 with no outcome)\n"
      "\n"
      "RULE                             WOULD BLOCK  GOOD LOST  JUNK STOPPED  NO OUTCOME  WHAT IT DOES\n"
      "reject_syntax                    2            0          1             1           Reject addresses with "
      "invalid syntax\n"
      "require_mx                       3            1          1             1           Reject domains that cannot "
      "receive mail\n"
      "reject_invalid                   5            1          2             2           Reject what basic mode calls "
      "invalid (the two rules above)\n"
      "block_disposable                 1            0          1             0           Block disposable domains\n"
      "block_legacy                     1            0          0             1           Block domains of "
      "discontinued providers\n"
      "block_free                       1            1          0             0           Block free webmail (Gmail, "
      "Outlook, Yahoo...)\n"
      "reject_invalid_block_disposable  5            1          2             2           Reject invalid and block "
      "disposable (the documented sign-up pattern)\n"
      "\n" +
          caveatsEn);
  // Counts distinct addresses, not rows: 11 sign-ups, 10 addresses.
  EXPECT_EQ(err_.str(),
            "Sent to the Truvello API: 0 (mailbox credits charged: 0)\n"
            "Never left this machine: 10 of 10 addresses, and every row of your history.\n");
}

// "BLOQUEARÍA" is 10 characters but 11 bytes in UTF-8. Padding by bytes would shift the columns
// after it by one.
TEST_F(Rehearse, ReportInSpanishCountsAccentedLettersAsOneCharacter) {
  smallFiles();
  o_.lang = "es";
  auto st = run();
  ASSERT_FALSE(st.err) << st.err->text();
  EXPECT_EQ(out_.str(),
            "Ensayo de política de registro: 11 altas (4 buenas: pagaron o se activaron; 4 basura: "
            "marcadas o con rebote duro; 3 sin desenlace)\n"
            "\n"
            "REGLA                            BLOQUEARÍA  BUENAS PERDIDAS  BASURA FRENADA  SIN DESENLACE  QUÉ HACE\n"
            "reject_syntax                    2           0                1               1              Rechazar "
            "direcciones con sintaxis inválida\n"
            "require_mx                       3           1                1               1              Rechazar "
            "dominios que no pueden recibir correo\n"
            "reject_invalid                   5           1                2               2              Rechazar lo "
            "que el modo basic llama invalid (las dos reglas anteriores)\n"
            "block_disposable                 1           0                1               0              Bloquear "
            "dominios desechables\n"
            "block_legacy                     1           0                0               1              Bloquear "
            "dominios de proveedores desaparecidos\n"
            "block_free                       1           1                0               0              Bloquear "
            "correo gratuito (Gmail, Outlook, Yahoo...)\n"
            "reject_invalid_block_disposable  5           1                2               2              Rechazar "
            "invalid y bloquear desechables (el patrón documentado para registros)\n"
            "\n"
            "Léelo con cuidado: las direcciones se comprueban como están hoy, no como estaban el día del "
            "alta; las altas que una regla anterior ya rechazó no están en tus datos; y los recuentos "
            "pequeños prueban poco.\n");
  EXPECT_EQ(err_.str(),
            "Enviadas a la API de Truvello: 0 (créditos de buzón cobrados: 0)\n"
            "Nunca salieron de esta máquina: 10 de 10 direcciones, y todas las filas de tu historial.\n");
}

TEST_F(Rehearse, DetailFile) {
  smallFiles();
  o_.out = path("detail.csv");
  auto st = run();
  ASSERT_FALSE(st.err) << st.err->text();
  // One line per sign-up in list order, numbered from 1 without the header, so ann appears twice
  // with different classes. Codes and rule names are joined by semicolons, the rules in table
  // order. The apostrophe before =carl keeps a spreadsheet from taking the cell for a formula.
  EXPECT_EQ(slurp(o_.out),
            "row,email,outcome,api,reason_codes,blocked_by\n"
            "1,ann@x.test,good,no,mailbox_not_checked,\n"
            "2,ann@x.test,junk,no,mailbox_not_checked,\n"
            "3,not an address,junk,no,syntax_invalid,reject_syntax;reject_invalid;reject_invalid_block_disposable\n"
            "4,,,no,syntax_invalid,reject_syntax;reject_invalid;reject_invalid_block_disposable\n"
            "5,bob@dead.test,good,no,domain_no_mail_host,require_mx;reject_invalid;reject_invalid_block_disposable\n"
            "6,'=carl@x.test,good,no,mailbox_not_checked,\n"
            "7,dan@nullmx.test,,no,domain_null_mx,require_mx;reject_invalid;reject_invalid_block_disposable\n"
            "8,eve@mailinator.com,junk,no,disposable_domain;domain_no_mail_host,"
            "require_mx;reject_invalid;block_disposable;reject_invalid_block_disposable\n"
            "9,fran@gmail.com,good,no,free_provider;mailbox_not_checked,block_free\n"
            "10,gil@terra.es,,no,legacy_domain,block_legacy\n"
            "11,jos\xC3\xA9@x.test,junk,no,,\n");
  EXPECT_TRUE(privateToOwner(o_.out));
  EXPECT_NE(out_.str().find("reject_invalid_block_disposable  5"), std::string::npos);  // report as usual
}

// A likely typo of a big provider's domain is a fact of the address, also
// when the domain is on the disposable list; it is never planned for the API.
TEST_F(Rehearse, TypoIsAFactAndNeverSent) {
  o_.list = write("signups.csv", "email,outcome\nana@gmial.com,paid\nbea@gmail.con,\ncid@x.test,\n");
  o_.out = path("detail.csv");
  // A dry run only plans: with a budget but no API key it succeeds, where
  // MailboxStageErrorIsHeldUntilTheEnd gets an error.
  o_.dryRun = true;
  // More than the three addresses listed, so it is not the limit that keeps the two typos from
  // being planned.
  o_.budget = 5;
  auto st = run();
  ASSERT_FALSE(st.err) << st.err->text();
  EXPECT_EQ(slurp(o_.out),
            "row,email,outcome,api,reason_codes,blocked_by\n"
            "1,ana@gmial.com,good,no,domain_typo;disposable_domain;domain_no_mail_host,"
            "require_mx;reject_invalid;block_disposable;reject_invalid_block_disposable\n"
            "2,bea@gmail.con,,no,domain_typo;domain_no_mail_host,require_mx;reject_invalid;"
            "reject_invalid_block_disposable\n"
            "3,cid@x.test,,would_send,would_send,\n");
}

TEST_F(Rehearse, WithoutThreadsTheReportAndDetailAreTheSame) {
  smallFiles();
  o_.out = path("detail.csv");
  auto st = run();
  ASSERT_FALSE(st.err) << st.err->text();
  // Taken before the second run, which writes to the same detail path.
  const std::string report = out_.str(), summary = err_.str(), detail = slurp(o_.out);
  out_.str("");
  err_.str("");
  // Makes starting a thread fail, so the work must be done without helpers and still give the same
  // bytes.
  e_.startThread = noThread;
  st = run();
  ASSERT_FALSE(st.err) << st.err->text();
  EXPECT_EQ(out_.str(), report);
  EXPECT_EQ(err_.str(), summary);
  EXPECT_EQ(slurp(o_.out), detail);
}

// A list without sign-ups is no error: each rule is still listed, with zeros.
TEST_F(Rehearse, HeaderOnlyFile) {
  o_.list = write("signups.csv", "email,outcome\n");
  auto st = run();
  ASSERT_FALSE(st.err) << st.err->text();
  EXPECT_EQ(
      out_.str(),
      "Sign-up policy rehearsal: 0 sign-ups (0 good: paid or activated; 0 junk: flagged or "
      "hard-bounced; 0 with no outcome)\n"
      "\n"
      "RULE                             WOULD BLOCK  GOOD LOST  JUNK STOPPED  NO OUTCOME  WHAT IT DOES\n"
      "reject_syntax                    0            0          0             0           Reject addresses with "
      "invalid syntax\n"
      "require_mx                       0            0          0             0           Reject domains that cannot "
      "receive mail\n"
      "reject_invalid                   0            0          0             0           Reject what basic mode calls "
      "invalid (the two rules above)\n"
      "block_disposable                 0            0          0             0           Block disposable domains\n"
      "block_legacy                     0            0          0             0           Block domains of "
      "discontinued providers\n"
      "block_free                       0            0          0             0           Block free webmail (Gmail, "
      "Outlook, Yahoo...)\n"
      "reject_invalid_block_disposable  0            0          0             0           Reject invalid and block "
      "disposable (the documented sign-up pattern)\n"
      "\n" +
          caveatsEn);
}

TEST_F(Rehearse, UnknownOutcomeWordStopsBeforeAnythingIsWritten) {
  // Two rows hold unknown words. The error names the first, row 2, and quotes the cell as typed,
  // blanks and capital included.
  o_.list = write("signups.csv", "email,outcome\na@x.test,paid\nb@x.test, Refund \nc@x.test,nonsense\n");
  o_.out = path("detail.csv");
  auto st = run();
  ASSERT_TRUE(st.err);
  EXPECT_EQ(st.err->text(), o_.list +
                                " row 2: outcome \" Refund \" not understood (use paid, activated, "
                                "fraud or leave it empty)");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  // The labels are checked before the detail file is created, so a refused list leaves nothing
  // behind.
  EXPECT_FALSE(std::filesystem::exists(o_.out));
}

TEST_F(Rehearse, MissingOutcomeColumn) {
  // The unnamed column and "note" hold words that look like outcomes, but neither may be taken for
  // the outcome column: row 1 stays without outcome despite "paid", and row 2 is good through its
  // payment event despite "fraud".
  o_.list = write("signups.csv", "Email,,note\na@x.test,,paid\nb@x.test,x,fraud\n");
  o_.history = write("history.csv", "email,kind,at\nb@x.test,payment,2020-01-01\n");
  o_.noDNS = true;
  o_.out = path("detail.csv");
  // The default column may be absent: classes come from the history alone.
  auto st = run();
  ASSERT_FALSE(st.err) << st.err->text();
  EXPECT_EQ(slurp(o_.out),
            "row,email,outcome,api,reason_codes,blocked_by\n"
            "1,a@x.test,,no,mailbox_not_checked,\n"
            "2,b@x.test,good,no,mailbox_not_checked,\n");

  // Any other column must be there, also "outcome" typed differently.
  struct {
    // The message shows the name trimmed and lower-cased, as the header names are. The exemption
    // goes by the option as typed, so "Outcome" and " outcome" must exist although both are shown
    // as "outcome".
    std::string col, shown;
  } cases[] = {{"result", "result"}, {"Outcome", "outcome"}, {" outcome", "outcome"}};
  for (const auto& c : cases) {
    o_.outcomeCol = c.col;
    st = run();
    ASSERT_TRUE(st.err) << c.col;
    EXPECT_EQ(st.err->text(), o_.list + ": no \"" + c.shown + "\" column (found: email, , note)");
  }
}

}  // namespace
}  // namespace truvello

namespace truvello {
namespace {

// A failed mailbox stage must not cost the user the local results: report, detail file and summary
// are all written, and only then is the error returned.
TEST_F(Rehearse, MailboxStageErrorIsHeldUntilTheEnd) {
  smallFiles();
  o_.budget = 10;
  o_.out = path("detail.csv");
  auto st = run();  // no API key in the environment
  ASSERT_TRUE(st.err);
  EXPECT_EQ(st.err->text(),
            "set the TRUVELLO_API_KEY environment variable to use --budget (or drop --budget to stay local)");
  EXPECT_NE(out_.str().find(caveatsEn), std::string::npos);
  // Without answers the mailbox rules have nothing to judge by, so their rows are left out rather
  // than shown with misleading counts.
  EXPECT_EQ(out_.str().find("mailbox_reject_invalid"), std::string::npos);
  auto detail = slurp(o_.out);
  EXPECT_NE(detail.find("7,dan@nullmx.test,,no,domain_null_mx,"), std::string::npos) << detail;
  EXPECT_EQ(err_.str(),
            "Sent to the Truvello API: 0 (mailbox credits charged: 0)\n"
            "Never left this machine: 10 of 10 addresses, and every row of your history.\n");
}

TEST_F(Rehearse, FailedDetailWriteSkipsTheSummary) {
  // A Linux device on which each write fails for lack of space; systems without it skip the test.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  smallFiles();
  o_.out = "/dev/full";
  auto st = run();
  ASSERT_TRUE(st.err);
  EXPECT_EQ(st.err->text(), "write /dev/full: no space left on device");
  EXPECT_NE(out_.str().find(caveatsEn), std::string::npos);  // the report came first
  // Together with the check above this pins the order: report, detail file, summary. A failure in
  // the second stops the third.
  EXPECT_EQ(err_.str(), "");
}

}  // namespace
}  // namespace truvello

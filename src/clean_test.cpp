#include "clean.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include "command.h"
#include "dns.h"
#include "engine.h"
#include "support/fakes.h"
#include "support/scratch.h"

namespace truvello {
namespace {

namespace fs = std::filesystem;

TEST(FromOutcome, NotCheckedKeepsApiAndCodeAndLooksTheReasonUp) {
  translator tr = translate("en");
  // A code that no catalogue holds comes back as its own reason.
  EXPECT_EQ(fromOutcome({"sent", "", "weird_code", "ignored", false}, tr),
            (decision{"not_checked", "none", "sent", "weird_code", "weird_code"}));
  EXPECT_EQ(fromOutcome({"no", "", "mailbox_not_checked", "", true}, tr),
            (decision{"not_checked", "none", "no", "mailbox_not_checked", std::string(tr("mailbox_not_checked"))}));
}

TEST(FromOutcome, VerdictsAndInference) {
  struct {
    outcome in;
    decision want;
  } cases[] = {
      {{"sent", "valid", "ok", "Mailbox exists", false}, {"send", "api", "sent", "ok", "Mailbox exists"}},
      {{"sent", "invalid", "no_mailbox", "No such user", false},
       {"do_not_send", "api", "sent", "no_mailbox", "No such user"}},
      {{"sent", "Valid", "ok", "x", false}, {"review", "api", "sent", "ok", "x"}},
      {{"sent", "risky", "full", "Mailbox full", false}, {"review", "api", "sent", "full", "Mailbox full"}},
      {{"no", "invalid", "catch_all", "", true},
       {"review", "api_domain", "no", "catch_all",
        "Not sent: the server accepts any recipient (seen with another address of this domain), so checking "
        "this mailbox would add nothing"}},
      {{"no", "unknown", "opted_out", "", true},
       {"review", "api_domain", "no", "opted_out",
        "Not sent: the server did not let another address of this domain be checked (opted_out), so this one "
        "would not be resolved either"}},
      {{"no", "invalid", "disposable_domain", "", true},
       {"do_not_send", "api_domain", "no", "disposable_domain",
        "Not sent: the API answered disposable_domain for another address of this domain"}},
      {{"no", "valid", "100%_sure", "", true},
       {"send", "api_domain", "no", "100%_sure",
        "Not sent: the API answered 100%_sure for another address of this domain"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fromOutcome(c.in, translate("en")), c.want) << c.in.Code;
  // The API's own words stay whatever the language.
  EXPECT_EQ(fromOutcome({"sent", "valid", "ok", "Mailbox exists", false}, translate("es")).Reason, "Mailbox exists");
  EXPECT_EQ(fromOutcome({"no", "", "budget_exhausted", "", false}, translate("es")).Reason,
            "No enviada: se agotó el presupuesto de créditos");
}

// The clean command run in-process on real files with in-memory streams.
class CleanRun : public scratchTest {
 protected:
  void run(options o) {
    out.str("");
    err.str("");
    if (o.lang.empty()) o.lang = "en";
    if (o.emailCol.empty()) o.emailCol = "email";
    s = clean(e, o);
  }
  exitStatus s;
  testEnv t;
  env& e = t.e;
  std::ostringstream &out = t.out, &err = t.err;
};

const std::string notCheckedEN =
    "The domain can receive mail; the mailbox was not checked (run with --budget to check it)";
const std::string noDNSEN =
    "domain_not_checked,Neither the domain nor the mailbox was checked (--no-dns; run with --budget to check them)";

TEST_F(CleanRun, DnsDecidesNullMxAndNoMailHostOnceEachDomain) {
  scratch.write("list.csv",
                "email\n"
                "a@null.test\nb@gone.test\nc@temp.test\nd@mx.test\nA@NULL.TEST\ne@null.test\nf@implicit.test\n");
  auto dns = std::make_shared<scriptedResolver>(std::map<std::string, scriptedResolver::answer>{
      {"null.test", scriptedResolver::mxOnly({{"", 0}})},
      {"temp.test", scriptedResolver::failing()},
      {"mx.test", scriptedResolver::mxOnly({{"mx1.mx.test", 10}, {".", 20}})},
      {"implicit.test", scriptedResolver::hostOnly("192.0.2.1")},
      {"gmail.com", scriptedResolver::mxOnly({{"gmail-smtp-in.l.google.com", 5}})},
  });
  e.dns = dns;
  options o;
  o.list = scratch.path("list.csv");
  run(o);
  ASSERT_FALSE(s.err) << s.err->text();
  EXPECT_EQ(s.code, exitOK);
  const std::string nullMX = "domain_null_mx,The domain declares that it accepts no mail (null MX)\n";
  EXPECT_EQ(out.str(),
            "row,email,action,source,api,reason_code,reason\n"
            "1,a@null.test,do_not_send,local_dns,no," +
                nullMX +
                "2,b@gone.test,do_not_send,local_dns,no,domain_no_mail_host,The domain has no MX and no address "
                "record: it cannot receive mail\n"
                "3,c@temp.test,not_checked,none,no,domain_lookup_failed,\"The DNS lookup of the domain failed, so "
                "it is not known whether it can receive mail; the mailbox was not checked (run again to retry the "
                "lookup)\"\n"
                "4,d@mx.test,not_checked,none,no,mailbox_not_checked," +
                notCheckedEN +
                "\n"
                "5,a@null.test,do_not_send,local_dns,no," +
                nullMX + "6,e@null.test,do_not_send,local_dns,no," + nullMX +
                "7,f@implicit.test,not_checked,none,no,mailbox_not_checked," + notCheckedEN + "\n");
  EXPECT_EQ(err.str(),
            "truvello-local clean: 7 rows, 6 unique addresses\n"
            "Resolved on this machine: 3\n"
            "  with your own history: 0\n"
            "  with syntax and domain lists: 0\n"
            "  with DNS: 3\n"
            "Sent to the Truvello API: 0 (mailbox credits charged: 0)\n"
            "Resolved without being sent, from the answer for another address of the domain: 0\n"
            "Never left this machine: 6 of 6 addresses, and every row of your history.\n"
            "Not checked: 3\n"
            "Decisions: send 0, do_not_send 3, review 0, not_checked 3\n"
            "3 addresses can only be resolved by a mailbox check. Preview it with --dry-run, then run with "
            "--budget N.\n"
            "warning: the DNS lookup failed for 1 domain (1 address), so DNS did not judge them; run the same "
            "command again to retry them\n");
  for (const auto& [call, n] : dns->calls()) EXPECT_EQ(n, 1) << call;
  EXPECT_EQ(dns->calls().count("mx null.test"), 1u);
  // The list holds no big provider: one was asked alongside its domains.
  EXPECT_EQ(dns->calls().count("mx gmail.com"), 1u);

  // A dry run counts apart the planned addresses whose domain was not
  // judged; the warning follows the summary in Spanish too.
  o.dryRun = true;
  o.lang = "es";
  run(o);
  ASSERT_FALSE(s.err) << s.err->text();
  EXPECT_NE(err.str().find("    f@implicit.test\n"
                           "  Ola 2, cada una solo si la ola 1 muestra que su servidor distingue buzones (hasta 0):\n"
                           "  Sin --budget: la ejecución real necesita uno y deja de enviar cuando se agota.\n"
                           "  Tu historial y todas las demás direcciones se quedan en esta máquina.\n"
                           "  De ellas, 1 es de un dominio cuya consulta DNS falló: la API comprueba esos dominios "
                           "por sí misma.\n"),
            std::string::npos)
      << err.str();
  EXPECT_TRUE(err.str().ends_with(
      "aviso: la consulta DNS falló para 1 dominio (1 dirección), así que el DNS no las ha juzgado; ejecuta de "
      "nuevo la misma orden para reintentarlas\n"))
      << err.str();
  o.dryRun = false;
  o.lang = "en";

  // --no-dns: no lookup, every valid address goes on to the mailbox stage.
  auto quiet = std::make_shared<scriptedResolver>();
  e.dns = quiet;
  o.noDNS = true;
  run(o);
  ASSERT_FALSE(s.err);
  EXPECT_TRUE(quiet->calls().empty());
  EXPECT_NE(err.str().find("  with DNS: 0\n"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("Not checked: 6\n"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find("warning"), std::string::npos) << err.str();
  EXPECT_NE(out.str().find("\n3,c@temp.test,not_checked,none,no,domain_not_checked,Neither the domain nor the mailbox "
                           "was checked (--no-dns; run with --budget to check them)\n"),
            std::string::npos)
      << out.str();
}

TEST_F(CleanRun, LocalRulesDecideSyntaxListsAndTyposBeforeDns) {
  // Each cell as the list holds it (CSV-quoted where needed) and the local
  // decision its row gets; empty: no local decision (on to DNS, here off).
  // A typo of a big provider wins over the disposable list, which holds
  // some typo domains.
  struct {
    std::string cell, action, code;
  } cases[] = {
      {"not an address", "do_not_send", "syntax_invalid"},
      {"\"a\tb@x.test\"", "do_not_send", "syntax_invalid"},
      {"a\x01"
       "b@x.test",
       "do_not_send", "syntax_invalid"},
      {"a@@x.test", "do_not_send", "syntax_invalid"},
      {"a\x7f"
       "b@x.test",
       "review", "address_unsupported"},
      {"jos\u00e9@x.test", "review", "address_unsupported"},
      {"a@mailinator.com", "review", "disposable_domain"},
      {"a@deep.sub.yopmail.com", "review", "disposable_domain"},
      {"a@notyopmail.com", "", ""},  // same letters, no dot boundary
      {"a@terra.es", "review", "legacy_domain"},
      {"a@mail.terra.es", "review", "legacy_domain"},
      {"a@gmail.com", "", ""},
      {"Ana@Gmial.com", "review", "domain_typo"},
      {"ana@hotmail.con", "review", "domain_typo"},
      {"\"\"\"a@b\"\"@yaho.com\"", "review", "domain_typo"},
  };
  std::string list = "email\n";
  for (const auto& c : cases) list += c.cell + "\n";
  scratch.write("list.csv", list);
  options o;
  o.list = scratch.path("list.csv");
  o.noDNS = true;
  run(o);
  ASSERT_FALSE(s.err) << s.err->text();
  std::istringstream rows(out.str());
  std::string line;
  std::getline(rows, line);
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(rows, line)) << c.cell;
    const std::string want = c.action.empty() ? ",not_checked,none,no,domain_not_checked,"
                                              : "," + c.action + ",local_rules,no," + c.code + ",";
    EXPECT_NE(line.find(want), std::string::npos) << c.cell << "\n" << line;
  }
  // The typo's reason suggests the address.
  EXPECT_NE(out.str().find(",domain_typo,Likely a typo of gmail.com: did you mean ana@gmail.com?\n"), std::string::npos)
      << out.str();
}

TEST_F(CleanRun, KeepColumnsWritesEachCellAsTheGuardAndTheWriterGiveIt) {
  // Rows the results may copy as they are and rows they may not: a quoted
  // cell, formula signs, fewer and more cells than the header, a cell over
  // two lines, CRLF and LF, a character of Windows-1252 (the whole file is
  // then read as that), a cell that holds the other separator (^). Every
  // address is invalid and distinct, so each row ends the same way.
  const std::string list =
      "Email|Name|Note\r\n"
      "a1|Ana|plain\r\n"
      "a2|\"Quoted| name\"|x\n"
      "a3|=1+1|+34\n"
      "a4|-5|@me\r\n"
      "a5|short\n"
      "a6|long|x|extra\n"
      "a7|\"two\nlines\"|y\n"
      "a8|caf\xE9|x^y\n";
  // The results of the list with comma and semicolon, by row from the
  // header; each row is followed by its decision, the header and every row
  // by the line end.
  const std::vector<std::string> commaRows = {
      "Email,Name,Note,action,source,api,reason_code,reason,duplicate_of",
      "a1,Ana,plain",
      "a2,\"Quoted, name\",x",
      "a3,'=1+1,'+34",
      "a4,'-5,'@me",
      "a5,short,",
      "a6,long,x",
      "a7,\"two\nlines\",y",
      "a8,caf\xC3\xA9,x;y",
  };
  const std::vector<std::string> semicolonRows = {
      "Email,Name,Note,action,source,api,reason_code,reason,duplicate_of",
      "a1,Ana,plain",
      "a2,Quoted; name,x",
      "a3,'=1+1,'+34",
      "a4,'-5,'@me",
      "a5,short,",
      "a6,long,x",
      "a7,\"two\nlines\",y",
      "a8,caf\xC3\xA9,\"x,y\"",
  };
  struct {
    char separator;
    bool excel;  // English, whose list separator is the comma
    const std::vector<std::string>& rows;
  } cases[] = {
      {',', false, commaRows},
      {';', false, semicolonRows},
      {',', true, commaRows},
      {';', true, semicolonRows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.separator) + (c.excel ? " --excel" : ""));
    std::string content = list;
    std::replace(content.begin(), content.end(), '|', c.separator);
    std::replace(content.begin(), content.end(), '^', c.separator == ',' ? ';' : ',');
    scratch.write("list.csv", content);
    options o;
    o.list = scratch.path("list.csv");
    o.noDNS = true;
    o.keepColumns = true;
    o.excel = c.excel;
    o.lang = "en";
    // On Windows the list separator is the user's: a system whose separator
    // is not the comma gives other bytes.
    if (resultsStyle(o).separator != ',') continue;
    run(o);
    ASSERT_FALSE(s.err) << s.err->text();
    const std::string lineEnd = c.excel ? "\r\n" : "\n";
    std::string want = c.excel ? "\xEF\xBB\xBF" : "";
    for (size_t i = 0; i < c.rows.size(); ++i) {
      want += c.rows[i];
      if (i > 0) want += ",do_not_send,local_rules,no,syntax_invalid,Not a valid email address,";
      want += lineEnd;
    }
    EXPECT_EQ(out.str(), want);
  }
}

TEST_F(CleanRun, EveryRowKeepsItsAddressInShortAndLongLists) {
  // Addresses that normalising changes, met again later: in a short list, and
  // in one long enough that rows are prepared far ahead of their numbering.
  for (int distinct : {100, 70000}) {
    const int rows = distinct + distinct / 2;
    std::string list = "email\n", want = "row,email,action,source,api,reason_code,reason\n";
    for (int i = 0; i < rows; ++i) {
      const int n = i < distinct ? i : (i - distinct) * 2;
      list += (i < distinct ? "U" : " u") + std::to_string(n) + "@X" + std::to_string(n % 7) + ".TEST\n";
      want += std::to_string(i + 1) + ",u" + std::to_string(n) + "@x" + std::to_string(n % 7) +
              ".test,not_checked,none,no," + noDNSEN + "\n";
    }
    scratch.write("list.csv", list);
    options o;
    o.list = scratch.path("list.csv");
    o.noDNS = true;
    run(o);
    ASSERT_FALSE(s.err) << s.err->text();
    EXPECT_TRUE(out.str() == want) << distinct;
    EXPECT_EQ(err.str().substr(0, err.str().find('\n')), "truvello-local clean: " + std::to_string(rows) + " rows, " +
                                                             std::to_string(distinct) + " unique addresses");
  }
}

TEST_F(CleanRun, WithoutThreadsEveryByteIsTheSame) {
  // A list and a history long enough to fill the normaliser's ring and more
  // than one piece of the writer, with repeats in other letter case and
  // every kind of decision. The local stages decide the two halves of the
  // addresses and of the domains on two threads: typos and addresses beyond
  // ASCII only in the second halves, syntax errors only in the first.
  std::string list = "email\n", hist = "email,kind,at\n";
  const char* domains[] = {"x.test", "MAILINATOR.COM", "terra.es", "y.test"};
  for (int i = 0; i < 90000; ++i) {
    const int n = i % 60000;
    const bool late = n > 40000, wide = late && n % 17 == 0;
    std::string domain = domains[n % 4];
    if (late && n % 11 == 0) domain = n % 2 ? "gmial.com" : "hotmail.con";
    if (late && n % 3 == 0) domain = "d" + std::to_string(n) + (n % 2 ? ".mailinator.com" : ".test");
    list += std::string(i % 2 ? " " : "") + (wide ? (i % 2 ? "JOS\u00c9" : "jos\u00e9") : (i % 2 ? "U" : "u")) +
            std::to_string(n) + "@" + domain + (n < 30000 && n % 97 == 0 ? "@" : "") + "\n";
    if (i % 5 == 0) {
      hist += "u" + std::to_string(n) + "@" + domains[n % 4] + (n % 3 == 0 ? ",hard_bounce" : ",reply") + ",2026-11-0" +
              std::to_string(1 + n % 7) + "\n";
    }
  }
  scratch.write("list.csv", list);
  scratch.write("history.csv", hist);
  // With every column too, on fewer rows (three pieces of the writer): its
  // rows, copied as they are or (those with leading blanks) cell by cell,
  // are made with each thread's own scratch.
  size_t shortEnd = 0;
  for (int line = 0; line <= 3 * 4096; ++line) shortEnd = list.find('\n', shortEnd) + 1;
  scratch.write("short.csv", list.substr(0, shortEnd));
  struct {
    std::string list;
    bool every;
    size_t atLeast;  // bytes of results
  } runs[] = {{"list.csv", false, size_t{1} << 21}, {"short.csv", true, size_t{1} << 20}};
  for (const auto& c : runs) {
    SCOPED_TRACE(c.list);
    options o;
    o.list = scratch.path(c.list);
    o.history = scratch.path("history.csv");
    o.noDNS = true;
    o.now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 1};
    o.keepColumns = c.every;
    e.startThread = systemThread;
    run(o);
    ASSERT_FALSE(s.err) << s.err->text();
    const std::string threaded = out.str(), summary = err.str();
    ASSERT_GT(threaded.size(), c.atLeast);
    if (!c.every) {
      // Each address of those kinds has its own kind's decision, whichever
      // half decided it (the threads' results join in one table).
      std::map<std::string, int> seen;
      std::istringstream lines(threaded);
      for (std::string line; std::getline(lines, line);) {
        std::vector<std::string_view> f;
        for (size_t at = 0, comma = 0; f.size() < 6 && comma != std::string::npos; at = comma + 1) {
          comma = line.find(',', at);
          f.push_back(std::string_view(line).substr(at, comma - at));
        }
        ASSERT_EQ(f.size(), 6u) << line;
        const std::string_view email = f[1], code = f[5];
        std::string_view want;
        if (email.find("jos") != std::string_view::npos) {
          want = "address_unsupported";
        } else if (email.ends_with("@gmial.com") || email.ends_with("@hotmail.con")) {
          want = "domain_typo";
        } else if (email.ends_with("@")) {
          want = "syntax_invalid";
        }
        if (want.empty()) continue;
        EXPECT_EQ(code, want) << line;
        ++seen[std::string(want)];
      }
      EXPECT_EQ(seen.size(), 3u);
    }
    e.startThread = noThread;
    run(o);
    ASSERT_FALSE(s.err) << s.err->text();
    EXPECT_TRUE(out.str() == threaded);
    EXPECT_EQ(err.str(), summary);
  }
}

// A stream whose every write fails, like a full disk or a closed pipe.
class failingBuf : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST_F(CleanRun, WriteFailureEndsWithoutSummary) {
  scratch.write("list.csv", "email\na@x.test\n");
  failingBuf buf;
  std::ostream broken(&buf);
  e.dns = std::make_shared<scriptedResolver>();
  options o;
  o.list = scratch.path("list.csv");
  o.emailCol = "email";
  o.lang = "en";
  o.noDNS = true;
  o.budget = 1;  // the mailbox stage fails for want of a key; the write error wins
  out.str("");
  err.str("");
  e.out = &broken;
  s = clean(e, o);
  EXPECT_EQ(s.code, exitError);
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err->text(), "write standard output: input/output error");
  EXPECT_EQ(err.str(), "");
}

TEST_F(CleanRun, ReadingErrorsWriteNothing) {
  scratch.write("history.csv", "email,kind,at\na@x.test,sneeze,2026-01-01\n");
  scratch.write("list.csv", "email\na@x.test\n");
  e.dns = std::make_shared<scriptedResolver>();
  struct {
    std::string list, history;
  } cases[] = {{scratch.path("missing.csv"), ""}, {scratch.path("list.csv"), scratch.path("history.csv")}};
  for (const auto& c : cases) {
    options o;
    o.list = c.list;
    o.history = c.history;
    o.out = scratch.path("results.csv");
    run(o);
    EXPECT_EQ(s.code, exitError);
    EXPECT_TRUE(s.err);
    EXPECT_FALSE(fs::exists(scratch.path("results.csv"))) << c.list;
    EXPECT_EQ(out.str() + err.str(), "");
  }
}

}  // namespace
}  // namespace truvello

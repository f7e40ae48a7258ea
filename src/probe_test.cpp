/*
 * Checks the parts of the mailbox stage that need no server: splitting addresses into waves, the
 * dry run, the early exits of a real run and the printed plan. Most tests pass one shared address
 * list through probeEach and compare the report and the outcome of each address. The environment
 * is a fake that logs the variables read and fails the test on a sleep, so a path that should stay
 * local shows itself if it asks for the key or starts to wait. The plan text is compared whole, in
 * English and in Spanish.
 */
#include "probe.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fakes.h"
#include "support/probe_by_address.h"

namespace truvello {
namespace {

// The callbacks capture this, so a test can set key after construction and the next getenv call
// sees it. For the same reason the object must stay where it was built: a copy's callbacks would
// still use the first one.
struct fakeEnv : testEnv {
  std::vector<std::string> asked;  // variables read through getenv
  std::string key;
  fakeEnv() {
    e.getenv = [this](const std::string& name) {
      asked.push_back(name);
      return name == "TRUVELLO_API_KEY" ? key : std::string();
    };
    e.sleep = [](std::chrono::nanoseconds) { ADD_FAILURE() << "the probe must not sleep here"; };
  }
};

// a3 stands apart from a2, behind two other domains, so grouping by domain has to work across
// gaps. The split is a1, b1, c1 first, then a2 and a3.
const std::vector<std::string> fiveAddresses = {"a1@a.test", "a2@a.test", "b1@b.test", "c1@c.test", "a3@a.test"};

outcome oc(const std::string& api, const std::string& code) { return outcome{api, "", code, "", false}; }

// The quoted local part holds an "@" of its own, so a search from the front would give the wrong
// domain. A trailing "@" gives an empty domain, not the whole text.
TEST(Probe, DomainOf) {
  EXPECT_EQ(domainOf("x@y.test"), "y.test");
  EXPECT_EQ(domainOf("\"a@b\"@c.test"), "c.test");
  EXPECT_EQ(domainOf("nodomain"), "nodomain");
  EXPECT_EQ(domainOf("x@"), "");
}

TEST(Probe, PlanWavesKeepsFirstOfEachDomainAndTheRestInOrder) {
  waves w = planWaves(fiveAddresses);
  EXPECT_EQ(w.firsts, (std::vector<std::string>{"a1@a.test", "b1@b.test", "c1@c.test"}));
  EXPECT_EQ(w.further["a.test"], (std::vector<std::string>{"a2@a.test", "a3@a.test"}));
  EXPECT_TRUE(w.further["b.test"].empty());
  EXPECT_TRUE(w.further["c.test"].empty());
  EXPECT_TRUE(planWaves({}).firsts.empty());
}

// The budget of 2 covers a1 and b1, so c1 is cut. a2 and a3 are still listed as conditional,
// although wave 1 alone takes up the budget; a real run with both credits spent in wave 1 would
// send neither.
TEST(Probe, DryRunWithBudgetPlansTheFirstDomainsOnly) {
  fakeEnv f;
  options o;
  o.dryRun = true;
  o.budget = 2;
  probeByAddress r = probeEach(f.e, o, fiveAddresses);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.report.wave1, (std::vector<std::string>{"a1@a.test", "b1@b.test"}));
  EXPECT_EQ(r.report.wave2, (std::vector<std::string>{"a2@a.test", "a3@a.test"}));
  EXPECT_EQ(r.report.charged, 0);
  EXPECT_FALSE(r.report.pending);
  EXPECT_FALSE(r.report.test);
  outcomeMap want = {
      {"a1@a.test", oc("would_send", "would_send")},
      {"a2@a.test", oc("would_send_conditional", "would_send_conditional")},
      {"b1@b.test", oc("would_send", "would_send")},
      {"c1@c.test", oc("no", "budget_exhausted")},
      {"a3@a.test", oc("would_send_conditional", "would_send_conditional")},
  };
  EXPECT_EQ(r.outcomes, want);
  EXPECT_TRUE(f.asked.empty()) << "a dry run reads no environment";
}

// Without a budget a dry run has no limit, rather than a limit of zero: c1, cut in the test above,
// is now planned.
TEST(Probe, DryRunWithoutBudgetPlansEveryDomain) {
  fakeEnv f;
  options o;
  o.dryRun = true;
  probeByAddress r = probeEach(f.e, o, fiveAddresses);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.report.wave1, (std::vector<std::string>{"a1@a.test", "b1@b.test", "c1@c.test"}));
  EXPECT_EQ(r.report.wave2, (std::vector<std::string>{"a2@a.test", "a3@a.test"}));
  EXPECT_EQ(r.outcomes.at("c1@c.test"), oc("would_send", "would_send"));
}

TEST(Probe, NothingToDoLeavesEveryAddressUncheckedWithoutReadingTheKey) {
  struct {
    int64_t budget;
    std::vector<std::string> addresses;
  } cases[] = {{0, fiveAddresses}, {5, {}}};
  for (const auto& c : cases) {
    fakeEnv f;
    options o;
    o.budget = c.budget;
    // Opening a state file here would fail, so a run without an error also shows that no state was
    // written.
    o.statePath = "/nonexistent/dir/state.json";
    probeByAddress r = probeEach(f.e, o, c.addresses);
    EXPECT_FALSE(r.err) << c.budget;
    EXPECT_EQ(r.outcomes.size(), c.addresses.size());
    for (const auto& [a, got] : r.outcomes) EXPECT_EQ(got, oc("no", "mailbox_not_checked")) << a;
    EXPECT_TRUE(r.report.wave1.empty() && r.report.wave2.empty());
    EXPECT_TRUE(f.asked.empty());
  }
}

// An empty key counts as a missing one. The error comes back beside a complete set of unchecked
// outcomes, so a caller can still write a result for each address.
TEST(Probe, RealRunNeedsTheKeyAndNeverFakesAnAnswer) {
  struct {
    std::string key, wantErr;
  } cases[] = {
      {"", "set the TRUVELLO_API_KEY environment variable to use --budget (or drop --budget to stay local)"},
  };
  for (const auto& c : cases) {
    fakeEnv f;
    f.key = c.key;
    options o;
    o.budget = 3;
    probeByAddress r = probeEach(f.e, o, fiveAddresses);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(), c.wantErr);
    EXPECT_EQ(r.outcomes.size(), fiveAddresses.size());
    for (const auto& [a, got] : r.outcomes) EXPECT_EQ(got, oc("no", "mailbox_not_checked")) << a;
    EXPECT_TRUE(r.report.wave1.empty() && r.report.wave2.empty());
    EXPECT_EQ(r.report.charged, 0);
    EXPECT_TRUE(f.out.str().empty() && f.err.str().empty());
  }
}

TEST(Probe, PrintPlan) {
  fakeEnv f;
  options o;
  o.dryRun = true;
  o.budget = 2;
  o.apiURL = "https://api.example.test/v1";
  probeByAddress r = probeEach(f.e, o, fiveAddresses);
  printPlan(f.e, translate("en"), o, r.report, fiveAddresses.size());
  // The 5 credits are the undecided count passed in, not the budget, which has its own line
  // further down with 2. "Up to 2 more" is the length of wave 2.
  EXPECT_EQ(f.err.str(),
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
            "  Your history and every other address stay on this machine.\n");

  fakeEnv g;
  o.budget = 0;
  // A report built by hand is enough, since printPlan takes the waves from it. One address brings
  // out the singular forms, the empty wave 2 still prints its heading with 0, and budget 0 swaps
  // the limit line for the note that a real run needs a budget.
  probeReport one;
  one.wave1 = {"a1@a.test"};
  printPlan(g.e, translate("es"), o, one, 1);
  EXPECT_EQ(g.err.str(),
            "Ensayo: una ejecución real enviaría ahora 1 dirección a la API (ola 1).\n"
            "  Una segunda ola podría añadir hasta 0 más.\n"
            "  Comprobar todas las direcciones sin decidir podría costar como máximo 1 crédito de buzón.\n"
            "ENSAYO (--dry-run): no se ha enviado nada. Una ejecución real enviaría estas direcciones, y solo "
            "estas, a POST https://api.example.test/v1/batches en modo mailbox:\n"
            "  Ola 1, una dirección por dominio (1):\n"
            "    a1@a.test\n"
            "  Ola 2, cada una solo si la ola 1 muestra que su servidor distingue buzones (hasta 0):\n"
            "  Sin --budget: la ejecución real necesita uno y deja de enviar cuando se agota.\n"
            "  Tu historial y todas las demás direcciones se quedan en esta máquina.\n");
}

}  // namespace
}  // namespace truvello

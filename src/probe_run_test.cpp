// The real run of the mailbox stage against the local fake API.

#include <gtest/gtest.h>

#include <sstream>

#include "http.h"
#include "os.h"
#include "probe.h"
#include "state.h"
#include "support/fake_api.h"
#include "support/fakes.h"
#include "support/probe_by_address.h"
#include "support/scratch.h"

namespace truvello {
namespace {

using namespace std::chrono_literals;
using testing::addressAnswer;
using testing::fakeAPI;
using testing::fakeAPIConfig;

// Callers pass the code before the verdict, while outcome stores the verdict second and the code
// third; the body swaps them.
outcome oc(std::string api, std::string code, std::string verdict = "", std::string reason = "",
           bool inferred = false) {
  return outcome{std::move(api), std::move(verdict), std::move(code), std::move(reason), inferred};
}
outcome sent(const addressAnswer& a) { return oc("sent", a.code, a.verdict, a.reason); }

// The reason is built from a.code because the parameter has been moved from by then. A reason of
// its own for each code lets a comparison tell a copied reason (a sent address) from a dropped one
// (an inferred address).
addressAnswer answer(std::string verdict, std::string code, int64_t charged = 1) {
  addressAnswer a;
  a.verdict = std::move(verdict);
  a.code = std::move(code);
  a.reason = "reason of " + a.code;
  a.charged = charged;
  return a;
}

// Runs the probe through curl against a local fake server. The options, key and state path live in
// the fixture, so successive runs in one test share one state file, which the resume tests rely
// on.
class ProbeRun : public scratchTest {
 protected:
  ProbeRun() {
    // key_ is read at each call, so a test can change the key between two runs.
    e_.getenv = [this](const std::string& name) { return name == "TRUVELLO_API_KEY" ? key_ : std::string(); };
    // Pauses are recorded instead of taken, so polling under a wait of an hour costs no such time.
    e_.sleep = [this](std::chrono::nanoseconds d) { slept_.push_back(d); };
    e_.http = [](const std::string& caFile) { return curlTransport(std::chrono::seconds(60), caFile); };
    o_.lang = "en";
    o_.statePath = scratch.path("state.json");
    o_.wait = 1h;
    o_.poll = 10ms;
  }
  // Sets the URL for each run because a test may use several servers; the other options keep what
  // the test last gave them. The output check covers the whole test so far, as the streams are not
  // emptied between runs.
  probeByAddress run(const fakeAPI& api, int64_t budget, const std::vector<std::string>& addresses) {
    o_.apiURL = api.url();
    o_.budget = budget;
    probeByAddress r = probeEach(e_, o_, addresses);
    EXPECT_TRUE(out_.str().empty() && err_.str().empty()) << "the probe prints nothing";
    return r;
  }

  // t_ must stay ahead of e_, out_ and err_: members are initialised in declaration order, and
  // these three refer into it.
  testEnv t_;
  env& e_ = t_.e;
  std::ostringstream &out_ = t_.out, &err_ = t_.err;
  std::string key_ = "tv_live_probe";
  std::vector<std::chrono::nanoseconds> slept_;
  options o_;
};

// Each domain shows what its first answer means for its later addresses. The default answer (a)
// and a suppressed address (d) let the domain go on to wave 2; catch_all (b) and smtp_timeout (c)
// are passed on as inferred; an address absent from the results (e) leaves its domain unchecked.
TEST_F(ProbeRun, TwoWavesWithInference) {
  fakeAPIConfig cfg;
  addressAnswer ok = cfg.defaultAnswer;
  auto catchAll = answer("risky", "catch_all");
  auto unknown = answer("unknown", "smtp_timeout", 0);
  auto suppressed = answer("unknown", "address_suppressed");
  auto invalid = answer("invalid", "mailbox_not_found", -3);
  auto twice = answer("valid", "mailbox_exists", 2);
  cfg.answers = {{"b1@b.test", catchAll},
                 {"c1@c.test", unknown},
                 {"d1@d.test", suppressed},
                 {"a2@a.test", invalid},
                 {"a3@a.test", twice},
                 {"e1@e.test", {.omit = true}},
                 {"d2@d.test", answer("valid", "mailbox_exists")}};
  fakeAPI api(cfg);
  std::vector<std::string> list = {"a1@a.test", "b1@b.test", "a2@a.test", "c1@c.test", "b2@b.test", "d1@d.test",
                                   "c2@c.test", "d2@d.test", "a3@a.test", "e1@e.test", "e2@e.test"};
  probeByAddress r = run(api, 10, list);
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(r.report.wave1,
            (std::vector<std::string>{"a1@a.test", "b1@b.test", "c1@c.test", "d1@d.test", "e1@e.test"}));
  // Wave 2 goes domain by domain in wave 1 order, not by input position: d2 stands before a3 in
  // the list, yet a3 comes first because a.test does.
  EXPECT_EQ(r.report.wave2, (std::vector<std::string>{"a2@a.test", "a3@a.test", "d2@d.test"}));
  EXPECT_EQ(r.report.charged, 5);  // a1 b1 d1, then a3 (2 counts 1) and d2; a2's -3 counts 0
  EXPECT_FALSE(r.report.pending);
  EXPECT_FALSE(r.report.test);
  outcomeMap want = {
      {"a1@a.test", sent(ok)},
      {"a2@a.test", sent(invalid)},
      {"a3@a.test", sent(twice)},
      {"b1@b.test", sent(catchAll)},
      {"b2@b.test", oc("no", "catch_all", "risky", "", true)},
      {"c1@c.test", sent(unknown)},
      {"c2@c.test", oc("no", "smtp_timeout", "unknown", "", true)},
      {"d1@d.test", sent(suppressed)},
      {"d2@d.test", sent(answer("valid", "mailbox_exists"))},
      {"e1@e.test", oc("no", "mailbox_not_checked")},  // left out of the results
      {"e2@e.test", oc("no", "mailbox_not_checked")},
  };
  EXPECT_EQ(r.outcomes, want);
  EXPECT_EQ(api.batches().size(), 2u);
  EXPECT_FALSE(fileExists(o_.statePath)) << "a completed run leaves no state";
  for (const auto& req : api.requests()) EXPECT_EQ(req.target.find("//"), std::string::npos) << req.target;
}

// The allowance of 2 goes to a1 and b1. c2 counts as over the budget although its domain was never
// asked, and so does a2, although a1's answer would let it follow.
TEST_F(ProbeRun, AllowanceLimitsBothWaves) {
  fakeAPI api;
  std::vector<std::string> list = {"a1@a.test", "b1@b.test", "a2@a.test", "a3@a.test",
                                   "a4@a.test", "c1@c.test", "c2@c.test"};
  probeByAddress r = run(api, 2, list);
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(r.report.wave1, (std::vector<std::string>{"a1@a.test", "b1@b.test"}));
  EXPECT_TRUE(r.report.wave2.empty()) << "both credits went to wave 1";
  EXPECT_EQ(r.outcomes["a2@a.test"], oc("no", "budget_exhausted"));
  EXPECT_EQ(r.outcomes["c1@c.test"], oc("no", "budget_exhausted"));
  EXPECT_EQ(r.outcomes["c2@c.test"], oc("no", "budget_exhausted"));

  // Allowance 3: two credits for wave 1 leave room for one more address.
  fakeAPI api3;
  // The run above completed and removed its state, so this plan with another budget finds no open
  // batches at the same path.
  r = run(api3, 3, {"a1@a.test", "b1@b.test", "a2@a.test", "a3@a.test", "a4@a.test"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.report.wave2, (std::vector<std::string>{"a2@a.test"}));
  EXPECT_EQ(r.outcomes["a3@a.test"], oc("no", "budget_exhausted"));
  EXPECT_EQ(r.outcomes["a4@a.test"], oc("no", "budget_exhausted"));
  EXPECT_EQ(r.report.charged, 3);
}

// A live account's credits cap the allowance: min(5, 0) = 0 sends nothing, saves no state and is
// not an error. The second server still has 0 credits, but livemode false lifts the cap and 2 + 1
// addresses go out. The key is the same in both runs, so the mode comes from the server.
TEST_F(ProbeRun, RemainingCreditsLimitLiveKeysOnly) {
  fakeAPIConfig cfg;
  cfg.credits = 0;
  fakeAPI live(cfg);
  probeByAddress r = run(live, 5, {"a1@a.test", "a2@a.test", "b1@b.test"});
  ASSERT_FALSE(r.err);
  for (const auto& [a, got] : r.outcomes) EXPECT_EQ(got, oc("no", "budget_exhausted")) << a;
  EXPECT_TRUE(live.batches().empty());
  EXPECT_FALSE(fileExists(o_.statePath));

  cfg.livemode = false;
  fakeAPI test(cfg);
  r = run(test, 5, {"a1@a.test", "a2@a.test", "b1@b.test"});
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.report.test);
  EXPECT_EQ(r.report.wave1.size(), 2u);
  EXPECT_EQ(r.report.wave2.size(), 1u);
}

TEST_F(ProbeRun, UnfinishedWaveOneIsResumedWithTheStoredAllowance) {
  fakeAPIConfig cfg;
  cfg.credits = 10;
  cfg.statuses = {"processing", "processing", "completed"};
  fakeAPI api(cfg);
  std::vector<std::string> list = {"a1@a.test", "a2@a.test", "b1@b.test", "c1@c.test"};
  // With a wait of 0 the run ends while the batch is still processing, which is pending and not an
  // error. a2 then has API "no" and not "pending", because sending it depends on a1's answer.
  o_.wait = 0ms;
  probeByAddress r = run(api, 5, list);
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_TRUE(r.report.pending);
  EXPECT_EQ(r.outcomes["a1@a.test"], oc("pending", "batch_pending"));
  EXPECT_EQ(r.outcomes["a2@a.test"], oc("no", "batch_pending"));
  EXPECT_EQ(r.outcomes["c1@c.test"], oc("pending", "batch_pending"));
  auto saved = loadState(o_.statePath);
  ASSERT_TRUE(saved);
  // The smaller of budget 5 and credits 10. Computed afresh on the rerun it would be min(5, 1) =
  // 1, giving a first wave of a1 alone that no longer matches the submitted batch.
  EXPECT_EQ(saved->Left, 5);
  EXPECT_EQ(saved->Batches.size(), 1u);

  // Credits drop meanwhile (7 charged, then spent elsewhere); the same plan
  // keeps its allowance of 5 and forms the same batches.
  api.update([](fakeAPIConfig& c) { c.credits = 1; });
  o_.wait = 1h;
  r = run(api, 5, list);
  ASSERT_FALSE(r.err) << r.err->text();
  EXPECT_FALSE(r.report.pending);
  EXPECT_EQ(r.report.wave1, (std::vector<std::string>{"a1@a.test", "b1@b.test", "c1@c.test"}));
  EXPECT_EQ(r.report.wave2, (std::vector<std::string>{"a2@a.test"}));
  EXPECT_EQ(r.outcomes["a2@a.test"].API, "sent");
  ASSERT_EQ(api.batches().size(), 2u) << "wave 1 was not submitted again";
  EXPECT_EQ(api.batches()[1].emails, (std::vector<std::string>{"a2@a.test"}));
  EXPECT_FALSE(fileExists(o_.statePath));
}

TEST_F(ProbeRun, ErrorsKeepOutcomesMeaningful) {
  const std::vector<std::string> list = {"a1@a.test", "a2@a.test", "b1@b.test"};
  // at() throws for an absent address, so this also checks that each listed address still has an
  // outcome.
  auto allUnchecked = [&](const probeByAddress& r) {
    for (const auto& a : list) EXPECT_EQ(r.outcomes.at(a), oc("no", "mailbox_not_checked")) << a;
  };
  {
    // Without a key nothing is read: not even a broken state file.
    scratch.write("state.json", "{broken");
    // The blocks of this test share the fixture, so a block that changes key_ or o_.statePath has
    // to put it back.
    key_ = "";
    fakeAPI api;
    probeByAddress r = run(api, 5, list);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(),
              "set the TRUVELLO_API_KEY environment variable to use --budget (or drop --budget to stay local)");
    EXPECT_TRUE(api.requests().empty());
    allUnchecked(r);
    key_ = "tv_live_probe";
    r = run(api, 5, list);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text().rfind(o_.statePath + ": invalid JSON", 0), 0u) << r.err->text();
    // The state is read before the first request, so a broken file stops the run without any
    // traffic.
    EXPECT_TRUE(api.requests().empty());
    // Later blocks use this path again and would stop at the broken JSON.
    std::filesystem::remove(o_.statePath);
  }
  {
    // A key with a line break would split the request's headers; the message
    // never shows the key.
    fakeAPI api;
    // The explicit length 4 keeps the zero byte inside the third key; built from the literal
    // alone, the string would end at "tv".
    for (const std::string& bad :
         std::vector<std::string>{"tv_live_x\r", "tv_live_x\r\nX-Evil: 1", std::string("tv\0x", 4), "tv\tx"}) {
      key_ = bad;
      probeByAddress r = run(api, 5, list);
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err->text(),
                "the TRUVELLO_API_KEY environment variable holds a control character (a line break?); set it to the "
                "key alone");
      allUnchecked(r);
    }
    EXPECT_TRUE(api.requests().empty());
    key_ = "tv_live_probe";
  }
  {
    // The plan cannot be saved: nothing is sent, nothing counts as sent.
    fakeAPI api;
    // The directory "no" does not exist, so opening the file fails. The plan is saved before the
    // first batch goes out, hence no batch and an empty wave1.
    o_.statePath = scratch.path("no/state.json");
    probeByAddress r = run(api, 5, list);
    o_.statePath = scratch.path("state.json");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(), "open " + scratch.path("no/state.json") + ": no such file or directory");
    EXPECT_TRUE(api.batches().empty());
    EXPECT_TRUE(r.report.wave1.empty());
    allUnchecked(r);
  }
  {
    // The refusal comes before the report is filled in: test stays false although this account has
    // livemode false.
    fakeAPIConfig cfg;
    cfg.modes = {"standard"};
    cfg.livemode = false;
    fakeAPI api(cfg);
    probeByAddress r = run(api, 5, list);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(), "this account's plan does not allow mailbox mode");
    EXPECT_FALSE(r.report.test);
    EXPECT_TRUE(r.report.wave1.empty());
    allUnchecked(r);
  }
  {
    fakeAPIConfig cfg;
    cfg.statuses = {"failed"};
    fakeAPI api(cfg);
    probeByAddress r = run(api, 5, list);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(), "batch batch_1 failed on the server and its credits were returned; run the command again");
    EXPECT_FALSE(r.report.pending);
    // The batch was submitted, so its two addresses stay listed in wave1, but their outcomes go
    // back to unchecked instead of staying pending.
    EXPECT_EQ(r.report.wave1.size(), 2u);
    allUnchecked(r);
    // The state outlives the failure, with the batch's entry at Attempt 1, for the rerun that the
    // message asks for.
    auto saved = loadState(o_.statePath);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->Batches.size(), 1u);
    EXPECT_EQ(saved->Batches.begin()->second.Attempt, 1);
  }
}

// A state holding a batch that another list (or budget) paid for is not
// replaced: that batch would never be collected, and paid for again.
TEST_F(ProbeRun, OpenBatchesOfAnotherPlanAreNotReplaced) {
  fakeAPIConfig cfg;
  cfg.statuses = {"processing"};
  fakeAPI api(cfg);
  o_.wait = 0s;
  // The two addresses have different domains, so wave 1 carries the whole list in one batch. That
  // is why the batch count must still be 1 after the last rerun.
  probeByAddress first = run(api, 5, {"b1@b.test", "b2@c.test"});
  EXPECT_TRUE(first.report.pending);
  const std::string stateBefore = readFile(o_.statePath).value_or("<missing>");

  const std::string want = "the resume state " + o_.statePath +
                           " holds an unfinished run of another list or budget; finish that run by running its "
                           "command again, or give this run another --state";
  // The first case changes the list and keeps budget 5; the second keeps the list and changes the
  // budget to 6. Either difference makes it another plan.
  for (auto [budget, list] :
       std::vector<std::pair<int64_t, std::vector<std::string>>>{{5, {"a1@a.test"}}, {6, {"b1@b.test", "b2@c.test"}}}) {
    probeByAddress other = run(api, budget, list);
    ASSERT_TRUE(other.err);
    EXPECT_EQ(other.err->text(), want);
    EXPECT_TRUE(other.report.wave1.empty());
  }
  EXPECT_EQ(api.batches().size(), 1u);
  EXPECT_EQ(readFile(o_.statePath).value_or("<missing>"), stateBefore);

  // The first list's own rerun collects its batch.
  api.update([](fakeAPIConfig& c) { c.statuses = {"completed"}; });
  // Gives a fixed "completed" body to status requests for batch_1, with 100 uses to leave room for
  // repeated polls.
  testing::scriptedAnswer done;
  done.method = "GET";
  done.path = "/batches/batch_1";
  done.body = R"({"id":"batch_1","status":"completed","livemode":true})";
  done.times = 100;
  api.script(done);
  o_.wait = 1h;
  probeByAddress again = run(api, 5, {"b1@b.test", "b2@c.test"});
  EXPECT_FALSE(again.err) << again.err->text();
  EXPECT_EQ(again.outcomes["b1@b.test"].API, "sent");
  EXPECT_EQ(api.batches().size(), 1u);
  EXPECT_FALSE(fileExists(o_.statePath));
}

}  // namespace
}  // namespace truvello

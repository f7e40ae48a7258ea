// The mailbox stage run as a user runs it: the built program against the
// local fake API, real files, real waiting (polls of 10 ms).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/fake_api.h"
#include "support/run_binary.h"
#include "support/scratch.h"
#include "support/spawn.h"

namespace truvello {
namespace {

namespace fs = std::filesystem;
using testing::addressAnswer;
using testing::fakeAPI;
using testing::fakeAPIConfig;

const std::string secretKey = "tv_live_E2E_k3y_9f8e7d6c";
const std::string header = "row,email,action,source,api,reason_code,reason\n";

class APIE2E : public scratchTest {
 protected:
  runResult clean(const fakeAPI& api, std::vector<std::string> extra, const std::string& key = secretKey,
                  std::vector<std::pair<std::string, std::string>> vars = {}) {
    std::vector<std::string> args = {"clean",     "--list",  "list.csv",        "--out", "results.csv", "--no-dns",
                                     "--api-url", api.url(), "--poll-interval", "10ms",  "--state",     "state.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    runOptions opt;
    opt.dir = scratch.dir().string();
    opt.vars = std::move(vars);
    if (!key.empty()) opt.vars.emplace_back("TRUVELLO_API_KEY", key);
    runResult r = runBinary(args, opt);
    outputs_ += r.out + r.err;
    return r;
  }
  bool stateExists() const { return fs::exists(scratch.path("state.json")); }

  // The key must show nowhere but in the Authorization header.
  void TearDown() override {
    EXPECT_EQ(outputs_.find(secretKey), std::string::npos) << outputs_;
    for (const auto& f : fs::recursive_directory_iterator(scratch.dir())) {
      if (!f.is_regular_file()) continue;
      std::string name = f.path().filename().string();
      EXPECT_EQ(scratch.read(name).find(secretKey), std::string::npos) << name;
    }
  }

  std::string outputs_;
};

TEST_F(APIE2E, TwoWaveRun) {
  fakeAPIConfig cfg;
  cfg.statuses = {"processing", "completed"};
  addressAnswer catchAll;
  catchAll.verdict = "risky";
  catchAll.code = "catch_all";
  catchAll.reason = "The server accepts any recipient";
  cfg.answers["b1@b.test"] = catchAll;
  fakeAPI api(cfg);
  scratch.write("list.csv", "email\nA1@a.test\nb1@b.test\na2@a.test\nb2@b.test\na1@a.test\n");
  runResult r = clean(api, {"--budget", "10"});
  if (IsSkipped()) return;
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(scratch.read("results.csv"),
            header +
                "1,a1@a.test,send,api,sent,mailbox_exists,The mailbox exists\n"
                "2,b1@b.test,review,api,sent,catch_all,The server accepts any recipient\n"
                "3,a2@a.test,send,api,sent,mailbox_exists,The mailbox exists\n"
                "4,b2@b.test,review,api_domain,no,catch_all,\"Not sent: the server accepts any recipient (seen with "
                "another address of this domain), so checking this mailbox would add nothing\"\n"
                "5,a1@a.test,send,api,sent,mailbox_exists,The mailbox exists\n");
  EXPECT_EQ(r.err,
            "truvello-local clean: 5 rows, 4 unique addresses\n"
            "Resolved on this machine: 0\n"
            "  with your own history: 0\n"
            "  with syntax and domain lists: 0\n"
            "  with DNS: 0\n"
            "Sent to the Truvello API: 3 (mailbox credits charged: 3)\n"
            "Resolved without being sent, from the answer for another address of the domain: 1\n"
            "Never left this machine: 1 of 4 addresses, and every row of your history.\n"
            "Not checked: 0\n"
            "Decisions: send 2, do_not_send 0, review 2, not_checked 0\n");
  auto batches = api.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].emails, (std::vector<std::string>{"a1@a.test", "b1@b.test"}));
  EXPECT_EQ(batches[1].emails, (std::vector<std::string>{"a2@a.test"}));
  for (const auto& req : api.requests()) EXPECT_EQ(req.header("Authorization"), "Bearer " + secretKey);
  EXPECT_FALSE(stateExists());
}

TEST_F(APIE2E, WaitLimitThenRerunWithFewerCredits) {
  fakeAPIConfig cfg;
  cfg.credits = 10;
  cfg.statuses = {"processing", "processing", "completed"};
  fakeAPI api(cfg);
  scratch.write("list.csv", "email\na1@a.test\na2@a.test\nb1@b.test\n");
  runResult r = clean(api, {"--budget", "5", "--wait", "0s"});
  if (IsSkipped()) return;
  ASSERT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(scratch.read("results.csv"),
            header +
                "1,a1@a.test,not_checked,none,pending,batch_pending,The batch has not finished; run the same command "
                "again\n"
                "2,a2@a.test,not_checked,none,no,batch_pending,The batch has not finished; run the same command again\n"
                "3,b1@b.test,not_checked,none,pending,batch_pending,The batch has not finished; run the same command "
                "again\n");
  EXPECT_TRUE(r.err.ends_with(
      "A batch is still running. Run the same command again to collect its results (state kept in state.json).\n"))
      << r.err;
  std::string saved = scratch.read("state.json");
  EXPECT_EQ(saved.find('@'), std::string::npos) << "no address in the state file";
  EXPECT_NE(saved.find("\"batch\": \"batch_1\""), std::string::npos) << saved;
  EXPECT_TRUE(writtenPrivate(scratch.path("state.json")));

  // The credits are gone meanwhile: the stored plan keeps its allowance.
  api.update([](fakeAPIConfig& c) { c.credits = 0; });
  auto before = api.requests().size();
  r = clean(api, {"--budget", "5", "--wait", "1m"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto reqs = api.requests();
  ASSERT_GT(reqs.size(), before + 2);
  EXPECT_EQ(reqs[before + 2].target, "/batches/batch_1") << "the open batch is asked about first";
  auto batches = api.batches();
  ASSERT_EQ(batches.size(), 2u) << "wave 1 is not submitted again";
  EXPECT_EQ(batches[1].emails, (std::vector<std::string>{"a2@a.test"}));
  EXPECT_NE(r.err.find("Sent to the Truvello API: 3 (mailbox credits charged: 3)\n"), std::string::npos) << r.err;
  EXPECT_FALSE(stateExists());
}

// The account allows bigger batches between a run that left its batch
// open and the rerun: the open batch is collected as it was cut, and only
// the addresses it does not hold go into a new one.
TEST_F(APIE2E, OpenBatchIsCollectedWhateverTheBatchSizeIsNow) {
  fakeAPIConfig cfg;
  cfg.maxBatchSize = 2;
  cfg.statuses = {"processing", "completed"};
  fakeAPI api(cfg);
  scratch.write("list.csv", "email\na1@a.test\nb1@b.test\nc1@c.test\n");
  runResult r = clean(api, {"--budget", "10", "--wait", "0s"});
  if (IsSkipped()) return;
  ASSERT_EQ(r.code, 3) << r.err;
  ASSERT_EQ(api.batches().size(), 1u);

  api.update([](fakeAPIConfig& c) { c.maxBatchSize = 100; });
  r = clean(api, {"--budget", "10", "--wait", "1m"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto batches = api.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].emails, (std::vector<std::string>{"a1@a.test", "b1@b.test"}));
  EXPECT_EQ(batches[1].emails, (std::vector<std::string>{"c1@c.test"}));
  EXPECT_EQ(api.credits(), 1000 - 3);
  EXPECT_NE(r.err.find("Sent to the Truvello API: 3 (mailbox credits charged: 3)\n"), std::string::npos) << r.err;
  EXPECT_FALSE(stateExists());
}

// --wait bounds all the waiting for a batch: status answers slower than
// what is left of it are not waited for, and a pause that the API asks for
// beyond it is not taken. Either way the run ends unfinished (exit 3) with
// the state kept, at once.
TEST_F(APIE2E, WaitBoundsSlowAnswersAndAskedPauses) {
  const std::string stillRunning =
      "A batch is still running. Run the same command again to collect its results (state kept in state.json).\n";
  const std::string askedToWait =
      "The API asked to wait longer than what was left of --wait. Run the same command again later to check the "
      "rest (state kept in state.json).\n";
  struct {
    std::string name;
    testing::scriptedAnswer answer;
    size_t wantBatches;
    std::string wantEnd;
  } cases[] = {
      {"status answers slower than the wait",
       {.method = "GET",
        .path = "/batches/batch_1",
        .body = R"({"id":"batch_1","status":"processing"})",
        .times = 100,
        .delay = std::chrono::milliseconds(400)},
       1,
       stillRunning},
      {"a pause of days asked for the submission",
       {.method = "POST",
        .path = "/batches",
        .status = 429,
        .body = R"({"error":{"code":"rate_limit_exceeded","message":"Slow down"}})",
        .headers = {{"Retry-After", "999999"}}},
       0,
       askedToWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeAPIConfig cfg;
    cfg.statuses = {"processing"};
    fakeAPI api(cfg);
    api.script(c.answer);
    scratch.write("list.csv", "email\na1@a.test\n");
    fs::remove(scratch.path("state.json"));
    runResult r = clean(api, {"--budget", "5", "--wait", "250ms"});
    if (IsSkipped()) return;
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.wantEnd)) << r.err;
    EXPECT_EQ(api.batches().size(), c.wantBatches);
    size_t asked = 0;
    for (const auto& req : api.requests()) asked += req.target.starts_with("/batches");
    EXPECT_EQ(asked, c.wantBatches + 1) << "the submission, and one status request cut short by the wait";
    EXPECT_TRUE(stateExists());
  }
}

TEST_F(APIE2E, FailedBatchHoldsTheErrorUntilResultsAreWritten) {
  fakeAPIConfig cfg;
  cfg.statuses = {"processing", "failed"};
  fakeAPI api(cfg);
  scratch.write("list.csv", "email\na1@a.test\n");
  runResult r = clean(api, {"--budget", "5"});
  if (IsSkipped()) return;
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(scratch.read("results.csv"),
            header +
                "1,a1@a.test,not_checked,none,no,domain_not_checked,Neither the domain nor the mailbox was "
                "checked (--no-dns; run with --budget to check them)\n");
  EXPECT_TRUE(r.err.ends_with(
      "Decisions: send 0, do_not_send 0, review 0, not_checked 1\n"
      "error: batch batch_1 failed on the server and its credits were returned; run the command again\n"))
      << r.err;
  EXPECT_NE(scratch.read("state.json").find("\"attempt\": 1"), std::string::npos);
}

TEST_F(APIE2E, TestModeKeyIgnoresCredits) {
  fakeAPIConfig cfg;
  cfg.livemode = false;
  cfg.credits = 0;
  fakeAPI api(cfg);
  scratch.write("list.csv", "email\na1@a.test\n");
  runResult r = clean(api, {"--budget", "5"}, "tv_test_" + secretKey);
  if (IsSkipped()) return;
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("Decisions: send 1, do_not_send 0, review 0, not_checked 0\n"
                      "Test-mode key: the API results are simulated.\n"))
      << r.err;
}

// Behind a company proxy the company's own authority signs the servers:
// SSL_CERT_FILE names it and the run goes through; a file of another
// authority refuses the server, and nothing is sent.
TEST_F(APIE2E, CertificateAuthorityFromSSLCertFile) {
  fakeAPI api({}, fakeAPI::scheme::httpsWithCA);
  scratch.write("list.csv", "email\na1@a.test\n");
  const std::string own = scratch.write("company-ca.pem", api.caPEM());
  const std::string other = scratch.write("other-ca.pem", testing::unrelatedCAPEM());

  runResult refused = clean(api, {"--budget", "5"}, secretKey, {{"SSL_CERT_FILE", other}});
  EXPECT_EQ(refused.code, 1);
  // The local results and the summary, then the transport's own words.
  const std::string failed = "error: GET " + api.url() + "/account: ";
  EXPECT_NE(refused.err.find("\n" + failed), std::string::npos) << refused.err;
  EXPECT_TRUE(api.requests().empty());
  EXPECT_TRUE(api.batches().empty());
  fs::remove(scratch.path("results.csv"));

  runResult trusted = clean(api, {"--budget", "5"}, secretKey, {{"SSL_CERT_FILE", own}});
  ASSERT_EQ(trusted.code, 0) << trusted.err;
  EXPECT_EQ(api.batches().size(), 1u);
  EXPECT_EQ(scratch.read("results.csv").substr(0, header.size()), header);
}

TEST_F(APIE2E, AccountWithoutMailboxModeSendsNothing) {
  fakeAPIConfig cfg;
  cfg.modes = {"standard"};
  fakeAPI api(cfg);
  scratch.write("list.csv", "email\na1@a.test\n");
  runResult r = clean(api, {"--budget", "5"});
  if (IsSkipped()) return;
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("error: this account's plan does not allow mailbox mode\n")) << r.err;
  EXPECT_TRUE(api.batches().empty());
  EXPECT_FALSE(stateExists());
}

// The API's words go into the results file: a reason or code holding
// control characters (which could drive a terminal showing the file, or
// break its records) is written without them.
TEST_F(APIE2E, ControlCharactersFromTheAPIAreNotWritten) {
  fakeAPIConfig cfg;
  cfg.defaultAnswer.code = "mailbox\x1b[2J_exists";
  cfg.defaultAnswer.reason = std::string("The mailbox\r\x1b]0;title\x07 exists\0!\xC2\x9B", 33);
  fakeAPI api(cfg);
  scratch.write("list.csv", "email\na1@a.test\n");
  runResult r = clean(api, {"--budget", "5"});
  if (IsSkipped()) return;
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(scratch.read("results.csv"),
            header + "1,a1@a.test,send,api,sent,mailbox[2J_exists,The mailbox]0;title exists!\n");
}

// On a terminal the mailbox stage shows what it waits for on one line that
// rewrites itself, and erases it before the summary.
TEST_F(APIE2E, StatusLineOnATerminal) {
  // Wine's console draws the program's text anew for the terminal (cursor
  // moves instead of carriage returns), so the bytes checked here are not the
  // program's; the Windows round's console check covers what Windows prints.
  if (testingWindowsProgram()) GTEST_SKIP() << "under Wine the console redraws the line for the terminal";
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
  const std::string terminal = ::ptsname(master);
  const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  fakeAPIConfig cfg;
  cfg.statuses = {"processing", "processing", "completed"};
  fakeAPI api(cfg);
  testing::scriptedAnswer busy;
  busy.method = "POST";
  busy.path = "/batches";
  busy.status = 503;
  api.script(busy);
  scratch.write("list.csv", "email\na1@a.test\n");
  spawnOptions opt{.vars = {{"TRUVELLO_API_KEY", secretKey}},
                   .dir = scratch.dir().string(),
                   .outPath = scratch.path(".stdout"),
                   .errPath = terminal};
  pid_t pid = spawnBinary({"clean", "--list", "list.csv", "--out", "results.csv", "--no-dns", "--api-url", api.url(),
                           "--poll-interval", "1500ms", "--state", "state.json", "--budget", "5"},
                          opt);
  // The terminal's other end stays open here, so that reading never meets
  // its close; the program's end is watched instead.
  std::string seen;
  int status = 0;
  for (bool ended = false;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
      if (n > 0) continue;
    }
    if (ended) break;
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  ::close(slave);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  outputs_ += seen;
  EXPECT_NE(seen.find("\rAPI: checking the account"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\rAPI: submitting batch 1 of 1 (1 addresses)"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\rAPI: answer 503 to POST /batches; retrying in 2s"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\rAPI: answer 503 to POST /batches; retrying in 1s"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\rAPI: waiting for batch 1 of 1, 30m 00s left of --wait"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\rAPI: waiting for batch 1 of 1, 29m 59s left of --wait"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\rAPI: fetching the results of batch 1 of 1"), std::string::npos) << seen;
  // Erased before the summary: blanks over the widest line, and back.
  const size_t summary = seen.find("truvello-local clean: 1 row,");
  ASSERT_NE(summary, std::string::npos) << seen;
  const size_t erase = seen.rfind('\r', summary - 2);
  ASSERT_NE(erase, std::string::npos);
  EXPECT_EQ(seen.substr(erase + 1, summary - erase - 2), std::string(summary - erase - 2, ' '));
  EXPECT_EQ(seen[summary - 1], '\r');
  EXPECT_EQ(scratch.read("results.csv"), header + "1,a1@a.test,send,api,sent,mailbox_exists,The mailbox exists\n");
}

}  // namespace
}  // namespace truvello

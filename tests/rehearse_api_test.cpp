// The rehearse command against a local stand-in for the verification API.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_api.h"
#include "support/run_binary.h"
#include "support/scratch.h"
#include "support/spawn.h"

namespace truvello {
namespace {

// Runs the built program's rehearse command against a fake API and compares the report, the
// messages, the detail file and the batches that the API received with what is expected. Each test
// holds its own fake, whose address goes in through --api-url and whose key goes in through the
// environment, while the scratch directory holds the list and the resume state. The first test
// follows one paid run from list to report. The second makes standard output fail, then repeats
// the same arguments against the same fake and state file, so both have to last through the two
// runs.
class RehearseAPIE2E : public scratchTest {};

TEST_F(RehearseAPIE2E, MailboxRulesFromTheAnswers) {
  testing::fakeAPIConfig cfg;
  cfg.answers["risky@x.test"] = {"risky", "mailbox_full", "The mailbox is full", 1};
  testing::fakeAPI api(cfg);
  // One row for each outcome class: paid is good, fraud is junk, and the empty cell has no
  // outcome. The address "bad" fails the syntax rule locally, so only two of the three use the
  // budget of 5.
  const std::string list = scratch.write("signups.csv", "email,outcome\nok@a.test,paid\nrisky@x.test,fraud\nbad,\n");
  runOptions opt;
  opt.vars = {{"TRUVELLO_API_KEY", "live-key"}};
  runResult r = runBinary({"rehearse", "--signups", list, "--no-dns", "--budget", "5", "--api-url", api.url(),
                           "--state", scratch.path("state.json"), "--out", scratch.path("detail.csv")},
                          opt);
  EXPECT_EQ(r.code, 0) << r.err;
  // A risky answer: rule 9 blocks it, rule 8 does not.
  EXPECT_EQ(
      r.out,
      "Sign-up policy rehearsal: 3 sign-ups (1 good: paid or activated; 1 junk: flagged or "
      "hard-bounced; 1 with no outcome)\n"
      "\n"
      "RULE                             WOULD BLOCK  GOOD LOST  JUNK STOPPED  NO OUTCOME  WHAT IT DOES\n"
      "reject_syntax                    1            0          0             1           Reject addresses with "
      "invalid syntax\n"
      "require_mx                       0            0          0             0           Reject domains that cannot "
      "receive mail\n"
      "reject_invalid                   1            0          0             1           Reject what basic mode calls "
      "invalid (the two rules above)\n"
      "block_disposable                 0            0          0             0           Block disposable domains\n"
      "block_legacy                     0            0          0             0           Block domains of "
      "discontinued providers\n"
      "block_free                       0            0          0             0           Block free webmail (Gmail, "
      "Outlook, Yahoo...)\n"
      "reject_invalid_block_disposable  1            0          0             1           Reject invalid and block "
      "disposable (the documented sign-up pattern)\n"
      "mailbox_reject_invalid           1            0          0             1           Reject what mailbox mode "
      "calls invalid\n"
      "mailbox_reject_invalid_risky     2            0          1             1           Reject invalid and risky in "
      "mailbox mode\n"
      "\n"
      "Mailbox rules use the 2 of 3 addresses that got an answer from the API.\n"
      "Read with care: addresses are checked as they are today, not as they were on the sign-up "
      "date; sign-ups that an earlier rule already rejected are not in your data; and small "
      "counts prove little.\n");
  EXPECT_EQ(r.err,
            "Sent to the Truvello API: 2 (mailbox credits charged: 2)\n"
            "Never left this machine: 1 of 3 addresses, and every row of your history.\n");
  // Row 2 is blocked by the one rule that counts risky answers. Row 3 lists all five rules that
  // include the syntax check, in the order of the report.
  EXPECT_EQ(scratch.read("detail.csv"),
            "row,email,outcome,api,reason_codes,blocked_by\n"
            "1,ok@a.test,good,sent,mailbox_exists,\n"
            "2,risky@x.test,junk,sent,mailbox_full,mailbox_reject_invalid_risky\n"
            "3,bad,,no,syntax_invalid,reject_syntax;reject_invalid;reject_invalid_block_disposable;"
            "mailbox_reject_invalid;mailbox_reject_invalid_risky\n");
  // An assertion that stops the test, because the next line indexes the first batch.
  ASSERT_EQ(api.batches().size(), 1u);
  EXPECT_EQ(api.batches()[0].emails, (std::vector<std::string>{"ok@a.test", "risky@x.test"}));
}

// A report that cannot be written is an error, and the state keeps the
// batch: the rerun shows the report without paying again.
TEST_F(RehearseAPIE2E, ReportOnAFullDiskKeepsTheState) {
  if (testingWindowsProgram()) GTEST_SKIP() << "Windows has no /dev/full";
  testing::fakeAPI api;
  scratch.write("signups.csv", "email,outcome\nok@a.test,paid\n");
  // The list and the state have relative names, so both runs must start in the same directory to
  // find the same files.
  const std::vector<std::string> args = {"rehearse", "--signups", "signups.csv", "--no-dns", "--budget",
                                         "5",        "--api-url", api.url(),     "--state",  "state.json"};
  spawnOptions opt{.vars = {{"TRUVELLO_API_KEY", "live-key"}}};
  opt.dir = scratch.dir().string();
  // Opening /dev/full works and every write to it fails with ENOSPC. Standard error goes to an
  // ordinary file, so the message about the failure can still be read.
  opt.outPath = "/dev/full";
  opt.errPath = scratch.path("run.err");
  EXPECT_EQ(exitOf(spawnBinary(args, opt)), 1);
  EXPECT_TRUE(scratch.read("run.err").starts_with(
      "error: write standard output: no space left on device; the API's answers are paid for and the resume "
      "state keeps them"))
      << scratch.read("run.err");
  EXPECT_TRUE(std::filesystem::exists(scratch.path("state.json")));

  runOptions again;
  again.dir = scratch.dir().string();
  again.vars = {{"TRUVELLO_API_KEY", "live-key"}};
  // The fake still holds the first batch, so a second submission would raise the count checked
  // below from 1 to 2.
  runResult r = runBinary(args, again);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Sign-up policy rehearsal: 1 sign-up")) << r.out;
  EXPECT_EQ(api.batches().size(), 1u);
  // The state goes away only now that the report has been delivered; after the failed run it had
  // to stay.
  EXPECT_FALSE(std::filesystem::exists(scratch.path("state.json")));
}

}  // namespace
}  // namespace truvello

// The rehearse command as a user runs it.

#include <gtest/gtest.h>

#include "support/run_binary.h"
#include "support/scratch.h"

namespace truvello {
namespace {

class RehearseE2E : public scratchTest {};

TEST_F(RehearseE2E, TheExamples) {
  const std::string examples = std::string(TRUVELLO_SOURCE_DIR) + "/examples/";
  const std::string detail = scratch.path("detail.csv");
  runResult r = runBinary({"rehearse", "--signups", examples + "signups.csv", "--history", examples + "history.csv",
                           "--no-dns", "--out", detail});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Sign-up policy rehearsal: 11 sign-ups (4 good: paid or activated; 5 junk: flagged or "
      "hard-bounced; 2 with no outcome)\n"
      "\n"
      "RULE                             WOULD BLOCK  GOOD LOST  JUNK STOPPED  NO OUTCOME  WHAT IT DOES\n"
      "reject_syntax                    1            0          1             0           Reject addresses with "
      "invalid syntax\n"
      "require_mx                       0            0          0             0           Reject domains that cannot "
      "receive mail\n"
      "reject_invalid                   1            0          1             0           Reject what basic mode calls "
      "invalid (the two rules above)\n"
      "block_disposable                 1            0          1             0           Block disposable domains\n"
      "block_legacy                     1            1          0             0           Block domains of "
      "discontinued providers\n"
      "block_free                       1            1          0             0           Block free webmail (Gmail, "
      "Outlook, Yahoo...)\n"
      "reject_invalid_block_disposable  2            0          2             0           Reject invalid and block "
      "disposable (the documented sign-up pattern)\n"
      "\n"
      "Read with care: addresses are checked as they are today, not as they were on the sign-up "
      "date; sign-ups that an earlier rule already rejected are not in your data; and small "
      "counts prove little.\n");
  EXPECT_EQ(r.err,
            "Sent to the Truvello API: 0 (mailbox credits charged: 0)\n"
            "Never left this machine: 10 of 10 addresses, and every row of your history.\n");
  EXPECT_EQ(scratch.read("detail.csv"),
            "row,email,outcome,api,reason_codes,blocked_by\n"
            "1,ana.garcia@example.com,good,no,mailbox_not_checked,\n"
            "2,luis.martin@example.com,good,no,mailbox_not_checked,\n"
            "3,ana.garcia@example.com,junk,no,mailbox_not_checked,\n"
            "4,pedro.lopez@gmail.com,good,no,free_provider;mailbox_not_checked,block_free\n"
            "5,marta.ruiz@example.net,junk,no,mailbox_not_checked,\n"
            "6,sofia.diaz@example.com,junk,no,mailbox_not_checked,\n"
            "7,not-an-address,junk,no,syntax_invalid,reject_syntax;reject_invalid;reject_invalid_block_disposable\n"
            "8,jos\xC3\xA9@example.com,,no,,\n"
            "9,carmen.vega@example.com,,no,mailbox_not_checked,\n"
            "10,qwerty@mailinator.com,junk,no,disposable_domain,block_disposable;reject_invalid_block_disposable\n"
            "11,jorge.sanz@terra.es,good,no,legacy_domain,block_legacy\n");
}

}  // namespace
}  // namespace truvello

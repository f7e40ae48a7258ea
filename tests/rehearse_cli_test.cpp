// The rehearse command as a user runs it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/run_binary.h"
#include "support/scratch.h"

namespace truvello {
namespace {

// Runs the rehearse command without a budget, so that no API is needed, and compares its output
// with exact text. Output is taken in two ways: runOnTerminal gives the program a pseudo-terminal
// of a chosen width, which decides the layout of the table, and runBinary captures the fixed
// layout along with standard error. The first test covers a narrow and a wide terminal. The second
// runs the example files of the source tree and also reads the detail file, so a change to those
// examples changes its expected text.
class RehearseE2E : public scratchTest {};

// Runs the program in dir with standard output on a pseudo-terminal of the
// given width (standard error to /dev/null) and returns what the terminal
// received, its carriage returns taken out, and the exit code.
std::pair<std::string, int> runOnTerminal(const std::vector<std::string>& args, const std::string& dir,
                                          unsigned short columns) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = columns;
  // The code -1 cannot be a real exit code, so the caller's check of the code fails and the text
  // says why.
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return {"openpty failed", -1};
  // Everything that allocates is done before the fork, which leaves only plain system calls to the
  // child. The pointers in p lead into these strings, so argv must not change once p is filled.
  std::vector<std::string> argv{programUnderTest()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> p;
  for (auto& a : argv) p.push_back(a.data());
  // execv finds the end of the arguments by this null pointer.
  p.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    // Any failed step, including an open that returned -1, ends the child with 127, which the
    // caller sees as the exit code. The change of directory comes before execv, so relative names
    // in the arguments are looked up in dir.
    if (chdir(dir.c_str()) != 0 || dup2(null, 0) < 0 || dup2(slave, 1) < 0 || dup2(null, 2) < 0) _exit(127);
    close(master);
    execv(p[0], p.data());
    // Reached only when execv fails, since it does not return otherwise. _exit keeps the child
    // from running the test program's exit handlers.
    _exit(127);
  }
  // The parent has to give up its own copy of the slave side. While one is open, read would wait
  // for more output after the program ended, and the loop below would not finish.
  close(slave);
  std::string out;
  char buf[4096];
  for (;;) {
    // The output is drained before waitpid: a program that fills the terminal's buffer blocks
    // until someone reads, so waiting first could leave both sides stuck.
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has closed the terminal
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  // The terminal turns each line feed written into a carriage return and a line feed; without this
  // the expected texts would need both.
  std::erase(out, '\r');
  // A program ended by a signal has no exit code and gives -1.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// On an 80-column terminal the table fits: titles over two lines, each
// description below its rule, and a word on the mailbox rules that need
// --budget. The same run into a pipe keeps the fixed layout (TheExamples).
TEST_F(RehearseE2E, TheTableFitsTheTerminal) {
  if (testingWindowsProgram()) GTEST_SKIP() << "a console, not a pseudo-terminal, under Wine";
  // One good and one junk sign-up. Only the gmail.com address meets a rule, block_free, whose line
  // therefore reads 1, 0, 1, 0.
  scratch.write("s.csv", "email,outcome\nann@x.test,paid\nbob@gmail.com,fraud\n");
  auto [out, code] = runOnTerminal({"rehearse", "--signups", "s.csv", "--no-dns"}, scratch.dir().string(), 80);
  EXPECT_EQ(code, 0);
  // The longest rule name has 31 characters, and the four count columns with their gaps take 31
  // more after a gap of two. A description beside its rule would start after column 64 and have 16
  // of the 80 left, hence the indented line below.
  EXPECT_EQ(out,
            "Sign-up policy rehearsal: 2 sign-ups (1 good: paid or activated; 1 junk: flagged or hard-bounced; 0 "
            "with no outcome)\n"
            "\n"
            "                                 WOULD  GOOD  JUNK     NO\n"
            "RULE                             BLOCK  LOST  STOPPED  OUTCOME  WHAT IT DOES\n"
            "reject_syntax                    0      0     0        0\n"
            "    Reject addresses with invalid syntax\n"
            "require_mx                       0      0     0        0\n"
            "    Reject domains that cannot receive mail\n"
            "reject_invalid                   0      0     0        0\n"
            "    Reject what basic mode calls invalid (the two rules above)\n"
            "block_disposable                 0      0     0        0\n"
            "    Block disposable domains\n"
            "block_legacy                     0      0     0        0\n"
            "    Block domains of discontinued providers\n"
            "block_free                       1      0     1        0\n"
            "    Block free webmail (Gmail, Outlook, Yahoo...)\n"
            "reject_invalid_block_disposable  0      0     0        0\n"
            "    Reject invalid and block disposable (the documented sign-up pattern)\n"
            "The two mailbox rules are left out: they need answers from the API, so run with --budget N to add "
            "them.\n"
            "\n"
            "Read with care: addresses are checked as they are today, not as they were on the sign-up date; "
            "sign-ups that an earlier rule already rejected are not in your data; and small counts prove little.\n");
  // A wide terminal keeps each description beside its rule.
  auto [wide, wideCode] =
      runOnTerminal({"rehearse", "--signups", "s.csv", "--no-dns", "--lang", "es"}, scratch.dir().string(), 120);
  EXPECT_EQ(wideCode, 0);
  // The title BLOQUEARÍA has 10 letters but 11 bytes in UTF-8, and the 0 below it is followed by
  // 11 blanks, making 12 columns for both. Padding must count characters, not bytes, or the
  // columns would drift in Spanish.
  EXPECT_NE(wide.find("REGLA                            BLOQUEARÍA  PERDIDAS  FRENADA  DESENLACE  QUÉ HACE\n"
                      "reject_syntax                    0           0         0        0          Rechazar "
                      "direcciones con sintaxis inválida\n"),
            std::string::npos)
      << wide;
}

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
  // The counts of the report can be traced here: reject_invalid_block_disposable blocks rows 7 and
  // 10, both junk, while block_free and block_legacy each lose a good one, rows 4 and 11. Row 8
  // has an address outside ASCII, which gets no reason code and no blocking rule.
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

// The resume state, its lock and the outputs told apart by the files they
// reach, not by their names: links, names of files not made yet, and a
// second run that comes in by another name, against a fake API that counts
// what it was asked to charge.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/fake_api.h"
#include "support/run_binary.h"
#include "support/scratch.h"
#include "support/spawn.h"

namespace truvello {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::fakeAPI;
using testing::fakeAPIConfig;

// One list serves both commands: rehearse needs the outcome column as well as the addresses. It is
// a constant so that the tests can later compare the file with it byte for byte.
const std::string listContent = "email,outcome\na1@a.test,paid\nb1@b.test,\n";

// Fixture that runs the program inside the scratch directory against a fake API. The tests pass
// bare relative names, which resolve there and come back in the error texts as they were typed.
class StateIdentityE2E : public scratchTest {
 protected:
  // Builds the arguments for both a foreground run and a spawned one. The budget of 10 is more
  // than the two addresses in the list need, so it does not hold a submission back, and the 10ms
  // poll interval keeps the waiting short.
  std::vector<std::string> command(const fakeAPI& api, const std::string& verb, const std::string& state,
                                   const std::string& out, std::vector<std::string> extra = {}) const {
    // The verb picks the flag that takes the list: "clean" gives --list, while another verb, here
    // "rehearse", gives --signups.
    std::vector<std::string> args = {verb,
                                     verb == "clean" ? "--list" : "--signups",
                                     "list.csv",
                                     "--no-dns",
                                     "--budget",
                                     "10",
                                     "--api-url",
                                     api.url(),
                                     "--state",
                                     state,
                                     "--out",
                                     out,
                                     "--poll-interval",
                                     "10ms"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // The working directory must be the scratch directory, or the relative names in the arguments
  // would point elsewhere. The key goes in through the environment, where the program reads it.
  runResult run(const std::vector<std::string>& args) const {
    runOptions opt;
    opt.dir = scratch.dir().string();
    opt.vars = {{"TRUVELLO_API_KEY", "tv_live_identity"}};
    return runBinary(args, opt);
  }
  // Looks at the name itself, not at what it leads to, so it stays true for a link whose target
  // has been removed.
  bool isLink(const std::string& name) const { return fs::is_symlink(scratch.path(name)); }
  // The target is stored as written and need not exist. A relative one is resolved from the
  // directory that holds the link, not from the test's working directory.
  void link(const std::string& target, const std::string& name) const {
    fs::create_symlink(target, scratch.path(name));
  }
};

// Two names for one file that are refused before anything is sent: the
// list is kept, nothing is charged, and nothing is left but what was there.
TEST_F(StateIdentityE2E, OutputsAndInputsMeetingTheStateAreRefused) {
  // An empty link means that the case makes no link. The want field is compared with the end of
  // the error output.
  struct testCase {
    std::string name, verb, state, out, link{}, linkTarget{}, want;
  };
  // The names differ in spelling as well as in kind: "same.json" and "./same.json" are one file
  // that does not exist yet, so comparing the strings would miss it. The expected message repeats
  // each name as it was given.
  const std::vector<testCase> cases = {
      {.name = "--out and --state one new file",
       .verb = "clean",
       .state = "same.json",
       .out = "same.json",
       .want = "error: --out same.json is the resume state same.json; choose another name\n"},
      {.name = "--out and --state one new file, rehearse",
       .verb = "rehearse",
       .state = "same.json",
       .out = "./same.json",
       .want = "error: --out ./same.json is the resume state same.json; choose another name\n"},
      {.name = "--out a link to the state's lock",
       .verb = "clean",
       .state = "state.json",
       .out = "out.csv",
       .link = "out.csv",
       .linkTarget = "state.json.lock",
       .want = "error: --out out.csv is a working file of the resume state state.json; choose another name\n"},
      {.name = "--out a link to the state's lock, rehearse",
       .verb = "rehearse",
       .state = "state.json",
       .out = "out.csv",
       .link = "out.csv",
       .linkTarget = "state.json.lock",
       .want = "error: --out out.csv is a working file of the resume state state.json; choose another name\n"},
      {.name = "--out a link to the new state",
       .verb = "clean",
       .state = "state.json",
       .out = "out.csv",
       .link = "out.csv",
       .linkTarget = "state.json",
       .want = "error: --out out.csv is the resume state state.json; choose another name\n"},
      {.name = "--state the list",
       .verb = "clean",
       .state = "./list.csv",
       .out = "out.csv",
       .want = "error: --state ./list.csv is one of the input files; choose another name\n"},
      {.name = "--state a link to the list",
       .verb = "rehearse",
       .state = "state.json",
       .out = "out.csv",
       .link = "state.json",
       .linkTarget = "list.csv",
       .want = "error: --state state.json is one of the input files; choose another name\n"},
  };
  // Shared by the whole table, so the single check after the loop covers the submissions of each
  // case that ran.
  fakeAPI api;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.link.empty() && testingWindowsProgram()) continue;  // Wine shows a link as the file it leads to
    // Written afresh for each case and before the link is made, so that a link to list.csv finds
    // its target in place.
    scratch.write("list.csv", listContent);
    if (!c.link.empty()) link(c.linkTarget, c.link);
    runResult r = run(command(api, c.verb, c.state, c.out));
    // The run itself can mark the test as skipped; its result is then not judged.
    if (IsSkipped()) return;
    EXPECT_EQ(r.code, 1);
    // Comparing the end leaves room for other lines printed before the error.
    EXPECT_TRUE(r.err.ends_with(c.want)) << r.err;
    EXPECT_EQ(scratch.read("list.csv"), listContent);
    // Just the list and the case's own link may remain. Whatever else turns up fails the case and
    // is removed with the link, since several cases create out.csv and making a link over an
    // existing name would throw. Removing a link leaves its target alone.
    for (const auto& f : fs::directory_iterator(scratch.dir())) {
      const std::string name = f.path().filename().string();
      EXPECT_TRUE(name == "list.csv" || name == c.link) << "left behind: " << name;
      if (name != "list.csv") fs::remove(f.path());
    }
  }
  EXPECT_TRUE(api.batches().empty());
}

// A symbolic link as --state: the state is written where it leads, and the
// link stays; a lock name that is a dangling link makes no file at its end.
TEST_F(StateIdentityE2E, LinkedStateIsWrittenThroughAndLinkedLockRefused) {
  if (testingWindowsProgram()) GTEST_SKIP() << "Wine shows a link as the file it leads to";
  fakeAPIConfig cfg;
  // The submission is answered with "processing", and the first status query after it moves on to
  // "completed". That gives one run an open batch to leave behind and the next run a finished one
  // to collect.
  cfg.statuses = {"processing", "completed"};
  fakeAPI api(cfg);
  scratch.write("list.csv", listContent);
  // The directory has to exist for the state to be created through the link; the state file in it
  // does not exist yet.
  fs::create_directory(scratch.path("kept"));
  link("kept/state.json", "state.json");

  // With no time to wait, the run ends with code 3 while the batch is still open, so its state
  // stays on disk for the next run.
  runResult r = run(command(api, "clean", "state.json", "out.csv", {"--wait", "0s"}));
  ASSERT_EQ(r.code, 3) << r.err;
  EXPECT_TRUE(isLink("state.json"));
  // Read by its real name, which shows that the data landed at the link's target. The fake API
  // names its first batch batch_1.
  EXPECT_NE(scratch.read("kept/state.json").find("batch_1"), std::string::npos);
  EXPECT_FALSE(fs::exists(scratch.path("kept/state.json.lock")));

  // The same state again, now with the default wait: the run picks up the saved batch and
  // finishes, and the batch count below stays at 1.
  r = run(command(api, "clean", "state.json", "out.csv"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(isLink("state.json"));
  EXPECT_FALSE(fs::exists(scratch.path("kept/state.json"))) << "the finished state is gone from where it was";
  EXPECT_EQ(api.batches().size(), 1u);

  // Neither the directory nor the file exists, so the lock name is a link that leads nowhere.
  link("elsewhere/made-by-the-lock", "other.json.lock");
  r = run(command(api, "clean", "other.json", "out.csv"));
  EXPECT_EQ(r.code, 1);
  // The message goes on after the last colon with a reason that is left unchecked, hence a search
  // and not a comparison of the end.
  EXPECT_NE(r.err.find("error: cannot lock the resume state other.json: open other.json.lock: "), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(scratch.path("elsewhere")));
  EXPECT_EQ(api.batches().size(), 1u);
}

// While a run waits for its batch, a second run that reaches the same state
// by another name finds it in use and sends nothing, even to an API that
// would charge a repeated submission again.
TEST_F(StateIdentityE2E, SecondRunByAnotherNameFindsTheStateInUse) {
  struct testCase {
    std::string name;
    std::function<void(const scratchDir&)> prepare;  // once the first run has saved its batch
    std::string state;
  };
  // The symbolic link takes a bare target because it is resolved from the link's directory, while
  // the hard link needs full paths and a state file that already exists.
  const std::vector<testCase> cases = {
      {"a symbolic link to the state",
       [](const scratchDir& d) { fs::create_symlink("state.json", d.path("alias.json")); }, "alias.json"},
      {"a hard link to the state",
       [](const scratchDir& d) { fs::create_hard_link(d.path("state.json"), d.path("alias.json")); }, "alias.json"},
      {"the lock removed by hand", [](const scratchDir& d) { fs::remove(d.path("state.json.lock")); }, "state.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name != "the lock removed by hand" && testingWindowsProgram()) continue;
    // Clears what the previous case left; an old alias.json would make the next link creation
    // throw.
    for (const auto& f : fs::directory_iterator(scratch.dir())) fs::remove(f.path());
    fakeAPIConfig cfg;
    // A list of one status never advances, so the first run goes on waiting until it gets the
    // signal.
    cfg.statuses = {"processing"};
    // With keys ignored, a repeated submission becomes batch_2 and shows up in the count, where it
    // would otherwise be hidden behind the first batch.
    cfg.honourIdempotencyKey = false;
    fakeAPI api(cfg);
    scratch.write("list.csv", listContent);
    spawnOptions opt{.vars = {{"TRUVELLO_API_KEY", "tv_live_identity"}}};
    opt.dir = scratch.dir().string();
    opt.outPath = scratch.path("first.out");
    opt.errPath = scratch.path("first.err");
    // Runs in the background. Its wait of one minute is longer than the 20 seconds allowed below
    // for the state to appear.
    const pid_t first = spawnBinary(command(api, "clean", "state.json", "first.csv", {"--wait", "1m"}), opt);
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(20'000);
    // The file's existence is not enough: the batch id has to be in it before the names are
    // changed, so that the second run meets a state with a paid batch.
    while (
        std::chrono::steady_clock::now() < deadline &&
        !(fs::exists(scratch.path("state.json")) && scratch.read("state.json").find("batch_1") != std::string::npos)) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(api.batches().size(), 1u) << scratch.read("first.err");
    c.prepare(scratch);

    // Has its own output file, so the state is what the two runs share, and it runs while the
    // first one is still waiting.
    runResult second = run(command(api, "clean", c.state, "second.csv"));
    ::kill(first, SIGINT);
    // The first run is ended before the checks, so a failed expectation does not leave it behind.
    // Its exit code is not judged.
    exitOf(first);
    EXPECT_EQ(second.code, 1);
    EXPECT_TRUE(second.err.ends_with("error: the resume state " + c.state +
                                     " is in use by another run; wait for it to end, or give this run another "
                                     "--state\n"))
        << second.err;
    EXPECT_EQ(api.batches().size(), 1u) << "the second run submitted again";
    // The saved batch must outlive both the refused run and the interrupted one, or it could not
    // be resumed.
    EXPECT_NE(scratch.read("state.json").find("batch_1"), std::string::npos);
  }
}

}  // namespace
}  // namespace truvello

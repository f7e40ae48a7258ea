// The built program under faults a user meets: a disk that fills up while
// the results are written, a resume state file that cannot be read or is
// broken, a temporary file left by an interrupted save, and a run killed
// while it waits for a batch it has paid for.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_api.h"
#include "support/run_binary.h"
#include "support/scratch.h"
#include "support/spawn.h"

namespace truvello {
namespace {

namespace fs = std::filesystem;

class FaultsE2E : public scratchTest {
 protected:
  runResult run(const std::vector<std::string>& args, const spawnOptions& base = {}) {
    spawnOptions opt = base;
    opt.dir = scratch.dir().string();
    opt.outPath = scratch.path(".stdout");
    opt.errPath = scratch.path(".stderr");
    runResult r;
    r.code = exitOf(spawnBinary(args, opt));
    r.out = scratch.read(".stdout");
    r.err = scratch.read(".stderr");
    fs::remove(opt.outPath);
    fs::remove(opt.errPath);
    return r;
  }
};

// Invalid addresses need neither DNS nor the API, and each gives a results
// row of about 70 bytes: 4000 of them fill 64 KiB four times over.
std::string bigList() {
  std::string s = "email\n";
  for (int i = 0; i < 4000; ++i) s += "not-an-address-" + std::to_string(i) + "\n";
  return s;
}

TEST_F(FaultsE2E, FullDiskWhileWritingTheResults) {
  if (testingWindowsProgram())
    GTEST_SKIP() << "the small tmpfs is mounted in a namespace that Wine's server, started outside it, does not see";
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string list = bigList();
  scratch.write("list.csv", list);
  fs::create_directory(scratch.path("tiny"));
  runResult r =
      run({"clean", "--list", "list.csv", "--no-dns", "--out", "tiny/results.csv"}, {.tinyFs = scratch.path("tiny")});
  if (r.code == noNamespace) GTEST_SKIP() << "cannot make a mount namespace with a tmpfs here";

  EXPECT_EQ(r.code, 1);
  // The write error alone: no summary follows a results file that is not whole.
  EXPECT_EQ(r.err, "error: write tiny/results.csv: " + std::string("no space left on device") + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(scratch.read("list.csv"), list);
  // The tmpfs lived in the child's namespace only: nothing leaked out here.
  EXPECT_TRUE(fs::is_empty(scratch.path("tiny")));
}

// Under any limit on its address space a run either succeeds with the
// results it gives without one, or ends with one line saying that memory ran
// out, with no results file: never an abort. The limits step through the
// range where reading, numbering, the history's thread, the normaliser's and
// the writer's threads each in turn find no room.
TEST_F(FaultsE2E, OutOfMemoryAtAnyLimitIsAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
#endif
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  std::string list = "email\n", hist = "email,kind,at\n";
  for (int i = 0; i < 100000; ++i) list += "user" + std::to_string(i) + "@d" + std::to_string(i % 3000) + ".test\n";
  for (int i = 0; i < 50000; i += 2)
    hist += "user" + std::to_string(i) + "@d" + std::to_string(i % 3000) + ".test,reply,2026-11-01\n";
  scratch.write("list.csv", list);
  scratch.write("history.csv", hist);
  const std::vector<std::string> args = {"clean", "--list",     "list.csv", "--history", "history.csv",
                                         "--now", "2026-12-01", "--no-dns", "--out",     "results.csv"};
  auto under = [&](size_t bytes, const std::vector<std::string>& command) {
    std::vector<std::string> a = {"--as=" + std::to_string(bytes), TRUVELLO_BINARY};
    a.insert(a.end(), command.begin(), command.end());
    fs::remove(scratch.path("results.csv"));
    return runBinary(a, {.vars = {}, .dir = scratch.dir().string(), .program = "/usr/bin/prlimit"});
  };
  // The sweep starts where the program itself can be loaded.
  size_t mib = 8;
  auto loads = [](size_t bytes) {
    const std::string probe =
        "/usr/bin/prlimit --as=" + std::to_string(bytes) + " " + TRUVELLO_BINARY + " version >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
  };
  while (mib < 256 && !loads(mib << 20)) mib += 2;
  runResult free = runBinary(args, {.vars = {}, .dir = scratch.dir().string()});
  ASSERT_EQ(free.code, 0) << free.err;
  const std::string want = scratch.read("results.csv");
  const std::vector<std::string> outOfMemory = {
      "error: list.csv: not enough memory to read the file\n",
      "error: history.csv: not enough memory to read the file\n",
      "error: not enough memory to finish the command\n",
  };
  int failed = 0, succeeded = 0;
  for (; mib <= 256 && succeeded < 4; mib += 2) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    runResult r = under(mib << 20, args);
    if (r.code == 0) {
      ++succeeded;
      EXPECT_EQ(scratch.read("results.csv"), want);
      continue;
    }
    ++failed;
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(std::find(outOfMemory.begin(), outOfMemory.end(), r.err), outOfMemory.end()) << r.err;
    EXPECT_FALSE(fs::exists(scratch.path("results.csv")));
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(succeeded, 0);
}

using testing::fakeAPI;
using testing::fakeAPIConfig;
using testing::recordedRequest;

// A paid run of one address against the fake API; the state file is the
// money already spent.
std::vector<std::string> paidRun(const fakeAPI& api, const std::string& wait) {
  return {"clean",   "--list",     "list.csv", "--no-dns",    "--budget", "1",  "--api-url",       api.url(),
          "--state", "state.json", "--out",    "results.csv", "--wait",   wait, "--poll-interval", "20ms"};
}
const spawnOptions withKey{.vars = {{"TRUVELLO_API_KEY", "tv_live_fault"}}};
const std::string oneAddress = "email\na@example.test\n";

size_t submissions(const std::vector<recordedRequest>& log, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < log.size(); ++i) n += log[i].method == "POST" && log[i].target.starts_with("/batches");
  return n;
}

bool polled(const std::vector<recordedRequest>& log, size_t from, const std::string& batch) {
  for (size_t i = from; i < log.size(); ++i) {
    if (log[i].method == "GET" && log[i].target == "/batches/" + batch) return true;
  }
  return false;
}

// The fake's own answer for a batch that has now completed, given to the
// status requests of a later run.
testing::scriptedAnswer completedNow(const std::string& batch) {
  testing::scriptedAnswer a;
  a.method = "GET";
  a.path = "/batches/" + batch;
  a.body = R"({"id":")" + batch + R"(","status":"completed","livemode":true,"object":"batch"})";
  a.times = 1000;
  return a;
}

std::string lastLine(const std::string& s) {
  size_t end = s.size() - (s.ends_with("\n") ? 1 : 0);
  size_t start = s.rfind('\n', end == 0 ? 0 : end - 1);
  return s.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

TEST_F(FaultsE2E, StateFileThatCannotBeUsedStopsBeforeAnythingIsSent) {
  struct stateCase {
    std::string name;
    std::function<void(const scratchDir&)> make;
    std::string wantPrefix;  // of the last line of standard error
    std::string wantSuffix;
  };
  std::vector<stateCase> cases = {
      {"a directory", [](const scratchDir& s) { fs::create_directory(s.path("state.json")); },
       "error: ", ": is a directory"},
      {"an empty file", [](const scratchDir& s) { s.write("state.json", ""); }, "error: state.json: ", ""},
      {"cut short", [](const scratchDir& s) { s.write("state.json", "{\"plan\": \"0123"); }, "error: state.json: ", ""},
      {"binary", [](const scratchDir& s) { s.write("state.json", std::string("\0\xff\xfe{", 4)); },
       "error: state.json: ", ""},
      {"a member of the wrong type",
       [](const scratchDir& s) { s.write("state.json", R"({"plan": 7, "left": 1, "batches": {}})"); },
       "error: state.json: ", ""},
      {"an entry of the wrong type",
       [](const scratchDir& s) { s.write("state.json", R"({"plan": "", "left": 1, "batches": {"k": "batch_1"}})"); },
       "error: state.json: ", ""},
  };
  if (::geteuid() != 0) {
    cases.push_back({"unreadable",
                     [](const scratchDir& s) {
                       s.write("state.json", R"({"plan": "", "left": 1, "batches": {}})");
                       ::chmod(s.path("state.json").c_str(), 0);
                     },
                     "error: ", ": permission denied"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratchDir s;
    s.write("list.csv", oneAddress);
    c.make(s);
    std::string stateBefore = fs::is_regular_file(s.path("state.json")) && ::geteuid() == 0 ? s.read("state.json") : "";
    fakeAPI api;
    spawnOptions opt = withKey;
    opt.dir = s.dir().string();
    opt.outPath = s.path(".stdout");
    opt.errPath = s.path(".stderr");
    int code = exitOf(spawnBinary(paidRun(api, "1m"), opt));
    std::string err = s.read(".stderr");

    EXPECT_EQ(code, 1) << err;
    // Results and summary come first; the error is the last line.
    EXPECT_TRUE(err.starts_with("truvello-local clean: 1 row, 1 unique address\n")) << err;
    EXPECT_TRUE(lastLine(err).starts_with(c.wantPrefix)) << err;
    EXPECT_TRUE(lastLine(err).ends_with(c.wantSuffix)) << err;
    EXPECT_EQ(s.read("results.csv"),
              "row,email,action,source,api,reason_code,reason\n"
              "1,a@example.test,not_checked,none,no,domain_not_checked,Neither the domain nor the mailbox was "
              "checked (--no-dns; run with --budget to check them)\n");
    EXPECT_TRUE(api.requests().empty()) << "the API was called with a state it could not read";
    if (!stateBefore.empty()) {
      EXPECT_EQ(s.read("state.json"), stateBefore) << "the state file was changed";
    }
  }
}

// A file named like a temporary state file (what an older version left
// after an interrupted save) is neither read nor touched, and lends nothing
// to the state file.
TEST_F(FaultsE2E, LeftoverTemporaryStateFileDoesNotBreakTheNextRun) {
  fakeAPIConfig cfg;
  cfg.statuses = {"processing"};
  fakeAPI api(cfg);
  scratch.write("list.csv", oneAddress);
  scratch.write("state.json.tmp", "{\"plan\": \"3f2a");
  ::chmod(scratch.path("state.json.tmp").c_str(), 0644);

  runResult first = run(paidRun(api, "0s"), withKey);
  EXPECT_EQ(first.code, 3) << first.err;
  ASSERT_TRUE(fs::exists(scratch.path("state.json"))) << first.err;
  EXPECT_NE(scratch.read("state.json").find("\"batch_1\""), std::string::npos) << scratch.read("state.json");
  EXPECT_TRUE(writtenPrivate(scratch.path("state.json")));
  EXPECT_EQ(scratch.read("state.json.tmp"), "{\"plan\": \"3f2a");

  const size_t before = api.requests().size();
  api.script(completedNow("batch_1"));
  runResult second = run(paidRun(api, "1m"), withKey);
  EXPECT_EQ(second.code, 0) << second.err;
  auto log = api.requests();
  EXPECT_TRUE(polled(log, before, "batch_1"));
  EXPECT_EQ(submissions(log, before), 0u) << "the batch was submitted again";
  EXPECT_EQ(api.batches().size(), 1u);
  EXPECT_FALSE(fs::exists(scratch.path("state.json")));
  EXPECT_NE(scratch.read("results.csv").find("1,a@example.test,send,api,sent,mailbox_exists,"), std::string::npos)
      << scratch.read("results.csv");
}

TEST_F(FaultsE2E, KilledWhileWaitingForABatchThenRerun) {
  if (testingWindowsProgram())
    GTEST_SKIP() << "a killed Windows program leaves a named temporary file: Windows has no unnamed ones";
  fakeAPIConfig cfg;
  cfg.statuses = {"processing"};
  fakeAPI api(cfg);
  scratch.write("list.csv", oneAddress);
  spawnOptions opt = withKey;
  opt.dir = scratch.dir().string();
  opt.outPath = scratch.path(".stdout");
  opt.errPath = scratch.path(".stderr");
  pid_t pid = spawnBinary(paidRun(api, "1h"), opt);

  // Wait until the batch is paid for, on record, and being polled; the bound
  // only keeps a broken build from hanging the suite.
  bool waiting = false;
  for (int i = 0; i < 3000 && !waiting; ++i) {
    auto log = api.requests();
    waiting = submissions(log) == 1 && polled(log, 0, "batch_1") && fs::exists(scratch.path("state.json"));
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  EXPECT_EQ(exitOf(pid), 128 + SIGKILL);
  ASSERT_TRUE(waiting) << scratch.read(".stderr");
  EXPECT_NE(scratch.read("state.json").find("\"batch_1\""), std::string::npos) << scratch.read("state.json");
  // The results are written to a temporary file without a name and put in
  // place only when complete: there are none yet, and nothing else is left
  // but the lock, which the system let go of.
  EXPECT_FALSE(fs::exists(scratch.path("results.csv")));
  std::vector<std::string> left;
  for (const auto& f : fs::directory_iterator(scratch.dir())) left.push_back(f.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".stderr", ".stdout", "list.csv", "state.json", "state.json.lock"}));

  const size_t before = api.requests().size();
  api.script(completedNow("batch_1"));
  runResult again = run(paidRun(api, "1m"), withKey);
  EXPECT_EQ(again.code, 0) << again.err;
  auto log = api.requests();
  EXPECT_TRUE(polled(log, before, "batch_1")) << "the rerun did not ask about the batch it had paid for";
  EXPECT_EQ(submissions(log, before), 0u) << "the batch was submitted twice";
  EXPECT_EQ(api.batches().size(), 1u);
  EXPECT_FALSE(fs::exists(scratch.path("state.json")));
  EXPECT_FALSE(fs::exists(scratch.path("state.json.lock")));
  EXPECT_NE(scratch.read("results.csv").find("1,a@example.test,send,api,sent,mailbox_exists,"), std::string::npos)
      << scratch.read("results.csv");
}

// A state file that cannot be written stops the run at once, before
// anything is read, written or paid for: the lock beside it cannot be made.
TEST_F(FaultsE2E, StateThatCannotBeWrittenStopsBeforeAnythingIsSent) {
  if (testingWindowsProgram())
    GTEST_SKIP() << "the small tmpfs is mounted in a namespace that Wine's server, started outside it, does not see";
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  struct stateCase {
    std::string name;
    std::string state;
    std::string tinyFsOptions;  // a tmpfs on tiny/ with these options, when set
    std::string wantError;
  };
  const std::vector<stateCase> cases = {
      {"no such folder", "nodir/state.json", "",
       "error: cannot lock the resume state nodir/state.json: open nodir/state.json.lock: no such file or directory"},
      {"a full disk", "tiny/state.json", "size=64k,nr_inodes=1",
       "error: cannot lock the resume state tiny/state.json: open tiny/state.json.lock: no space left on device"},
      {"a read-only folder", "tiny/state.json", "size=64k,ro",
       "error: cannot lock the resume state tiny/state.json: open tiny/state.json.lock: read-only file "
       "system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratchDir s;
    s.write("list.csv", oneAddress);
    fs::create_directory(s.path("tiny"));
    fakeAPI api;
    std::vector<std::string> args = paidRun(api, "1m");
    std::replace(args.begin(), args.end(), std::string("state.json"), c.state);
    spawnOptions opt = withKey;
    opt.dir = s.dir().string();
    opt.outPath = s.path(".stdout");
    opt.errPath = s.path(".stderr");
    if (!c.tinyFsOptions.empty()) {
      opt.tinyFs = s.path("tiny");
      opt.tinyFsOptions = c.tinyFsOptions;
    }
    int code = exitOf(spawnBinary(args, opt));
    if (code == noNamespace) GTEST_SKIP() << "cannot make a mount namespace with a tmpfs here";
    std::string err = s.read(".stderr");
    EXPECT_EQ(code, 1) << err;
    EXPECT_EQ(err, c.wantError + "\n");
    EXPECT_TRUE(api.requests().empty());
    EXPECT_FALSE(fs::exists(s.path("results.csv")));
  }
}

// A run with nothing to ask the API (every address decided on this machine)
// needs no resume state: it touches none and takes no lock, so a state folder
// that cannot be written is no obstacle. Rehearse alike.
TEST_F(FaultsE2E, RunWithNothingToAskTouchesNoState) {
  fakeAPI api;
  scratch.write("list.csv", "email\nnot-an-address\n");
  fs::create_directory(scratch.path("ro"));
  spawnOptions opt = withKey;
  if (::geteuid() == 0) {
    opt.tinyFs = scratch.path("ro");
    opt.tinyFsOptions = "size=64k,ro";
  } else {
    fs::permissions(scratch.path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  }
  for (const std::string command : {"clean", "rehearse"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = paidRun(api, "1m");
    args[0] = command;
    if (command == "rehearse") args[1] = "--signups";
    std::replace(args.begin(), args.end(), std::string("state.json"), std::string("ro/state.json"));
    runResult r = run(args, opt);
    if (r.code == noNamespace) GTEST_SKIP() << "cannot make a mount namespace with a tmpfs here";
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(api.requests().empty());
    EXPECT_NE(scratch.read("results.csv").find("not-an-address"), std::string::npos);
  }
  fs::permissions(scratch.path("ro"), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(scratch.path("ro")));
}

// A directory where an older version put its temporary state file is no
// obstacle: each save has a temporary file of its own.
TEST_F(FaultsE2E, TemporaryStateNameTakenByADirectory) {
  fakeAPI api;
  scratch.write("list.csv", oneAddress);
  fs::create_directory(scratch.path("state.json.tmp"));
  runResult r = run(paidRun(api, "1m"), withKey);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(api.batches().size(), 1u);
  EXPECT_FALSE(fs::exists(scratch.path("state.json")));
  EXPECT_TRUE(fs::is_directory(scratch.path("state.json.tmp")));
}

// Starts a paid run and returns once its batch is paid for, on record and
// being polled; the bound only keeps a broken build from hanging the suite.
pid_t startWaiting(const fakeAPI& api, const scratchDir& s, const std::vector<std::string>& args) {
  spawnOptions opt = withKey;
  opt.dir = s.dir().string();
  opt.outPath = s.path(".stdout");
  opt.errPath = s.path(".stderr");
  pid_t pid = spawnBinary(args, opt);
  for (int i = 0; i < 3000; ++i) {
    auto log = api.requests();
    if (submissions(log) == 1 && polled(log, 0, "batch_1")) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the run never got to wait for its batch: " << s.read(".stderr");
  return pid;
}

// The names in a directory that a run leaves only while it works.
std::vector<std::string> workFiles(const scratchDir& s) {
  std::vector<std::string> found;
  for (const auto& f : fs::directory_iterator(s.dir())) {
    const std::string name = f.path().filename().string();
    if (name.find(".tmp") != std::string::npos || name.ends_with(".lock")) found.push_back(name);
  }
  return found;
}

// The work files left once a run has ended. The Windows program's files go
// as their handles close (they are open for deletion, or marked deleted);
// under Wine the wineserver closes them after the process's exit has been
// seen, so they are given a few seconds to go. A file still there after
// that was left behind.
std::vector<std::string> workFilesLeft(const scratchDir& s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(testingWindowsProgram() ? 10 : 0);
  std::vector<std::string> found = workFiles(s);
  while (!found.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    found = workFiles(s);
  }
  return found;
}

// The run decides on the list as it read it: a list written over while the
// run waits for its batch does not lend its addresses to the answers.
TEST_F(FaultsE2E, ListOverwrittenWhileARunWaitsKeepsWhatItRead) {
  fakeAPIConfig cfg;
  cfg.statuses = {"processing"};
  fakeAPI api(cfg);
  scratch.write("list.csv", "email\nann@a.test\nbob@b.test\n");
  pid_t pid = startWaiting(api, scratch, paidRun(api, "1h"));
  scratch.write("list.csv", "email\nzed@z.test\nyan@y.test\n");  // same size, in place
  api.script(completedNow("batch_1"));
  EXPECT_EQ(exitOf(pid), 0) << scratch.read(".stderr");
  const std::string results = scratch.read("results.csv");
  EXPECT_NE(results.find("1,ann@a.test,send,api,sent,"), std::string::npos) << results;
  EXPECT_NE(results.find("2,bob@b.test,not_checked,none,no,budget_exhausted,"), std::string::npos) << results;
  EXPECT_EQ(results.find("zed@"), std::string::npos) << results;
}

// List B leaves a paid batch open; list A, cleaned in the same folder with the
// default state file, must not take that state over; B's own rerun then
// collects its batch without paying again.
TEST_F(FaultsE2E, AnotherListDoesNotAbandonAnOpenBatch) {
  fakeAPIConfig cfg;
  cfg.statuses = {"processing"};
  fakeAPI api(cfg);
  std::string listB = "email\n", listA = "email\n";
  for (int i = 0; i < 30; ++i) listB += "b" + std::to_string(i) + "@b" + std::to_string(i) + ".test\n";
  for (int i = 0; i < 5; ++i) listA += "a" + std::to_string(i) + "@a" + std::to_string(i) + ".test\n";
  scratch.write("b.csv", listB);
  scratch.write("a.csv", listA);
  auto cmd = [&](const std::string& list, const std::string& wait) {
    return std::vector<std::string>{"clean",     "--list",  list,    "--no-dns",        "--budget",
                                    "100",       "--wait",  wait,    "--poll-interval", "20ms",
                                    "--api-url", api.url(), "--out", list + ".out"};
  };

  runResult b = run(cmd("b.csv", "0s"), withKey);
  EXPECT_EQ(b.code, 3) << b.err;
  const std::string state = scratch.read(".truvello-local-state.json");

  runResult a = run(cmd("a.csv", "0s"), withKey);
  EXPECT_EQ(a.code, 1) << a.err;
  EXPECT_EQ(lastLine(a.err),
            "error: the resume state .truvello-local-state.json holds an unfinished run of another list or budget; "
            "finish that run by running its command again, or give this run another --state");
  EXPECT_EQ(api.batches().size(), 1u) << "list A was sent";
  EXPECT_EQ(scratch.read(".truvello-local-state.json"), state);

  api.script(completedNow("batch_1"));
  runResult again = run(cmd("b.csv", "1m"), withKey);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(api.batches().size(), 1u) << "list B was paid for twice";
  EXPECT_EQ(api.credits(), cfg.credits - 30);
  EXPECT_FALSE(fs::exists(scratch.path(".truvello-local-state.json")));
  EXPECT_NE(scratch.read("b.csv.out").find("30,b29@b29.test,send,api,sent,"), std::string::npos);
}

// A second run on a state in use stops at once and touches nothing; the first
// one, interrupted, leaves the previous results, a valid state and no working
// files, and its rerun pays nothing more.
TEST_F(FaultsE2E, SecondRunStopsAtOnceAndAnInterruptLeavesNoTrace) {
  // Windows has no SIGTERM: Wine ends a Windows program at once on it.
  const std::vector<int> signals =
      testingWindowsProgram() ? std::vector<int>{SIGINT} : std::vector<int>{SIGINT, SIGTERM};
  for (int sig : signals) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    scratchDir s;
    fakeAPIConfig cfg;
    cfg.statuses = {"processing"};
    fakeAPI api(cfg);
    s.write("list.csv", oneAddress);
    s.write("results.csv", "the previous results\n");
    pid_t first = startWaiting(api, s, paidRun(api, "1h"));

    spawnOptions opt = withKey;
    opt.dir = s.dir().string();
    opt.outPath = s.path(".stdout2");
    opt.errPath = s.path(".stderr2");
    std::vector<std::string> other = paidRun(api, "1h");
    other[other.size() - 5] = "other.csv";  // its own results file
    EXPECT_EQ(exitOf(spawnBinary(other, opt)), 1);
    EXPECT_EQ(s.read(".stderr2"),
              "error: the resume state state.json is in use by another run; wait for it to end, or give this run "
              "another --state\n");
    EXPECT_FALSE(fs::exists(s.path("other.csv")));
    size_t accounts = 0;
    for (const auto& r : api.requests()) accounts += r.target == "/account";
    EXPECT_EQ(accounts, 1u) << "the second run reached the API";

    ::kill(first, sig);
    EXPECT_EQ(exitOf(first), sig == SIGINT ? interruptedExit() : 128 + sig);
    EXPECT_EQ(s.read("results.csv"), "the previous results\n");
    EXPECT_EQ(workFilesLeft(s), std::vector<std::string>{});
    EXPECT_NE(s.read("state.json").find("\"batch_1\""), std::string::npos);

    api.script(completedNow("batch_1"));
    spawnOptions rerun = opt;
    EXPECT_EQ(exitOf(spawnBinary(paidRun(api, "1m"), rerun)), 0) << s.read(".stderr2");
    EXPECT_EQ(api.batches().size(), 1u);
    EXPECT_NE(s.read("results.csv").find("1,a@example.test,send,api,sent,"), std::string::npos);
    EXPECT_EQ(workFilesLeft(s), std::vector<std::string>{});
  }
}

TEST_F(FaultsE2E, OutputNamingAWorkingFileOfTheStateIsRefused) {
  fakeAPI api;
  scratch.write("list.csv", oneAddress);
  for (std::string out : {"state.json.tmp", "./state.json.lock", "state.json.tmp-a1B2c3"}) {
    SCOPED_TRACE(out);
    std::vector<std::string> args = paidRun(api, "1m");
    *std::find(args.begin(), args.end(), std::string("results.csv")) = out;
    runResult r = run(args, withKey);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "error: --out " + out + " is a working file of the resume state state.json; choose another name\n");
    EXPECT_FALSE(fs::exists(scratch.path(out)));
  }
  EXPECT_TRUE(api.requests().empty());
}

// Paid answers that cannot be written are not lost: the state keeps the
// batches, and the same command fetches them once there is room.
TEST_F(FaultsE2E, ResultsThatDoNotFitKeepThePaidAnswers) {
  if (testingWindowsProgram())
    GTEST_SKIP() << "the small tmpfs is mounted in a namespace that Wine's server, started outside it, does not see";
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  fakeAPIConfig cfg;
  cfg.credits = 5000;
  fakeAPI api(cfg);
  std::string list = "email\n";
  for (int i = 0; i < 1500; ++i) list += "someone" + std::to_string(i) + "@d" + std::to_string(i) + ".test\n";
  scratch.write("list.csv", list);
  fs::create_directory(scratch.path("tiny"));
  std::vector<std::string> args = {"clean",     "--list",  "list.csv", "--no-dns",   "--budget", "2000",
                                   "--api-url", api.url(), "--state",  "state.json", "--out",    "tiny/results.csv"};
  runResult first = run(args, {.vars = withKey.vars, .tinyFs = scratch.path("tiny")});
  if (first.code == noNamespace) GTEST_SKIP() << "cannot make a mount namespace with a tmpfs here";
  EXPECT_EQ(first.code, 1) << first.err;
  EXPECT_EQ(first.err,
            "error: write tiny/results.csv: no space left on device; the API's answers are paid for and the resume "
            "state keeps them: run the same command again once the output can be written, and they are fetched "
            "again without paying twice\n");
  EXPECT_EQ(api.batches().size(), 2u);
  ASSERT_TRUE(fs::exists(scratch.path("state.json")));

  runResult again = run(args, withKey);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(api.batches().size(), 2u) << "paid twice";
  EXPECT_EQ(api.credits(), 5000 - 1500);
  EXPECT_NE(scratch.read("tiny/results.csv").find("1500,someone1499@d1499.test,send,api,sent,"), std::string::npos);
  EXPECT_FALSE(fs::exists(scratch.path("state.json")));
}

// Results sent to a pipe whose reader has gone (`clean … | head -1`): the
// run says so, keeps the state and ends with 1, instead of dying of SIGPIPE
// without a word; the rerun collects the answers without paying again.
TEST_F(FaultsE2E, ResultsToAClosedPipeKeepThePaidAnswers) {
  if (testingWindowsProgram()) GTEST_SKIP() << "the pipe is made for a POSIX program";
  fakeAPI api;
  scratch.write("list.csv", oneAddress);
  std::vector<std::string> args = paidRun(api, "1m");
  args.erase(std::find(args.begin(), args.end(), "--out"), std::find(args.begin(), args.end(), "--out") + 2);
  spawnOptions opt = withKey;
  opt.dir = scratch.dir().string();
  opt.errPath = scratch.path(".stderr");
  opt.outToClosedPipe = true;
  EXPECT_EQ(exitOf(spawnBinary(args, opt)), 1);
  EXPECT_EQ(scratch.read(".stderr"),
            "error: write standard output: broken pipe; the API's answers are paid for and the resume state keeps "
            "them: run the same command again once the output can be written, and they are fetched again without "
            "paying twice\n");
  ASSERT_TRUE(fs::exists(scratch.path("state.json")));

  runResult again = run(paidRun(api, "1m"), withKey);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(api.batches().size(), 1u) << "paid twice";
  EXPECT_NE(scratch.read("results.csv").find("1,a@example.test,send,api,sent,"), std::string::npos);
}

// A results file that may be written in a folder that may not is written in
// place, the only way left: it keeps its old content until the answers are
// in, so an interrupt while the run waits for them leaves it whole.
TEST_F(FaultsE2E, ResultsWrittenInPlaceKeepTheOldCopyUntilTheAnswersAreIn) {
  if (testingWindowsProgram()) GTEST_SKIP() << "folder permissions are POSIX ones here";
  fakeAPIConfig cfg;
  cfg.statuses = {"processing"};
  fakeAPI api(cfg);
  scratch.write("list.csv", oneAddress);
  scratch.write("results.csv", "the old results\n");
  fs::create_directory(scratch.path("work"));
  spawnOptions opt = withKey;
  opt.dir = scratch.dir().string();
  opt.outPath = scratch.path("work/.stdout");
  opt.errPath = scratch.path("work/.stderr");
  // Root may write any folder: the run is then another user's, who may
  // write the results file and the work folder only.
  if (::geteuid() == 0) {
    opt.asUser = 65534;
    ASSERT_EQ(::chown(scratch.path("results.csv").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(scratch.path("work").c_str(), 65534, 65534), 0);
    fs::permissions(scratch.dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(scratch.path("list.csv"), fs::perms::others_read, fs::perm_options::add);
  } else {
    fs::permissions(scratch.dir(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  std::vector<std::string> args = paidRun(api, "1h");
  std::replace(args.begin(), args.end(), std::string("state.json"), std::string("work/state.json"));
  pid_t pid = spawnBinary(args, opt);
  bool waiting = false;
  for (int i = 0; i < 3000 && !waiting; ++i) {
    auto log = api.requests();
    waiting = submissions(log) == 1 && polled(log, 0, "batch_1");
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waiting) << scratch.read("work/.stderr");
  EXPECT_EQ(scratch.read("results.csv"), "the old results\n") << "emptied before the answers were in";
  ::kill(pid, SIGINT);
  EXPECT_EQ(exitOf(pid), interruptedExit());
  EXPECT_EQ(scratch.read("results.csv"), "the old results\n");

  api.script(completedNow("batch_1"));
  EXPECT_EQ(exitOf(spawnBinary(args, opt)), 0) << scratch.read("work/.stderr");
  EXPECT_NE(scratch.read("results.csv").find("1,a@example.test,send,api,sent,"), std::string::npos);
  EXPECT_EQ(api.batches().size(), 1u);
  fs::permissions(scratch.dir(), fs::perms::owner_all);
}

// A key read from a file with CRLF line ends keeps its carriage return: the
// run stops before anything is sent, without showing the key.
TEST_F(FaultsE2E, KeyWithALineBreakSendsNothing) {
  fakeAPI api;
  scratch.write("list.csv", oneAddress);
  runResult r = run(paidRun(api, "1m"), {.vars = {{"TRUVELLO_API_KEY", "tv_live_secret\r\nX-Evil: 1"}}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(lastLine(r.err),
            "error: the TRUVELLO_API_KEY environment variable holds a control character (a line break?); set it to "
            "the key alone");
  EXPECT_EQ(r.err.find("secret"), std::string::npos);
  EXPECT_TRUE(api.requests().empty());
}

}  // namespace
}  // namespace truvello

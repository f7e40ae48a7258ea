// The built program under faults a user meets: a disk that fills up while
// the results are written, a resume state file that cannot be read or is
// broken, a temporary file left by an interrupted save, and a run killed
// while it waits for a batch it has paid for.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_api.h"
#include "support/run_binary.h"
#include "support/scratch.h"
#include "support/spawn.h"

namespace truvello {
namespace {

namespace fs = std::filesystem;

class Faults : public scratchTest {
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

TEST_F(Faults, FullDiskWhileWritingTheResults) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string list = bigList();
  scratch.write("list.csv", list);
  fs::create_directory(scratch.path("tiny"));
  runResult r = run({"clean", "--list", "list.csv", "--no-dns", "--out", "tiny/results.csv"},
                    {.tinyFs = scratch.path("tiny")});
  if (r.code == noNamespace) GTEST_SKIP() << "cannot make a mount namespace with a tmpfs here";

  EXPECT_EQ(r.code, 1);
  // The write error alone: no summary follows a results file that is not whole.
  EXPECT_EQ(r.err, "error: write tiny/results.csv: " + std::string("no space left on device") + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(scratch.read("list.csv"), list);
  // The tmpfs lived in the child's namespace only: nothing leaked out here.
  EXPECT_TRUE(fs::is_empty(scratch.path("tiny")));
}

using testing::fakeAPI;
using testing::fakeAPIConfig;
using testing::recordedRequest;

// A paid run of one address against the fake API; the state file is the
// money already spent.
std::vector<std::string> paidRun(const fakeAPI& api, const std::string& wait) {
  return {"clean", "--list", "list.csv", "--no-dns", "--budget", "1", "--api-url", api.url(), "--state",
          "state.json", "--out", "results.csv", "--wait", wait, "--poll-interval", "20ms"};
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

TEST_F(Faults, StateFileThatCannotBeUsedStopsBeforeAnythingIsSent) {
  struct stateCase {
    std::string name;
    std::function<void(const scratchDir&)> make;
    std::string wantPrefix;  // of the last line of standard error
    std::string wantSuffix;
  };
  std::vector<stateCase> cases = {
      {"a directory", [](const scratchDir& s) { fs::create_directory(s.path("state.json")); }, "error: ",
       ": is a directory"},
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
    cases.push_back({"unreadable", [](const scratchDir& s) {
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
    EXPECT_TRUE(err.starts_with("truvello-local clean: 1 rows, 1 unique addresses\n")) << err;
    EXPECT_TRUE(lastLine(err).starts_with(c.wantPrefix)) << err;
    EXPECT_TRUE(lastLine(err).ends_with(c.wantSuffix)) << err;
    EXPECT_EQ(s.read("results.csv"),
              "row,email,action,source,api,reason_code,reason\n"
              "1,a@example.test,not_checked,none,no,mailbox_not_checked,The domain can receive mail; the mailbox "
              "was not checked (run with --budget to check it)\n");
    EXPECT_TRUE(api.requests().empty()) << "the API was called with a state it could not read";
    if (!stateBefore.empty()) {
      EXPECT_EQ(s.read("state.json"), stateBefore) << "the state file was changed";
    }
  }
}

TEST_F(Faults, LeftoverTemporaryStateFileDoesNotBreakTheNextRun) {
  fakeAPIConfig cfg;
  cfg.statuses = {"processing"};
  fakeAPI api(cfg);
  scratch.write("list.csv", oneAddress);
  // What an interrupted save leaves: half a state, world-readable.
  scratch.write("state.json.tmp", "{\"plan\": \"3f2a");
  ::chmod(scratch.path("state.json.tmp").c_str(), 0644);

  runResult first = run(paidRun(api, "0s"), withKey);
  EXPECT_EQ(first.code, 3) << first.err;
  ASSERT_TRUE(fs::exists(scratch.path("state.json"))) << first.err;
  EXPECT_NE(scratch.read("state.json").find("\"batch_1\""), std::string::npos) << scratch.read("state.json");
  struct stat st {};
  ASSERT_EQ(::stat(scratch.path("state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(scratch.path("state.json.tmp")));

  // Another interrupted save, now beside a good state file.
  scratch.write("state.json.tmp", "{");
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

TEST_F(Faults, KilledWhileWaitingForABatchThenRerun) {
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
  // The results file was opened before anything was sent and is still empty,
  // not half written.
  EXPECT_EQ(scratch.read("results.csv"), "");

  const size_t before = api.requests().size();
  api.script(completedNow("batch_1"));
  runResult again = run(paidRun(api, "1m"), withKey);
  EXPECT_EQ(again.code, 0) << again.err;
  auto log = api.requests();
  EXPECT_TRUE(polled(log, before, "batch_1")) << "the rerun did not ask about the batch it had paid for";
  EXPECT_EQ(submissions(log, before), 0u) << "the batch was submitted twice";
  EXPECT_EQ(api.batches().size(), 1u);
  EXPECT_FALSE(fs::exists(scratch.path("state.json")));
  EXPECT_NE(scratch.read("results.csv").find("1,a@example.test,send,api,sent,mailbox_exists,"), std::string::npos)
      << scratch.read("results.csv");
}

// The batch is accepted and paid for, then its id cannot be saved: the run
// says so and fails, and the rerun, which has no record of the batch, sends
// the same request again, which the idempotency key turns into the same
// batch instead of a second payment.
TEST_F(Faults, StateThatCannotBeSavedIsReportedAndTheRerunPaysOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  fakeAPIConfig cfg;
  cfg.statuses = {"processing", "completed"};
  fakeAPI api(cfg);
  scratch.write("list.csv", oneAddress);
  fs::create_directory(scratch.path("tiny"));
  std::vector<std::string> args = paidRun(api, "1m");
  std::replace(args.begin(), args.end(), std::string("state.json"), std::string("tiny/state.json"));
  spawnOptions full = withKey;
  full.tinyFs = scratch.path("tiny");
  full.tinyFsOptions = "size=64k,nr_inodes=1";  // the root directory takes the only inode

  runResult first = run(args, full);
  if (first.code == noNamespace) GTEST_SKIP() << "cannot make a mount namespace with a tmpfs here";
  EXPECT_EQ(first.code, 1) << first.err;
  EXPECT_EQ(lastLine(first.err), "error: open tiny/state.json.tmp: no space left on device") << first.err;
  EXPECT_EQ(submissions(api.requests()), 1u);

  runResult again = run(paidRun(api, "1m"), withKey);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(api.batches().size(), 1u) << "the batch was paid for twice";
  EXPECT_EQ(api.credits(), cfg.credits - 1);
  EXPECT_NE(scratch.read("results.csv").find("1,a@example.test,send,api,sent,mailbox_exists,"), std::string::npos)
      << scratch.read("results.csv");
}

}  // namespace
}  // namespace truvello

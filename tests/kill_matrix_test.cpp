// The built program interrupted at random moments of a paid run (SIGINT,
// SIGTERM or SIGKILL), then run again until it finishes. Whatever the moment,
// no address is paid for twice, the state file and the results file are
// never seen half written, and the reruns end with every address answered.
//
// The trials follow a seed: the fixed one below, or --gtest_random_seed=N.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_api.h"
#include "support/scratch.h"
#include "support/spawn.h"

namespace truvello {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::fakeAPI;
using testing::fakeAPIConfig;

constexpr unsigned defaultSeed = 20250611;
constexpr int maxReruns = 5;
constexpr int batchSize = 50;
// Bounds that only keep a broken build from hanging the suite.
constexpr milliseconds runBound{30'000};
constexpr milliseconds matrixBound{180'000};

constexpr std::string_view header = "row,email,action,source,api,reason_code,reason";
const std::string oldResults = "results of an earlier run, to be kept until whole new ones replace them\n";

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGKILL:
      return "SIGKILL";
    case SIGHUP:
      return "SIGHUP";
  }
  return "?";
}

// 1800 domains with one address each and 20 with ten each, in an order of
// the seed's: wave 1 is 1820 addresses (37 batches of up to 50), wave 2 the
// other 180 (4 batches).
std::vector<std::string> makeAddresses(std::mt19937& rng) {
  std::vector<std::string> a;
  for (int i = 0; i < 1800; ++i) a.push_back("p" + std::to_string(i) + "@d" + std::to_string(i) + ".example.test");
  for (int d = 0; d < 20; ++d) {
    for (int i = 0; i < 10; ++i) a.push_back("m" + std::to_string(i) + "@many" + std::to_string(d) + ".example.test");
  }
  std::shuffle(a.begin(), a.end(), rng);
  return a;
}

// Requests of a run that nothing interrupts: account and usage, then a
// submission, one status request and one page of results per batch.
constexpr size_t fullRunRequests = 2 + 3 * (37 + 4);

// Whether the process has ended, without reaping it.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The exit code, or nothing when the process had to be killed at the bound.
std::optional<int> exitWithin(pid_t pid, milliseconds bound) {
  const auto deadline = steady_clock::now() + bound;
  while (!hasExited(pid)) {
    if (steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      exitOf(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return exitOf(pid);
}

std::string tail(const std::string& s, size_t n = 400) { return s.size() <= n ? s : "..." + s.substr(s.size() - n); }

// What keeps content from being a complete results file for emails (with
// every address answered by the API when answered is set); "" when nothing.
std::string resultsProblem(const std::string& content, const std::vector<std::string>& emails, bool answered) {
  if (content.empty()) return "the file is empty";
  if (!content.ends_with('\n')) return "the last row does not end with a line feed: " + tail(content, 120);
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < content.size();) {
    size_t end = content.find('\n', start);
    lines.push_back(std::string_view(content).substr(start, end - start));
    start = end + 1;
  }
  if (lines[0] != header) return "the first line is not the header: " + std::string(lines[0].substr(0, 120));
  if (lines.size() != emails.size() + 1) {
    return std::to_string(lines.size() - 1) + " rows for " + std::to_string(emails.size()) +
           " list rows; the last: " + std::string(lines.back());
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string prefix = std::to_string(i) + "," + emails[i - 1] + ",";
    const std::string want = answered ? prefix + "send,api,sent,mailbox_exists,The mailbox exists" : prefix;
    if (answered ? lines[i] != want : !lines[i].starts_with(want)) {
      return "row " + std::to_string(i) + " is \"" + std::string(lines[i]) + "\", want \"" + want +
             (answered ? "\"" : "...\"");
    }
  }
  return "";
}

class KillMatrix : public ::testing::Test {
 protected:
  struct trial {
    scratchDir dir;                   // the working directory of every run
    std::vector<std::string> emails;  // list.csv, in row order
    std::optional<std::string> old;   // results.csv before the first run
    // Whether temporary files count as a fault: a process killed by SIGKILL
    // cannot clean up, and only the rerun has to cope with what it left.
    bool tidy = true;
  };

  // A budget well above the 2000 addresses, and a wait no trial reaches.

  static std::vector<std::string> command(const fakeAPI& api) {
    return {"clean",   "--list",     "list.csv", "--no-dns",    "--budget", "100000", "--api-url",       api.url(),
            "--state", "state.json", "--out",    "results.csv", "--wait",   "1m",     "--poll-interval", "5ms"};
  }

  static pid_t start(const trial& t, const fakeAPI& api) {
    spawnOptions opt{.vars = {{"TRUVELLO_API_KEY", "tv_live_x"}}};
    opt.dir = t.dir.dir().string();
    opt.outPath = t.dir.path("run.out");
    opt.errPath = t.dir.path("run.err");
    return spawnBinary(command(api), opt);
  }

  // What a user may find in the directory after any run, interrupted or not.
  static void checkFiles(const trial& t, const std::string& when) {
    if (fs::exists(t.dir.path("state.json"))) {
      const std::string s = t.dir.read("state.json");
      EXPECT_FALSE(nlohmann::json::parse(s, nullptr, false).is_discarded())
          << when << ": state.json is not valid JSON (" << s.size() << " bytes): " << tail(s, 200);
    }
    if (!fs::exists(t.dir.path("results.csv"))) {
      EXPECT_FALSE(t.old.has_value()) << when << ": the old results.csv is gone and no new one took its place";
    } else if (const std::string r = t.dir.read("results.csv"); r != t.old) {
      const std::string problem = resultsProblem(r, t.emails, false);
      EXPECT_TRUE(problem.empty()) << when << ": results.csv (" << r.size() << " bytes) is neither "
                                   << (t.old ? "the old content" : "absent")
                                   << " nor a complete results file: " << problem;
    }
    if (t.tidy) {
      std::vector<std::string> leftovers;
      for (const auto& f : fs::directory_iterator(t.dir.dir())) {
        if (f.path().filename().string().find(".tmp") != std::string::npos) leftovers.push_back(f.path().filename());
      }
      EXPECT_TRUE(leftovers.empty()) << when
                                     << ": temporary files left behind: " << ::testing::PrintToString(leftovers);
    }
  }

  // trials runs, each interrupted by the next of signals, then run again
  // until one finishes; the fake API honours Idempotency-Key or not.
  void runMatrix(const std::vector<int>& signals, int trials, bool honourKey);
};

TEST_F(KillMatrix, PaidRunInterruptedAnywherePaysOnceAndFinishesOnRerun) {
  runMatrix({SIGINT, SIGTERM, SIGKILL}, 24, true);
}

// Against an API that would charge a repeated submission again, only the
// run itself keeps a batch from being sent twice: a signal that it can catch
// waits until the id of the batch being sent is saved.
TEST_F(KillMatrix, CaughtSignalsCostNoDuplicateBatchWithoutIdempotency) {
  runMatrix({SIGINT, SIGTERM, SIGHUP}, 9, false);
}

void KillMatrix::runMatrix(const std::vector<int>& signals, int trials, bool honourKey) {
  const int32_t given = GTEST_FLAG_GET(random_seed);
  const unsigned seed = given != 0 ? static_cast<unsigned>(given) : defaultSeed;
  const auto matrixDeadline = steady_clock::now() + matrixBound;
  for (int n = 0; n < trials; ++n) {
    if (steady_clock::now() > matrixDeadline) {
      ADD_FAILURE() << "the matrix ran out of time after " << n << " of " << trials << " trials";
      break;
    }
    std::mt19937 rng(seed + static_cast<unsigned>(n));
    const int sig = signals[static_cast<size_t>(n) % signals.size()];
    // The moment: once the fake has seen k requests (0: while the list is
    // read; the last: while the results are written), and a little later.
    const size_t k = std::uniform_int_distribution<size_t>(0, fullRunRequests)(rng);
    const int lateUs = std::uniform_int_distribution<int>(0, 3000)(rng);
    trial t;
    t.emails = makeAddresses(rng);
    if (std::bernoulli_distribution(0.5)(rng)) t.old = oldResults;
    t.tidy = sig != SIGKILL;

    std::ostringstream what;
    what << "seed " << seed << ", trial " << n << ": " << signalName(sig) << " once the fake API has seen " << k
         << " requests, and " << lateUs << " us more; " << (t.old ? "with" : "without") << " an old results.csv";
    SCOPED_TRACE(what.str());

    std::string list = "email\n";
    for (const auto& e : t.emails) list += e + "\n";
    t.dir.write("list.csv", list);
    if (t.old) t.dir.write("results.csv", *t.old);
    fakeAPIConfig cfg;
    cfg.maxBatchSize = batchSize;
    cfg.statuses = {"processing", "completed"};
    // Just enough credits: a run that forgot its plan would find fewer left
    // than the plan started with, and pick other batches.
    cfg.credits = static_cast<int64_t>(t.emails.size());
    cfg.honourIdempotencyKey = honourKey;
    fakeAPI api(cfg);

    const pid_t pid = start(t, api);
    const auto deadline = steady_clock::now() + runBound;
    while (api.requestCount() < k && !hasExited(pid) && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(lateUs));
    const size_t seen = api.requestCount();
    ::kill(pid, sig);
    const std::optional<int> killed = exitWithin(pid, runBound);
    if (!killed) {
      ADD_FAILURE() << "the run did not end within " << runBound.count() << " ms of " << signalName(sig);
      continue;
    }
    const std::string when = "after " + std::string(signalName(sig)) + " (at " + std::to_string(seen) +
                             " requests, exit code " + std::to_string(*killed) + ")";
    checkFiles(t, when);

    std::optional<int> code = killed;
    std::string err;
    for (int rerun = 1; rerun <= maxReruns && code != 0; ++rerun) {
      code = exitWithin(start(t, api), runBound);
      err = t.dir.read("run.err");
      if (!code) {
        ADD_FAILURE() << "rerun " << rerun << " did not end within " << runBound.count() << " ms";
        break;
      }
      checkFiles(t, "after rerun " + std::to_string(rerun) + " (exit code " + std::to_string(*code) + ")");
    }
    if (code != 0) {
      ADD_FAILURE() << "no rerun finished; the last one said:\n" << tail(err);
      continue;
    }

    // Paid once: no address in two batches, and the credits spent are the
    // addresses sent.
    std::map<std::string, std::string> batchOf;
    std::vector<std::string> twice;
    for (const auto& b : api.batches()) {
      for (const auto& e : b.emails) {
        auto [it, fresh] = batchOf.try_emplace(e, b.id);
        if (!fresh) twice.push_back(e + " in " + it->second + " and " + b.id);
      }
    }
    EXPECT_TRUE(twice.empty()) << twice.size() << " addresses were paid for twice, the first: " << twice.front() << " ("
                               << api.batches().size() << " batches in all)";
    EXPECT_EQ(cfg.credits - api.credits(), static_cast<int64_t>(batchOf.size()))
        << "credits spent against distinct addresses sent";

    EXPECT_FALSE(fs::exists(t.dir.path("state.json")))
        << "the finished run left its state: " << tail(t.dir.read("state.json"), 200);
    const std::string problem = resultsProblem(t.dir.read("results.csv"), t.emails, true);
    EXPECT_TRUE(problem.empty()) << "the final results: " << problem;
  }
}

}  // namespace
}  // namespace truvello

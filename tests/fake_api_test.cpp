// The fake API as a process of its own, as scripts and hand tests start it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "api.h"
#include "support/scratch.h"

namespace truvello {
namespace {

// Starts the fake API as a child process with a scenario file, reads the port it prints through a
// pipe, then points a client at that port. One preflight call must bring back the scenario's
// values, and SIGTERM must end the child with exit code 0.
TEST(FakeAPIProcess, ServesScenarioAndPrintsPort) {
  scratchDir scratch;
  std::string scenario = scratch.write("scenario.json", R"({
    "livemode": false, "max_batch_size": 7, "credits": 12,
    "script": [{"method": "GET", "path": "/account", "status": 503, "times": 1}]
  })");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(FAKE_API_BINARY, FAKE_API_BINARY, scenario.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, a child that dies before printing gives end of file, so
  // fscanf fails instead of blocking.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  int port = 0;
  ASSERT_EQ(fscanf(f, "%d", &port), 1);
  fclose(f);

  state s;
  s.path = scratch.path("state.json");
  client cl;
  cl.baseURL = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  cl.apiKey = "k";
  cl.lang = "en";
  cl.httpClient = curlTransport().value();
  std::vector<std::chrono::nanoseconds> slept;
  cl.sleep = [&](std::chrono::nanoseconds d) { slept.push_back(d); };
  cl.resumeState = &s;
  auto credits = cl.preflight();
  // Stopped and reaped before the checks, so a failed preflight leaves no child behind.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(credits) << credits.error().text();
  EXPECT_EQ(*credits, 12);
  EXPECT_EQ(cl.batchSize, 7);
  EXPECT_TRUE(cl.test);
  // The script answers 503 once: one recorded sleep, then the retry succeeds.
  EXPECT_EQ(slept.size(), 1u);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace truvello

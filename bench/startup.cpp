// Times the start of a short command to the microsecond, which the shell's
// `time` cannot: each run is started with posix_spawn (standard output and
// error to /dev/null) and waited for, and its wall time taken from the
// monotonic clock.
//
//   truvello-bench-startup RUNS PROGRAM [ARGS...]
//
// Prints "MEDIAN FASTEST" in seconds, after one run that is not counted.
// Exits 1 when a run cannot be started or does not exit with 0.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace {

// One run's wall time in seconds, or a negative number when it failed.
double timedRun(char** argv, const posix_spawn_file_actions_t& actions) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc >= 3 ? std::atoi(argv[1]) : 0;
  if (runs < 1) {
    std::fprintf(stderr, "usage: truvello-bench-startup RUNS PROGRAM [ARGS...]\n");
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<double> times;
  for (int i = 0; i <= runs; ++i) {
    const double t = timedRun(argv + 2, actions);
    if (t < 0) {
      std::fprintf(stderr, "truvello-bench-startup: %s did not run or did not exit with 0\n", argv[2]);
      return 1;
    }
    if (i > 0) times.push_back(t);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::sort(times.begin(), times.end());
  const size_t n = times.size();
  const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  std::printf("%.6f %.6f\n", median, times.front());
  return 0;
}

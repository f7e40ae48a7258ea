#pragma once
// Starts the built program and leaves it running, so that a test can act on
// the process (signal it, watch its files) before it waits for the exit.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace truvello {

// Exit code of a child that could not set up its mount namespace.
inline constexpr int noNamespace = 125;

struct spawnOptions {
  std::vector<std::pair<std::string, std::string>> vars{};  // on top of ours, without TRUVELLO_API_KEY
  std::string dir{};                                        // working directory
  std::string outPath{}, errPath{};                         // where standard output and error go
  std::string tinyFs{};  // when set: a small tmpfs is mounted here in a mount namespace of the child's own
  std::string tinyFsOptions = "size=64k";
  // Standard output is a pipe whose reader has gone (as under `| head -1`
  // once head has ended); outPath is then not used.
  bool outToClosedPipe = false;
  int asUser = -1;  // when 0 or more: the child runs as this user and group (from a root test)
};

// Starts programUnderTest() with args (without the program name), standard input
// from /dev/null, and returns at once; the caller waits with exitOf. Unlike
// runBinary it lets a test act on the process while it runs.
pid_t spawnBinary(const std::vector<std::string>& args, const spawnOptions& opt);

// The exit code; 128 + the signal number when the process was killed.
int exitOf(pid_t pid);

}  // namespace truvello

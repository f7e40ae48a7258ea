#pragma once
// Runs the built program as a user would and captures what it printed.

#include <string>
#include <utility>
#include <vector>

namespace truvello {

struct runResult {
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  int code = -1;    // exit code; 128 + signal number when killed by a signal
};

struct runOptions {
  // Variables set for the child on top of this process's environment.
  // TRUVELLO_API_KEY is removed from the inherited environment, so a child
  // sees a key only when it is given here.
  std::vector<std::pair<std::string, std::string>> vars{};
  std::string dir{};      // working directory of the child; empty keeps ours
  std::string program{};  // the program to run; empty is TRUVELLO_BINARY
};

// Runs TRUVELLO_BINARY (or opt.program) with args (without the program name), standard input
// from /dev/null. Fails the current test (and returns code -1) when the
// program cannot be started.
runResult runBinary(const std::vector<std::string>& args, const runOptions& opt = {});

}  // namespace truvello

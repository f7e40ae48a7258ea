#pragma once
// Runs the built program as a user would and captures what it printed.

#include <optional>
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
  // Standard input: written through a pipe when set; else the file inputFile
  // when named; else /dev/null.
  std::optional<std::string> input{};
  std::string inputFile{};
};

// The program under test: the variable TRUVELLO_PROGRAM when set (the
// Windows program run through Wine, by scripts/test), else the program of
// this build, TRUVELLO_BINARY.
std::string programUnderTest();

// Whether programUnderTest() is the Windows program (TRUVELLO_PROGRAM_OS is
// "windows").
bool testingWindowsProgram();

// The exit status that an interrupt by SIGINT gives: 128 + SIGINT; for the
// Windows program, which Wine hands the signal as Ctrl-C, the low byte of
// STATUS_CONTROL_C_EXIT as Wine passes it on.
int interruptedExit();

// Whether a file that the program under test wrote is private to the user
// (mode 0600). Wine shows a Windows program's files with modes of its own,
// so for that program it is true: the Windows unit tests check the access
// lists instead.
bool writtenPrivate(const std::string& path);

// Runs programUnderTest() (or opt.program) with args (without the program name), standard input
// as opt says. Fails the current test (and returns code -1) when the
// program cannot be started.
runResult runBinary(const std::vector<std::string>& args, const runOptions& opt = {});

}  // namespace truvello

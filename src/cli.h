#pragma once
// The command line: dispatch, flags, validation, usage text and exit codes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datetime.h"
#include "env.h"
#include "error.h"

namespace truvello {

inline constexpr std::string_view programName = "truvello-local";
inline constexpr std::string_view version = "0.2.1";
inline constexpr std::string_view defaultAPIURL = "https://api.truvello.com/v1";
inline constexpr std::string_view guideURL = "https://docs.truvello.com/local-first";

// One command's settings, filled from the flags and validated by run.
struct options {
  std::string list;                 // --list / --signups
  std::string history;              // --history
  std::string out;                  // --out
  std::string emailCol;             // --email-column
  std::string sheet;                // --sheet
  std::string outcomeCol;           // --outcome-column (rehearse)
  std::string lang;                 // --lang
  std::string apiURL;               // --api-url, without its trailing slashes
  std::string statePath;            // --state
  int64_t budget = 0;               // --budget
  bool dryRun = false;              // --dry-run
  bool noDNS = false;               // --no-dns
  instant now{};                    // --now, else the current time
  std::chrono::nanoseconds wait{};  // --wait
  std::chrono::nanoseconds poll{};  // --poll-interval
  std::vector<std::string> only;    // --only (clean): the actions whose rows are written; empty: every row
  bool keepColumns = false;         // --keep-columns (clean)
  bool excel = false;               // --excel
  std::string summaryJSON;          // --summary-json
};

// Exit codes.
enum exitCode : int { exitOK = 0, exitError = 1, exitUsage = 2, exitPending = 3 };

// What a command returns: its exit code and, when it failed, its error, which
// takes precedence over the code.
struct exitStatus {
  int code = exitOK;
  std::optional<Error> err;
};

// Reads the flags of command ("clean" or "rehearse") from args (the
// arguments after the command word) and validates them. On the way it prints
// the command's help, a flag error with the help, or "error: " and a
// validation message on e.err, in the language lang ("en" or "es"), which
// is also the default of --lang; it then returns the exit code to end with
// instead of options.
std::expected<options, int> parseOptions(std::string_view command, const std::vector<std::string>& args, const env& e,
                                         std::string_view lang = "en");

// The language of the program's own messages for a command line: that of
// --lang when it is given as en or es, else the user's (userLanguage).
std::string chosenLanguage(const std::vector<std::string>& args, const env& e);

// The end of run for a command that returned st: prints "error: " and the
// error's text on e.err and returns 1 when st holds an error (whatever its
// code), else returns st's code.
int endCommand(const exitStatus& st, const env& e);

// Runs one command line (without the program name) and returns its exit code.
int run(const std::vector<std::string>& args, const env& e);

}  // namespace truvello

#pragma once
// What the commands share, below them: the program's name and version, a
// command's settings and exit status, the output and summary files, the
// lines on how a file was read, and the end of a run through the API.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "csv.h"
#include "datetime.h"
#include "env.h"
#include "error.h"
#include "i18n.h"
#include "input.h"
#include "state.h"
#include "types.h"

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

// The output for path: the fallback when path is empty; else the file (see
// outFile: put in place by the close function once complete). Refuses an
// input file with "--out %s is one of the input files; choose another name",
// the resume state at statePath (existing or not) with
// "--out %s is the resume state %s; choose another name", and a working
// file of that state with
// "--out %s is a working file of the resume state %s; choose another name".
// Files are compared by identity and by where links lead (sameLocation).
struct output {
  std::ostream* stream = nullptr;
  std::function<Status()> close;
};
Result<output> openOut(const std::string& path, std::ostream& fallback, const std::vector<std::string>& inputs,
                       const std::string& statePath = "");

// The error of an output that could not be written, after a mailbox stage
// that reported r and left resume: when answers were paid for, it says that
// the state keeps them and that the same command fetches them again without
// paying.
Error paidButNotWritten(Error cause, const probeReport& r, const std::optional<state>& resume);

// The batches of a run whose answers were all fetched stay in the state
// (resume) until the answers are written: a run that cannot write its
// results fetches them again on the next run instead of paying again. Once
// they are written, this makes the state forget them; a failure to do so
// becomes held.
void forgetPaidBatches(std::optional<state>& resume, std::optional<Error>& held);

// The lines on e.err that say how a file was read, when the reader did more
// than read a CSV UTF-8 file with an "email" column: the encoding it converted
// from, a bare list without a header, the address column found by a usual
// name. Nothing for a null file.
enum class fileRole { list, history };
void tellOfReading(const env& e, const translator& tr, const std::string& path, const records* file,
                   const column& address, fileRole role);

// The warning line on e.err for a file whose end a quoted field swallowed
// (records::runaway); nothing when none did.
void warnOfRunawayQuote(const env& e, const translator& tr, const std::string& path,
                        const std::optional<runawayQuote>& q);

// How clean's results and rehearse's detail file are written: with --excel
// in the form that a spreadsheet opens right by double-click (UTF-8 with a
// byte-order mark, CRLF, and the user's list separator: userListSeparator,
// else ';' with --lang es, where the decimal comma takes ',', and ','
// otherwise); else in the program's own (csvStyle{}).
csvStyle resultsStyle(const options& o);

// What finish will return as exit code for r and held.
int endCode(const probeReport& r, const std::optional<Error>& held);

// Refuses a --summary-json path that reaches the --out file (sameLocation,
// which covers files not made yet): "--summary-json %s is the --out file;
// choose another name"; a working file of the resume state: "--summary-json
// %s is a working file of the resume state %s; choose another name"; or an
// input file, the resume state included: "--summary-json %s is one of the
// input files; choose another name".
Status checkSummaryPath(const options& o);

// Writes json and a line feed to the --summary-json file, through a
// temporary file renamed over it; nothing without the option. Errors: those
// of writeFileAtomic.
Status writeSummaryJSON(const options& o, std::string_view json);

// The end of a command: the held error (1), the pending message (3), or 0.
exitStatus finish(const env& e, const translator& tr, const options& o, const probeReport& r,
                  std::optional<Error> held);

}  // namespace truvello

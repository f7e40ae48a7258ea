#pragma once
// The clean command and the pieces that rehearse shares with it.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli.h"
#include "csv.h"
#include "env.h"
#include "i18n.h"
#include "input.h"
#include "types.h"

namespace truvello {

exitStatus clean(const env& e, const options& o);

// The decision for an address that reached the mailbox stage.
decision fromOutcome(const outcome& oc, const translator& tr);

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

struct probeOutcomes;
// The error of an output that could not be written, after the mailbox stage
// p: when answers were paid for, it says that the state keeps them and that
// the same command fetches them again without paying.
Error paidButNotWritten(Error cause, const probeOutcomes& p);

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

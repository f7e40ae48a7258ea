#include "cli.h"

#include <new>
#include <ostream>
#include <stdexcept>

#include "clean.h"
#include "flags.h"
#include "local.h"
#include "rehearse.h"
#include "text.h"
#include "url.h"

namespace truvello {

namespace {

using namespace std::chrono_literals;

std::string usageText() {
  std::string v(version);
  return "truvello-local " + v +
         ": verify an email list on your own machine first.\n"
         "\n"
         "  truvello-local clean --list list.csv [--history history.csv] [--dry-run] [--budget N] "
         "[--out results.csv]\n"
         "  truvello-local rehearse --signups signups.csv [--history history.csv] [--dry-run] "
         "[--budget N] [--out detail.csv]\n"
         "  truvello-local version\n"
         "\n"
         "Nothing is sent to the API without --budget. The API key is read from the\n"
         "TRUVELLO_API_KEY environment variable. Run a command with -h for its flags.\n"
         "Guide: " +
         std::string(guideURL) + "\n";
}

// Registers the flags of command (clean or rehearse) on fs, writing to o.
void registerFlags(flagSet& fs, std::string_view command, options& o, std::string& nowText) {
  if (command == "rehearse") {
    fs.stringVar(o.list, "signups", "", "past sign-ups: CSV with a header row, or JSONL (required)");
    fs.stringVar(o.outcomeCol, "outcome-column", "outcome",
                 "column that says how the sign-up ended: paid, activated, fraud or empty");
  } else {
    fs.stringVar(o.list, "list", "", "addresses to clean: CSV with a header row, or JSONL (required)");
  }
  fs.stringVar(o.history, "history", "",
               "your own history: CSV or JSONL with email, kind, at. It never leaves this machine");
  fs.stringVar(o.emailCol, "email-column", "email", "name of the column that holds the address");
  fs.stringVar(o.out, "out", "",
               "write the per-address CSV to this file (clean prints it to standard output by "
               "default)");
  fs.intVar(o.budget, "budget", 0, "most mailbox credits this run may spend; 0 sends nothing to the API");
  fs.boolVar(o.dryRun, "dry-run", false, "show exactly which addresses would be sent to the API, and send nothing");
  fs.stringVar(o.lang, "lang", "en", "language of reasons and summary: en or es");
  fs.boolVar(o.noDNS, "no-dns", false, "skip the DNS lookups (for machines that cannot resolve public names)");
  fs.stringVar(nowText, "now", "", "reference date for the age of your history (default: now)");
  fs.stringVar(o.statePath, "state", ".truvello-local-state.json",
               "file that lets an interrupted run resume; it holds batch ids, never addresses");
  fs.durationVar(o.wait, "wait", 30min, "how long to wait for the batches before stopping; run again to resume");
  fs.durationVar(o.poll, "poll-interval", 15s, "time between status checks of a batch (at least 15s)");
  fs.stringVar(o.apiURL, "api-url", std::string(defaultAPIURL), "API base URL");
}

int validationError(const env& e, const std::string& message) {
  *e.err << "error: " + message + "\n";
  return exitError;
}

}  // namespace

std::expected<options, int> parseOptions(std::string_view command, const std::vector<std::string>& args, const env& e) {
  options o;
  std::string nowText;
  flagSet fs(std::string(programName) + " " + std::string(command), *e.err);
  registerFlags(fs, command, o, nowText);
  switch (fs.parse(args)) {
    case flagSet::outcome::help:
      return std::unexpected(exitOK);
    case flagSet::outcome::failed:
      return std::unexpected(exitUsage);
    case flagSet::outcome::ok:
      break;
  }
  if (o.list.empty() || !fs.leftover().empty()) {
    fs.usage();
    return std::unexpected(exitUsage);
  }
  if (o.lang != "en" && o.lang != "es") {
    return std::unexpected(validationError(e, "--lang must be en or es"));
  }
  if (o.budget < 0) return std::unexpected(validationError(e, "--budget cannot be negative"));
  if (o.list == "-" && o.history == "-") {
    return std::unexpected(validationError(e, "only one file can be read from standard input (-)"));
  }
  // The built-in address is known to be good: checking it would load the
  // HTTP library for runs that never reach the API.
  if (auto st = o.apiURL == defaultAPIURL ? Status{} : checkAPIURL(o.apiURL); !st) {
    return std::unexpected(validationError(e, st.error().text()));
  }
  if (o.poll <= 0s || o.wait < 0s) {
    return std::unexpected(validationError(e, "--poll-interval must be positive and --wait cannot be negative"));
  }
  // Only a local test server may be polled faster.
  if (o.poll < 15s && !isLoopback(o.apiURL)) o.poll = 15s;
  o.now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (!nowText.empty()) {
    auto t = parseTime(nowText);
    if (!t) return std::unexpected(validationError(e, "--now: " + t.error().text()));
    o.now = t->at;
  }
  return o;
}

int endCommand(const exitStatus& st, const env& e) {
  if (st.err) {
    *e.err << "error: " + st.err->text() + "\n";
    return exitError;
  }
  return st.code;
}

int run(const std::vector<std::string>& args, const env& e) {
  if (args.empty()) {
    *e.err << usageText();
    return exitUsage;
  }
  const std::string& command = args[0];
  if (command == "help" || command == "-h" || command == "--help") {
    *e.out << usageText();
    return exitOK;
  }
  if (command == "version") {
    *e.out << std::string(version) + "\n";
    return exitOK;
  }
  if (command != "clean" && command != "rehearse") {
    *e.err << "unknown command " + quote(command) + "\n\n" + usageText();
    return exitUsage;
  }
  // Built here rather than at start-up: version, help and a mistyped command
  // do not need the domain sets.
  loadDomainSets();
  auto o = parseOptions(command, std::vector<std::string>(args.begin() + 1, args.end()), e);
  if (!o) return o.error();
  // Memory that runs out where no reader could name its file: by the time
  // the exception gets here the output and the locks have been let go, the
  // results file never put in place.
  try {
    return endCommand(command == "rehearse" ? rehearse(e, *o) : clean(e, *o), e);
  } catch (const std::bad_alloc&) {
    return endCommand({exitError, Error("not enough memory to finish the command")}, e);
  } catch (const std::length_error&) {
    return endCommand({exitError, Error("not enough memory to finish the command")}, e);
  }
}

}  // namespace truvello

#include "cli.h"

#include <algorithm>
#include <new>
#include <ostream>
#include <stdexcept>

#include "clean.h"
#include "flags.h"
#include "i18n.h"
#include "local.h"
#include "os.h"
#include "rehearse.h"
#include "text.h"
#include "url.h"

namespace truvello {

namespace {

using namespace std::chrono_literals;

std::string usageText(const translator& tr) { return format(tr("usage"), {version, guideURL}); }

// Registers the flags of command (clean or rehearse) on fs, writing to o.
// The default of --lang is lang, the language that the messages are in.
void registerFlags(flagSet& fs, std::string_view command, options& o, std::string& nowText, std::string& onlyText,
                   std::string_view lang) {
  const translator tr = translate(lang);
  auto help = [&](std::string_view key) { return std::string(tr(key)); };
  if (command == "rehearse") {
    fs.stringVar(o.list, "signups", "", help("help_signups"));
    fs.stringVar(o.outcomeCol, "outcome-column", "outcome", help("help_outcome_column"));
  } else {
    fs.stringVar(o.list, "list", "", help("help_list"));
    fs.boolVar(o.keepColumns, "keep-columns", false, help("help_keep_columns"));
    fs.stringVar(onlyText, "only", "", help("help_only"));
  }
  fs.stringVar(o.history, "history", "", help("help_history"));
  fs.stringVar(o.emailCol, "email-column", "email", help("help_email_column"));
  fs.stringVar(o.sheet, "sheet", "", help("help_sheet"));
  fs.stringVar(o.out, "out", "", help("help_out"));
  fs.intVar(o.budget, "budget", 0, help("help_budget"));
  fs.boolVar(o.dryRun, "dry-run", false, help("help_dry_run"));
  fs.stringVar(o.lang, "lang", std::string(lang), help("help_lang"));
  fs.boolVar(o.excel, "excel", false, help("help_excel"));
  fs.boolVar(o.noDNS, "no-dns", false, help("help_no_dns"));
  fs.stringVar(nowText, "now", "", help("help_now"));
  fs.stringVar(o.summaryJSON, "summary-json", "", help("help_summary_json"));
  fs.stringVar(o.statePath, "state", ".truvello-local-state.json", help("help_state"));
  fs.durationVar(o.wait, "wait", 30min, help("help_wait"));
  fs.durationVar(o.poll, "poll-interval", 15s, help("help_poll_interval"));
  fs.stringVar(o.apiURL, "api-url", std::string(defaultAPIURL), help("help_api_url"));
}

int validationError(const env& e, const translator& tr, const Error& err, int code = exitError) {
  *e.err << "error: " + tr.say(err) + "\n";
  return code;
}

// The actions of a comma list; else "--only: unknown action %q; use a comma
// list of send, do_not_send, review, not_checked".
Result<std::vector<std::string>> parseActions(std::string_view list) {
  static constexpr std::string_view known[] = {"send", "do_not_send", "review", "not_checked"};
  std::vector<std::string> actions;
  for (;;) {
    const size_t comma = list.find(',');
    const std::string word(trimSpace(list.substr(0, comma)));
    if (std::find(std::begin(known), std::end(known), word) == std::end(known)) {
      return fail(messageError("cli_only", {word}));
    }
    actions.push_back(word);
    if (comma == std::string_view::npos) return actions;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::expected<options, int> parseOptions(std::string_view command, const std::vector<std::string>& args, const env& e,
                                         std::string_view lang) {
  const translator tr = translate(lang);
  options o;
  std::string nowText, onlyText;
  flagSet fs(std::string(programName) + " " + std::string(command), *e.err, tr);
  registerFlags(fs, command, o, nowText, onlyText, lang);
  switch (fs.parse(args)) {
    case flagSet::outcome::help:
      return std::unexpected(exitOK);
    case flagSet::outcome::failed:
      return std::unexpected(exitUsage);
    case flagSet::outcome::ok:
      break;
  }
  if (o.list.empty() || !fs.leftover().empty()) {
    // One line on what is wrong, then the flags.
    const std::string_view listFlag = command == "rehearse" ? "signups" : "list";
    std::string line;
    if (!fs.leftover().empty()) {
      const std::string& stray = fs.leftover().front();
      line = o.list.empty() ? format(tr("cli_give_list"), {stray, listFlag, stray})
                            : format(tr("cli_unexpected_argument"), {stray});
    } else {
      line = tr(command == "rehearse" ? "cli_signups_required" : "cli_list_required");
    }
    *e.err << "error: " + line + "\n";
    fs.usage();
    return std::unexpected(exitUsage);
  }
  if (o.lang != "en" && o.lang != "es") return std::unexpected(validationError(e, tr, messageError("cli_lang")));
  if (!onlyText.empty()) {
    auto actions = parseActions(onlyText);
    if (!actions) return std::unexpected(validationError(e, tr, actions.error(), exitUsage));
    o.only = std::move(*actions);
  }
  if (o.budget < 0) return std::unexpected(validationError(e, tr, messageError("cli_budget_negative")));
  if (o.list == "-" && o.history == "-") {
    return std::unexpected(validationError(e, tr, messageError("cli_one_stdin")));
  }
  // The built-in address is known to be good: checking it would load the
  // HTTP library for runs that never reach the API.
  if (auto st = o.apiURL == defaultAPIURL ? Status{} : checkAPIURL(o.apiURL); !st) {
    return std::unexpected(validationError(e, tr, st.error()));
  }
  // Cleaned once: every request, and the dry run's plan, name the base URL
  // followed by a path that begins with "/".
  while (o.apiURL.ends_with('/')) o.apiURL.pop_back();
  if (o.poll <= 0s || o.wait < 0s) {
    return std::unexpected(validationError(e, tr, messageError("cli_poll_wait")));
  }
  // Only a local test server may be polled faster.
  if (o.poll < 15s && !isLoopback(o.apiURL)) o.poll = 15s;
  o.now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (!nowText.empty()) {
    auto t = parseTime(nowText);
    if (!t) return std::unexpected(validationError(e, tr, messageError("cli_now", t.error())));
    o.now = t->at;
  }
  return o;
}

std::string chosenLanguage(const std::vector<std::string>& args, const env& e) {
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    std::string_view a = args[i];
    if (a.starts_with("--")) a.remove_prefix(1);
    if (a == "-lang" && i + 1 < args.size()) {
      if (args[i + 1] == "en" || args[i + 1] == "es") return args[i + 1];
    } else if (a == "-lang=en" || a == "-lang=es") {
      return std::string(a.substr(6));
    }
  }
  return e.getenv ? userLanguage(e.getenv) : "en";
}

int endCommand(const exitStatus& st, const env& e, std::string_view lang) {
  if (st.err) {
    *e.err << "error: " + translate(lang).say(*st.err) + "\n";
    return exitError;
  }
  return st.code;
}

int run(const std::vector<std::string>& args, const env& e) {
  const std::string lang = chosenLanguage(args, e);
  const translator tr = translate(lang);
  if (args.empty()) {
    *e.err << usageText(tr);
    return exitUsage;
  }
  const std::string& command = args[0];
  if (command == "help" || command == "-h" || command == "--help") {
    *e.out << usageText(tr);
    return exitOK;
  }
  if (command == "version" || command == "--version" || command == "-V") {
    *e.out << std::string(version) + "\n";
    return exitOK;
  }
  if (command != "clean" && command != "rehearse") {
    std::string line = format(tr("cli_unknown_command"), {command});
    if (auto near = closestName(command, {"clean", "rehearse", "version", "help"}); !near.empty()) {
      line += format(tr("cli_did_you_mean"), {near});
    }
    *e.err << line + "\n\n" + usageText(tr);
    return exitUsage;
  }
  // Built here rather than at start-up: version, help and a mistyped command
  // do not need the domain sets.
  loadDomainSets();
  auto o = parseOptions(command, std::vector<std::string>(args.begin() + 1, args.end()), e, lang);
  if (!o) return o.error();
  // Memory that runs out where no reader could name its file: by the time
  // the exception gets here the output and the locks have been let go, the
  // results file never put in place.
  try {
    return endCommand(command == "rehearse" ? rehearse(e, *o) : clean(e, *o), e, lang);
  } catch (const std::bad_alloc&) {
    return endCommand({exitError, messageError("cli_no_memory")}, e, lang);
  } catch (const std::length_error&) {
    return endCommand({exitError, messageError("cli_no_memory")}, e, lang);
  }
}

}  // namespace truvello

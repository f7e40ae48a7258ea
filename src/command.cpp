/*
 * Keeps output paths apart from inputs and the resume state, and settles how a run ends. Output
 * goes through openOut, which checks the path before it creates anything and hands back a stream
 * with the close function that completes the file. Paid answers stay in the state until
 * forgetPaidBatches is called, so that call belongs after a successful close. Its failure lands in
 * held, which endCode and finish both rank above a pending report.
 */
#include "command.h"

#include <memory>
#include <utility>

#include "i18n.h"
#include "os.h"
#include "text.h"

namespace truvello {

Result<output> openOut(const std::string& path, std::ostream& fallback, const std::vector<std::string>& inputs,
                       const std::string& statePath) {
  // "-" is standard output, as it is standard input for an input.
  if (path.empty() || path == "-") return output{&fallback, [] { return Status{}; }};
  // Needs its own check, because sameLocation compares with the state file itself and not with its
  // working files.
  if (!statePath.empty() && isStateWorkFile(path, statePath)) {
    return fail(messageError("out_state_work", {path, statePath}));
  }
  // By location, not only by identity: a state not written yet would take
  // the results' place, and completing it would delete them.
  if (!statePath.empty() && sameLocation(path, statePath)) {
    return fail(messageError("out_is_state", {path, statePath}));
  }
  for (const auto& in : inputs) {
    // "-" is standard input, no file.
    if (in != "-" && sameLocation(path, in)) {
      return fail(messageError("out_is_input", {path}));
    }
  }
  // The file is shared because std::function needs a copyable target. The close function also owns
  // what stream points into, so keep the output alive while writing.
  TRY(std::shared_ptr<outFile> f, outFile::create(path));
  return output{&f->stream(), [f] { return f->close(); }};
}

Error paidButNotWritten(Error cause, const probeReport& r, const std::optional<state>& resume) {
  // Without a resume state, a pending batch or a charge, nothing was paid, and the cause passes
  // through unchanged.
  if (!resume && !r.pending && r.charged == 0) return cause;
  return messageError("paid_not_written", cause);
}

void forgetPaidBatches(std::optional<state>& resume, std::optional<Error>& held) {
  if (!resume) return;
  if (auto done = resume->complete(); !done) held = done.error();
}

void tellOfReading(const env& e, const translator& tr, const std::string& path, const records* file,
                   const column& address, fileRole role) {
  if (file == nullptr) return;
  if (!file->convertedFrom().empty()) *e.err << format(tr("warn_encoding"), {path, file->convertedFrom()}) << '\n';
  if (file->headerless()) *e.err << format(tr("note_no_header"), {path}) << '\n';
  if (address.byUsualName) {
    *e.err << format(tr(role == fileRole::list ? "note_address_column" : "note_history_column"), {path, address.name})
           << '\n';
  }
}

void warnOfRunawayQuote(const env& e, const translator& tr, const std::string& path,
                        const std::optional<runawayQuote>& q) {
  if (q) *e.err << format(tr("warn_runaway_quote"), {path, q->line, q->lines}) << '\n';
}

csvStyle resultsStyle(const options& o) {
  if (!o.excel) return {};
  return {.separator = userListSeparator().value_or(o.lang == "es" ? ';' : ','),
          .lineEnd = "\r\n",
          .start = "\xEF\xBB\xBF"};
}

int endCode(const probeReport& r, const std::optional<Error>& held) {
  // Keep this order the same as in finish, or the code announced here will differ from the one
  // returned.
  if (held) return exitError;
  return r.pending ? exitPending : exitOK;
}

Status checkSummaryPath(const options& o) {
  const std::string& path = o.summaryJSON;
  if (path.empty()) return {};
  // An empty path or "-" means the output is no named file, so there is nothing to collide with.
  if (!o.out.empty() && o.out != "-" && sameLocation(path, o.out)) {
    return fail(messageError("sj_is_out", {path}));
  }
  if (!o.statePath.empty() && isStateWorkFile(path, o.statePath)) {
    return fail(messageError("sj_state_work", {path, o.statePath}));
  }
  // The state counts as an input here, so a summary cannot replace it; options left empty are
  // skipped.
  for (const std::string& in : {o.list, o.history, o.statePath}) {
    // "-" is standard input, no file.
    if (!in.empty() && in != "-" && sameLocation(path, in)) {
      return fail(messageError("sj_is_input", {path}));
    }
  }
  return {};
}

Status writeSummaryJSON(const options& o, std::string_view json) {
  if (o.summaryJSON.empty()) return {};
  return writeFileAtomic(o.summaryJSON, std::string(json) + "\n");
}

exitStatus finish(const env& e, const translator& tr, const options& o, const probeReport& r,
                  std::optional<Error> held) {
  // An error hides the pending message, even if batches are still open.
  if (held) return {exitError, std::move(held)};
  if (!r.pending) return {exitOK, std::nullopt};
  *e.err << format(tr(r.throttled ? "pending_throttled" : "pending"), {o.statePath}) << '\n';
  return {exitPending, std::nullopt};
}

}  // namespace truvello

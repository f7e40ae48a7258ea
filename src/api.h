#pragma once
// The verification API client and its endpoints.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "http.h"
#include "state.h"

namespace truvello {

// An answer that is not a success. Its text is text().
struct apiError : ErrorDetail {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::string RequestID;
  // "Truvello API answered %d %s: %s (request_id %s)", control characters
  // dropped, each text cut to a length that a message can show.
  std::string text() const;
};

// Keeps every character but U+0000..U+001F, U+007F and U+0080..U+009F.
std::string printable(std::string_view s);

// 32 lower-case hex digits: the first half of SHA-256 of the lines joined by
// "\n" (digest.h); "cannot compute a SHA-256 digest" when it
// fails.
Result<std::string> hashOf(const std::vector<std::string>& lines);

struct apiResult {
  std::string Email;
  std::string Verdict;
  std::string Code;
  std::string Reason;
  int64_t Charged = 0;
};

using resultsMap = std::unordered_map<std::string, apiResult>;

// A batch as the API describes it.
struct batch {
  std::string ID;
  std::string Status;  // queued, processing, completed, failed, or another end word
  bool Livemode = false;
};

// What runBatch returns: done when the batch ended and its results were
// fetched; err may come with done (a batch stopped before it finished).
struct batchOutcome {
  bool done = false;
  std::optional<Error> err;
};

// Marks the end of a call that the run's --wait stopped: the API asked for
// a pause longer than what is left of it (Retry-After), or a request made
// while waiting for a batch ran out of it. The run ends as unfinished.
struct waitOver : ErrorDetail {};

// What of a call's time counts against the run's --wait: the pauses that
// the API asks for (Retry-After) always; with whole, the exchanges and every
// pause between attempts too, and no exchange runs past the wait.
enum class waitBound { askedPauses, whole };

// The most time one call may take in exchanges and pauses between attempts,
// pauses asked for by the API (Retry-After) not counted: they are bounded by
// --wait.
inline constexpr std::chrono::seconds callLimit{120};

// Decodes a successful answer's parsed body into the caller's record.
using decodeFn = std::function<Status(const nlohmann::json&)>;

struct verifyResult {
  resultsMap results;
  bool unfinished = false;
  std::optional<Error> err;
};

struct client {
  std::string baseURL;
  std::string apiKey;
  std::string lang;
  std::shared_ptr<transport> httpClient;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::chrono::nanoseconds poll{};
  std::chrono::nanoseconds wait{};
  // Time waited for batches in this run: the pauses between status
  // requests, the requests made while waiting, and every pause the API
  // asked for. --wait (wait) bounds it.
  std::chrono::nanoseconds waited{};
  // The time now, for measuring exchanges; the steady clock when not set.
  std::function<std::chrono::nanoseconds()> clock;
  // The API asked for a pause longer than what was left of the wait (the
  // run ends unfinished).
  bool throttled = false;
  int64_t batchSize = 0;
  bool test = false;
  state* resumeState = nullptr;
  // When set, told in a short line what the client is doing or waiting for
  // (a status line on a terminal); pauses are then slept a second at a time,
  // each second told with the time left.
  std::function<void(const std::string&)> status;

  // One API call with the retry rules: up to 5 attempts, retrying transport
  // failures, 5xx, 409 idempotency_in_progress and 429 throttling. body is
  // sent as compact JSON when given; an empty idempotencyKey sends none.
  // Returns the last transport error, an apiError (found with
  // Error::find<apiError>()), or the decoder's error; a request that cannot
  // be made (requestNotBuilt) fails at once, without retries.
  // An answer is read up to maxAnswer bytes: a successful one that is longer
  // fails at once ("%s %s: the answer is larger than %d KiB").
  // A call ends with its last error once its exchanges and back-off pauses
  // reach callLimit. A call that --wait stops (bound) fails with waitOver.
  Status call(std::string_view method, std::string_view path, const nlohmann::ordered_json* body,
              std::string_view idempotencyKey, const decodeFn& dest, size_t maxAnswer = maxBodyBytes,
              waitBound bound = waitBound::askedPauses);

  // Checks the account; sets batchSize and test; returns the mailbox credits left.
  Result<int64_t> preflight();
  // The key of the batch of these addresses in the resume state.
  Result<std::string> batchKey(const std::vector<std::string>& addresses) const;
  // Sends the addresses in batches of batchSize; stops at the first error or
  // unfinished batch. The open batches of the resume state's plan that were
  // cut to another size (resumeState->BatchSize) are collected first.
  verifyResult verify(const std::vector<std::string>& addresses);
  // Submits one batch, or resumes the one remembered for its key, waits for
  // it within the wait limit and fetches its results into results.
  batchOutcome runBatch(const std::vector<std::string>& addresses, resultsMap& results);

 private:
  // The steps of runBatch, in order; each returns the batch's outcome when
  // the batch's run ends there.
  struct batchRun;
  std::optional<batchOutcome> resume(batchRun& r);
  std::optional<batchOutcome> submit(batchRun& r);
  std::optional<batchOutcome> waitFor(batchRun& r);
  std::optional<batchOutcome> end(batchRun& r);
  std::optional<batchOutcome> fetchResults(batchRun& r);

  std::chrono::nanoseconds now() const;
  std::chrono::nanoseconds waitLeft() const { return wait - waited; }
  // Sleeps for d; with status, a second at a time, telling what(time left)
  // before each second.
  void pause(std::chrono::nanoseconds d, const std::function<std::string(std::chrono::nanoseconds)>& what);
  void tell(const std::string& what) const {
    if (status) status(what);
  }
  std::string batchName_;  // "batch N of M" of the batch being run
};

}  // namespace truvello

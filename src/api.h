#pragma once
// The verification API client and its endpoints.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "http.h"
#include "state.h"

namespace truvello {

// An answer that is not a success. Its text is Error().
struct apiError : ErrorDetail {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::string RequestID;
  // "Truvello API answered %d %s: %s (request_id %s)", control characters dropped.
  std::string Error() const;
};

// Keeps every character but U+0000..U+001F, U+007F and U+0080..U+009F.
std::string printable(std::string_view s);

// 32 lower-case hex digits: the first half of SHA-256 of the lines joined by "\n".
std::string hashOf(const std::vector<std::string>& lines);

struct apiResult {
  std::string Email;
  std::string Verdict;
  std::string Code;
  std::string Reason;
  int64_t Charged = 0;
};

using resultsMap = std::unordered_map<std::string, apiResult>;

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
  std::chrono::nanoseconds waited{};
  int64_t batchSize = 0;
  bool test = false;
  state* resumeState = nullptr;

  // Checks the account; sets batchSize and test; returns the mailbox credits left.
  Result<int64_t> preflight();
  // Sends the addresses in batches; stops at the first error or unfinished batch.
  verifyResult verify(const std::vector<std::string>& addresses);
};

}  // namespace truvello

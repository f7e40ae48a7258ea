#pragma once
// The HTTPS transport of the API client: one exchange per call, redirects
// never followed, a whole-exchange time-out, the body read up to a limit.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace truvello {

inline constexpr size_t maxBodyBytes = 64u << 20;

struct httpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  size_t maxAnswer = maxBodyBytes;  // the answer's body is cut there (at most maxBodyBytes)
  // The most this exchange may take, on top of the transport's own limit
  // (zero: only that one). An exchange past it fails as one without answer.
  std::chrono::milliseconds timeout{0};
};

struct httpResponse {
  int status = 0;
  std::string body;
  bool bodyComplete = true;  // false when the body broke off while it was read
  std::string retryAfter;    // the raw Retry-After header, "" when absent
  bool cut = false;          // the body was longer than the request's maxAnswer, and is cut there
};

// Marks a transport error that no retry can mend: the request itself cannot
// be made (a URL that is not one, headers that cannot be built), or the
// server's certificate fails the check (before anything of the request is
// sent).
struct requestNotBuilt : ErrorDetail {};

// One exchange. An error means that no answer arrived (connection, TLS,
// name resolution, time-out), in the transport's own words; one with
// requestNotBuilt (Error::find) was never sent.
class transport {
 public:
  virtual ~transport() = default;
  virtual Result<httpResponse> roundTrip(const httpRequest& req) = 0;
};

// The libcurl transport: TLS verified, redirects not followed, the given
// limit on a whole exchange, bodies cut at the request's maxAnswer. caFile,
// when not empty, names a PEM file of the certificate authorities to trust
// instead of the system's (a company proxy's, a test's). libcurl is loaded
// here on first use: "cannot load libcurl.so.4: ..." when it cannot be.
Result<std::shared_ptr<transport>> curlTransport(std::chrono::seconds timeout = std::chrono::seconds(60),
                                                 std::string caFile = "");

// The standard reason phrase of an HTTP status ("Not Found"), "" when none.
std::string_view reasonPhrase(int status);

// Escapes text as a URL query component ("a b+/" -> "a+b%2B%2F").
std::string queryEscape(std::string_view text);

}  // namespace truvello

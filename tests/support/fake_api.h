#pragma once
// A local stand-in for the verification API, on a real HTTP server (or HTTPS
// with a self-signed certificate) bound to an ephemeral port on 127.0.0.1.
// It simulates accounts, credits, batches with scripted status sequences and
// paged results, answers scripted failures first, and records every request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace truvello::testing {

struct recordedRequest {
  std::string method;
  std::string target;  // path below /v1 with the raw query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of the header (name compared without case), "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// An answer given instead of the simulated service's own, to requests whose
// method and path match ("" matches any method; a path ending in "*" is a
// prefix; the path is compared without the query).
struct scriptedAnswer {
  std::string method{};
  std::string path{};
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  bool cutShort = false;  // announce a longer body and break off
  int times = 1;
  std::chrono::milliseconds delay{0};  // the answer waits this long (other requests do not)
};

struct addressAnswer {
  std::string verdict = "valid";
  std::string code = "mailbox_exists";
  std::string reason = "The mailbox exists";
  int64_t charged = 1;
  bool omit = false;  // left out of the results
};

struct fakeAPIConfig {
  bool livemode = true;
  std::optional<int64_t> maxBatchSize = 1000;  // nullopt leaves the member out
  std::vector<std::string> modes = {"standard", "mailbox"};
  int64_t credits = 1000;
  addressAnswer defaultAnswer;
  std::map<std::string, addressAnswer> answers;  // by address
  // The statuses of every new batch: the first in the submission answer,
  // then one more per status request, the last one repeated.
  std::vector<std::string> statuses = {"completed"};
  std::map<int, std::vector<std::string>> statusesOf;  // by batch number from 1
  size_t pageSize = 1000;
  // false: every submission makes a new batch and is charged, whatever its
  // Idempotency-Key (an API that a run cannot count on for it).
  bool honourIdempotencyKey = true;
  std::string cursorPrefix = "c ur+s/or";  // cursors are this text and an offset
};

struct submittedBatch {
  std::string id;
  std::string idempotencyKey;
  std::vector<std::string> emails;
};

class fakeAPI {
 public:
  // https: a self-signed certificate for 127.0.0.1. httpsWithCA: a
  // certificate for localhost signed by a test authority of its own (caPEM),
  // as a company's own authority signs its servers; the URL names localhost.
  enum class scheme { http, https, httpsWithCA };
  explicit fakeAPI(fakeAPIConfig cfg = {}, scheme s = scheme::http);
  ~fakeAPI();
  fakeAPI(const fakeAPI&) = delete;
  fakeAPI& operator=(const fakeAPI&) = delete;

  int port() const;
  std::string url() const;    // base URL ending in "/v1"
  std::string caPEM() const;  // the authority of httpsWithCA in PEM; "" for the other schemes

  void script(scriptedAnswer a);
  // Later requests about the batch answer 404.
  void forget(const std::string& batchID);
  // Changes the configuration under the server's lock.
  void update(const std::function<void(fakeAPIConfig&)>& f);

  std::vector<recordedRequest> requests() const;
  size_t requestCount() const;                  // without copying the requests, for polling
  std::vector<submittedBatch> batches() const;  // distinct batches created
  int64_t credits() const;

  struct impl;

 private:
  std::unique_ptr<impl> p_;
};

// A configuration and scripted answers from a scenario document (see
// fake_api_main.cpp); throws nlohmann::json::exception on a bad one.
void loadScenario(const nlohmann::json& doc, fakeAPIConfig& cfg, std::vector<scriptedAnswer>& script);

// A certificate authority that signed nothing, in PEM: trusting it alone
// must refuse every server.
std::string unrelatedCAPEM();

}  // namespace truvello::testing

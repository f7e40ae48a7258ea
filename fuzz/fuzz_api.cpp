// The client's reading of API answers: the account check and a run of
// batches against a transport that plays back answers taken from the input.
// Each answer is one byte choosing the status, one byte choosing whether the
// body is complete and a Retry-After, two bytes of body length (little
// endian) and the body. When the answers run out the transport fails, as a
// network would.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "state.h"
#include "support.h"

namespace {

class playback : public truvello::transport {
 public:
  explicit playback(std::string_view in) : in_(in) {}
  truvello::Result<truvello::httpResponse> roundTrip(const truvello::httpRequest& req) override {
    if (req.url.empty() || ++calls_ > 2000) __builtin_trap();  // the client must stop by itself
    if (in_.size() < 4) return truvello::fail("connection refused");
    static constexpr int statuses[] = {200, 200, 200, 201, 202, 204, 301, 400, 401, 402,
                                       403, 404, 409, 422, 429, 500, 502, 503, 504, 599};
    truvello::httpResponse r;
    r.status = statuses[static_cast<unsigned char>(in_[0]) % std::size(statuses)];
    unsigned char flags = static_cast<unsigned char>(in_[1]);
    r.bodyComplete = (flags & 1) == 0;
    static const char* retry[] = {"", "1", "-5", "999999999999999999999", "+2", "abc", "", ""};
    r.retryAfter = retry[(flags >> 1) & 7];
    size_t len = static_cast<unsigned char>(in_[2]) | (size_t(static_cast<unsigned char>(in_[3])) << 8);
    in_.remove_prefix(4);
    len = std::min(len, in_.size());
    r.body = std::string(in_.substr(0, len));
    in_.remove_prefix(len);
    return r;
  }

 private:
  std::string_view in_;
  int calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace truvello;
  using namespace std::chrono_literals;
  std::string statePath = fuzzing::scratchDir() + "/api-state.json";
  std::remove(statePath.c_str());
  auto loaded = loadState(statePath);
  if (!loaded) __builtin_trap();
  state st = std::move(*loaded);

  client c;
  c.baseURL = "http://127.0.0.1:1/v1";
  c.apiKey = "tv_test_fuzz";
  c.lang = "en";
  c.httpClient = std::make_shared<playback>(std::string_view(reinterpret_cast<const char*>(data), size));
  c.sleep = [](std::chrono::nanoseconds) {};
  c.poll = 15s;
  c.wait = 2min;
  c.resumeState = &st;
  auto credits = c.preflight();
  if (!credits) {
    (void)credits.error().text();
    return 0;
  }
  if (c.batchSize <= 0) __builtin_trap();
  c.batchSize = 2;  // several batches from a few addresses
  verifyResult v =
      c.verify({"ana@example.com", "bob@example.org", "carl@example.net", "dana@example.com", "eve@example.io"});
  if (v.err) (void)v.err->text();
  return 0;
}

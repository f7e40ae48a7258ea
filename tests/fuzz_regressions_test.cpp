// Inputs that the fuzz targets once failed on, replayed through the same
// entry points as plain tests, so that a plain build catches them too.

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "api.h"
#include "state.h"
#include "support/scratch.h"

namespace truvello {
namespace {

class scriptedTransport : public transport {
 public:
  explicit scriptedTransport(std::deque<httpResponse> answers) : answers_(std::move(answers)) {}
  Result<httpResponse> roundTrip(const httpRequest&) override {
    if (answers_.empty()) return fail("connection refused");
    httpResponse r = std::move(answers_.front());
    answers_.pop_front();
    return r;
  }

 private:
  std::deque<httpResponse> answers_;
};

// fuzz_api: the API accepted a batch without an id. The save after the
// submission dropped the empty entry that the batch runner still held, so a
// later write to it went to freed memory instead of the state. Such a batch
// cannot be asked about (its path would be the list of batches): the run
// stops, and the state keeps no entry, so that the next run submits again
// under the same idempotency key.
TEST_F(scratchTest, FuzzRegressionBatchAcceptedWithoutIdThenFailed) {
  auto loaded = loadState(scratch.path("state.json"));
  ASSERT_TRUE(loaded.has_value());
  state st = std::move(*loaded);

  client c;
  c.baseURL = "http://127.0.0.1:1/v1";
  c.apiKey = "tv_test_x";
  c.lang = "en";
  c.httpClient = std::make_shared<scriptedTransport>(std::deque<httpResponse>{
      {200, R"({"livemode":false,"limits":{"max_batch_size":2,"modes":["mailbox"]}})", true, ""},
      {200, R"({"credits":{"mailbox":{"remaining":100}}})", true, ""},
      {201, R"({"status":"queued"})", true, ""},
      {200, R"({"status":"failed"})", true, ""},
  });
  c.sleep = [](std::chrono::nanoseconds) {};
  c.poll = std::chrono::seconds(15);
  c.wait = std::chrono::minutes(2);
  c.resumeState = &st;

  ASSERT_TRUE(c.preflight().has_value());
  verifyResult v = c.verify({"ana@example.com"});
  ASSERT_TRUE(v.err.has_value());
  EXPECT_EQ(v.err->text(), "the API gave the batch no id");
  EXPECT_EQ(st.Batches.size(), 0u);
}

}  // namespace
}  // namespace truvello

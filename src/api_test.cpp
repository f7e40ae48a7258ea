/*
 * Runs the API client against a fake HTTP service over the real transport, or against an
 * in-process transport where a test has to decide how long an exchange takes. The fixture replaces
 * sleeping and time: a sleep is recorded and moves a fake clock forward, so exact pauses are
 * compared without being waited for. A test scripts or configures the service, builds a client
 * over a resume state, runs preflight, call or verify, and then compares the outcome with the
 * recorded requests, pauses and saved state. Loops that check pauses clear the record for each
 * case, and cases that submit the same addresses again take a fresh state, because a batch left in
 * a shared one would be resumed.
 */
#include "api.h"

#include <gtest/gtest.h>

#include "os.h"
#include "support/fake_api.h"
#include "support/scratch.h"

namespace truvello {
namespace {

using namespace std::chrono_literals;
using testing::addressAnswer;
using testing::fakeAPI;
using testing::fakeAPIConfig;
using testing::scriptedAnswer;

using delays = std::vector<std::chrono::nanoseconds>;

// The default id is what the expected texts below show as "request_id req_1"; a changed default
// changes those texts too.
std::string errBody(std::string_view code, std::string_view message, std::string_view id = "req_1") {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}, {"request_id", id}}}}.dump();
}

// An answer is used up after "times" matching requests, and the fake then answers by itself: with
// 4, the fifth request to the path succeeds. The path is compared without the query, so
// "/batches/batch_1/results" also answers a request that ends in "?limit=1000".
scriptedAnswer on(std::string method, std::string path, int status, std::string body = "", int times = 1) {
  scriptedAnswer a;
  a.method = std::move(method);
  a.path = std::move(path);
  a.status = status;
  a.body = std::move(body);
  a.times = times;
  return a;
}
// Takes the answer by value and returns the changed copy, so that it can wrap on() and
// withHeader() inside a table of cases.
scriptedAnswer cutShort(scriptedAnswer a) {
  a.cutShort = true;
  return a;
}
scriptedAnswer withHeader(scriptedAnswer a, std::string name, std::string value) {
  a.headers.emplace_back(std::move(name), std::move(value));
  return a;
}
apiError apiErr(int status, std::string code, std::string message, std::string id) {
  apiError e;
  e.Status = status;
  e.Code = std::move(code);
  e.Message = std::move(message);
  e.RequestID = std::move(id);
  return e;
}

// GoogleTest builds a new fixture for each test, so the state, the recorded pauses and the clock
// start fresh there, but they carry over between the cases of a loop inside one test.
class API : public ::testing::Test {
 protected:
  void SetUp() override { st_.path = statePath(); }
  std::string statePath() const { return scratch_.path("state.json"); }

  // The client keeps a pointer to s, and its sleep and clock functions point back to the fixture,
  // so both must outlive it. Of the fake only the URL is kept.
  client clientFor(const fakeAPI& api, state& s) {
    client c;
    c.baseURL = api.url();
    c.apiKey = "tv_live_SECRETKEY";
    c.lang = "es";
    c.httpClient = curlTransport().value();
    // Moving the clock along with the record lets the client's own time accounting see the pause,
    // although no real time passes.
    c.sleep = [this](std::chrono::nanoseconds d) {
      slept_.push_back(d);
      clock_ += d;
    };
    // Time passes only in sleeps and in what a test's transport says an
    // exchange took.
    c.clock = [this] { return clock_; };
    c.poll = 10ms;
    c.wait = 1h;
    // Lets a test call verify without preflight, which would otherwise be what sets the batch
    // size.
    c.batchSize = 1000;
    c.resumeState = &s;
    return c;
  }
  // Clients built this way within one test share st_, so a later one sees the batches that an
  // earlier one left behind.
  client clientFor(const fakeAPI& api) { return clientFor(api, st_); }

  scratchDir scratch_;
  state st_;
  delays slept_;
  std::chrono::nanoseconds clock_{};
};

// A transport that answers with a function of the request.
class fnTransport : public transport {
 public:
  // The function runs inside roundTrip, so whatever it captures by reference must live as long as
  // the client that holds the transport.
  explicit fnTransport(std::function<Result<httpResponse>(const httpRequest&)> f) : f_(std::move(f)) {}
  Result<httpResponse> roundTrip(const httpRequest& req) override { return f_(req); }

 private:
  std::function<Result<httpResponse>(const httpRequest&)> f_;
};

httpResponse answer(int status, std::string body) {
  httpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::vector<std::string> addresses(size_t n, std::string_view domain = "example.test") {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("user" + std::to_string(i) + "@" + std::string(domain));
  return out;
}

TEST(Hash, FirstHalfOfSHA256OverLines) {
  EXPECT_EQ(hashOf({"abc"}).value(), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(hashOf({}).value(), "e3b0c44298fc1c149afbf4c8996fb924");
  // The join is plain, so a line that itself holds a newline hashes like two lines. Keys tell
  // lists apart as long as no line contains one.
  EXPECT_EQ(hashOf({"a", "b"}).value(), hashOf({"a\nb"}).value());
  // Without the separator these two lists would run together into the same text and share a key.
  EXPECT_NE(hashOf({"a", "b"}).value(), hashOf({"ab"}).value());
}

TEST(Transport, QueryEscapeAndReasonPhrases) {
  EXPECT_EQ(queryEscape("a b+c/d~e-f_g.h"), "a+b%2Bc%2Fd~e-f_g.h");
  // Escaping works on bytes: the two UTF-8 bytes of one accented letter become two escapes, %C3
  // and %A9.
  EXPECT_EQ(queryEscape("\xC3\xA9=&%"), "%C3%A9%3D%26%25");
  EXPECT_EQ(reasonPhrase(404), "Not Found");
  EXPECT_EQ(reasonPhrase(200), "OK");
  EXPECT_EQ(reasonPhrase(429), "Too Many Requests");
  // A status without a known phrase gives empty text and not an error.
  EXPECT_EQ(reasonPhrase(599), "");
}

TEST(APIError, TextDropsControlCharacters) {
  // The literal with \x9F is split before "end" because a hex escape takes in every hex digit that
  // follows, and "e" is one. C2 85 and C2 9F are control characters in UTF-8 and go, while C2 A0
  // lies just past that range and stays. The lone byte FF is not valid UTF-8 and comes out as the
  // replacement character EF BF BD. The last case shows the cuts: 200 characters for code and
  // request id, 1000 for the message, with an ellipsis after each.
  struct {
    apiError e;
    std::string want;
  } cases[] = {
      {apiErr(404, "not_found", "No such batch", "req_9"),
       "Truvello API answered 404 not_found: No such batch (request_id req_9)"},
      {apiErr(500, "", "", ""), "Truvello API answered 500 :  (request_id )"},
      {apiErr(400, "bad\tcode",
              "line\none\r\x7f\xC2\x85\xC2\x9F"
              "end",
              "r\x1b[31mq"),
       "Truvello API answered 400 badcode: lineoneend (request_id r[31mq)"},
      {apiErr(400, "\xC2\xA0x", "caf\xC3\xA9 \xE2\x80\xA8", "\xFF"),  // kept: no-break space, é, U+2028
       "Truvello API answered 400 \xC2\xA0x: caf\xC3\xA9 \xE2\x80\xA8 (request_id \xEF\xBF\xBD)"},
      // An answer's texts are cut to what a message can show.
      {apiErr(502, std::string(300, 'c'), std::string(5 << 20, 'm'), std::string(300, 'r')),
       "Truvello API answered 502 " + std::string(200, 'c') + "\xE2\x80\xA6: " + std::string(1000, 'm') +
           "\xE2\x80\xA6 (request_id " + std::string(200, 'r') + "\xE2\x80\xA6)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.want);
}

// Each case scripts the answers to GET /account and then lets the simulated
// service answer.
TEST_F(API, RetriesTransientAnswers) {
  // An empty body has no error object to read, so the code becomes "unreadable_response" and the
  // message is the status's reason phrase.
  const std::string unavailable = "Truvello API answered 503 unreadable_response: Service Unavailable (request_id )";
  // An empty retryAfter sends no header at all, which is the "429 missing" case; it is not the
  // same as a header with an empty value.
  auto throttled = [](const std::string& code, const std::string& retryAfter) {
    scriptedAnswer a = on("GET", "/account", 429, errBody(code, "Slow down"));
    return retryAfter.empty() ? a : withHeader(a, "Retry-After", retryAfter);
  };
  // Back-off grows by 2s with each failed attempt. Four 503s cost 2+4+6+8 seconds and the fifth
  // attempt succeeds; a fifth 503 ends the call with no pause after it. A throttled answer sleeps
  // what Retry-After says, held between 1s and 300s: "0", "-1", a date or no header give 1s, "999"
  // gives 300s and "+7" gives 7s. A 429 or 409 with another code fails at once, and so does a
  // successful status whose body breaks off.
  struct {
    std::string name;
    std::vector<scriptedAnswer> script;
    std::string wantErr;  // "" for success
    delays wantSlept;
  } cases[] = {
      {"503 four times", {on("GET", "/account", 503, "", 4)}, "", {2s, 4s, 6s, 8s}},
      {"503 five times", {on("GET", "/account", 503, "", 5)}, unavailable, {2s, 4s, 6s, 8s}},
      {"503 cut short", {cutShort(on("GET", "/account", 503, "{\"error\":"))}, "", {2s}},
      {"500 with a body", {on("GET", "/account", 500, errBody("internal", "Oops"))}, "", {2s}},
      {"429 120", {throttled("rate_limit_exceeded", "120")}, "", {120s}},
      {"429 0", {throttled("rate_limit_exceeded", "0")}, "", {1s}},
      {"429 negative", {throttled("rate_limit_exceeded", "-1")}, "", {1s}},
      {"429 date", {throttled("rate_limit_exceeded", "Wed, 21 Oct 2026 07:28:00 GMT")}, "", {1s}},
      {"429 missing", {throttled("rate_limit_exceeded", "")}, "", {1s}},
      {"429 999", {throttled("concurrent_batches_exceeded", "999")}, "", {300s}},
      {"429 plus", {throttled("concurrent_batches_exceeded", "+7")}, "", {7s}},
      {"409 in progress", {on("GET", "/account", 409, errBody("idempotency_in_progress", "Wait"))}, "", {2s}},
      {"429 other code",
       {throttled("quota_exceeded", "5")},
       "Truvello API answered 429 quota_exceeded: Slow down (request_id req_1)",
       {}},
      {"409 other code",
       {on("GET", "/account", 409, errBody("conflict", "No"))},
       "Truvello API answered 409 conflict: No (request_id req_1)",
       {}},
      {"400",
       {on("GET", "/account", 400, "not json")},
       "Truvello API answered 400 unreadable_response: Bad Request (request_id )",
       {}},
      {"401",
       {on("GET", "/account", 401, R"({"error":{"message":"Bad key"}})")},
       "Truvello API answered 401 : Bad key (request_id )",
       {}},
      {"403",
       {on("GET", "/account", 403, R"({"other":1})")},
       "Truvello API answered 403 unreadable_response: Forbidden (request_id )",
       {}},
      {"404",
       {on("GET", "/account", 404, R"({"error":null})")},
       "Truvello API answered 404 unreadable_response: Not Found (request_id )",
       {}},
      {"wrong type in error",
       {on("GET", "/account", 404, R"({"error":{"code":7}})")},
       "Truvello API answered 404 unreadable_response: Not Found (request_id )",
       {}},
      {"302 not followed",
       {withHeader(on("GET", "/account", 302), "Location", "/v1/usage")},
       "Truvello API answered 302 unreadable_response: Found (request_id )",
       {}},
      {"200 cut short",
       {cutShort(on("GET", "/account", 200, R"({"livemode":true,"limits":{)"))},
       "Truvello API answered 200 unreadable_response: OK (request_id )",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeAPI api;
    for (const auto& a : c.script) api.script(a);
    slept_.clear();
    client cl = clientFor(api);
    // No decoder is passed, so a case succeeds or fails by the status and by whether the answer
    // can be read, not by what the account says.
    auto st = cl.call("GET", "/account", nullptr, "", nullptr);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.wantErr);
      ASSERT_NE(st.error().find<apiError>(), nullptr);
    }
    EXPECT_EQ(slept_, c.wantSlept);
    // A pause is followed by exactly one more request, so the count also catches a retry made
    // without pausing.
    EXPECT_EQ(api.requests().size(), c.wantSlept.size() + 1);
  }
}

TEST_F(API, TLSCertificateIsVerified) {
#ifdef _WIN32
  GTEST_SKIP() << "the fake API built for Windows has no TLS; the Windows program's certificate checks run "
                  "against the fake API on Linux";
#endif
  // Serves HTTPS with a certificate that the client's transport does not accept, so the connection
  // ends before any HTTP request is sent and the fake records none.
  fakeAPI api({}, fakeAPI::scheme::https);
  client cl = clientFor(api);
  auto credits = cl.preflight();
  ASSERT_FALSE(credits);
  // No answer was received, so the failure has to come from the transport and must not look like
  // an error reported by the API.
  EXPECT_EQ(credits.error().find<apiError>(), nullptr);
  EXPECT_NE(credits.error().text().find("certificate"), std::string::npos) << credits.error().text();
  EXPECT_TRUE(slept_.empty()) << "a certificate that fails the check fails again: no retry";
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(API, SendsExactHeadersAndBody) {
  fakeAPI api;
  client cl = clientFor(api);
  // The ordered type keeps members in insertion order. The plain json type sorts its keys, so the
  // exact body compared below depends on this one.
  nlohmann::ordered_json body;
  body["emails"] = {"a@x.test", "b@x.test"};
  body["mode"] = "mailbox";
  ASSERT_TRUE(cl.call("POST", "/batches", &body, "key-1", nullptr));
  ASSERT_TRUE(cl.call("GET", "/usage", nullptr, "", nullptr));
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& post = reqs[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/batches");
  EXPECT_EQ(post.body, R"({"emails":["a@x.test","b@x.test"],"mode":"mailbox"})");
  EXPECT_EQ(post.header("Authorization"), "Bearer tv_live_SECRETKEY");
  EXPECT_EQ(post.header("Accept-Language"), "es");
  // The version is written out here, so a new program version needs this line changed as well.
  EXPECT_EQ(post.header("User-Agent"), "truvello-local/0.2.1");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header("Idempotency-Key"), "key-1");
  const auto& get = reqs[1];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.body, "");
  // A request without a body must not describe one: neither a type nor a length goes out with it.
  EXPECT_FALSE(get.hasHeader("Content-Type"));
  EXPECT_FALSE(get.hasHeader("Idempotency-Key"));
  EXPECT_FALSE(get.hasHeader("Content-Length"));
  EXPECT_EQ(get.header("Authorization"), "Bearer tv_live_SECRETKEY");
}

TEST_F(API, PreflightReadsAccount) {
  struct {
    std::optional<int64_t> maxBatch;
    // Sizes above 10000 are lowered to 10000; zero, a negative number or a missing limit falls
    // back to 100. Positive values within the cap are taken as they are, as 500 here and 5 further
    // down show.
    int64_t wantSize;
  } sizes[] = {{500, 500}, {20000, 10000}, {10000, 10000}, {0, 100}, {-5, 100}, {std::nullopt, 100}};
  for (const auto& c : sizes) {
    fakeAPIConfig cfg;
    cfg.maxBatchSize = c.maxBatch;
    cfg.credits = 77;
    fakeAPI api(cfg);
    client cl = clientFor(api);
    auto credits = cl.preflight();
    ASSERT_TRUE(credits) << credits.error().text();
    EXPECT_EQ(*credits, 77);
    EXPECT_EQ(cl.batchSize, c.wantSize);
    EXPECT_FALSE(cl.test);
  }

  // Without "livemode" the account is in test mode.
  fakeAPI noLive;
  noLive.script(on("GET", "/account", 200, R"({"limits":{"modes":["mailbox"],"max_batch_size":5},"unknown":{}})"));
  client cl = clientFor(noLive);
  ASSERT_TRUE(cl.preflight());
  EXPECT_TRUE(cl.test);
  EXPECT_EQ(cl.batchSize, 5);

  // The mode has to match exactly: another case, a space on either side or an empty list all count
  // as not allowed.
  for (const auto& modes : {std::vector<std::string>{"Mailbox"}, {" mailbox"}, {"mailbox "}, {}}) {
    fakeAPIConfig cfg;
    cfg.modes = modes;
    fakeAPI api(cfg);
    client c2 = clientFor(api);
    auto credits = c2.preflight();
    ASSERT_FALSE(credits);
    EXPECT_EQ(credits.error().text(), "this account's plan does not allow mailbox mode");
    // The plan is checked before the credits are asked for, so a refused account costs one
    // request.
    EXPECT_EQ(api.requests().size(), 1u);  // no credits asked
  }
}

TEST_F(API, DecodingChecksTypes) {
  // The message names the innermost member without its path. 1.5 is a JSON number but no integer,
  // and 9223372036854775808 is one more than the largest int64_t, so it is reported as out of
  // range and not wrapped to a negative value.
  struct {
    std::string body, want;
  } cases[] = {
      {R"({"livemode":"yes"})", "GET /account: JSON member \"livemode\" is string, want boolean"},
      {R"({"limits":{"max_batch_size":1.5,"modes":["mailbox"]}})",
       "GET /account: JSON member \"max_batch_size\" is number, want integer"},
      {R"({"limits":{"max_batch_size":9223372036854775808,"modes":["mailbox"]}})",
       "GET /account: JSON member \"max_batch_size\" is out of range"},
      {R"({"limits":{"modes":"mailbox"}})", "GET /account: JSON member \"modes\" is string, want array"},
      {R"({"limits":[]})", "GET /account: JSON member \"limits\" is array, want object"},
      {"[1]", "GET /account: the answer is array, want object"},
  };
  for (const auto& c : cases) {
    fakeAPI api;
    api.script(on("GET", "/account", 200, c.body));
    client cl = clientFor(api);
    auto credits = cl.preflight();
    ASSERT_FALSE(credits) << c.body;
    EXPECT_EQ(credits.error().text(), c.want);
    EXPECT_EQ(api.requests().size(), 1u) << "decoding errors are not retried";
  }
}

// Each endpoint reads no more of an answer than it can hold: a longer
// successful answer fails at once, before anything decodes it.
TEST_F(API, AnswersLargerThanTheyCanBeFailAtOnce) {
  // The padding alone is 65 KiB, so an answer that carries it passes the 64 KiB limit whatever
  // else it holds. The results page has a higher limit, 8192 KiB, and gets 9 MiB.
  const std::string pad = std::string(65 << 10, 'x');
  struct {
    std::string name;
    scriptedAnswer answer;
    std::string want;
  } cases[] = {
      {"account",
       on("GET", "/account", 200, R"({"livemode":true,"limits":{"modes":["mailbox"]},"pad":")" + pad + "\"}"),
       "GET /account: the answer is larger than 64 KiB"},
      {"credits", on("GET", "/usage", 200, R"({"credits":{"mailbox":{"remaining":5}},"pad":")" + pad + "\"}"),
       "GET /usage: the answer is larger than 64 KiB"},
      {"batch status",
       on("GET", "/batches/batch_1", 200, R"({"id":"batch_1","status":"completed","pad":")" + pad + "\"}"),
       "GET /batches/batch_1: the answer is larger than 64 KiB"},
      {"results page",
       on("GET", "/batches/batch_1/results", 200,
          R"({"data":[],"has_more":false,"pad":")" + std::string(9 << 20, 'x') + "\"}"),
       "GET /batches/batch_1/results?limit=1000: the answer is larger than 8192 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeAPIConfig cfg;
    // The batch must not be complete when it is submitted, or the client would skip the status
    // request that one of the cases answers.
    cfg.statuses = {"processing", "completed"};
    fakeAPI api(cfg);
    api.script(c.answer);
    slept_.clear();
    // All cases submit the same address and so share a key. With a common state, the results case
    // would resume the batch of the status case and not submit its own.
    state fresh;
    fresh.path = statePath();
    client cl = clientFor(api, fresh);
    auto credits = cl.preflight();
    std::optional<Error> err;
    // The first two cases fail in preflight; the last two pass it and fail later, in verify.
    if (!credits) {
      err = credits.error();
    } else {
      err = cl.verify(addresses(1)).err;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), c.want);
    EXPECT_LE(slept_.size(), 1u) << "no retries, at most the poll";
  }

  // An answer cut at its limit, as call reads any: it never decodes.
  fakeAPI api;
  api.script(on("GET", "/usage", 200, R"({"credits":{"mailbox":{"remaining":5}},"pad":")" + pad + "\"}"));
  client cl = clientFor(api);
  // The decoder accepts anything, so an error here can come only from the limit. 2048 bytes are
  // told as 2 KiB.
  auto st = cl.call(
      "GET", "/usage", nullptr, "", [](const nlohmann::json&) { return Status{}; }, 2048);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "GET /usage: the answer is larger than 2 KiB");
}

// Results for addresses that were never sent are dropped as they arrive, so
// that an API paging them without end cannot fill memory.
TEST_F(API, ResultsForOtherAddressesAreIgnored) {
  std::string foreign = R"({"data":[)";
  for (int i = 0; i < 20000; ++i)
    foreign += std::string(i ? "," : "") + R"({"email":"x)" + std::to_string(i) + R"(@y.test","verdict":"valid"})";
  foreign += R"(],"has_more":true,"next_cursor":"more"})";
  fakeAPI api;
  // A hundred copies are far more than the client reads. Two addresses fill one page, and with two
  // pages of slack it gives up after the third.
  api.script(on("GET", "/batches/batch_1/results", 200, foreign, 100));
  client cl = clientFor(api);
  auto r = cl.verify(addresses(2));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "batch batch_1: the API kept paging its results without end");
  EXPECT_TRUE(r.results.empty());
}

TEST_F(API, VerifyCutsBatchesInOrder) {
  fakeAPI api;
  client cl = clientFor(api);
  ASSERT_TRUE(cl.preflight());
  // With 1000 to a batch, 2500 addresses make batches of 1000, 1000 and 500, the last one ending
  // where the list ends.
  auto addrs = addresses(2500);
  auto r = cl.verify(addrs);
  auto batches = api.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].emails, std::vector(addrs.begin(), addrs.begin() + 1000));
  EXPECT_EQ(batches[1].emails, std::vector(addrs.begin() + 1000, addrs.begin() + 2000));
  EXPECT_EQ(batches[2].emails, std::vector(addrs.begin() + 2000, addrs.end()));
  EXPECT_EQ(r.results.size(), 2500u);
  // The [] operator adds an empty entry for a missing address, so the size is checked before this
  // lookup.
  EXPECT_EQ(r.results["user7@example.test"].Verdict, "valid");
  EXPECT_EQ(r.results["user7@example.test"].Charged, 1);
  EXPECT_EQ(st_.finished.size(), 3u);
  EXPECT_NE(st_.finished[0], st_.finished[1]);
  // The idempotency key is built from the batch key and the attempt number, 0 for a first
  // submission.
  EXPECT_EQ(batches[0].idempotencyKey, "truvello-local-" + st_.finished[0] + "-0");
  // The key covers the test flag as a first line, "false" for a live account, and then the
  // addresses in order. Another order or another cut gives another key, and a remembered batch
  // would no longer be found.
  EXPECT_EQ(st_.finished[0], hashOf([&] {
                               std::vector<std::string> lines{"false"};
                               lines.insert(lines.end(), addrs.begin(), addrs.begin() + 1000);
                               return lines;
                             }())
                                 .value());
  // Every batch was saved while open; completing forgets them all.
  EXPECT_TRUE(fileExists(statePath()));
  ASSERT_TRUE(st_.complete());
  EXPECT_FALSE(fileExists(statePath()));

  // No addresses: no request.
  auto before = api.requests().size();
  auto empty = cl.verify({});
  EXPECT_FALSE(empty.err);
  EXPECT_FALSE(empty.unfinished);
  EXPECT_TRUE(empty.results.empty());
  EXPECT_EQ(api.requests().size(), before);
}

TEST_F(API, BatchKeyDependsOnTestMode) {
  // Both runs send the same addresses with their own fake and state, so the mode is the one thing
  // that can make the keys differ.
  auto keyIn = [&](bool live) {
    fakeAPIConfig cfg;
    cfg.livemode = live;
    fakeAPI api(cfg);
    state s;
    s.path = statePath();
    client cl = clientFor(api, s);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a lambda that
    // returns a string does not allow.
    EXPECT_TRUE(cl.preflight());
    auto r = cl.verify(addresses(3));
    EXPECT_FALSE(r.err);
    return api.batches().at(0).idempotencyKey;
  };
  EXPECT_NE(keyIn(true), keyIn(false));
}

TEST_F(API, UnfinishedBatchIsResumedByTheNextRun) {
  fakeAPIConfig cfg;
  cfg.statuses = {"queued", "processing", "processing", "processing", "completed"};
  fakeAPI api(cfg);
  auto addrs = addresses(3);
  {
    client cl = clientFor(api);
    // Sleeps take no time here, but each status request may take up to what
    // is left of the wait in real time: seconds, not milliseconds.
    cl.poll = 10s;
    // Two pauses of 10s leave 5s, too little for a third, so the run stops with 20s waited and not
    // the full 25s.
    cl.wait = 25s;
    ASSERT_TRUE(cl.preflight());
    auto r = cl.verify(addrs);
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(r.unfinished);
    EXPECT_TRUE(r.results.empty());
    EXPECT_EQ(slept_, (delays{10s, 10s})) << "no pause that leaves no time for the status request after it";
    EXPECT_EQ(cl.waited, 20s);
  }
  // Reads the file back and does not reuse st_, as a new process would, so the test also proves
  // that the open batch reached the disk.
  auto saved = loadState(statePath());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Batches.size(), 1u);
  EXPECT_EQ(saved->Batches.begin()->second.Batch, "batch_1");

  client cl = clientFor(api, *saved);
  ASSERT_TRUE(cl.preflight());
  // Taken after preflight, so that the request at this index is the first one verify makes: the
  // status of the remembered batch and not a new submission.
  auto before = api.requests().size();
  auto r = cl.verify(addrs);
  // The text after << is evaluated only when the expectation fails, so err is not dereferenced
  // while it is empty.
  EXPECT_FALSE(r.err) << r.err->text();
  EXPECT_FALSE(r.unfinished);
  EXPECT_EQ(r.results.size(), 3u);
  EXPECT_EQ(api.batches().size(), 1u) << "nothing submitted again";
  auto reqs = api.requests();
  EXPECT_EQ(reqs[before].target, "/batches/batch_1");
  EXPECT_EQ(reqs.back().target, "/batches/batch_1/results?limit=1000");
}

TEST_F(API, WaitZeroNeverPauses) {
  fakeAPIConfig cfg;
  cfg.statuses = {"processing", "completed"};
  fakeAPI api(cfg);
  client cl = clientFor(api);
  // The batch is still submitted and remembered; with nothing left to wait, verify reports it as
  // unfinished straight away.
  cl.wait = 0ms;
  auto r = cl.verify(addresses(2));
  EXPECT_TRUE(r.unfinished);
  EXPECT_TRUE(slept_.empty());
}

TEST_F(API, ForgottenBatchIsSubmittedAgainWithRaisedAttempt) {
  fakeAPI api;
  auto addrs = addresses(2);
  std::string key = hashOf({"false", addrs[0], addrs[1]}).value();
  // The fake has no batch with this id, so the client has to find out that the remembered one is
  // gone.
  st_.Batches[key] = {"batch_old", 0};
  client cl = clientFor(api);
  ASSERT_TRUE(cl.preflight());
  auto r = cl.verify(addrs);
  EXPECT_FALSE(r.err) << r.err->text();
  EXPECT_EQ(r.results.size(), 2u);
  auto batches = api.batches();
  ASSERT_EQ(batches.size(), 1u);
  // The attempt goes from 0 to 1 and changes the idempotency key. With the old key the service
  // could take the request for a repeat of the lost submission.
  EXPECT_EQ(batches[0].idempotencyKey, "truvello-local-" + key + "-1");
  // A finished batch stays in the state under its new id until the state is completed as a whole.
  EXPECT_EQ(st_.Batches[key].Batch, "batch_1");
  EXPECT_EQ(st_.Batches[key].Attempt, 1);
  // The file must equal the state in memory, so a change made after the last save would show here.
  // An unreadable file compares as empty text and fails the test without throwing.
  EXPECT_EQ(readFile(statePath()).value_or(""), encodeState(st_));
}

TEST_F(API, FailedAndCanceledBatches) {
  auto addrs = addresses(2);
  std::string key = hashOf({"false", addrs[0], addrs[1]}).value();
  {
    fakeAPIConfig cfg;
    cfg.statuses = {"processing", "failed"};
    fakeAPI api(cfg);
    client cl = clientFor(api);
    ASSERT_TRUE(cl.preflight());
    auto r = cl.verify(addrs);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(), "batch batch_1 failed on the server and its credits were returned; run the command again");
    EXPECT_FALSE(r.unfinished);
    EXPECT_TRUE(r.results.empty());
    // A failed batch has no results worth asking for, so its results endpoint must not be called.
    for (const auto& req : api.requests()) EXPECT_EQ(req.target.find("/results"), std::string::npos);
    auto saved = loadState(statePath());
    ASSERT_TRUE(saved);
    // The entry stays, with its id emptied and its attempt raised. The next run then submits anew
    // under another idempotency key.
    EXPECT_EQ(saved->Batches[key].Batch, "");
    EXPECT_EQ(saved->Batches[key].Attempt, 1);
  }
  {
    fakeAPIConfig cfg;
    cfg.statuses = {"canceled"};
    // The service has no result for the second address, as for a batch stopped halfway, so one of
    // the two comes back next to the error.
    cfg.answers[addrs[1]].omit = true;
    fakeAPI api(cfg);
    client cl = clientFor(api);
    ASSERT_TRUE(cl.preflight());
    auto r = cl.verify(addrs);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->text(), "batch batch_1 was canceled before it finished; run the command again to check the rest");
    EXPECT_EQ(r.results.size(), 1u);
    // This run shares st_ with the one above, so it starts from the raised attempt 1 and leaves 2
    // behind.
    EXPECT_EQ(api.batches()[0].idempotencyKey, "truvello-local-" + key + "-1");
    EXPECT_EQ(st_.Batches[key].Attempt, 2);
    // A canceled batch does not count as finished although its results were fetched, because part
    // of its addresses may still be unchecked.
    EXPECT_TRUE(st_.finished.empty());
  }
}

TEST_F(API, PagesResultsWithEscapedCursor) {
  fakeAPIConfig cfg;
  // Five addresses in pages of two take three requests, just within the pages that a batch of this
  // size is allowed.
  cfg.pageSize = 2;
  // Space, plus and slash each mean something in a URL. Sent unescaped, the cursor would reach the
  // service as another one.
  cfg.cursorPrefix = "a b+c/";
  fakeAPI api(cfg);
  client cl = clientFor(api);
  auto r = cl.verify(addresses(5));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.results.size(), 5u);
  std::vector<std::string> pages;
  for (const auto& req : api.requests()) {
    if (req.target.find("/results") != std::string::npos) pages.push_back(req.target);
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"/batches/batch_1/results?limit=1000",
                                             "/batches/batch_1/results?limit=1000&cursor=a+b%2Bc%2F2",
                                             "/batches/batch_1/results?limit=1000&cursor=a+b%2Bc%2F4"}));
}

TEST_F(API, ResultsPagingEdgeCases) {
  // A later result for the same address replaces an earlier one; an empty
  // cursor asks for the first page again; paging that never ends is stopped.
  fakeAPI api;
  // Both verdicts are for one address on one page, so the order inside the page decides and
  // "invalid" stays.
  api.script(on("GET", "/batches/batch_1/results", 200,
                R"({"data":[{"email":"a@x.test","verdict":"valid"},{"email":"a@x.test","verdict":"invalid"}],
                    "has_more":true,"next_cursor":""})"));
  api.script(on("GET", "/batches/batch_1/results", 200, R"({"data":[],"has_more":true,"next_cursor":"again"})", 100));
  client cl = clientFor(api);
  auto r = cl.verify({"a@x.test"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "batch batch_1: the API kept paging its results without end");
  EXPECT_EQ(r.results["a@x.test"].Verdict, "invalid");
  std::vector<std::string> pages;
  for (const auto& req : api.requests()) {
    if (req.target.find("/results") != std::string::npos) pages.push_back(req.target);
  }
  EXPECT_EQ(pages,
            (std::vector<std::string>{"/batches/batch_1/results?limit=1000", "/batches/batch_1/results?limit=1000",
                                      "/batches/batch_1/results?limit=1000&cursor=again"}))
      << "the one page that a batch of one fills, and two more";
}

// A batch's results take no more pages than its addresses fill at the page
// size asked for, and two more; an API that pages in smaller pieces is
// stopped there, and the answers fetched so far are kept.
TEST_F(API, PagesBeyondWhatTheBatchFillsAreAnError) {
  fakeAPIConfig cfg;
  // The page limit counts at the 1000 asked for: five addresses fill one page, and two more make
  // three. At one result a page the client stops with three of the five.
  cfg.pageSize = 1;
  fakeAPI api(cfg);
  client cl = clientFor(api);
  auto r = cl.verify(addresses(5));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "batch batch_1: the API kept paging its results without end");
  EXPECT_EQ(r.results.size(), 3u);
  EXPECT_EQ(api.requests().size(), 4u) << "the submission and three pages";
}

// A pause that the API asks for beyond what is left of the wait is not
// taken: the call stops as one that the wait ended. Shorter ones count
// against the wait.
TEST_F(API, RetryAfterBeyondTheWaitStopsTheCall) {
  // The pause asked for is held against the wait before the 300s cap applies: 999999s stops the
  // call although 300s would fit into the hour. A value too big for a number also counts as too
  // long. "0" becomes the 1s minimum, which a wait of 0 cannot cover. A pause of exactly what is
  // left, 100s of 100s, is still taken.
  struct {
    std::string name;
    std::string retryAfter;
    std::chrono::nanoseconds wait;
    delays wantSlept;  // empty: stopped
  } cases[] = {
      {"days", "999999", 1h, {}},
      {"more than a number holds", "99999999999999999999", 1h, {}},
      {"longer than what is left", "120", 100s, {}},
      {"no wait at all", "0", 0s, {}},
      {"within the wait", "120", 1h, {120s}},
      {"the whole wait", "100", 100s, {100s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeAPI api;
    api.script(withHeader(on("GET", "/account", 429, errBody("rate_limit_exceeded", "Slow down")), "Retry-After",
                          c.retryAfter));
    slept_.clear();
    client cl = clientFor(api);
    cl.wait = c.wait;
    auto st = cl.call("GET", "/account", nullptr, "", nullptr);
    EXPECT_EQ(slept_, c.wantSlept);
    if (c.wantSlept.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "GET /account: the API asks for a pause longer than what is left of --wait");
      EXPECT_NE(st.error().find<waitOver>(), nullptr);
      EXPECT_TRUE(cl.throttled);
      EXPECT_EQ(api.requests().size(), 1u);
    } else {
      EXPECT_TRUE(st);
      // The pause counts against the wait although no batch is running, so a batch checked later
      // in the run has that much less.
      EXPECT_EQ(cl.waited, c.wantSlept[0]);
    }
  }
}

// Exchanges that never answer (a server sending a byte now and then) end
// the call once its exchanges and pauses reach the call's limit: each
// exchange gets what is left of it.
TEST_F(API, ACallEndsAtItsTimeLimit) {
  std::vector<std::chrono::milliseconds> limits;
  // Built without clientFor, so its wait is zero. That does not stop the call: by default the wait
  // bounds the pauses the API asks for, not exchanges or back-off.
  client cl;
  cl.sleep = [this](std::chrono::nanoseconds d) {
    slept_.push_back(d);
    clock_ += d;
  };
  cl.clock = [this] { return clock_; };
  cl.httpClient = std::make_shared<fnTransport>([&](const httpRequest& req) -> Result<httpResponse> {
    limits.push_back(req.timeout);
    // An exchange takes 50s or the time it was given, if that is shorter, as a transport that
    // gives up at its timeout would.
    clock_ += std::min<std::chrono::nanoseconds>(50s, req.timeout);
    return fail("GET /account: Operation timed out");
  });
  auto st = cl.call("GET", "/account", nullptr, "", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "GET /account: Operation timed out");
  EXPECT_EQ(slept_, (delays{2s, 4s}));
  // The limit of 120s runs down like this: 50s of exchange and a 2s pause leave 68s, another 50s
  // and 4s leave 14s, and the third exchange uses those up. The call ends there, after three of
  // its five attempts.
  EXPECT_EQ(limits, (std::vector<std::chrono::milliseconds>{120s, 68s, 14s}));
}

// While a batch runs, the status requests count against the wait as the
// pauses do, and the last one gets only what is left of it: the batch is
// then left for the next run.
TEST_F(API, RequestsWhileWaitingCountAgainstTheWait) {
  std::vector<std::chrono::milliseconds> limits;
  // The fake is gone after this statement. That is fine because the transport set below answers
  // every request and nothing is sent to its URL.
  client cl = clientFor(fakeAPI());
  cl.poll = 1s;
  cl.wait = 10s;
  cl.httpClient = std::make_shared<fnTransport>([&](const httpRequest& req) -> Result<httpResponse> {
    const std::string processing = R"({"id":"b1","status":"processing"})";
    // The submission does not move the clock and is not recorded, so the figures below concern the
    // status requests alone.
    if (req.method == "POST") return answer(200, processing);
    limits.push_back(req.timeout);
    clock_ += std::min<std::chrono::nanoseconds>(3s, req.timeout);
    if (req.timeout < 3s) return fail("GET /batches/b1: Operation timed out");
    return answer(200, processing);
  });
  auto r = cl.verify(addresses(1));
  EXPECT_FALSE(r.err) << r.err->text();
  EXPECT_TRUE(r.unfinished);
  EXPECT_EQ(slept_, (delays{1s, 1s, 1s}));
  // Of the 10s, a 1s pause leaves 9s for the first request, which takes 3s. The next pause leaves
  // 5s and the next request 2s, and the last pause leaves 1s. That request runs out of time, which
  // makes the batch unfinished and not failed.
  EXPECT_EQ(limits, (std::vector<std::chrono::milliseconds>{9s, 5s, 1s}));
  EXPECT_EQ(cl.waited, 10s);
  EXPECT_EQ(st_.Batches.begin()->second.Batch, "b1") << "kept for the next run";
}

// A batch id that cannot stand in a URL makes a request that cannot be
// built: that fails on the first attempt, without sleeping.
TEST_F(API, BatchIDThatIsNoURLFailsAtOnce) {
  // An id with "/", "?", "#" or "%" would reach another resource than the
  // batch's.
  for (std::string id : {"batch 1", "batch\n1", "batch\x01", "../account", "b?x=1", "b#1", "b%2F1"}) {
    SCOPED_TRACE(id);
    fakeAPIConfig cfg;
    cfg.statuses = {"processing", "completed"};
    fakeAPI api(cfg);
    // The bad id comes from the service's own answer. Building it with the JSON library escapes
    // the newline and control characters, so the client decodes exactly the id of the case.
    api.script(on("POST", "/batches", 200, nlohmann::json{{"id", id}, {"status", "processing"}}.dump()));
    slept_.clear();
    state fresh;
    fresh.path = statePath();
    client cl = clientFor(api, fresh);
    auto r = cl.verify(addresses(1));
    ASSERT_TRUE(r.err);
    // The error type tells a request refused on the client's side from one that the service turned
    // down.
    EXPECT_NE(r.err->find<requestNotBuilt>(), nullptr) << r.err->text();
    EXPECT_EQ(slept_, (delays{10ms})) << "only the poll interval";
    // The submission is the one request that arrives; the status request with the bad id does not
    // leave the client.
    EXPECT_EQ(api.requests().size(), 1u);
  }
}

// With a status line, pauses are slept a second at a time, each second told
// with the time left; the sleeps add up to the same pause.
TEST_F(API, StatusTellsEachSecondOfAPause) {
  fakeAPI api;
  api.script(withHeader(on("GET", "/account", 429, errBody("rate_limit_exceeded", "Slow down")), "Retry-After", "3"));
  client cl = clientFor(api);
  std::vector<std::string> told;
  cl.status = [&](const std::string& s) { told.push_back(s); };
  // Preflight and not a bare call, because the first line expected below, about checking the
  // account, comes from it.
  ASSERT_TRUE(cl.preflight());
  EXPECT_EQ(slept_, (delays{1s, 1s, 1s}));
  // The time left is told before the second is slept, so the lines count 3s, 2s, 1s and there is
  // none for 0s.
  EXPECT_EQ(told,
            (std::vector<std::string>{"API: checking the account", "API: answer 429 to GET /account; retrying in 3s",
                                      "API: answer 429 to GET /account; retrying in 2s",
                                      "API: answer 429 to GET /account; retrying in 1s"}));
}

}  // namespace
}  // namespace truvello
